// SPDX-License-Identifier: MIT
// Waits that poll before they block: messages arrive whole and in order
// whether a wait found its datagram while polling or only after blocking,
// a timed read with nothing to read still lasts its whole time-out, idle
// waits block, and a process held to one CPU does not poll.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/vyrtcp_core.h"
#include "core_internal.h"
#include "core_poll.h"
#include "core_quota.h"
#include "test_support.h"
#include "trace_out.h"

using namespace vyrtest;
using namespace vyrtcp::detail;

// As the protocol layer does with DATA: the lines of the read are passed on
// and the payload goes to the queue, so that a message crosses the reception
// thread's wait and then the getter's.
void process_received_PDU(vyr_tcp_pdu pdu, vyr_tcp_sock_addr) {
    if (TraceLines* lines = TraceLines::of_this_thread()) lines->pass_on();
    app_buffer_put(pdu.payload);
}

namespace {

// Gaps between messages, in microseconds, taken in turn: none (a poll finds
// the next one), some about the window (found, or just missed), and some far
// longer (the window shrinks and the wait blocks).
const int kGapsUsec[] = {0, 0, 0, 0, 3, 10, 25, 60, 0, 0, 150, 0, 0, 2000, 0, 0, 0, 40};

void gap(int i) {
    const auto length = std::chrono::microseconds(kGapsUsec[static_cast<size_t>(i) % std::size(kGapsUsec)]);
    if (length > 500us) {
        std::this_thread::sleep_for(length);
        return;
    }
    const auto until = Clock::now() + length;
    while (Clock::now() < until) {
    }
}

// Message `i`: its number, then a length that varies from one to the next.
std::string message(int i) {
    std::string m = std::to_string(i) + ":";
    m.append(static_cast<size_t>(i * 37 % 1400), static_cast<char>('a' + i % 26));
    return m;
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long long monotonic_usec_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

TEST(PolledWaits, EveryMessageCrossesTheChannelAndTheQueueOnceAndInOrder) {
    vyr_tcp_trace_to(nullptr);  // the reception thread's lines, twice per datagram
    UdpEndpoint peer(kClientUdpPort);
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(initialize_components(SERVER), 1);

    constexpr int kMessages = 6000;
    // Never so far ahead that the socket's buffer could overflow: a datagram
    // lost there would say nothing about the waits.
    constexpr int kAhead = 32;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i) {
            while (i - taken.load() >= kAhead)
                if (stop.load()) return;
            gap(i);
            peer.send_to(kServerUdpPort, encode(data_pdu(kServerProtocolPort, kServerProtocolPort, 0, message(i))));
        }
    });
    BoundedThread getter([&] {
        static char buf[2048];
        for (int i = 0; i < kMessages && !HasFailure(); ++i) {
            int n = app_buffer_get({buf, static_cast<int>(sizeof buf)});
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n < 0 ? 0 : n)), message(i)) << "message " << i;
            taken.store(i + 1);
        }
    });
    // Each message comes out of the queue within seconds of the one before,
    // however long the whole run takes on a busy machine.
    for (int before = -1; !getter.join_within(5s);) {
        const int now = taken.load();
        if (now == before) {
            ADD_FAILURE() << "message " << now << " did not come out of the queue within 5 s";
            break;
        }
        before = now;
    }
    stop.store(true);
    sender.join();
}

namespace {

// The client role against a peer that echoes every datagram after a gap.
class TimedReads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(initialize_components(CLIENT), 1);
        echo = std::thread([this] {
            int i = 0;
            while (!stop.load()) {
                auto d = peer.recv(20ms);
                if (!d) continue;
                gap(i++);
                peer.send_to(kClientUdpPort, d->bytes);
            }
        });
    }
    void TearDown() override {
        stop.store(true);
        echo.join();
    }

    // Sends message `i` and reads the echo; the payload read, or "<time-out>".
    static std::string round_trip(int i, unsigned long timeout_ms) {
        std::string m = message(i);
        vyr_tcp_pdu out{};
        out.payload = {m.data(), static_cast<int>(m.size())};
        if (IP_send(out, {}) != static_cast<int>(m.size())) return "<not sent>";
        static char buf[2048];
        vyr_tcp_pdu in{};
        in.payload = {buf, static_cast<int>(sizeof buf)};
        int n = IP_recv(&in, nullptr, timeout_ms);
        return n < 0 ? "<time-out>" : std::string(buf, static_cast<size_t>(n));
    }

    UdpEndpoint peer{kServerUdpPort};
    std::atomic<bool> stop{false};
    std::thread echo;
};

}  // namespace

