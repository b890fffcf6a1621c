// SPDX-License-Identifier: MIT
// The loss emulator: every datagram the core emits draws from the process-wide
// generator, never seeded, so a run's losses repeat from one run to the next.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "api/vyrtcp_core.h"
#include "core_internal.h"
#include "trace_out.h"

using namespace vyrtcp::detail;

static unsigned short loss_rate = 0;

void set_loss_rate(unsigned short rate) {
    std::atomic_ref<unsigned short>(loss_rate).store(rate, std::memory_order_relaxed);
}

// A draw at or below the threshold drops the datagram. Above 100 % the
// threshold would not fit in 32 bits; such rates drop everything.
static int32_t loss_threshold() {
    unsigned short rate = std::atomic_ref<unsigned short>(loss_rate).load(std::memory_order_relaxed);
    if (rate > 100) rate = 100;
    double share = static_cast<double>(static_cast<float>(rate)) / 100.0;
    return static_cast<int32_t>(std::lround(share * 2147483647.0));
}

// Model: lossy_send.
int vyrtcp::detail::core_lossy_send(const void* head, int head_size, const void* body, int body_size) {
    int r = std::rand();
    if (r > loss_threshold()) return core_sendmsg(head, head_size, body, body_size);
    trace_puts("[VYRTCP-CORE] Perte du paquet");
    return head_size + body_size;
}

int vyr_tcp_core_send(vyr_tcp_payload buff) {
    if (buff.size < 0) return -1;
    return core_lossy_send(buff.data, buff.size, nullptr, 0);
}
