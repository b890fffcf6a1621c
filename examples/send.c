// SPDX-License-Identifier: MIT
// The smallest VYR-TCP client: connects to the server on protocol port 1234
// and sends it one message, the text and its terminating NUL.
#include <vyrtcp.h>

int main(void) {
    static char loopback[] = "127.0.0.1";
    vyr_tcp_sock_addr server = {loopback, sizeof loopback, 1234};
    vyr_tcp_trace_to(NULL); /* no trace on standard output */
    int s = vyr_tcp_socket(VYR_TCP_CLIENT);
    if (s == -1 || vyr_tcp_connect(s, server) == -1) return 1;
    char message[] = "hello from C";
    return vyr_tcp_send(s, message, sizeof message) == (int)sizeof message ? 0 : 1;
}
