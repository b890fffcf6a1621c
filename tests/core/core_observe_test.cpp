// SPDX-License-Identifier: MIT
// The datagram observer and the exact losses of the emulator. The core runs in
// the client role and the test plays the server with a raw socket on 13484.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_sends.h"
#include "core_internal.h"

using namespace core_test;

namespace {

struct Seen {
    vyr_tcp_datagram_event event;
    vyr_tcp_header header;
    int size;
    std::string payload;
    bool payload_null;
    uint64_t time_usec;
    uint64_t socket_time_usec;
    int socket_time_stamped;
};

struct Recorder {
    std::mutex lock;
    std::vector<Seen> seen;

    static void observe(const vyr_tcp_datagram* d, void* context) {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> hold(self->lock);
        self->seen.push_back({d->event, d->header, d->size,
                              d->payload != nullptr ? std::string(d->payload, static_cast<size_t>(d->payload_size)) : "",
                              d->payload == nullptr, d->time_usec, d->socket_time_usec, d->socket_time_stamped});
    }
};

// This reads the monotonic clock in whole microseconds, rounded down, to be compared with
// time_usec. 5 s and 1500 ns give 5000001.
uint64_t monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

class Observe : public ClientSends {
protected:
    // This runs even when an ASSERT leaves a test early, so no later test calls an observer whose
    // Recorder, a local of the test body, is gone.
    void TearDown() override { vyr_tcp_observe(nullptr, nullptr); }
};

}  // namespace

TEST_F(Observe, EachDatagramSentReceivedOrDroppedIsToldOnceAndTheTraceStaysTheSame) {
    Bytes raw = wire(make_header(7, 8, 9, 10, 1, 1), bytes_of("raw datagram"));
    const Bytes answer = wire(make_header(1234, 1234, 0xFFFFFFFFu, 3, 0, 1), bytes_of("hi"));
    const Bytes header_only = wire(make_header(1234, 1234, 0xFFFFFFFFu, 4, 0, 1));
    // One exchange of every kind: a send, a drop, a whole datagram handed to
    // the emulator, a stranger's too-short datagram, then an answer read, a
    // header alone read and one sent.
    auto exchange = [&] {
        set_loss_rate(0);
        EXPECT_EQ(send_one(1), 12);
        set_loss_rate(100);
        EXPECT_EQ(send_one(2), 12);
        set_loss_rate(0);
        EXPECT_EQ(vyr_tcp_core_send({reinterpret_cast<char*>(raw.data()), static_cast<int>(raw.size())}), 27);
        EXPECT_TRUE(peer.send_to(kClientUdpPort, Bytes{1, 2, 3}));
        EXPECT_TRUE(peer.send_to(kClientUdpPort, answer));
        char buf[16];
        vyr_tcp_pdu in{};
        in.payload = {buf, sizeof buf};
        EXPECT_EQ(IP_recv(&in, nullptr, 2000), 2);
        EXPECT_TRUE(peer.send_to(kClientUdpPort, header_only));
        EXPECT_EQ(IP_recv(&in, nullptr, 2000), 0);
        const std::set<uint32_t> seqs = received_seqs();
        // A header alone sent from a buffer that holds no byte of it.
        vyr_tcp_pdu bare{};
        bare.header = make_header(1234, 1234, 5, 0xFFFFFFFFu);
        bare.payload = {body, 0};
        EXPECT_EQ(IP_send(bare, {}), 0);
        EXPECT_TRUE(peer.recv(1000ms));
        return seqs;
    };

    StdoutCapture plain_out;
    const std::set<uint32_t> plain_sent = exchange();
    const std::string plain = plain_out.stop();

    Recorder rec;
    vyr_tcp_observe(&Recorder::observe, &rec);
    const uint64_t before = monotonic_now();
    StdoutCapture observed_out;
    const std::set<uint32_t> observed_sent = exchange();
    const std::string observed = observed_out.stop();
    const uint64_t after = monotonic_now();
    vyr_tcp_observe(nullptr, nullptr);
    send_one(3);

    EXPECT_EQ(observed, plain);
    EXPECT_EQ(observed_sent, plain_sent);
    ASSERT_EQ(rec.seen.size(), 6u) << "the stranger's datagram, and anything after the observer went, are not told";
    const struct {
        vyr_tcp_datagram_event event;
        vyr_tcp_header header;
        int size;
        const char* payload;
    } expected[] = {
        {VYR_TCP_DATAGRAM_SENT, make_header(1234, 1234, 1, 0xFFFFFFFFu), 27, "twelve bytes"},
        {VYR_TCP_DATAGRAM_DROPPED, make_header(1234, 1234, 2, 0xFFFFFFFFu), 27, "twelve bytes"},
        {VYR_TCP_DATAGRAM_SENT, make_header(7, 8, 9, 10, 1, 1), 27, "raw datagram"},
        {VYR_TCP_DATAGRAM_RECEIVED, make_header(1234, 1234, 0xFFFFFFFFu, 3, 0, 1), 17, "hi"},
        {VYR_TCP_DATAGRAM_RECEIVED, make_header(1234, 1234, 0xFFFFFFFFu, 4, 0, 1), 15, ""},
        {VYR_TCP_DATAGRAM_SENT, make_header(1234, 1234, 5, 0xFFFFFFFFu), 15, ""},
    };
    uint64_t last = before;
    for (size_t i = 0; i < rec.seen.size(); ++i) {
        SCOPED_TRACE(i);
        const Seen& s = rec.seen[i];
        EXPECT_EQ(s.event, expected[i].event);
        EXPECT_TRUE(same_header(s.header, expected[i].header));
        EXPECT_EQ(s.size, expected[i].size);
        EXPECT_EQ(s.payload, expected[i].payload);
        EXPECT_EQ(s.payload_null, s.payload.empty()) << "a payload pointer exactly when there are bytes";
        EXPECT_GE(s.time_usec, last);
        EXPECT_LE(s.time_usec, after);
        last = s.time_usec;
        if (s.event != VYR_TCP_DATAGRAM_RECEIVED) {
            EXPECT_EQ(s.socket_time_usec, s.time_usec) << "a datagram sent or dropped is told with its own time";
            EXPECT_EQ(s.socket_time_stamped, 0);
        } else if (s.socket_time_stamped == 0) {
            EXPECT_EQ(s.socket_time_usec, s.time_usec) << "an unstamped reception takes the read's time";
        }
    }
}

