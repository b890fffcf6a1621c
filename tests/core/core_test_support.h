// SPDX-License-Identifier: MIT
// Support for the core's tests: a stand-in dispatcher that records what the
// reception thread hands on, and byte buffers in the types the core's calls
// take. The raw endpoint, the wire form and the capture of standard output
// are the shared ones.
#ifndef CORE_TEST_SUPPORT_H
#define CORE_TEST_SUPPORT_H

#include <chrono>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/vyrtcp_core.h"
#include "test_support.h"

namespace core_test {

using namespace vyrtest;
using Bytes = std::vector<unsigned char>;

// One call of process_received_PDU, copied while the call lasted.
struct Dispatched {
    vyr_tcp_header header{};
    int payload_size = 0;
    Bytes payload;
    std::string addr_text;  // the text addr.ip_addr points to
    int addr_size = 0;
    unsigned short addr_port = 0;
};

// The oldest PDU the dispatcher has seen and not yet handed out, waiting up to
// `within` for one.
std::optional<Dispatched> next_dispatched(std::chrono::milliseconds within);
// How many PDUs the dispatcher has seen in all.
int dispatched_count();

// The wire form of a header and payload, by the shared field-by-field layout.
Bytes wire(const vyr_tcp_header& h, const Bytes& payload = {});
// Fields given little-endian, laid end to end in the host's byte order (the
// wire's): each is reversed on a big-endian host.
Bytes host_order_fields(std::initializer_list<Bytes> little_endian_fields);
Bytes bytes_of(const std::string& s);
// `n` bytes of a pattern that differs from one position to the next.
Bytes pattern(int n, unsigned char seed = 1);

vyr_tcp_header make_header(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack, uint8_t syn = 0, uint8_t ackf = 0,
                           uint8_t fin = 0);
bool same_header(const vyr_tcp_header& a, const vyr_tcp_header& b);

double seconds_since(Clock::time_point t0);

}  // namespace core_test

#endif
