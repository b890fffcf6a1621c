// SPDX-License-Identifier: MIT
// A server or a client, as the two programs are, whose core drops datagrams:
//   vyrtcp_lossy_peer server|client RATE SEED
// The loss emulator draws from the process-wide generator; seeding it makes a
// run's drops the ones a given seed yields, so that a capture holding chosen
// faults (a lost ACK and the retransmission it causes, a lost handshake ACK)
// can be made with the real protocol code and then kept.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/vyrtcp_core.h"
#include "flush_on_signal.h"
#include "server_address.h"
#include "vyrtcp.h"

static int run_server() {
    vyr_tcp_sock_addr remote{};
    int s = vyr_tcp_socket(SERVER);
    if (s == -1 || vyr_tcp_bind(s, server_address()) == -1 || vyr_tcp_accept(s, &remote) == -1) return 1;
    static char buf[1000];
    for (;;) {
        int n = vyr_tcp_recv(s, buf, sizeof buf);
        std::printf("[lossy server] message of %d bytes: %.*s", n, n > 0 ? n : 0, buf);
    }
}

static int run_client() {
    int s = vyr_tcp_socket(CLIENT);
    if (s == -1 || vyr_tcp_connect(s, server_address()) == -1) return 1;
    static char line[1000];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        int n = static_cast<int>(std::strlen(line)) + 1;
        std::printf("[lossy client] sent %d of %d bytes\n", vyr_tcp_send(s, line, n), n);
    }
    vyr_tcp_close(s);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "server") != 0 && std::strcmp(argv[1], "client") != 0)) {
        std::printf("usage: %s server|client RATE SEED\n", argv[0]);
        return 2;
    }
    flush_stdout_on_signal();
    set_loss_rate(static_cast<unsigned short>(std::atoi(argv[2])));
    std::srand(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
    return std::strcmp(argv[1], "server") == 0 ? run_server() : run_client();
}