// A datagram that waits in the socket is told with when it arrived, from
// the kernel's stamp on the real-time clock brought to the monotonic one, and
// with its kind as the library reads it.
TEST_F(Observe, AReceptionCarriesItsArrivalAtTheSocketAndItsKind) {
    struct Arrival {
        uint64_t read_usec = 0, socket_usec = 0;
        int stamped = -1;
        vyr_tcp_pdu_kind kind = VYR_TCP_KIND_OTHER;
    } got;
    vyr_tcp_observe(
        [](const vyr_tcp_datagram* d, void* context) {
            if (d->event != VYR_TCP_DATAGRAM_RECEIVED) return;
            auto* a = static_cast<Arrival*>(context);
            *a = {d->time_usec, d->socket_time_usec, d->socket_time_stamped, d->kind};
        },
        &got);
    // The kernel turns its receive stamps on a moment after the first socket
    // asks for them (deferred work), so on a machine where nothing else has
    // them on, the first datagrams can arrive unstamped: those fall back to
    // the read's time, and the next ones must carry the stamp.
    uint64_t sent = 0, sent_back = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        sent = monotonic_now();
        ASSERT_TRUE(peer.send_to(kClientUdpPort, wire(make_header(1234, 1234, 0xFFFFFFFFu, 0, 2, 0), bytes_of("x"))));
        sent_back = monotonic_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        char buf[4];
        vyr_tcp_pdu in{};
        in.payload = {buf, sizeof buf};
        ASSERT_EQ(IP_recv(&in, nullptr, 1000), 1);
        EXPECT_EQ(got.kind, VYR_TCP_KIND_DATA) << "a SYN flag of 2 with no ACK flag is DATA";
        if (got.stamped != 0) break;
        EXPECT_EQ(got.socket_usec, got.read_usec) << "an unstamped reception takes the read's time";
    }
    // An emulator of another architecture may not pass the kernel's stamp
    // on: the read's time then stands in, and the report says so.
    const char* emulator = std::getenv("VYRTCP_TEST_EMULATOR");
    if (got.stamped == 0 && emulator != nullptr && emulator[0] != '\0') return;
    ASSERT_EQ(got.stamped, 1) << "loopback datagrams are stamped here";
    // On the loopback the datagram reaches the socket within the sender's
    // own call, however long a busy machine keeps either end waiting.
    EXPECT_GE(got.socket_usec + 1000, sent) << "the clocks' conversion is off by more than a millisecond";
    EXPECT_LE(got.socket_usec, sent_back + 1000) << "stamped after the send had returned";
    EXPECT_GE(got.read_usec, got.socket_usec + 29000) << "it waited 30 ms in the socket";
}

