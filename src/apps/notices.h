// SPDX-License-Identifier: MIT
// What the programs tell a person on standard error, which carries nothing
// else: why they could not start, and that a wait goes on. Standard output,
// the protocol's trace, is never touched.
#ifndef VYRTCP_NOTICES_H
#define VYRTCP_NOTICES_H

#include <atomic>
#include <cstdint>
#include <string>

#include "vyrtcp.h"

// One line saying why vyr_tcp_socket() could not open the channel, from the
// errno it left: "<program>: UDP port 13484 on 127.0.0.1 is already in use
// (is another server running?)" and the like.
void report_open_failure(const char* program, start_mode role);

// When the client's watcher looks at the waits and what it says then, apart
// from any clock or thread so that its timing can be followed step by step.
// A wait is timed from the first look that sees it: its first line comes
// kFirstNoticeMs after that look, then again after twice as long each time;
// a new wait starts over, and nothing is said while the client waits for
// nothing. Where the loopback interface is down, nothing can ever answer: one
// line says so, once, instead of the waiting lines.
class NoticeSchedule {
public:
    enum Wait : uint64_t { NONE = 0, ANSWER = 1, ACKNOWLEDGEMENT = 2 };
    static constexpr long kFirstNoticeMs = 3000;
    enum Say { NOTHING, STILL_WAITING, LOOPBACK_DOWN };

    struct Look {
        Say say;
        long next_look_in_ms;  // sleep this long before the next look
    };
    // A look at `now_ms` (any clock that only goes forward) that finds the
    // waits' word `state` (a count of waits so far << 2 | the latest Wait).
    // `loopback_down` is asked only when a line is due.
    Look look(uint64_t state, long now_ms, bool (*loopback_down)());

private:
    uint64_t seen_ = NONE;
    long seen_at_ms_ = 0;
    long interval_ms_ = kFirstNoticeMs;
    long next_ms_ = kFirstNoticeMs;  // since seen_at_ms_
    bool loopback_told_ = false;
};

// The line a person reads for `say` during a wait for `what`, newline
// included; empty for NOTHING.
std::string notice_line(NoticeSchedule::Say say, NoticeSchedule::Wait what);

// Whether the interface that carries 127.0.0.1 is down: never brought up in a
// new network namespace (sends fail with ENETUNREACH) or set down since
// (sends succeed, and nothing arrives).
bool loopback_is_down();

// The client's waits for the server, told on standard error by a thread of
// their own (see NoticeSchedule). The waiting thread pays one atomic store
// per wait and never wakes the watcher, which sleeps until a line may be due.
class WaitNotices {
public:
    using Wait = NoticeSchedule::Wait;
    static constexpr Wait NONE = NoticeSchedule::NONE;
    static constexpr Wait ANSWER = NoticeSchedule::ANSWER;
    static constexpr Wait ACKNOWLEDGEMENT = NoticeSchedule::ACKNOWLEDGEMENT;

    // Starts the looking thread; without it nothing is ever said. Call once
    // the signals are set up (the thread must inherit their mask), and once
    // the first wait is declared, so that the first look times it.
    void start();
    // From now until the next call, the client waits for `what`.
    void waiting(Wait what) {
        ++count_;
        state_.store(count_ << 2 | what, std::memory_order_relaxed);
    }

private:
    static void* watch(void* self);

    // The count of waits so far and the kind of the latest: a wait that ends
    // and another that starts between two looks are told apart.
    std::atomic<uint64_t> state_{NONE};
    uint64_t count_ = 0;  // the waiting thread's alone
};

#endif
