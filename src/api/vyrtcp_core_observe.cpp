// SPDX-License-Identifier: MIT
// The observers: what an application registered to be told of every datagram
// the channel moves and of every step the protocol takes. Registration and
// reports may happen on any thread, so the three are kept under a lock; a
// flag each spares the lock to every datagram and step while nothing is
// registered. The callback itself runs outside the lock; each thread that
// runs one says from which registration, so that the next registration can
// wait for the callbacks of those it replaces.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>

#include "api/vyrtcp_core.h"
#include "clock_read.h"
#include "core_internal.h"

using namespace vyrtcp::detail;

namespace {

std::atomic<bool> observed{false};
std::atomic<bool> steps_observed{false};
std::mutex observer_lock;
// Never destroyed: a thread of the library may still end a callback while
// the process exits.
std::condition_variable& callback_ended = *new std::condition_variable;  // with observer_lock
vyr_tcp_observer observer_fn = nullptr;    // guarded by observer_lock
vyr_tcp_step_observer steps_fn = nullptr;  // guarded by observer_lock
void* observer_context = nullptr;          // guarded by observer_lock
uint64_t registration = 1;                 // guarded by observer_lock; one more per registration

// A thread that has run a callback, listed while it lives: the registration
// the callback it runs now was taken from, 0 between callbacks. Threads that
// report are few (the application's, the reception thread, the repeating
// ones), so a wait looks at each.
struct CallbackThread {
    uint64_t running_from = 0;  // guarded by observer_lock, as the list
    CallbackThread* next = nullptr;
    bool listed = false;
    ~CallbackThread();
};
CallbackThread* callback_threads = nullptr;  // guarded by observer_lock
thread_local CallbackThread this_thread;

CallbackThread::~CallbackThread() {
    if (!listed) return;
    std::lock_guard<std::mutex> hold(observer_lock);
    for (CallbackThread** at = &callback_threads; *at != nullptr; at = &(*at)->next) {
        if (*at == this) {
            *at = next;
            break;
        }
    }
}

// One of the observers and the context, as they were registered together,
// with this thread marked as running a callback of that registration; null
// when none is registered.
template <typename Fn>
Fn enter_callback(const Fn& slot, void** context) {
    std::lock_guard<std::mutex> hold(observer_lock);
    if (slot == nullptr) return nullptr;
    *context = observer_context;
    if (!this_thread.listed) {
        this_thread.next = callback_threads;
        callback_threads = &this_thread;
        this_thread.listed = true;
    }
    this_thread.running_from = registration;
    return slot;
}

// Ended however the callback leaves.
struct CallbackEnding {
    ~CallbackEnding() {
        std::lock_guard<std::mutex> hold(observer_lock);
        this_thread.running_from = 0;
        callback_ended.notify_all();
    }
};

}  // namespace

void vyr_tcp_observe_with_steps(vyr_tcp_observer observer, vyr_tcp_step_observer steps, void* context) {
    std::unique_lock<std::mutex> hold(observer_lock);
    observer_fn = observer;
    steps_fn = steps;
    observer_context = context;
    const uint64_t replaced = registration++;
    observed.store(observer != nullptr, std::memory_order_release);
    steps_observed.store(steps != nullptr, std::memory_order_release);
    if (observer != nullptr) core_stamp_receptions();
    // From inside a callback, waiting would wait for itself.
    if (this_thread.running_from != 0) return;
    // Once no callback taken from this registration or an earlier one runs,
    // the caller may free what they were given.
    callback_ended.wait(hold, [replaced] {
        for (const CallbackThread* t = callback_threads; t != nullptr; t = t->next)
            if (t->running_from != 0 && t->running_from <= replaced) return false;
        return true;
    });
}

void vyr_tcp_observe(vyr_tcp_observer observer, void* context) { vyr_tcp_observe_with_steps(observer, nullptr, context); }

bool vyrtcp::detail::core_observed() { return observed.load(std::memory_order_acquire); }
bool vyrtcp::detail::core_steps_observed() { return steps_observed.load(std::memory_order_acquire); }

void vyrtcp::detail::core_report_step(vyr_tcp_step step) {
    void* context = nullptr;
    const vyr_tcp_step_observer fn = enter_callback(steps_fn, &context);
    if (fn == nullptr) return;
    const CallbackEnding ending;
    step.time_usec = core_monotonic_usec();
    fn(&step, context);
}

uint64_t vyrtcp::detail::core_monotonic_usec() { return static_cast<uint64_t>(vyrtcp::clock_read_ns(CLOCK_MONOTONIC) / 1000); }

void vyrtcp::detail::core_report(vyr_tcp_datagram_event event, uint64_t time_usec, const void* head, int head_size,
                                 const void* body, int body_size, uint64_t socket_usec) {
    void* context = nullptr;
    const vyr_tcp_observer fn = enter_callback(observer_fn, &context);
    if (fn == nullptr) return;
    const CallbackEnding ending;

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