// A datagram that waited in the socket before the observer turned the stamps
// on is stamped by the kernel as it is read: that stamp is the read's, not
// its arrival, and the report must not pass it off as one. (Where another
// socket of the machine had stamps on already, the datagram carries its true
// arrival, from before the observer came.)
TEST_F(Observe, ADatagramQueuedBeforeStampingBeganIsNotToldAsStamped) {
    struct Arrival {
        uint64_t read_usec = 0, socket_usec = 0;
        int stamped = -1;
    } got;
    ASSERT_TRUE(peer.send_to(kClientUdpPort, wire(make_header(1234, 1234, 0xFFFFFFFFu, 0), bytes_of("x"))));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint64_t began = monotonic_now();
    vyr_tcp_observe(
        [](const vyr_tcp_datagram* d, void* context) {
            if (d->event != VYR_TCP_DATAGRAM_RECEIVED) return;
            auto* a = static_cast<Arrival*>(context);
            *a = {d->time_usec, d->socket_time_usec, d->socket_time_stamped};
        },
        &got);
    char buf[4];
    vyr_tcp_pdu in{};
    in.payload = {buf, sizeof buf};
    ASSERT_EQ(IP_recv(&in, nullptr, 1000), 1);
    ASSERT_NE(got.stamped, -1) << "the reception was not told";
    if (got.stamped == 0) {
        EXPECT_EQ(got.socket_usec, got.read_usec) << "an unstamped reception takes the read's time";
    } else {
        EXPECT_LT(got.socket_usec, began) << "a stamp taken by the read itself told as the arrival";
    }
}

// The rule behind it, whatever the machine's other sockets do: a stamp counts
// only when it lies before the receive began.
TEST(ArrivalStamp, CountsOnlyWhenItLiesBeforeTheReceiveBegan) {
    auto arrival = [](long long stamp_from_now_usec, long long read_from_now_usec, bool stamp = true) {
        timespec real{};
        clock_gettime(CLOCK_REALTIME, &real);
        const long long stamp_ns = static_cast<long long>(real.tv_sec) * 1000000000LL + real.tv_nsec +
                                   stamp_from_now_usec * 1000;
        const timespec ts{static_cast<time_t>(stamp_ns / 1000000000LL), static_cast<long>(stamp_ns % 1000000000LL)};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
        msghdr msg{};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_TIMESTAMPNS;
        c->cmsg_len = CMSG_LEN(sizeof(timespec));
        std::memcpy(CMSG_DATA(c), &ts, sizeof ts);
        if (!stamp) msg.msg_controllen = 0;
        const uint64_t now = monotonic_now();
        const uint64_t got = vyrtcp::detail::core_arrival_usec(msg, now + static_cast<uint64_t>(read_from_now_usec));
        return got == 0 ? std::optional<long long>() : std::optional<long long>(static_cast<long long>(got - now));
    };
    const std::optional<long long> before = arrival(-5000, 0);
    ASSERT_TRUE(before) << "a stamp 5 ms before the read counts";
    EXPECT_NEAR(*before, -5000, 1000) << "converted to the monotonic clock";
    EXPECT_FALSE(arrival(2000, 0)) << "a stamp after the receive began is the read's own";
    EXPECT_FALSE(arrival(-5000, -10000)) << "a stamp after the receive began is the read's own";
    EXPECT_FALSE(arrival(-5000, 0, false)) << "no control data, no stamp";
}

