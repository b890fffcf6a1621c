// SPDX-License-Identifier: MIT
// server: accepts one connection and prints every message it receives, until
// it is interrupted.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arguments.h"
#include "flush_on_signal.h"
#include "message_lines.h"
#include "notices.h"
#include "server_address.h"
#include "standard_streams.h"
#include "vyrtcp.h"

// Takes the server one way through socket, bind and accept, then keeps it in a receive loop. A
// step that fails prints its line and leaves with status 1 through end_main, which flushes
// standard output. The loop has no exit of its own, so only a signal ends a running server.
static const char about[] =
    "Accepts one VYR-TCP connection and prints every message it receives, with\n"
    "the protocol's trace, on standard output, until CTRL+C or SIGTERM ends it.\n"
    "It binds UDP port 13484 on 127.0.0.1 and waits on protocol port 1234 for the\n"
    "client, which uses UDP port 13485. Exit status 1 when it cannot start.\n"
    "See vyrtcp-server(1).\n";

int main(int argc, char** argv) {
    open_standard_streams();
    if (int status = answer_arguments(argc, argv, about); status >= 0) return status;
    // Ahead of vyr_tcp_socket, whose reception thread must inherit the blocked signals: a thread
    // without them could take SIGINT and end the process with output unflushed.
    flush_stdout_on_signal();

    vyr_tcp_sock_addr remote_addr{};

    int sockfd = vyr_tcp_socket(SERVER);
    if (sockfd == -1) {
        // Reads errno, so it comes before puts, which may change it.
        report_open_failure("server", SERVER);
        std::puts("[WREXO] Erreur a la creation du socket VYRTCP!");
        return end_main(1);
    }
    std::puts("[WREXO] Creation du socket VYRTCP: OK");
    if (vyr_tcp_bind(sockfd, server_address()) == -1) {
        std::puts("[WREXO] Erreur lors du bind du socket VYRTCP!");
        return end_main(1);
    }
    std::puts("[WREXO] Bind du socket VYRTCP: OK");
    if (vyr_tcp_accept(sockfd, &remote_addr) == -1) {
        std::puts("[WREXO] Erreur lors de l'accept sur le socket VYRTCP!");
        return end_main(1);
    }
    std::puts("[WREXO] Accept sur le socket VYRTCP: OK");

    static char chaine[1000];
    std::memset(chaine, 0, sizeof chaine);
    std::puts("[WREXO] Appuyez sur CTRL+C pour quitter ...");
    for (;;) {
        std::puts("[WREXO] Attente d'une donnee, appel de vyr_recv ...");
        int rcv_size = vyr_tcp_recv(sockfd, chaine, sizeof chaine);
        // A size of 0 or less prints no message bytes. After a 9-byte message, a 5-byte one shows
        // at most 5, so the buffer needs no clearing between calls.
        print_received(chaine, rcv_size);
    }
}
