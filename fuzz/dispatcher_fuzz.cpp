// SPDX-License-Identifier: MIT
// Arbitrary datagrams, as the reception thread hands them on, to the
// dispatcher of an established server socket. Whatever comes, the socket
// stays ESTABLISHED, and the application queue receives the payload of
// in-order DATA, exactly once, and nothing else.
//
// The server role binds UDP port 13484: run this in a network namespace of
// its own. Its replies go to the peer's port, where nobody listens.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/vyrtcp_core.h"
#include "core_internal.h"
#include "fuzz_check.h"
#include "server_address.h"
#include "vyrtcp_internal.h"

using namespace vyrtcp::detail;

static int sock = -1;
static char peer_host[] = "localhost";  // the name the core reports every sender under
static const char sentinel[] = "\x7f end of what this input delivered \x7f";
// The largest datagram the reception thread hands on whole.
constexpr size_t kLargest = static_cast<size_t>(VYR_TCP_HEADER_SIZE) + static_cast<size_t>(payload_size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The trace is not what is tested here, and it would slow every run.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    sock = vyr_tcp_socket(SERVER);
    if (sock < 0) {
        std::fprintf(stderr, "cannot open the server role (is UDP port 13484 free?)\n");
        std::exit(1);
    }
    FUZZ_CHECK(vyr_tcp_bind(sock, server_address()) == 0);
    vyr_tcp_sock_addr peer{peer_host, static_cast<int>(sizeof peer_host), 0};
    set_dist_addr(sock, peer);
    set_state(sock, ESTABLISHED);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The core hands on whole headers only, with at most 1485 payload bytes.
    if (size < VYR_TCP_HEADER_SIZE || size > kLargest) return 0;

    // Each input starts from the same point: the next DATA expected is 0.
    set_seq_dist(sock, 0);
    vyr_tcp_pdu pdu{};
    FUZZ_CHECK(decode_vyr_tcp_header(reinterpret_cast<const char*>(data), static_cast<int>(size), &pdu.header));
    // A block of exactly the payload's size, so that a read past it shows.
    const size_t body = size - VYR_TCP_HEADER_SIZE;
    char* bytes = static_cast<char*>(std::malloc(body > 0 ? body : 1));
    std::memcpy(bytes, data + VYR_TCP_HEADER_SIZE, body);
    pdu.payload.data = bytes;
    pdu.payload.size = static_cast<int>(body);
    vyr_tcp_sock_addr from{peer_host, static_cast<int>(sizeof peer_host), pdu.header.source_port};

    const vyr_tcp_header& h = pdu.header;
    const bool in_order = h.dest_port == VYRTCP_SERVER_PROTOCOL_PORT && h.ack == 0 && h.syn != 1 && h.seq_num == 0;

    process_received_PDU(pdu, from);

    FUZZ_CHECK(get_state(sock) == ESTABLISHED);
    FUZZ_CHECK(get_seq_dist(sock) == (in_order ? 1 : 0));
    // What the queue holds before a sentinel put behind it is what this
    // input delivered.
    app_buffer_put(vyr_tcp_payload{const_cast<char*>(sentinel), static_cast<int>(sizeof sentinel)});
    static std::vector<char> out(kLargest + sizeof sentinel);
    vyr_tcp_payload into{out.data(), static_cast<int>(out.size())};
    if (in_order) {
        FUZZ_CHECK(app_buffer_get(into) == static_cast<int>(body));
        FUZZ_CHECK(std::memcmp(out.data(), bytes, body) == 0);
    }
    FUZZ_CHECK(app_buffer_get(into) == static_cast<int>(sizeof sentinel));
    FUZZ_CHECK(std::memcmp(out.data(), sentinel, sizeof sentinel) == 0);
    std::free(bytes);
    return 0;
}