TEST_F(TimedReads, EveryAnswerIsReadInOrderWithinItsTimeOut) {
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(round_trip(i, 1000), message(i)) << "round trip " << i;
}

// After answers that came quickly (the window at its widest), a read with
// nothing to read: the poll counts inside the time-out, never beyond it, and
// the wait does not end before it.
TEST_F(TimedReads, AReadWithNothingToReadLastsItsWholeTimeOut) {
    for (int ms : {1, 2, 7, 40, 300}) {
        SCOPED_TRACE(ms);
        for (int i = 0; i < 200; ++i) ASSERT_EQ(round_trip(i, 1000), message(i));
        static char buf[64];
        vyr_tcp_pdu in{};
        in.payload = {buf, static_cast<int>(sizeof buf)};
        auto t0 = Clock::now();
        EXPECT_EQ(IP_recv(&in, nullptr, static_cast<unsigned long>(ms)), -1);
        double took = seconds_since(t0);
        EXPECT_GE(took, ms / 1000.0);
        EXPECT_LT(took, ms / 1000.0 + 0.5);
    }
}

// With nothing to receive, the reception thread and a getter block: after
// the first polls miss, the process uses next to no CPU.
TEST(PolledWaits, IdleWaitsBlock) {
    vyr_tcp_trace_to(nullptr);
    ASSERT_EQ(initialize_components(SERVER), 1);
    BoundedThread getter([] {
        char buf[16];
        app_buffer_get({buf, static_cast<int>(sizeof buf)});
    });
    std::this_thread::sleep_for(100ms);
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(1000ms);
    EXPECT_LT(process_cpu_seconds() - before, 0.1);
    char stop[] = "stop";
    app_buffer_put({stop, 4});
    EXPECT_TRUE(getter.join_within(5s)) << "the put did not wake the waiting getter within 5 s";
}

TEST(PollingRule, OffWhileTheProcessMayRunOnOneCpuOnly) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "this machine lets the test run on one CPU only";
    EXPECT_EQ(poll_enabled(), poll_built());

    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_FALSE(poll_enabled());
    // Each wait decides so by itself: it never looks, and learns nothing.
    {
        poll_site site;
        site.window_ns.store(30000);
        int looks = 0;
        {
            poll_wait wait(site);
            EXPECT_FALSE(wait.spin([&] { return ++looks > 0; }));
            EXPECT_EQ(wait.polled_usec(), 0);
        }
        EXPECT_EQ(looks, 0) << "a wait on one CPU polled";
        EXPECT_EQ(site.window_ns.load(), 30000u);
    }

    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(poll_enabled(), poll_built()) << "a second CPU brings polling back";
}

