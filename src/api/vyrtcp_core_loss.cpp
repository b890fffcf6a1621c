// SPDX-License-Identifier: MIT
// The loss emulator: every datagram the core emits draws from the process-wide
// generator, never seeded, so a run's losses repeat from one run to the next.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>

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

// The datagrams to drop whatever the draw, by their place among those this
// process sends; `exact_count` lets every send skip the lock while none is set.
static std::mutex exact_lock;
static unsigned long exact_losses[64];  // guarded by exact_lock
static std::atomic<int> exact_count{0};
static std::atomic<unsigned long> datagrams_handled{0};

int add_exact_loss(unsigned long nth) {
    if (nth == 0) return -1;
    std::lock_guard<std::mutex> hold(exact_lock);
    const int n = exact_count.load(std::memory_order_relaxed);
    if (n == static_cast<int>(std::size(exact_losses))) return -1;
    exact_losses[n] = nth;
    exact_count.store(n + 1, std::memory_order_release);
    return 0;
}

static bool exact_loss(unsigned long place) {
    if (exact_count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> hold(exact_lock);
    const int n = exact_count.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i)
        if (exact_losses[i] == place) return true;
    return false;
}

// The channel hook; `hooked` spares every send the lock while none is set.
static std::mutex hook_lock;
static vyr_tcp_channel_hook hook_fn = nullptr;  // guarded by hook_lock
static void* hook_context = nullptr;            // guarded by hook_lock
static std::atomic<bool> hooked{false};

void set_channel_hook(vyr_tcp_channel_hook hook, void* context) {
    std::lock_guard<std::mutex> hold(hook_lock);
    hook_fn = hook;
    hook_context = context;
    hooked.store(hook != nullptr, std::memory_order_release);
}

// A datagram the draw let through, shown to the hook before and after it goes.
static int hooked_send(const void* head, int head_size, const void* body, int body_size) {
    vyr_tcp_channel_hook fn;
    void* context;
    {
        std::lock_guard<std::mutex> hold(hook_lock);
        fn = hook_fn;
        context = hook_context;
    }
    if (fn == nullptr) return core_sendmsg(head, head_size, body, body_size);
    std::string whole(static_cast<const char*>(head), static_cast<size_t>(head_size));
    if (body_size > 0) whole.append(static_cast<const char*>(body), static_cast<size_t>(body_size));
    const int size = static_cast<int>(whole.size());
    if (fn(whole.data(), size, 0, context) == VYR_TCP_CHANNEL_HOLD) return size;
    const int n = core_sendmsg(head, head_size, body, body_size);
    if (n >= 0) fn(whole.data(), size, 1, context);
    return n;
}

// Every datagram either side emits goes out, or is dropped, here.
// Model: lossy_send.
int vyrtcp::detail::core_lossy_send(const void* head, int head_size, const void* body, int body_size) {
    const unsigned long place = datagrams_handled.fetch_add(1, std::memory_order_relaxed) + 1;
    int r = std::rand();
    if (r > loss_threshold() && !exact_loss(place)) {
        if (hooked.load(std::memory_order_acquire)) return hooked_send(head, head_size, body, body_size);
        return core_sendmsg(head, head_size, body, body_size);
    }
    trace_puts("[VYRTCP-CORE] Perte du paquet");
    if (core_observed())
        core_report(VYR_TCP_DATAGRAM_DROPPED, core_monotonic_usec(), head, head_size, body, body_size);
    return head_size + body_size;
}

int vyr_tcp_core_send(vyr_tcp_payload buff) {
    if (buff.size < 0) return -1;
    return core_lossy_send(buff.data, buff.size, nullptr, 0);
}
