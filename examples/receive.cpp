// SPDX-License-Identifier: MIT
// The smallest VYR-TCP server: accepts one connection on protocol port 1234,
// prints the first message it receives and ends.
#include <vyrtcp.h>

#include <cstdio>

int main() {
    static char loopback[] = "127.0.0.1";
    vyr_tcp_sock_addr local{loopback, sizeof loopback, 1234};
    vyr_tcp_sock_addr peer{};
    vyr_tcp_trace_to(nullptr);  // no trace on standard output
    const int s = vyr_tcp_socket(VYR_TCP_SERVER);
    if (s == -1 || vyr_tcp_bind(s, local) == -1 || vyr_tcp_accept(s, &peer) == -1) {
        std::perror("receive: cannot open the server's socket");
        return 1;
    }
    static char message[1000];
    const int n = vyr_tcp_recv(s, message, sizeof message);
    // The text up to its NUL, never past the bytes received.
    std::printf("received %d bytes: %.*s\n", n, n, message);
    return 0;
}
