// SPDX-License-Identifier: MIT
// The calls that may run at once on threads of the application, each as the
// manual allows it: run under the thread sanitizer, a race among them fails.
#include <algorithm>
#include <set>

#include "protocol_fixture.h"

namespace {

using namespace vt;

const uint16_t P = LISTEN_PORT;
const uint16_t C = CLIENT_PORT;

// A thread of the test's that runs `f(stop)` until the test ends, however it
// ends: then `stop` is set and the thread joined.
class Background {
public:
    template <class F>
    explicit Background(F f) : th_([this, f] { f(stop_); }) {}
    ~Background() {
        stop_.store(true);
        th_.join();
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread th_;
};

// The server role against a scripted client on UDP 13485.
class ServerThreads : public ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        vyr_tcp_trace_to(nullptr);  // the threads' lines would only interleave
        set_timeout_ms(50);
        ASSERT_EQ(vyr_tcp_socket(SERVER), 0);
        ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
        Async<int> acc([] {
            vyr_tcp_sock_addr a{};
            return vyr_tcp_accept(0, &a);
        });
        ASSERT_TRUE(eventually([] { return get_state(0) == ACCEPTING; }, 2000ms, 1ms));
        peer.send(syn_pdu(C, P, 0));  // the first DATA is then number 0
        ASSERT_TRUE(peer.next(2000));
        peer.send(ack_pdu(C, P, 0));
        ASSERT_TRUE(acc.wait(2000));
        ASSERT_EQ(acc.result(), 0);
    }

    // Sends `m` as DATA number `seq` until its ACK comes (SYN-ACKs the
    // repeating thread sent before it ended are passed over).
    void deliver(const std::string& m, uint32_t seq) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            peer.send(data_pdu(C, P, seq, m));
            while (auto w = peer.next(500)) {
                if (w->syn == 0 && w->ack == 1 && w->ack_num == seq) return;
            }
        }
        ADD_FAILURE() << "no ACK for " << m;
    }

    Peer peer{VYR_TCP_CLIENT_UDP_PORT};
};

// Two threads receive on one socket: each message goes to exactly one of
// them (which one is not said), none is lost or taken twice.
TEST_F(ServerThreads, TwoReceiversOnOneSocketEachTakeWholeMessages) {
    constexpr int kMessages = 40;
    std::mutex lock;
    std::vector<std::string> got;
    auto receiver = [&](const std::atomic<bool>& done) {
        char into[64];
        while (!done.load()) {
            const int n = vyr_tcp_recv_for(0, into, sizeof into, 50);
            if (n >= 0) {
                std::lock_guard<std::mutex> hold(lock);
                got.emplace_back(into, static_cast<size_t>(n));
            } else {
                EXPECT_EQ(errno, ETIMEDOUT);
            }
        }
    };
    {
        Background a(receiver), b(receiver);
        for (int i = 0; i < kMessages; ++i) deliver("message " + std::to_string(i), static_cast<uint32_t>(i % 2));
        eventually(
            [&] {
                std::lock_guard<std::mutex> hold(lock);
                return got.size() >= kMessages;
            },
            5000ms, 1ms);
    }
    std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(got.size(), size_t{kMessages});
    EXPECT_EQ(distinct.size(), size_t{kMessages});
    EXPECT_TRUE(distinct.count("message 0") && distinct.count("message 39"));
}

// While one thread receives on the connected socket, another creates a
// second socket, binds it and waits in accept_for on it, and a third reads
// both states; then the receiving thread is ended by a close from the first.
TEST_F(ServerThreads, RecvBesideSocketBindAcceptAndCloseOnOthers) {
    Background watcher([](const std::atomic<bool>& stop) {
        while (!stop.load()) {
            const protocol_state s0 = vyr_tcp_state(0);
            const protocol_state s1 = vyr_tcp_state(1);
            EXPECT_TRUE(s0 == ESTABLISHED || s0 == CLOSED) << s0;
            EXPECT_TRUE(s1 == CLOSED || s1 == IDLE || s1 == WAITING || s1 == ACCEPTING) << s1;
        }
    });
    Async<std::pair<int, int>> second([] {
        static char other_text[] = "127.0.0.1";
        if (vyr_tcp_socket(SERVER) != 1 || vyr_tcp_bind(1, {other_text, 10, 4321}) != 0) return std::make_pair(0, 0);
        vyr_tcp_sock_addr a{};
        errno = 0;
        const int r = vyr_tcp_accept_for(1, &a, 200);
        return std::make_pair(r, errno);
    });
    std::vector<std::string> got;
    Async<int> receiver([&got] {
        char into[64];
        for (;;) {
            const int n = vyr_tcp_recv(0, into, sizeof into);
            if (n < 0) return errno;
            got.emplace_back(into, static_cast<size_t>(n));
        }
    });
    for (int i = 0; i < 6; ++i) deliver("m" + std::to_string(i), static_cast<uint32_t>(i % 2));
    ASSERT_TRUE(second.wait(3000));
    EXPECT_EQ(second.result(), std::make_pair(-1, ETIMEDOUT));
    EXPECT_EQ(vyr_tcp_state(1), WAITING);
    ASSERT_TRUE(eventually([] { return app_buffer_queued() == 0; }, 2000ms, 1ms));
    EXPECT_EQ(vyr_tcp_close(0), 0);
    ASSERT_TRUE(receiver.wait(2000)) << "the receiver stayed blocked after the close";
    EXPECT_EQ(receiver.result(), EBADF);
    EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
}

// The client role: one thread connects and sends while another changes the
// time-out with an atomic store, as the manual says, and reads the socket's
// state.
TEST_F(ProtocolTest, TimeoutChangedWhileTheClientConnectsAndSends) {
    vyr_tcp_trace_to(nullptr);
    Peer peer(VYR_TCP_SERVER_UDP_PORT);
    set_timeout_ms(20);
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    Background changer([](const std::atomic<bool>& stop) {
        for (int i = 0; !stop.load(); ++i) {
            __atomic_store_n(&timeout, 5 + i % 20, __ATOMIC_RELAXED);
            const protocol_state s = vyr_tcp_state(0);
            EXPECT_TRUE(s == IDLE || s == SYN_SENT || s == ESTABLISHED || s == WAITING) << s;
            std::this_thread::sleep_for(1ms);
        }
    });
    Async<int> c([] { return vyr_tcp_connect(0, {loopback_text, 10, P}); });
    // Two SYNs at least: the connect waited through a changing time-out.
    ASSERT_TRUE(peer.next(2000));
    ASSERT_TRUE(peer.next(2000));
    peer.send(synack_pdu(P, 0, 0, 0));
    ASSERT_TRUE(peer.next_after_syns(2000));
    ASSERT_TRUE(c.wait(2000));
    for (int i = 0; i < 5; ++i) {
        const std::string m = "line " + std::to_string(i);
        const uint32_t seq = static_cast<uint32_t>(i % 2);
        Async<int> s([&m] { return vyr_tcp_send(0, m.data(), static_cast<int>(m.size())); });
        // The first copy and at least one repetition, then the ACK.
        int copies = 0;
        while (copies < 2) {
            auto w = peer.next(2000);
            ASSERT_TRUE(w) << "no DATA";
            if (w->syn == 0 && w->ack == 0) ++copies;
        }
        peer.send(ack_pdu(P, 0, seq));
        ASSERT_TRUE(s.wait(3000));
        EXPECT_EQ(s.result(), static_cast<int>(m.size()));
        while (peer.next(30)) {
        }
    }
}

}  // namespace
