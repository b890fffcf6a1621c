// SPDX-License-Identifier: MIT
#include "notices.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/vyrtcp_core.h"
#include "clock_read.h"

// Tells a person on standard error why the channel could not open and how long a wait for the
// server has lasted. The two halves are independent: report_open_failure words the errno of the
// failed call, so nothing that may change errno can come between them. For waits, start() launches
// a detached thread that loads the shared state word, lets NoticeSchedule::look decide whether a
// line is due, has notice_line word it, and sleeps for the time look returned. The schedule
// belongs to that thread; state_ is what it shares with the waiting one.
void report_open_failure(const char* program, start_mode role) {
    const int cause = errno;
    const bool server = role == SERVER;
    const unsigned port = server ? VYR_TCP_SERVER_UDP_PORT : VYR_TCP_CLIENT_UDP_PORT;
    switch (cause) {
    case EADDRINUSE:
        std::fprintf(stderr, "%s: UDP port %u on 127.0.0.1 is already in use (is another %s running?)\n", program,
                     port, program);
        break;
    case EADDRNOTAVAIL:
        std::fprintf(stderr, "%s: cannot bind UDP port %u on 127.0.0.1 (is the loopback interface up?)\n", program,
                     port);
        break;
    case ENXIO:
        std::fprintf(stderr, "%s: the loopback name localhost does not resolve (see /etc/hosts)\n", program);
        break;
    case EAGAIN:
        std::fprintf(stderr, "%s: the reception thread cannot start: %s\n", program, std::strerror(cause));
        break;
    default:
        std::fprintf(stderr, "%s: cannot open UDP port %u on 127.0.0.1: %s\n", program, port, std::strerror(cause));
    }
}

NoticeSchedule::Look NoticeSchedule::look(uint64_t state, long now_ms, bool (*loopback_down)()) {
    // The word also holds the count, so two waits of one kind differ: a first ANSWER wait is 1 <<
    // 2 | 1 = 5, a second one in a row 9.
    if (state != seen_) {
        seen_ = state;
        seen_at_ms_ = now_ms;
        interval_ms_ = next_ms_ = kFirstNoticeMs;
        return {NOTHING, kFirstNoticeMs};
    }
    // Not waiting: a wait that starts later is seen at the next look and
    // timed from there.
    if ((state & 3) == NONE) return {NOTHING, kFirstNoticeMs};
    const long waited_ms = now_ms - seen_at_ms_;
    if (waited_ms < next_ms_) return {NOTHING, next_ms_ - waited_ms};
    // With looks on time, lines come 3000, 9000 and 21000 ms into the wait: the gap doubles to
    // 6000, then 12000. Counting from waited_ms keeps the full gap after a late look.
    interval_ms_ *= 2;
    next_ms_ = waited_ms + interval_ms_;
    if (!loopback_down()) return {STILL_WAITING, interval_ms_};
    const bool first = !loopback_told_;
    // A new wait does not reset this flag, so the line comes once per schedule, not once per wait.
    loopback_told_ = true;
    return {first ? LOOPBACK_DOWN : NOTHING, interval_ms_};
}

std::string notice_line(NoticeSchedule::Say say, NoticeSchedule::Wait what) {
    // Appended, not "..." + std::to_string(): GCC 12 sees an overlapping copy
    // in that insertion at the front of a temporary (-Wrestrict, a false
    // alarm in libstdc++'s inlined code) in 32-bit optimised builds.
    std::string server = "127.0.0.1:";
    server += std::to_string(unsigned{VYR_TCP_SERVER_UDP_PORT});
    switch (say) {
    case NoticeSchedule::NOTHING:
        return "";
    case NoticeSchedule::LOOPBACK_DOWN:
        return "client: the loopback interface is down (ip link set lo up)\n";
    case NoticeSchedule::STILL_WAITING:
        break;
    }
    if (what == NoticeSchedule::ANSWER) return "client: no answer from a server on " + server + " yet; still trying\n";
    // A server started again knows nothing of this connection and refuses
    // its messages for ever: restarting it does not help, restarting us does.
    return "client: no acknowledgement from the server on " + server +
           " yet; still trying (if the server stopped or restarted, this connection cannot go on: start the "
           "client again)\n";
}

bool loopback_is_down() {
    ifaddrs* list = nullptr;
    // A failed query counts as up, which leaves the ordinary waiting line to be said.
    if (getifaddrs(&list) != 0) return false;
    bool down = false;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if ((i->ifa_flags & IFF_LOOPBACK) != 0 && (i->ifa_flags & IFF_UP) == 0) down = true;
    }
    freeifaddrs(list);
    return down;
}

void WaitNotices::start() {
    pthread_t th;
    // The thread loops for ever on this object, which must therefore live as long as the process.
    if (pthread_create(&th, nullptr, watch, this) == 0) pthread_detach(th);
}

static long monotonic_ms() { return static_cast<long>(vyrtcp::clock_read_ns(CLOCK_MONOTONIC) / 1000000); }

void* WaitNotices::watch(void* self) {
    auto* notices = static_cast<WaitNotices*>(self);
    NoticeSchedule schedule;
    for (;;) {
        // Relaxed order is enough: the count and the kind travel in one word, and no other data
        // depends on it.
        const uint64_t state = notices->state_.load(std::memory_order_relaxed);
        const NoticeSchedule::Look look = schedule.look(state, monotonic_ms(), loopback_is_down);
        const std::string line = notice_line(look.say, static_cast<NoticeSchedule::Wait>(state & 3));
        if (!line.empty()) std::fputs(line.c_str(), stderr);
        // An interrupted sleep only makes the next look early, and an early
        // look says nothing before its time.
        const timespec pause{look.next_look_in_ms / 1000, look.next_look_in_ms % 1000 * 1000000L};
        nanosleep(&pause, nullptr);
    }
}