namespace {

// Skips the test where no wait may poll.
bool polling_here() {
    poll_check_cpus();
    return poll_enabled();
}

long long fake_now_ns = 0;
long long fake_clock_ns() { return fake_now_ns; }

// Puts the test's clock under every wait while it lives.
struct FakeClock {
    FakeClock() { poll_clock_ns = fake_clock_ns; }
    ~FakeClock() { poll_clock_ns = saved; }
    long long (*saved)() = poll_clock_ns;
};

// One wait at a site, scripted: its poll finds what it waits for at the first
// look, or never (each look taking 1 us); then the wait ends `ends_ns` after
// it started, and the site's window is what it learnt.
struct RuleCase {
    const char* name;
    uint32_t window_before;
    bool hit;
    long long ends_ns;
    uint32_t window_after;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

const RuleCase kRuleCases[] = {
    {"AHitWidensByAQuarterAndAMicrosecond", 20000, true, 2000, 26000},
    {"AHitAtTheWidestStaysThere", 200000, true, 2000, 200000},
    {"ANearMissDoublesThenWidens", 8000, false, 100000, 21000},
    {"ANearMissAtTheBoundIsStillNear", 8000, false, 260000, 21000},
    {"ANearMissNeverPassesTheWidest", 160000, false, 200000, 200000},
    {"JustPastTheBoundTheWaitWasLongAndHalves", 8000, false, 260001, 4000},
    {"ANearMissRestartsAWindowThatTurnedOff", 0, false, 50000, 5000},
    {"ALongWaitHalves", 20000, false, 5000000, 10000},
    {"HalvingBelowAMicrosecondTurnsItOff", 1500, false, 5000000, 0},
    {"OffStaysOffAfterALongWait", 0, false, 5000000, 0},
};

class PollRules : public ::testing::TestWithParam<RuleCase> {};

}  // namespace

TEST_P(PollRules, WhatAWaitTeachesItsSite) {
    const RuleCase& c = GetParam();
    if (!polling_here()) GTEST_SKIP() << "no wait polls here";
    FakeClock clock;
    const long long start = 1000000000;
    fake_now_ns = start;
    poll_site site;
    site.window_ns.store(c.window_before);
    int looks = 0;
    {
        poll_wait wait(site);
        const bool found = wait.spin([&] {
            ++looks;
            if (c.hit) return true;
            fake_now_ns += 1000;
            return false;
        });
        EXPECT_EQ(found, c.hit && c.window_before != 0);
        if (!c.hit) {
            // The window is counted in nanoseconds: one look per microsecond
            // of it, the last one begun included.
            const uint32_t usec = (c.window_before + 999) / 1000;
            EXPECT_EQ(looks, static_cast<int>(usec));
            EXPECT_EQ(wait.polled_usec(), usec);
        }
        fake_now_ns = start + c.ends_ns;
    }
    EXPECT_EQ(site.window_ns.load(), c.window_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, PollRules, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

namespace {

long long yield_takes_ns = 0;
void fake_yield() { fake_now_ns += yield_takes_ns; }

// Puts the test's yield, timed on the test's clock, under every wait.
struct FakeYield {
    FakeYield() { poll_yield = fake_yield; }
    ~FakeYield() { poll_yield = saved; }
    void (*saved)() = poll_yield;
};

// Waits whose poll finds nothing, at a site whose window is the widest; each
// look takes 100 ns. How many looks the wait made, and whether it found.
int looks_of_one_wait(poll_site& site) {
    int looks = 0;
    poll_wait wait(site);
    const bool found = wait.spin([&] {
        ++looks;
        fake_now_ns += 100;
        return false;
    });
    EXPECT_FALSE(found);
    return looks;
}

}  // namespace

// A yield that takes a time slice's worth means that a busy thread may share
// the CPU: no wait polls for a while, then they poll as before. The while
// doubles when the first polls after it yield slowly again, up to its
// longest, and is short again after a slow yield that comes later. A yield
// merely longer than the window ends that poll and nothing more.
TEST(PollRules, SlowYieldsStopPollingForAWhileThatGrowsWhileTheyLast) {
    if (!polling_here()) GTEST_SKIP() << "no wait polls here";
    FakeClock clock;
    FakeYield yield;
    fake_now_ns = 1000000000;
    poll_site site;

    yield_takes_ns = POLL_MAX_NS + 100000;  // past the window, within a slice
    site.window_ns.store(POLL_MAX_NS);
    EXPECT_GE(looks_of_one_wait(site), 1);
    EXPECT_FALSE(poll_crowded());
    EXPECT_GE(looks_of_one_wait(site), 1) << "the next wait polls";

    // How long waits block at once after a slow yield: the whiles that follow.
    auto quiet_after_a_slow_yield = [&] {
        // A busy thread's slice, longer than the shortest while.
        yield_takes_ns = 3000000;
        site.window_ns.store(POLL_MAX_NS);
        const int looks = looks_of_one_wait(site);
        EXPECT_GE(looks, 1);
        EXPECT_LE(looks, 16) << "a poll yields at least once every 16 looks";
        EXPECT_EQ(site.window_ns.load(), POLL_MAX_NS / 2) << "the slow wait was long";
        yield_takes_ns = 0;
        long long quiet = 0;
        for (; poll_crowded(); quiet += 1000000, fake_now_ns += 1000000) {
            poll_wait wait(site);
            int looks_while_crowded = 0;
            EXPECT_FALSE(wait.spin([&] { return ++looks_while_crowded > 0; }));
            EXPECT_EQ(looks_while_crowded, 0) << "a wait polled on crowded CPUs";
            EXPECT_EQ(wait.polled_usec(), 0);
            if (quiet > POLL_CROWDED_MAX_NS) break;
        }
        EXPECT_EQ(site.window_ns.load(), POLL_MAX_NS / 2) << "a wait that could not poll taught its site";
        poll_wait wait(site);
        EXPECT_TRUE(wait.spin([] { return true; })) << "polling came back";
        return quiet;
    };
    std::vector<long long> whiles;
    for (int i = 0; i < 9; ++i) whiles.push_back(quiet_after_a_slow_yield());
    EXPECT_EQ(whiles, (std::vector<long long>{2000000, 4000000, 8000000, 16000000, 32000000, 64000000, 128000000,
                                              256000000, 256000000}));
    fake_now_ns += POLL_CROWDED_MAX_NS;
    EXPECT_EQ(quiet_after_a_slow_yield(), POLL_CROWDED_MIN_NS) << "a slow yield long after the last";
    EXPECT_EQ(quiet_after_a_slow_yield(), 2 * POLL_CROWDED_MIN_NS);
    // A poll that lasts a while first, as when a busy thread that came and
    // went has gone.
    yield_takes_ns = 0;
    site.window_ns.store(POLL_MAX_NS);
    for (int i = 0; i < 30; ++i) looks_of_one_wait(site);
    EXPECT_EQ(quiet_after_a_slow_yield(), POLL_CROWDED_MIN_NS) << "a slow yield after polls that went well";
}

namespace {

int yields_seen = 0;
void counted_yield() { ++yields_seen; }

}  // namespace

// On four CPUs or fewer a poll lets other threads go first at every turn; on
// more, once every 16 turns.
TEST(PollRules, APollYieldsAtEveryTurnOnUpToFourCpusAndEverySixteenthOnMore) {
    if (!polling_here()) GTEST_SKIP() << "no wait polls here";
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int quota = cpu_quota_cpus();
    if (CPU_COUNT(&allowed) < 5 || (quota > 0 && quota < 5))
        GTEST_SKIP() << "the test needs five CPUs to run on, and as much quota";
    const struct {
        int cpus;
        int turns_a_yield;
    } cases[] = {{2, 1}, {4, 1}, {5, 16}};
    FakeClock clock;
    fake_now_ns = 1000000000;
    void (*saved_yield)() = poll_yield;
    poll_yield = counted_yield;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpus) + " CPUs");
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int cpu = 0, taken = 0; taken < c.cpus; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            CPU_SET(cpu, &some);
            ++taken;
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        poll_check_cpus();
        poll_site site;
        site.window_ns.store(POLL_MAX_NS);
        yields_seen = 0;
        const int looks = looks_of_one_wait(site);
        EXPECT_EQ(looks, static_cast<int>(POLL_MAX_NS / 100));
        // Every look but the last, which finds the window over, is a turn.
        EXPECT_EQ(yields_seen, (looks - 1) / c.turns_a_yield);
    }
    poll_yield = saved_yield;
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    poll_check_cpus();
}

