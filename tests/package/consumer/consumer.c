// SPDX-License-Identifier: MIT
// A program of another project, in C: it sends a file over VYR-TCP, one line
// per message. `consumer server COUNT OUT` accepts one connection and writes
// the first COUNT messages to OUT as they arrive; `consumer client IN` sends
// the lines of IN. Neither prints anything unless it fails.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api/vyrtcp_core.h"
#include "vyrtcp.h"

enum { PROTOCOL_PORT = 4321, LINE_CAPACITY = 2048 };

static char loopback[] = "127.0.0.1";

static int fail(const char* what) {
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

static vyr_tcp_sock_addr peer_address(void) {
    vyr_tcp_sock_addr a;
    a.ip_addr = loopback;
    a.ip_addr_size = (int)sizeof loopback;
    a.port = PROTOCOL_PORT;
    return a;
}

static int serve(int count, const char* path) {
    static char message[LINE_CAPACITY];
    vyr_tcp_sock_addr peer;
    FILE* out = fopen(path, "wb");
    int s = vyr_tcp_socket(VYR_TCP_SERVER);
    int i;
    if (out == NULL) return fail("cannot write the output file");
    if (s < 0 || vyr_tcp_bind(s, peer_address()) != 0) return fail("no server socket");
    if (vyr_tcp_accept(s, &peer) != 0) return fail("accept failed");
    for (i = 0; i < count; ++i) {
        int n = vyr_tcp_recv(s, message, (int)sizeof message);
        if (n < 0) return fail("recv failed");
        fwrite(message, 1, (size_t)n, out);
    }
    return fclose(out) == 0 ? 0 : fail("cannot write the output file");
}

static int send_lines(const char* path) {
    static char line[LINE_CAPACITY];
    FILE* in = fopen(path, "rb");
    int s = vyr_tcp_socket(VYR_TCP_CLIENT);
    if (in == NULL) return fail("cannot read the input file");
    if (s < 0 || vyr_tcp_connect(s, peer_address()) != 0) return fail("connect failed");
    while (fgets(line, (int)sizeof line, in) != NULL) {
        int n = (int)strlen(line);
        if (vyr_tcp_send(s, line, n) != n) return fail("send failed");
    }
    fclose(in);
    return vyr_tcp_close(s) == 0 ? 0 : fail("close failed");
}

int main(int argc, char** argv) {
    vyr_tcp_trace_to(NULL);
    vyr_tcp_timeout = 20;
    if (argc == 4 && strcmp(argv[1], "server") == 0) return serve(atoi(argv[2]), argv[3]);
    if (argc == 3 && strcmp(argv[1], "client") == 0) return send_lines(argv[2]);
    return fail("usage: consumer server COUNT OUT | consumer client IN");
}