// The server's reception thread reads without a time-out: with stamps on it
// waits for the socket first, so that the stamp of a datagram that arrived
// while it waited lies before its read, and is told.
TEST(ObserveServer, TheReceptionThreadTellsTheKernelStampOfWhatArrivedWhileItWaited) {
    UdpEndpoint peer(kClientUdpPort);
    ASSERT_TRUE(peer.ok());
    StdoutCapture out;
    ASSERT_EQ(initialize_components(SERVER), 1);
    struct Arrival {
        std::mutex lock;
        uint64_t read_usec = 0, socket_usec = 0;
        int stamped = -1;
    } got;
    vyr_tcp_observe(
        [](const vyr_tcp_datagram* d, void* context) {
            if (d->event != VYR_TCP_DATAGRAM_RECEIVED) return;
            auto* a = static_cast<Arrival*>(context);
            std::lock_guard<std::mutex> hold(a->lock);
            a->read_usec = d->time_usec;
            a->socket_usec = d->socket_time_usec;
            a->stamped = d->socket_time_stamped;
        },
        &got);
    // As in the client's case, the first datagrams may come before the
    // kernel's stamps are on.
    uint64_t sent = 0;
    Arrival last;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Long enough for the thread to give up polling and wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sent = monotonic_now();
        ASSERT_TRUE(peer.send_to(kServerUdpPort, wire(make_header(1234, 1234, attempt, 0xFFFFFFFFu), bytes_of("x"))));
        ASSERT_TRUE(next_dispatched(5000ms)) << "the datagram " << attempt << " never reached the dispatcher";
        std::lock_guard<std::mutex> hold(got.lock);
        last.read_usec = got.read_usec;
        last.socket_usec = got.socket_usec;
        last.stamped = got.stamped;
        if (last.stamped != 0) break;
        EXPECT_EQ(last.socket_usec, last.read_usec) << "an unstamped reception takes the read's time";
    }
    vyr_tcp_observe(nullptr, nullptr);
    out.stop();
    const char* emulator = std::getenv("VYRTCP_TEST_EMULATOR");
    if (last.stamped == 0 && emulator != nullptr && emulator[0] != '\0') return;
    ASSERT_EQ(last.stamped, 1) << "no reception of the thread carried the kernel's stamp";
    EXPECT_GE(last.socket_usec + 1000, sent) << "the clocks' conversion is off by more than a millisecond";
    EXPECT_LE(last.socket_usec, last.read_usec);
}

TEST_F(Observe, ExactLossesDropThosePlacesOnlyAndLeaveTheOtherDraws) {
    // Places count from 1, so 0 is refused. The sends below start at seq 1 to make the seq equal
    // to the place.
    EXPECT_EQ(add_exact_loss(0), -1);
    ASSERT_EQ(add_exact_loss(2), 0);
    ASSERT_EQ(add_exact_loss(5), 0);
    // 0.3 times 2147483647 is 644245094.1, rounded to the nearest integer.
    constexpr int32_t kThreshold30 = 644245094;  // 30 % of the generator's range
    std::srand(4711);
    std::set<uint32_t> expect_sent;
    // rand stands first in the condition, so places 2 and 5 use up a draw too. If it came last,
    // they would take none and the prediction for every later datagram would shift.
    for (uint32_t i = 1; i <= 12; ++i)
        if (std::rand() > kThreshold30 && i != 2 && i != 5) expect_sent.insert(i);

    std::srand(4711);
    set_loss_rate(30);
    Recorder rec;
    vyr_tcp_observe(&Recorder::observe, &rec);
    StdoutCapture out;
    for (uint32_t i = 1; i <= 12; ++i) ASSERT_EQ(send_one(i), 12);
    const std::string text = out.stop();
    EXPECT_EQ(received_seqs(), expect_sent);
    EXPECT_EQ(lines_of(text).size(), 12 - expect_sent.size()) << "each exact loss prints the loss line";
    std::set<uint32_t> dropped;
    for (const Seen& s : rec.seen)
        if (s.event == VYR_TCP_DATAGRAM_DROPPED) dropped.insert(s.header.seq_num);
    EXPECT_TRUE(dropped.count(2) && dropped.count(5));
    // Dropped and sent together must make 12, so no datagram is missing from both sets.
    EXPECT_EQ(dropped.size() + expect_sent.size(), 12u);

    // Two places are already held, and i from 2 to 63 adds 62 more, 102 to 163, which fills the
    // list.
    for (int i = 2; i < 64; ++i) ASSERT_EQ(add_exact_loss(100 + i), 0);
    EXPECT_EQ(add_exact_loss(1000), -1) << "the list holds 64";
}

