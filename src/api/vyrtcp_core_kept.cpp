// SPDX-License-Identifier: MIT
// --- kept for the interface ---------------------------------------------------
//
// Operations of the core that nothing in this system calls. They are part of
// the interface the core has always offered, and code built against it may
// use them, so they stay, with the behaviour they were given; the core's tests
// hold them to it.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/vyrtcp_core.h"
#include "clock_read.h"
#include "core_internal.h"

using namespace vyrtcp::detail;

vyr_tcp_payload get_vyr_tcp_data(ip_payload buff) {
    vyr_tcp_payload out{};
    if (buff.data == nullptr || buff.size < VYR_TCP_HEADER_SIZE) return out;
    out.size = buff.size - VYR_TCP_HEADER_SIZE;
    // One byte more than needed so that an empty payload still gets a block.
    out.data = static_cast<char*>(std::malloc(static_cast<size_t>(out.size) + 1));
    std::memcpy(out.data, buff.data + VYR_TCP_HEADER_SIZE, static_cast<size_t>(out.size));
    return out;
}

// Unlike every other send of the core, no loss is drawn and whether the
// channel is open is not tested.
int full_send(vyr_tcp_payload buff) {
    if (buff.size < 0) return -1;
    return core_sendmsg(buff.data, buff.size, nullptr, 0);
}

// Wall-clock readings; the protocol's own waits use the monotonic clock.
uint64_t get_now_time_usec() { return static_cast<uint64_t>(vyrtcp::clock_read_ns(CLOCK_REALTIME) / 1000); }

uint64_t get_now_time_msec() { return get_now_time_usec() / 1000u; }
