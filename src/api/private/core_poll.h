// SPDX-License-Identifier: MIT
// Polling before blocking. Waking a thread that blocked costs tens of
// microseconds on this kind of machine, several times a whole round trip on
// the loopback; a wait that first checks for its datagram or queue entry for a
// few microseconds usually finds it without ever sleeping. Each waiting site
// keeps its own window, which grows while polls find what they wait for and
// shrinks to nothing while they keep missing, so that an idle program blocks
// at once and uses no CPU. Where the process may run on one CPU only, a
// spinning waiter would keep its peer from running: no wait polls there; and
// a poll lets other runnable threads go first now and then, at every turn
// where CPUs are few. Where that shows busy threads on the same CPUs, the
// waits block for a while.
#ifndef VYRTCP_CORE_POLL_H
#define VYRTCP_CORE_POLL_H

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "clock_read.h"

namespace vyrtcp::detail {

// Windows, in nanoseconds. The widest must outlast a wake-up: where waking a
// thread that blocked takes longer than the widest poll (on a virtual machine
// whose idle CPUs the host deschedules, a wait of two ends that both block
// lasts 80 to 170 microseconds), both ends of an exchange that once blocked
// wait for each other's wake-up, every wait ends too late to count as a near
// miss, and polling never comes back.
enum : uint32_t {
    POLL_START_NS = 20000,
    POLL_MAX_NS = 200000,
};

// The adaptive window of one kind of wait. Shared by every thread that waits
// there (usually one), so held in atomics.
struct poll_site {
    std::atomic<uint32_t> window_ns{POLL_START_NS};
    std::atomic<uint32_t> waits{0};  // paces the re-reading of the CPU affinity
    // How long a poll of the socket waits before its second try, learnt from
    // when the answers came (spin_quietly()); 0: no quiet.
    std::atomic<uint32_t> quiet_ns{0};
};

// One wait at a site: poll with spin(), then block if it says so. The outcome
// is learnt when the wait ends (destruction): a poll that found its datagram
// or entry widens the window; a blocking wait that ended soon after the poll
// gave up also widens it, since a longer poll would have caught it; a long
// one halves it.
class poll_wait {
public:
    explicit poll_wait(poll_site& site);
    ~poll_wait();
    poll_wait(const poll_wait&) = delete;
    poll_wait& operator=(const poll_wait&) = delete;

    // Calls `ready` until it returns true or the window, counted from the
    // start of the wait, is over. True when `ready` did; false means block.
    template <class Ready>
    bool spin(Ready&& ready) {
        if (window_ns_ == 0 || over_) return false;
        for (;;) {
            if (ready()) {
                hit_ = true;
                return true;
            }
            const long long now_ns = since_start_ns();
            if (now_ns >= window_ns_) {
                over_ = true;
                return false;
            }
            if ((++spins_ & yield_mask_) == 0) {
                if (!give_way(now_ns)) {
                    over_ = true;
                    return false;
                }
            } else {
                relax();
            }
        }
    }

    // spin() for a socket's datagram, whose answer comes a round trip after
    // the wait begins: one try at once (it may be there already), then no
    // try for three quarters of the quickest answer lately, then the tries
    // of spin(). Each try that finds nothing is a system call of its own;
    // the quiet keeps most of them from being made, and ends before the
    // answer can come. Only where CPUs are many: where they are few, every
    // turn of a poll yields to the thread it waits for.
    template <class Ready>
    bool spin_quietly(Ready&& ready) {
        if (window_ns_ == 0 || over_) return false;
        if (!quiet_done_) {
            quiet_done_ = true;
            const uint32_t quiet = site_.quiet_ns.load(std::memory_order_relaxed);
            if (yield_mask_ != 0) {
                if (ready()) {
                    hit_ = true;
                    return true;
                }
                learn_quiet_ = true;
                while (since_start_ns() < quiet) relax();
            }
        }
        if (!spin(ready)) return false;
        hit_ns_ = since_start_ns();
        return true;
    }

    // Whether this wait may poll at all: more than one CPU, and no slow
    // yield lately (poll_crowded()).
    bool may_poll() const { return learn_; }

    // How long the poll lasted so far, 0 when it did not poll.
    long long polled_usec() const { return window_ns_ == 0 ? 0 : (since_start_ns() + 999) / 1000; }

private:
    long long since_start_ns() const;
    // Lets other runnable threads on the CPU go first. False when that took
    // a time slice's worth: some other thread keeps the CPU busy, and from
    // then on no wait polls for a while (poll_crowded()).
    bool give_way(long long now_ns);
    // One turn's pause: it keeps the spinning core from starving its sibling
    // hardware thread and from flooding the memory system with loads.
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        // "yield" is a no-op on most cores; an instruction barrier waits for
        // the pipeline to drain, a pause of the right order.
        __asm__ __volatile__("isb" ::: "memory");
#else
        // Elsewhere at least the compiler must read the polled state afresh.
        std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
    }

