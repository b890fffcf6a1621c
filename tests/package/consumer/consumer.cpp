// SPDX-License-Identifier: MIT
// A program of another project, in C++: the same file transfer as consumer.c
// (same arguments), written as a C++ program would be, with some loss on the
// client's side so that the retransmissions are part of the exchange. It keeps
// to C++11, the oldest standard a consumer may build the headers with, and
// hands the library its text as const data: the address, a string literal,
// and each message, read from a const string.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "api/vyrtcp_core.h"
#include "vyrtcp.h"

namespace {

constexpr unsigned short protocol_port = 4321;
const char loopback[] = "127.0.0.1";

// A literal goes in as it is, without a cast (not sent: the server counts the
// messages of the file).
static_assert(std::is_same<decltype(vyr_tcp_send(0, "literal", 7)), int>::value, "vyr_tcp_send takes const text");

int fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

vyr_tcp_sock_addr peer_address() { return {loopback, static_cast<int>(sizeof loopback), protocol_port}; }

std::vector<std::string> read_lines(const char* path) {
    std::vector<std::string> lines;
    if (std::FILE* in = std::fopen(path, "rb")) {
        char buffer[2048];
        while (std::fgets(buffer, sizeof buffer, in) != nullptr) lines.emplace_back(buffer);
        std::fclose(in);
    }
    return lines;
}

int serve(int count, const char* path) {
    const int s = vyr_tcp_socket(VYR_TCP_SERVER);
    vyr_tcp_sock_addr peer{};
    if (s < 0 || vyr_tcp_bind(s, peer_address()) != 0) return fail("no server socket");
    if (vyr_tcp_accept(s, &peer) != 0) return fail("accept failed");
    std::string received;
    std::vector<char> message(2048);
    for (int i = 0; i < count; ++i) {
        const int n = vyr_tcp_recv(s, message.data(), static_cast<int>(message.size()));
        if (n < 0) return fail("recv failed");
        received.append(message.data(), static_cast<size_t>(n));
    }
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr) return fail("cannot write the output file");
    std::fwrite(received.data(), 1, received.size(), out);
    return std::fclose(out) == 0 ? 0 : fail("cannot write the output file");
}

int send_lines(const char* path) {
    const std::vector<std::string> lines = read_lines(path);
    const int s = vyr_tcp_socket(VYR_TCP_CLIENT);
    if (s < 0 || vyr_tcp_connect(s, peer_address()) != 0) return fail("connect failed");
    set_loss_rate(30);
    for (const std::string& line : lines) {
        const int n = static_cast<int>(line.size());
        if (vyr_tcp_send(s, line.data(), n) != n) return fail("send failed");
    }
    return vyr_tcp_close(s) == 0 ? 0 : fail("close failed");
}

}  // namespace

int main(int argc, char** argv) {
    vyr_tcp_trace_to(nullptr);
    vyr_tcp_timeout = 20;
    if (argc == 4 && std::strcmp(argv[1], "server") == 0) return serve(std::atoi(argv[2]), argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "client") == 0) return send_lines(argv[2]);
    return fail("usage: consumer server COUNT OUT | consumer client IN");
}
