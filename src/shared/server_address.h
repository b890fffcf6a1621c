// SPDX-License-Identifier: MIT
// Where the server is: 127.0.0.1, protocol port 1234. The server binds it,
// the client connects to it, and so does everything that stands in for
// either program (the benchmark's processes, the tests' library ends, the
// lossy peer, the dispatcher's fuzz target).
#ifndef VYRTCP_SERVER_ADDRESS_H
#define VYRTCP_SERVER_ADDRESS_H

#include "vyrtcp.h"

inline constexpr unsigned short VYRTCP_SERVER_PROTOCOL_PORT = 1234;

// The library keeps the pointer to the address text, which therefore lives
// as long as the process.
inline vyr_tcp_sock_addr server_address() {
    static char loopback_text[] = "127.0.0.1";
    vyr_tcp_sock_addr addr{};
    addr.ip_addr = loopback_text;
    addr.ip_addr_size = static_cast<int>(sizeof loopback_text);  // its NUL included
    addr.port = VYRTCP_SERVER_PROTOCOL_PORT;
    return addr;
}

#endif
