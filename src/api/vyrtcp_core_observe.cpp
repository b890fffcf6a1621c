// SPDX-License-Identifier: MIT
// The datagram observer: what an application registered to be told of every
// datagram the channel moves. Registration and reports may happen on any
// thread, so the pair is kept under a lock; a flag spares the lock to every
// datagram while nothing is registered. The callback itself runs outside the
// lock; each registration counts the callbacks of its own that run, so that
// the next one can wait for them to end.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "api/vyrtcp_core.h"
#include "core_internal.h"

using namespace vyrtcp::detail;

namespace {

std::atomic<bool> observed{false};
std::mutex observer_lock;
std::condition_variable callback_ended;  // with observer_lock
vyr_tcp_observer observer_fn = nullptr;  // guarded by observer_lock
void* observer_context = nullptr;        // guarded by observer_lock
uint64_t registration = 0;               // guarded by observer_lock; one per vyr_tcp_observe()
// Callbacks running, by the registration they were taken from; guarded by
// observer_lock. A registration leaves the map with its last callback.
std::map<uint64_t, int> running;
// How deep this thread is in callbacks: from inside one, waiting for the
// callbacks to end would wait for itself.
thread_local int in_callback = 0;

}  // namespace

void vyr_tcp_observe(vyr_tcp_observer observer, void* context) {
    std::unique_lock<std::mutex> hold(observer_lock);
    observer_fn = observer;
    observer_context = context;
    const uint64_t replaced = registration++;
    observed.store(observer != nullptr, std::memory_order_release);
    if (in_callback > 0) return;
    // Once no callback taken from this registration or an earlier one runs,
    // the caller may free what they were given.
    callback_ended.wait(hold, [replaced] { return running.empty() || running.begin()->first > replaced; });
}

bool vyrtcp::detail::core_observed() { return observed.load(std::memory_order_acquire); }

uint64_t vyrtcp::detail::core_monotonic_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void vyrtcp::detail::core_report(vyr_tcp_datagram_event event, uint64_t time_usec, const void* head, int head_size,
                                 const void* body, int body_size) {
    vyr_tcp_observer fn;
    void* context;
    uint64_t taken_from;
    {
        std::lock_guard<std::mutex> hold(observer_lock);
        fn = observer_fn;
        context = observer_context;
        taken_from = registration;
        if (fn != nullptr) ++running[taken_from];
    }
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
    // Counted as ended however the callback leaves.
    struct Ending {
        uint64_t taken_from;
        ~Ending() {
            --in_callback;
            std::lock_guard<std::mutex> hold(observer_lock);
            if (--running[taken_from] == 0) {
                running.erase(taken_from);
                callback_ended.notify_all();
            }
        }
    } ending{taken_from};
    ++in_callback;
    fn(&d, context);
}
