// SPDX-License-Identifier: MIT
// Arbitrary datagrams through the core's wire-format readers: nothing is read
// outside the datagram, a short one yields nothing, and a whole one decodes
// to a header and payload that serialise back to the same bytes.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/vyrtcp_core.h"
#include "core_internal.h"
#include "fuzz_check.h"

using namespace vyrtcp::detail;

static bool same_header(const vyr_tcp_header& a, const vyr_tcp_header& b) {
    return a.source_port == b.source_port && a.dest_port == b.dest_port && a.seq_num == b.seq_num &&
           a.ack_num == b.ack_num && a.syn == b.syn && a.ack == b.ack && a.fin == b.fin;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT_MAX) return 0;
    ip_payload datagram{reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<int>(size)};
    const vyr_tcp_header h = get_vyr_tcp_header(datagram);
    vyr_tcp_payload body = get_vyr_tcp_data(datagram);

    vyr_tcp_header decoded{};
    const bool whole_header = decode_vyr_tcp_header(datagram.data, datagram.size, &decoded);
    if (size < VYR_TCP_HEADER_SIZE) {
        FUZZ_CHECK(!whole_header);
        FUZZ_CHECK(same_header(h, vyr_tcp_header{}));
        FUZZ_CHECK(body.size == 0 && body.data == nullptr);
        return 0;
    }

    FUZZ_CHECK(whole_header && same_header(h, decoded));
    FUZZ_CHECK(body.size == static_cast<int>(size) - VYR_TCP_HEADER_SIZE);
    FUZZ_CHECK(body.data != nullptr);
    FUZZ_CHECK(std::memcmp(body.data, data + VYR_TCP_HEADER_SIZE, static_cast<size_t>(body.size)) == 0);

    char head[VYR_TCP_HEADER_SIZE];
    encode_vyr_tcp_header(h, head);
    FUZZ_CHECK(std::memcmp(head, data, VYR_TCP_HEADER_SIZE) == 0);

    vyr_tcp_pdu pdu{};
    pdu.header = h;
    pdu.payload = body;
    vyr_tcp_payload whole = get_full_stream(pdu);
    FUZZ_CHECK(whole.size == static_cast<int>(size));
    FUZZ_CHECK(std::memcmp(whole.data, data, size) == 0);
    std::free(whole.data);
    std::free(body.data);
    return 0;
}
