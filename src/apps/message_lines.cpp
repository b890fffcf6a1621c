// SPDX-License-Identifier: MIT
// Laid out by hand: the client prints its lines between one message's
// acknowledgement and the next message's send, where parsing a format costs
// more than copying the bytes.
#include "message_lines.h"

#include <cstdio>
#include <cstring>

#include "decimal.h"

namespace {

constexpr char kSentSizeLabel[] = "[WREXO] Appel de vyr_send avec un message de taille : ";
constexpr char kMessageLabel[] = "[WREXO] Message Recu : ";

template <size_t N>
char* put(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + N - 1;
}

template <class Integer>
char* put(char* p, Integer v) {
    return vyrtcp::put_decimal(p, v);
}

}  // namespace

void print_received(const char* message, int size) {
    char head[sizeof RECEIVED_SIZE_LABEL + sizeof kMessageLabel + 16];
    char* p = put(head, RECEIVED_SIZE_LABEL);
    p = put(p, size);
    *p++ = '\n';
    p = put(p, kMessageLabel);
    // As "%.*s": at most `size` bytes, up to the first NUL.
    const size_t shown = size > 0 ? strnlen(message, static_cast<size_t>(size)) : 0;
    flockfile(stdout);
    std::fwrite(head, 1, static_cast<size_t>(p - head), stdout);
    std::fwrite(message, 1, shown, stdout);
    funlockfile(stdout);
}

void print_sent(size_t size, int result) {
    char lines[sizeof kSentSizeLabel + sizeof SEND_RESULT_LABEL + 32];
    char* p = put(lines, kSentSizeLabel);
    p = put(p, static_cast<unsigned long>(size));
    *p++ = '\n';
    p = put(p, SEND_RESULT_LABEL);
    p = put(p, result);
    *p++ = '\n';
    std::fwrite(lines, 1, static_cast<size_t>(p - lines), stdout);
}
