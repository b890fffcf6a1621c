// SPDX-License-Identifier: MIT
#include "message_lines.h"

#include <cstdio>

void print_received(const char* message, int size) {
    std::printf("%s%d\n", RECEIVED_SIZE_LABEL, size);
    std::printf("[WREXO] Message Recu : %.*s", size > 0 ? size : 0, message);
}

void print_sent(size_t size, int result) {
    std::printf("[WREXO] Appel de vyr_send avec un message de taille : %lu\n", static_cast<unsigned long>(size));
    std::printf("%s%d\n", SEND_RESULT_LABEL, result);
}
