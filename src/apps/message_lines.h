// SPDX-License-Identifier: MIT
// The lines the programs print for each message, and the labels by which the
// benchmark counts them in their output.
#ifndef VYRTCP_MESSAGE_LINES_H
#define VYRTCP_MESSAGE_LINES_H

#include <cstddef>

// The server's first line for each message received, up to its size.
inline constexpr char RECEIVED_SIZE_LABEL[] = "[WREXO] Reception d'un message de taille : ";
// The client's second line for each message sent, up to vyr_tcp_send's result.
inline constexpr char SEND_RESULT_LABEL[] = "[WREXO] Appel de vyr_send valeur de retour : ";

// What the server prints for one vyr_tcp_recv() result: the size, then
// exactly the bytes received up to the first NUL, never the tail of an
// earlier, longer message, never past `message`.
void print_received(const char* message, int size);

// What the client prints for one vyr_tcp_send() of `size` bytes.
void print_sent(size_t size, int result);

#endif
