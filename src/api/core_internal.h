// The core's own declarations, shared by its source files: the wire codec and
// the state of the channel. That state is written by start-up on the
// application thread before any other core thread exists, and read without a
// lock afterwards.
#ifndef VYRTCP_CORE_INTERNAL_H
#define VYRTCP_CORE_INTERNAL_H

#include <netinet/in.h>

#include "api/vyrtcp_core.h"

extern int initialized;          // -1: channel not open; 1: open
extern int sys_socket;           // the channel's UDP socket, -1 until opened
extern sockaddr_in remote_addr;  // the single peer, network byte order

// Whether the channel is open in the server role, where the reception thread
// is the channel's only reader.
bool core_in_server_role();

// Writes the 15 header bytes of `h` at `out`.
void encode_vyr_tcp_header(const vyr_tcp_header& h, char* out);
// Reads the header of the `size` bytes at `in` into `*out`. False, with
// nothing read and `*out` untouched, when they cannot hold a header.
bool decode_vyr_tcp_header(const char* in, int size, vyr_tcp_header* out);

// Hands one datagram, made of up to two pieces, to the socket layer.
int core_sendmsg(const void* head, int head_size, const void* body, int body_size);

// Drops the datagram with the set probability, else sends it. The result is
// what vyr_tcp_core_send() returns for a datagram of the same length.
int core_lossy_send(const void* head, int head_size, const void* body, int body_size);

#endif
