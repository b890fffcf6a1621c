// SPDX-License-Identifier: MIT
// Polling before blocking: when a wait may poll, for how long, and what each
// wait's outcome teaches its site.
#include "core_poll.h"
#include "core_quota.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "clock_read.h"

#ifndef VYRTCP_POLL
#define VYRTCP_POLL 1
#endif

namespace vyrtcp::detail {

namespace {

// A window this small is not worth a poll: it turns off.
constexpr uint32_t kFloorNs = 1000;
// A window that turned off comes back at this size, once a wait shows that
// polling would have paid.
constexpr uint32_t kRestartNs = POLL_START_NS / 4;
// A blocking wait that ended within this time of the wait's start would have
// been caught by the widest window; what lies beyond it is the cost of the
// wake-up itself.
constexpr long long kNearNs = POLL_MAX_NS + 60000;
// Waits at one site between two readings of the affinity mask: a mask that
// changes while the process runs is seen soon, at no cost worth measuring.
constexpr uint32_t kRecheckEvery = 1024;

// Up to this many CPUs, the waiting threads of the two programs (three of
// them) and the threads that have work to do compete for the same CPUs: a
// poll that kept its CPU would delay the very thread it waits for.
constexpr int kFewCpus = 4;
constexpr unsigned kYieldMaskFew = 0;
constexpr unsigned kYieldMaskMany = 15;

// CPUs the process may run on; 0 before the first reading.
std::atomic<int> allowed_cpus{0};

long long monotonic_ns() { return vyrtcp::clock_read_ns(CLOCK_MONOTONIC); }

// The quota's files cost tens of microseconds to read, several times the
// mask's one system call: the waits' own re-readings read them again once a
// second at most: on one CPU, where no wait polls, they were the one cost
// polling still added. The quota last read, and when (the coarse monotonic
// clock, in nanoseconds).
constexpr long long kQuotaEveryNs = 1000000000;
std::atomic<int> quota_cpus{0};
std::atomic<long long> quota_read_ns{0};

long long coarse_ns() { return vyrtcp::clock_read_ns(CLOCK_MONOTONIC_COARSE); }

int read_allowed_cpus(bool quota_too) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails only when the kernel's mask outgrows cpu_set_t, that
    // is on machines with more than 1024 CPUs.
    const int mask = sched_getaffinity(0, sizeof set, &set) != 0 ? CPU_SETSIZE : CPU_COUNT(&set);
    // A CPU quota can leave the process less time than its mask has CPUs.
    if (quota_too) {
        quota_cpus.store(cpu_quota_cpus(), std::memory_order_relaxed);
        quota_read_ns.store(coarse_ns(), std::memory_order_relaxed);
    }
    const int quota = quota_cpus.load(std::memory_order_relaxed);
    return quota > 0 && quota < mask ? quota : mask;
}

// A quarter more and a little, so that a small window also grows; never
// beyond the widest.
uint32_t widened(uint32_t w) {
    uint32_t next = w + w / 4 + kFloorNs;
    return next < POLL_MAX_NS ? next : POLL_MAX_NS;
}

}  // namespace

long long (*poll_clock_ns)() = monotonic_ns;

static void yield_cpu() { sched_yield(); }
void (*poll_yield)() = yield_cpu;

namespace {
// Until when (on the waits' clock) no wait polls, and for how long the latest
// while was; 0: waits poll. Threads that yield slowly at once may each set
// them: any of their values is a sound while.
std::atomic<long long> crowded_until_ns{0};
std::atomic<long long> crowded_for_ns{0};
}  // namespace

bool poll_crowded() { return poll_clock_ns() < crowded_until_ns.load(std::memory_order_relaxed); }

void poll_check_cpus() { allowed_cpus.store(read_allowed_cpus(true), std::memory_order_relaxed); }

bool poll_enabled() {
#if VYRTCP_POLL
    poll_check_cpus();
    return allowed_cpus.load(std::memory_order_relaxed) > 1;
#else
    return false;
#endif
}

bool poll_built() { return VYRTCP_POLL != 0; }