namespace {

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

// A timed read with nothing to read costs next to no CPU, whether it may
// poll (its window is microseconds) or not (held to one CPU).
TEST(PolledWaits, TimedReadsOnAQuietSocketUseNextToNoCpu) {
    ASSERT_EQ(initialize_components(CLIENT), 1);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    CPU_SET(cpu, &one);
    for (const cpu_set_t* set : {&allowed, &one}) {
        SCOPED_TRACE(CPU_COUNT(set) == 1 ? "one CPU" : "every CPU allowed");
        ASSERT_EQ(sched_setaffinity(0, sizeof *set, set), 0);
        poll_check_cpus();
        static char buf[64];
        vyr_tcp_pdu in{};
        in.payload = {buf, static_cast<int>(sizeof buf)};
        // A first read outside the count: an emulator translates its code then.
        ASSERT_EQ(IP_recv(&in, nullptr, 1), -1);
        // The least of up to three tries: on a virtual machine, time the host
        // takes can be charged to the thread it interrupted, once in a while,
        // never three times running; reads that spun would spend 300 ms of
        // CPU on every try.
        double least_ms = 1e9;
        for (int attempt = 0; attempt < 3 && least_ms >= 5.0; ++attempt) {
            const double before = thread_cpu_ms();
            for (int i = 0; i < 10; ++i) {
                in.payload = {buf, static_cast<int>(sizeof buf)};
                ASSERT_EQ(IP_recv(&in, nullptr, 30), -1);
            }
            least_ms = std::min(least_ms, thread_cpu_ms() - before);
        }
        EXPECT_LT(least_ms, 5.0) << "ms of CPU over 10 reads of 30 ms, the least of three tries";
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

// A timed read's blocking wait lasts what is left of its deadline, counted
// from the read's start, whatever the poll took; the bound is capped so that
// its deadline fits in 64 bits.
TEST(BlockingWait, WhatIsLeftOfTheReadsOwnDeadline) {
    // Half of 64 bits' microseconds, or where time_t is 32-bit its seconds,
    // which unsigned long then never reaches.
    constexpr long long kTimespecMaxMs = std::numeric_limits<time_t>::max() > std::numeric_limits<long long>::max() / 1000
                                             ? std::numeric_limits<long long>::max()
                                             : static_cast<long long>(std::numeric_limits<time_t>::max()) * 1000;
    constexpr long long kCapMs = std::min(std::numeric_limits<long long>::max() / 2 / 1000, kTimespecMaxMs);
    constexpr auto capped_usec = [](unsigned long long ms) {
        return static_cast<long long>(std::min(ms, static_cast<unsigned long long>(kCapMs))) * 1000;
    };
    constexpr auto past_cap_ms = static_cast<unsigned long>(std::min<unsigned long long>(
        std::numeric_limits<long long>::max() / 1000, std::numeric_limits<unsigned long>::max()));
    const struct {
        const char* what;
        unsigned long timeout_ms;
        long long limit_usec;
    } cases[] = {
        {"one millisecond", 1, 1000},
        {"a second", 1000, 1000000},
        {"past the cap: the cap", past_cap_ms, capped_usec(past_cap_ms)},
        {"the longest time-out: the cap", std::numeric_limits<unsigned long>::max(),
         capped_usec(std::numeric_limits<unsigned long>::max())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const long long limit = read_limit_usec(c.timeout_ms);
        EXPECT_EQ(limit, c.limit_usec);
        const long long now = monotonic_usec_now();
        const long long deadline = read_deadline_usec(limit);
        EXPECT_GT(deadline, now) << "the deadline overflowed";
        const long long left = blocking_wait_usec(limit, deadline);
        EXPECT_LE(left, limit);
        EXPECT_GT(left, limit - 100000) << "only the time since the deadline was set is gone";
    }
    EXPECT_EQ(blocking_wait_usec(read_limit_usec(0), read_deadline_usec(read_limit_usec(0))), 0) << "no limit";
    const long long limit = read_limit_usec(1000);
    EXPECT_EQ(blocking_wait_usec(limit, monotonic_usec_now() - 1), -1) << "once the deadline has passed";
}

// The count that a getter reads as it polls follows the entries exactly.
TEST(QueueCount, EqualsTheEntriesAfterAnySequenceOfPutsAndGets) {
    std::mt19937 rng(18);
    char bytes[] = "entry";
    char buf[16];
    int held = 0;
    for (int i = 0; i < 3000 && !HasFailure(); ++i) {
        if (held == 0 || rng() % 5 < 3) {
            app_buffer_put({bytes, static_cast<int>(rng() % sizeof bytes)});
            ++held;
        } else {
            app_buffer_get({buf, static_cast<int>(sizeof buf)});
            --held;
        }
        ASSERT_EQ(app_buffer_queued(), held) << "after operation " << i;
    }
    while (held > 0) {
        app_buffer_get({buf, static_cast<int>(sizeof buf)});
        ASSERT_EQ(app_buffer_queued(), --held);
    }
}

// A getter that finds the queue empty blocks, and its site learns a long
// wait, not a hit.
TEST(QueueCount, AGetterThatHadToBlockHalvesItsWindow) {
    if (!polling_here()) GTEST_SKIP() << "no wait polls here";
    app_buffer_getters().window_ns.store(20000);
    BoundedThread getter([] {
        char buf[16];
        app_buffer_get({buf, static_cast<int>(sizeof buf)});
    });
    std::this_thread::sleep_for(20ms);
    char one[] = "one";
    app_buffer_put({one, 3});
    ASSERT_TRUE(getter.join_within(5s)) << "the put did not wake the waiting getter within 5 s";
    EXPECT_EQ(app_buffer_getters().window_ns.load(), 10000u);
}
