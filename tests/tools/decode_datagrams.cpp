// SPDX-License-Identifier: MIT
// The library's own header decoder on datagrams given in hex, one a line on
// standard input. For each it prints the header's fields and the payload's
// length,
//   SOURCE_PORT DEST_PORT SEQ_NUM ACK_NUM SYN ACK FIN PAYLOAD_LEN
// or "short" when the datagram cannot hold a header.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core_internal.h"

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int main() {
    std::string line;
    for (int c; (c = std::getchar()) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        std::vector<char> bytes;
        for (size_t i = 0; i + 1 < line.size(); i += 2) {
            const int hi = hex_value(line[i]), lo = hex_value(line[i + 1]);
            if (hi < 0 || lo < 0 || line.size() % 2 != 0) {
                std::fprintf(stderr, "decode_datagrams: not hex: %s\n", line.c_str());
                return 2;
            }
            bytes.push_back(static_cast<char>(hi * 16 + lo));
        }
        line.clear();
        vyr_tcp_header h{};
        const int size = static_cast<int>(bytes.size());
        if (!vyrtcp::detail::decode_vyr_tcp_header(bytes.data(), size, &h)) {
            std::puts("short");
            continue;
        }
        std::printf("%u %u %u %u %u %u %u %d %s\n", h.source_port, h.dest_port, h.seq_num, h.ack_num, h.syn, h.ack,
                    h.fin, size - VYR_TCP_HEADER_SIZE, vyr_tcp_kind_name(vyr_tcp_kind_of(&h)));
    }
    return 0;
}