bool poll_wait::give_way(long long now_ns) {
    poll_yield();
    const long long after_ns = since_start_ns();
    if (after_ns - now_ns < POLL_SLOW_YIELD_NS) return true;
    const long long last_for = crowded_for_ns.load(std::memory_order_relaxed);
    // Slow again soon after the last while, the yield begun within as long
    // as that while lasted: a busy thread is still there. Timed from the
    // yield's start, however long the busy thread's slice; a slow yield that
    // just happens to come later starts short again.
    const long long since_last = start_ns_ + now_ns - crowded_until_ns.load(std::memory_order_relaxed);
    long long length = POLL_CROWDED_MIN_NS;
    if (last_for != 0 && since_last < last_for)
        length = std::min(2 * last_for, static_cast<long long>(POLL_CROWDED_MAX_NS));
    crowded_for_ns.store(length, std::memory_order_relaxed);
    crowded_until_ns.store(start_ns_ + after_ns + length, std::memory_order_relaxed);
    return false;
}

poll_wait::poll_wait(poll_site& site) : site_(site) {
#if VYRTCP_POLL
    // Usually one thread waits at a site: a lost count only moves the next
    // reading of the mask a little. The channel's opening has just read it:
    // the first reading here comes a whole round later, so that a new
    // thread's first wait opens no file of the quota's.
    const uint32_t n = site.waits.load(std::memory_order_relaxed);
    site.waits.store(n + 1, std::memory_order_relaxed);
    if (allowed_cpus.load(std::memory_order_relaxed) == 0) {
        poll_check_cpus();
    } else if ((n + 1) % kRecheckEvery == 0) {
        const bool quota_too = coarse_ns() - quota_read_ns.load(std::memory_order_relaxed) >= kQuotaEveryNs;
        allowed_cpus.store(read_allowed_cpus(quota_too), std::memory_order_relaxed);
    }
    const int cpus = allowed_cpus.load(std::memory_order_relaxed);
    learn_ = cpus > 1;
    if (learn_) {
        start_ns_ = poll_clock_ns();
        // Crowded CPUs: the wait blocks at once and teaches its site nothing.
        if (start_ns_ < crowded_until_ns.load(std::memory_order_relaxed)) {
            learn_ = false;
            return;
        }
        window_ns_ = site.window_ns.load(std::memory_order_relaxed);
        yield_mask_ = cpus <= kFewCpus ? kYieldMaskFew : kYieldMaskMany;
    }
#endif
}

// The quiet of a socket's polls: three quarters of the quickest answer
// lately. It follows a quicker answer at once and a slower one by a
// sixteenth of the difference, so that one slow answer does not delay the
// tries of the next waits; never more than half the window.
static uint32_t quiet_after(uint32_t quiet, long long answer_ns, uint32_t window_ns) {
    const long long target = answer_ns * 3 / 4;
    long long next = quiet == 0 || target < quiet ? target : quiet + (target - quiet) / 16;
    if (next > window_ns / 2) next = window_ns / 2;
    return static_cast<uint32_t>(next > 0 ? next : 0);
}

poll_wait::~poll_wait() {
    if (!learn_) return;
    if (learn_quiet_ && hit_)
        site_.quiet_ns.store(quiet_after(site_.quiet_ns.load(std::memory_order_relaxed), hit_ns_, window_ns_),
                             std::memory_order_relaxed);
    uint32_t next;
    if (hit_) {
        next = widened(window_ns_);
    } else if (since_start_ns() <= kNearNs) {
        next = window_ns_ == 0 ? kRestartNs : widened(2 * window_ns_);
    } else {
        next = window_ns_ / 2 < kFloorNs ? 0 : window_ns_ / 2;
    }
    site_.window_ns.store(next, std::memory_order_relaxed);
}

long long poll_wait::since_start_ns() const { return poll_clock_ns() - start_ns_; }

ssize_t poll_recvmsg(poll_wait& wait, int fd, msghdr* msg) {
    const socklen_t name_room = msg->msg_namelen;
    const size_t control_room = msg->msg_controllen;
    ssize_t n = -1;
    const bool got = wait.spin_quietly([&] {
        msg->msg_namelen = name_room;
        msg->msg_controllen = control_room;
        n = receive_datagram(fd, msg, MSG_DONTWAIT);
        if (n >= 0) return true;
        // An error left by an earlier send is taken and the poll goes on.
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED;
    });
    if (got && n >= 0) return n;
    msg->msg_namelen = name_room;
    msg->msg_controllen = control_room;
    errno = EAGAIN;
    return -1;
}

}  // namespace vyrtcp::detail
