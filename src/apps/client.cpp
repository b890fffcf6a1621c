// SPDX-License-Identifier: MIT
// client: opens one connection and sends each line of standard input as one
// message, its newline and terminating NUL included, until end of input.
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

// Whether the line fgets() just stored ends before the bytes it read: the
// buffer was filled with newlines first, so the terminator fgets() added is
// the last NUL in it, and any NUL before that one, at `length`, came from the
// input.
static bool cut_at_nul(const char* line, size_t length, size_t capacity) {
    const void* terminator = memrchr(line, 0, capacity);
    return terminator != nullptr && terminator != line + length;
}

static const char about[] =
    "Connects to the VYR-TCP server and sends each line of standard input as one\n"
    "message, until end of input (CTRL+D); the protocol's trace goes to standard\n"
    "output. It binds UDP port 13485 on 127.0.0.1 and talks to the server on UDP\n"
    "port 13484, protocol port 1234, waiting for it as long as it takes.\n"
    "Exit status 0 at end of input, 1 when it cannot start.\n"
    "See vyrtcp-client(1).\n";

int main(int argc, char** argv) {
    open_standard_streams();
    if (int status = answer_arguments(argc, argv, about); status >= 0) return status;
    flush_stdout_on_signal();
    static WaitNotices notices;

    int sockfd = vyr_tcp_socket(CLIENT);
    if (sockfd == -1) {
        report_open_failure("client", CLIENT);
        std::puts("[WREXO] Erreur a la creation du socket VYRTCP!");
        return end_main(1);
    }
    std::puts("[WREXO] Creation du socket VYRTCP: OK");
    notices.waiting(WaitNotices::ANSWER);
    notices.start();
    const int connected = vyr_tcp_connect(sockfd, server_address());
    notices.waiting(WaitNotices::NONE);
    if (connected == -1) {
        std::puts("[WREXO] Erreur a la connexion du socket VYRTCP!");
        return end_main(1);
    }
    std::puts("[WREXO] Connexion du socket VYRTCP: OK");

    static char chaine[1000];
    bool nul_told = false;
    std::puts("[WREXO] Entrez vos message a envoyer, CTRL+D pour quitter");
    for (;;) {
        std::memset(chaine, '\n', sizeof chaine);
        if (std::fgets(chaine, sizeof chaine, stdin) == nullptr) break;
        // The message ends at the first NUL, which travels with it.
        const size_t n = std::strlen(chaine) + 1;
        if (!nul_told && cut_at_nul(chaine, n - 1, sizeof chaine)) {
            std::fputs("client: an input line holds a NUL byte; such a line is sent only up to it\n", stderr);
            nul_told = true;
        }
        notices.waiting(WaitNotices::ACKNOWLEDGEMENT);
        int sent_size = vyr_tcp_send(sockfd, chaine, static_cast<int>(n));
        notices.waiting(WaitNotices::NONE);
        print_sent(n, sent_size);
    }
    vyr_tcp_close(sockfd);
    return end_main(0);
}