TEST_F(Observe, ChangingTheObserverWhileAnotherThreadSendsIsSafe) {
    Recorder a, b;
    std::atomic<bool> done{false};
    // Each round ends by removing the observer, so once this thread is joined neither Recorder is
    // registered any more and both can be read without their locks.
    std::thread flipper([&] {
        while (!done.load()) {
            vyr_tcp_observe(&Recorder::observe, &a);
            vyr_tcp_observe(&Recorder::observe, &b);
            vyr_tcp_observe(nullptr, nullptr);
        }
    });
    for (uint32_t i = 0; i < 400; ++i) {
        ASSERT_EQ(send_one(i), 12);
        if (i % 50 == 49) peer.drain(5ms);
    }
    done.store(true);
    flipper.join();
    // A datagram is told to at most one Recorder, and to none if it goes out while no observer is
    // set, so 400 is an upper bound and not an exact count.
    EXPECT_LE(a.seen.size() + b.seen.size(), 400u);
}

// The channel hook holds the first datagram and lets it go after the third:
// the peer gets them reordered, the observer is told of the held one only
// once it went, and a dropped datagram never reaches the hook.
TEST_F(Observe, TheChannelHookHoldsADatagramUntilItSendsItLater) {
    struct Channel {
        std::vector<std::pair<uint32_t, int>> shown;  // seq, sent
        std::string held;
        static vyr_tcp_channel_verdict hook(const char* d, int size, int sent, void* context) {
            auto* self = static_cast<Channel*>(context);
            uint32_t seq;
            std::memcpy(&seq, d + 4, 4);
            self->shown.push_back({seq, sent});
            if (seq == 1 && !sent) {
                self->held.assign(d, static_cast<size_t>(size));
                return VYR_TCP_CHANNEL_HOLD;
            }
            if (seq == 3 && sent) full_send({self->held.data(), static_cast<int>(self->held.size())});
            return VYR_TCP_CHANNEL_SEND;
        }
    } channel;
    ASSERT_EQ(add_exact_loss(2), 0);
    Recorder rec;
    vyr_tcp_observe(&Recorder::observe, &rec);
    set_channel_hook(&Channel::hook, &channel);
    StdoutCapture out;
    for (uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(send_one(i), 12) << "a held datagram is answered as if sent";
    set_channel_hook(nullptr, nullptr);
    EXPECT_EQ(send_one(5), 12);
    out.stop();
    std::vector<uint32_t> order;
    for (const Datagram& d : peer.drain(100ms)) {
        uint32_t seq;
        std::memcpy(&seq, &d.bytes[4], 4);
        order.push_back(seq);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{3, 1, 4, 5}));
    EXPECT_EQ(channel.shown, (std::vector<std::pair<uint32_t, int>>{{1, 0}, {3, 0}, {3, 1}, {4, 0}, {4, 1}}));
    std::vector<std::pair<int, uint32_t>> told;
    for (const Seen& s : rec.seen) told.push_back({s.event, s.header.seq_num});
    EXPECT_EQ(told, (std::vector<std::pair<int, uint32_t>>{{VYR_TCP_DATAGRAM_DROPPED, 2},
                                                           {VYR_TCP_DATAGRAM_SENT, 3},
                                                           {VYR_TCP_DATAGRAM_SENT, 1},
                                                           {VYR_TCP_DATAGRAM_SENT, 4},
                                                           {VYR_TCP_DATAGRAM_SENT, 5}}));
}

namespace {

// A context that its callback works on for a while each time, and that is
// freed as soon as the registration that named it has been replaced.
struct Freed {
    std::atomic<int> calls{0};