    poll_site& site_;
    long long start_ns_ = 0;
    uint32_t window_ns_ = 0;  // 0: block at once
    bool learn_ = false;      // false where polling is off: nothing to learn
    bool over_ = false;
    bool hit_ = false;
    // The poll lets any other runnable thread on its CPU go first once every
    // yield_mask_ + 1 turns; every turn where CPUs are few.
    unsigned yield_mask_ = 0;
    unsigned spins_ = 0;
    bool quiet_done_ = false;
    bool learn_quiet_ = false;  // the first try found nothing: a hit then tells how long the answer took
    long long hit_ns_ = 0;
};

// Takes a lock that its holders keep for moments only: polls `try_lock` for
// the site's window first, then blocks in `lock`, so that a thread on the
// message's path does not sleep for a wake-up where a few microseconds of
// waiting would do.
template <class TryLock, class Lock>
void lock_after_polling(poll_site& site, TryLock&& try_lock, Lock&& lock) {
    poll_wait wait(site);
    if (!wait.spin(try_lock)) lock();
}

// When this thread's last receive that asked for control data (the kernel's
// receive stamp) entered the kernel, on the monotonic clock in microseconds.
// A datagram that reached the socket before stamping began is stamped by the
// read itself: its stamp is then not before this moment.
inline thread_local uint64_t receive_began_usec = 0;

// One datagram into `msg`: through recvfrom() when it asks for no control
// data, the common case, else recvmsg().
inline ssize_t receive_datagram(int fd, msghdr* msg, int flags) {
    if (msg->msg_control == nullptr)
        return recvfrom(fd, msg->msg_iov[0].iov_base, msg->msg_iov[0].iov_len, flags,
                        static_cast<sockaddr*>(msg->msg_name), &msg->msg_namelen);
    receive_began_usec = static_cast<uint64_t>(clock_read_ns(CLOCK_MONOTONIC) / 1000);
    return recvmsg(fd, msg, flags);
}

// A datagram from any sender, as receive_datagram() returns it, polled for within the
// wait's window; later calls in the same wait go on in what is left of it.
// -1 with errno EAGAIN when the window is over, or when the socket reports
// an error other than an interruption or an earlier send's refusal: block
// then, and the blocking receive reports what it finds. The room for the
// sender's address and the control data is restored before each try and
// on failure.
ssize_t poll_recvmsg(poll_wait& wait, int fd, msghdr* msg);

// The clock that times every wait: CLOCK_MONOTONIC in nanoseconds. A test
// puts a clock of its own here to follow the rules step by step.
extern long long (*poll_clock_ns)();

// How a poll lets other threads go first: sched_yield(). A test puts a yield
// of its own here, one that takes as long as it likes on the test's clock.
extern void (*poll_yield)();

// A scheduler hands the CPU of a thread that yields to any other runnable
// thread there, for as long as that one's time slice lasts: milliseconds
// where the other one is busy, far longer than any wake-up. A yield that
// took this long says that the waits may share their CPUs with busy threads,
// where every poll would lose a whole slice: for a while after it no wait
// polls. The host of a virtual machine that takes a CPU away for a
// millisecond or two makes a yield as slow, now and then: so the while is
// short at first, and doubles only while slow yields come back soon after
// each while, within as long as it lasted. With a busy thread there, one
// slice is lost in the longest while, not one per wait.
enum : long long {
    POLL_SLOW_YIELD_NS = 1000000,
    POLL_CROWDED_MIN_NS = 2000000,
    POLL_CROWDED_MAX_NS = 256000000,
};

// Whether waits block at once now, after a slow yield.
bool poll_crowded();

// Reads the CPU affinity of the calling thread again, and the CPU quota of
// the process's cgroups, the smaller counting; the channel calls it
// when it opens. Waits re-read the affinity by themselves every 1,024 waits
// at a site, and the quota with it once a second at most.
void poll_check_cpus();

// Whether waits may poll, after reading the affinity again: false when
// polling is built off or only one CPU is allowed. A slow yield may still
// keep them from it for a while (poll_crowded()).
bool poll_enabled();

// False when the VYRTCP_POLL CMake option built polling off: every wait then
// blocks at once.
bool poll_built();

}  // namespace vyrtcp::detail

#endif
