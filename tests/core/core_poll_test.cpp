// SPDX-License-Identifier: MIT
// Waits that poll before they block: messages arrive whole and in order
// whether a wait found its datagram while polling or only after blocking,
// a timed read with nothing to read still lasts its whole time-out, idle
// waits block, and a process held to one CPU does not poll.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <thread>

#include "api/vyrtcp_core.h"
#include "core_poll.h"
#include "test_support.h"

using namespace vyrtest;
using namespace vyrtcp::detail;

// As the protocol layer does with DATA: the payload goes to the queue, so that
// a message crosses the reception thread's wait and then the getter's.
void process_received_PDU(vyr_tcp_pdu pdu, vyr_tcp_sock_addr) { app_buffer_put(pdu.payload); }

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
    static char buf[2048];
    for (int i = 0; i < kMessages && !HasFailure(); ++i) {
        int n = app_buffer_get({buf, static_cast<int>(sizeof buf)});
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n < 0 ? 0 : n)), message(i)) << "message " << i;
        taken.store(i + 1);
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
    std::thread getter([] {
        char buf[16];
        app_buffer_get({buf, static_cast<int>(sizeof buf)});
    });
    std::this_thread::sleep_for(100ms);
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(1000ms);
    EXPECT_LT(process_cpu_seconds() - before, 0.1);
    char stop[] = "stop";
    app_buffer_put({stop, 4});
    getter.join();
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

    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(poll_enabled(), poll_built()) << "a second CPU brings polling back";
}