    static void observe(const vyr_tcp_datagram*, void* context) { work(context); }
    static void step(const vyr_tcp_step*, void* context) { work(context); }
    static void work(void* context) {
        running.fetch_add(1);
        auto* self = static_cast<Freed*>(context);
        self->calls.fetch_add(1);
        const uint64_t until = monotonic_now() + 200;
        while (monotonic_now() < until) {
        }
        // After its free, the address sanitizer reports this, and the thread
        // sanitizer the race with the free.
        self->calls.fetch_add(1);
        running.fetch_sub(1);
    }
    // Callbacks of this kind running, whatever their context.
    static inline std::atomic<int> running{0};
};

// The observers that take the place of one, when it is replaced.
void next_observer(const vyr_tcp_datagram*, void*) {}
void next_step(const vyr_tcp_step*, void*) {}

struct LetGo {
    const char* name;
    bool replaced;  // by another observer, or by none
    bool steps;     // the protocol's steps observed, not the datagrams
};

class ObserverLetGo : public Observe, public ::testing::WithParamInterface<LetGo> {};

// Once vyr_tcp_observe() returns, no callback of the previous observer runs:
// its context may be freed there and then, while another thread sends (or,
// for the steps, reports what the protocol did, as it does on the thread
// that acts).
TEST_P(ObserverLetGo, ItsContextMayBeFreedAtOnceWhileAnotherThreadSends) {
    const bool steps = GetParam().steps;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (uint32_t i = 0; !done.load(); ++i) {
            if (steps) {
                vyrtcp::detail::core_report_step(vyr_tcp_step{});
            } else {
                send_one(i);
            }
        }
    });
    int still_running = 0;
    for (int round = 0; round < 100; ++round) {
        auto* context = new Freed;
        if (steps) {
            vyr_tcp_observe_with_steps(nullptr, &Freed::step, context);
        } else {
            vyr_tcp_observe(&Freed::observe, context);
        }
        ASSERT_TRUE(eventually([&] { return context->calls.load() > 0; }, 2000ms)) << "round " << round;
        const bool replaced = returns_within(
            [steps, replace = GetParam().replaced] {
                if (!replace) {
                    vyr_tcp_observe(nullptr, nullptr);
                } else if (steps) {
                    vyr_tcp_observe_with_steps(nullptr, &next_step, nullptr);
                } else {
                    vyr_tcp_observe(&next_observer, nullptr);
                }
            },
            5s);
        if (!replaced) {
            // The context stays: a callback may still be told to use it.
            ADD_FAILURE() << "round " << round << ": the registration's end did not return within 5 s";
            done.store(true);
            sender.join();
            return;
        }
        if (Freed::running.load() != 0) ++still_running;
        delete context;
    }
    done.store(true);
    sender.join();
    vyr_tcp_observe(nullptr, nullptr);
    EXPECT_EQ(still_running, 0) << "rounds in which a callback still ran when its registration had been replaced";
}

const LetGo kLetGo[] = {{"Unregistered", false, false},
                        {"Replaced", true, false},
                        {"StepsUnregistered", false, true},
                        {"StepsReplaced", true, true}};
void PrintTo(const LetGo& l, std::ostream* os) { *os << l.name; }
INSTANTIATE_TEST_SUITE_P(Observe, ObserverLetGo, ::testing::ValuesIn(kLetGo),
                         [](const ::testing::TestParamInfo<LetGo>& i) { return std::string(i.param.name); });

// From inside a callback, the observer may end its own registration: the call
// returns, and the callback with it.
TEST_F(Observe, UnregisteringFromInsideACallbackReturns) {
    struct Once {
        std::atomic<int> calls{0};
        static void observe(const vyr_tcp_datagram*, void* context) {
            static_cast<Once*>(context)->calls.fetch_add(1);
            vyr_tcp_observe(nullptr, nullptr);
        }
    } once;
    vyr_tcp_observe(&Once::observe, &once);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        send_one(1);
        sent.store(true);
    });
    const bool returned = eventually([&] { return sent.load(); }, 5000ms);
    if (!returned) {
        ADD_FAILURE() << "the send never returned: the callback's call waits for itself";
        sender.detach();
        return;
    }
    sender.join();
    send_one(2);
    EXPECT_EQ(once.calls.load(), 1);
}

}  // namespace
