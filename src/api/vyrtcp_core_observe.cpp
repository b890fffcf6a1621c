// SPDX-License-Identifier: MIT
// The observers: what an application registered to be told of every datagram
// the channel moves and of every step the protocol takes. Registration and
// reports may happen on any thread, so the three are kept under a lock; a
// flag each spares the lock to every datagram and step while nothing is
// registered.
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "api/vyrtcp_core.h"
#include "core_internal.h"

using namespace vyrtcp::detail;

namespace {

std::atomic<bool> observed{false};
std::atomic<bool> steps_observed{false};
std::mutex observer_lock;
vyr_tcp_observer observer_fn = nullptr;   // guarded by observer_lock
vyr_tcp_step_observer steps_fn = nullptr;  // guarded by observer_lock
void* observer_context = nullptr;         // guarded by observer_lock

// One of the observers, and the context, as they were registered together.
template <typename Fn>
Fn registered(const Fn& slot, void** context) {
    std::lock_guard<std::mutex> hold(observer_lock);
    *context = observer_context;
    return slot;
}

}  // namespace

void vyr_tcp_observe_with_steps(vyr_tcp_observer observer, vyr_tcp_step_observer steps, void* context) {
    std::lock_guard<std::mutex> hold(observer_lock);
    observer_fn = observer;
    steps_fn = steps;
    observer_context = context;
    observed.store(observer != nullptr, std::memory_order_release);
    steps_observed.store(steps != nullptr, std::memory_order_release);
    if (observer != nullptr) core_stamp_receptions();
}

void vyr_tcp_observe(vyr_tcp_observer observer, void* context) { vyr_tcp_observe_with_steps(observer, nullptr, context); }

bool vyrtcp::detail::core_observed() { return observed.load(std::memory_order_acquire); }
bool vyrtcp::detail::core_steps_observed() { return steps_observed.load(std::memory_order_acquire); }

void vyrtcp::detail::core_report_step(vyr_tcp_step step) {
    void* context = nullptr;
    const vyr_tcp_step_observer fn = registered(steps_fn, &context);
    if (fn == nullptr) return;
    step.time_usec = core_monotonic_usec();
    fn(&step, context);
}

uint64_t vyrtcp::detail::core_monotonic_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void vyrtcp::detail::core_report(vyr_tcp_datagram_event event, uint64_t time_usec, const void* head, int head_size,
                                 const void* body, int body_size, uint64_t socket_usec) {
    void* context = nullptr;
    const vyr_tcp_observer fn = registered(observer_fn, &context);
    if (fn == nullptr) return;

    vyr_tcp_datagram d{};
    d.event = event;
    d.time_usec = time_usec;
    const char* bytes = static_cast<const char*>(head);
    d.size = head_size + (head_size == VYR_TCP_HEADER_SIZE ? body_size : 0);
    if (decode_vyr_tcp_header(bytes, head_size, &d.header)) {
        // A header laid out apart has its payload where it lies; a whole
        // datagram in one piece carries it after the header.
        if (head_size == VYR_TCP_HEADER_SIZE) {
            d.payload = static_cast<const char*>(body);
            d.payload_size = body_size;
        } else {
            d.payload = bytes + VYR_TCP_HEADER_SIZE;
            d.payload_size = head_size - VYR_TCP_HEADER_SIZE;
        }
    }
    if (d.payload_size == 0) d.payload = nullptr;
    d.kind = d.size >= VYR_TCP_HEADER_SIZE ? vyr_tcp_kind_of(&d.header) : VYR_TCP_KIND_OTHER;
    d.socket_time_usec = socket_usec != 0 ? socket_usec : time_usec;
    d.socket_time_stamped = socket_usec != 0 ? 1 : 0;
    fn(&d, context);
}
