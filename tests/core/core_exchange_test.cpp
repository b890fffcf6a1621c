// SPDX-License-Identifier: MIT
// The wire form of a PDU and the exchange of datagrams with IP_send/IP_recv.
// The core runs in the client role (no reception thread), and the test plays
// the server with a raw socket on 13484.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core_test_support.h"

using namespace core_test;

namespace {

// The header every example uses: 1234 -> 0, seq 1, ack all bits set, ACK flag.
const vyr_tcp_header kExample = make_header(1234, 0, 1, 0xFFFFFFFFu, 0, 1, 0);
// Multi-byte fields travel low byte first: 1234 is 0x04D2 and goes out as D2 04. The ports take
// two bytes each, seq starts at offset 4, ack at offset 8, and the three flags take one byte each,
// ACK in the middle, which makes 15 bytes.
const Bytes kExampleWire = {0xD2, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00};

// The PDU borrows the payload's storage instead of copying it, so the vector must outlive the PDU
// and must not be resized meanwhile. An empty vector gives a null pointer with size 0.
vyr_tcp_pdu pdu_of(const vyr_tcp_header& h, Bytes& payload) {
    vyr_tcp_pdu p{};
    p.header = h;
    p.payload.data = payload.empty() ? nullptr : reinterpret_cast<char*>(payload.data());
    p.payload.size = static_cast<int>(payload.size());
    return p;
}

vyr_tcp_sock_addr some_addr(const char* text, unsigned short port) {
    return vyr_tcp_sock_addr{const_cast<char*>(text), static_cast<int>(std::strlen(text)) + 1, port};
}

// getaddrinfo takes a dotted address as well as a host name, so the check holds for either form of
// text. The AF_INET hint is what makes the cast to sockaddr_in valid, and only the first result is
// compared.
bool resolves_to_loopback(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    bool ok = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    freeaddrinfo(res);
    return ok;
}

// A receiving record whose every byte is known, to tell what IP_recv wrote.
struct RecvRecord {
    // The buffer is longer than the largest capacity used with it (1485), so a write past the
    // capacity lands on 0xAA bytes and shows up instead of running off the end.
    Bytes buf = Bytes(2048, 0xAA);
    vyr_tcp_pdu pdu{};
    vyr_tcp_sock_addr addr{};
    char addr_text[8] = "before";

    // The PDU and the address point into this same object, so a copied record would still refer to
    // the first one's buffers. The size 77 deliberately differs from the 7 bytes that "before"
    // takes with its NUL, so that a recomputed size would be noticed.
    explicit RecvRecord(int capacity, bool with_buffer = true) {
        pdu.header = make_header(7, 7, 7, 7, 1, 1, 1);
        pdu.payload.data = with_buffer ? reinterpret_cast<char*>(buf.data()) : nullptr;
        pdu.payload.size = capacity;
        addr = vyr_tcp_sock_addr{addr_text, 77, 4242};
    }
    // payload.size is the capacity on entry and the length kept after a successful read, so each
    // read that is expected to succeed gets a fresh record.
    int recv(unsigned long timeout_ms) { return IP_recv(&pdu, &addr, timeout_ms); }
    void expect_untouched(int capacity) const {
        EXPECT_TRUE(same_header(pdu.header, make_header(7, 7, 7, 7, 1, 1, 1)));
        EXPECT_EQ(pdu.payload.size, capacity);
        EXPECT_EQ(buf, Bytes(2048, 0xAA));
        // This compares pointers, not text: it catches a record redirected to another string,
        // while the EXPECT_STREQ below catches an overwrite of the old one.
        EXPECT_EQ(addr.ip_addr, addr_text);
        EXPECT_EQ(addr.ip_addr_size, 77);
        EXPECT_EQ(addr.port, 4242);
        EXPECT_STREQ(addr_text, "before");
    }
};

// The peer is a member, so its port is already bound when SetUp starts the core, and what the core
// sends can wait in the peer's socket until the test reads it.
class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok()) << std::strerror(peer.error());
        ASSERT_EQ(initialize_components(CLIENT), 1);
    }
    UdpEndpoint peer{kServerUdpPort};
};

}  // namespace

// get_full_stream and get_vyr_tcp_data hand back buffers that the caller must release with free,
// as this test does after each use.
TEST(WireForm, SerialiserAndRawDecodersFollowTheLayout) {
    Bytes none;
    vyr_tcp_payload s = get_full_stream(pdu_of(kExample, none));
    ASSERT_EQ(s.size, 15);
    EXPECT_EQ(Bytes(s.data, s.data + s.size), kExampleWire);
    std::free(s.data);

    Bytes body = bytes_of("hello");
    s = get_full_stream(pdu_of(kExample, body));
    Bytes expected = kExampleWire;
    expected.insert(expected.end(), body.begin(), body.end());
    ASSERT_EQ(s.size, 20);
    EXPECT_EQ(Bytes(s.data, s.data + s.size), expected);

    // raw borrows the 20-byte stream without owning it, so s.data may be freed only after the last
    // decode at the end of the test.
    ip_payload raw{s.data, s.size};
    EXPECT_TRUE(same_header(get_vyr_tcp_header(raw), kExample));
    vyr_tcp_payload data = get_vyr_tcp_data(raw);
    ASSERT_EQ(data.size, 5);
    EXPECT_EQ(std::memcmp(data.data, "hello", 5), 0);
    std::free(data.data);

    // Every field of a header survives the trip, none swapped or shifted.
    vyr_tcp_header odd = make_header(0xA1B2, 0xC3D4, 0x01020304u, 0xF0E0D0C0u, 1, 0, 1);
    Bytes odd_wire = wire(odd);
    EXPECT_TRUE(same_header(get_vyr_tcp_header(ip_payload{reinterpret_cast<char*>(odd_wire.data()), 15}), odd));

    // A raw datagram too short for a header yields nothing.
    vyr_tcp_payload short_data = get_vyr_tcp_data(ip_payload{s.data, 14});
    // The buffer still holds 20 bytes; only the stated size of 14, one less than a header, makes
    // the decoder refuse. The result is null, so there is nothing to free.
    EXPECT_EQ(short_data.size, 0);
    EXPECT_EQ(short_data.data, nullptr);
    EXPECT_TRUE(same_header(get_vyr_tcp_header(ip_payload{s.data, 14}), vyr_tcp_header{}));
    std::free(s.data);
}

TEST(WireForm, PrintHeaderShowsEveryFieldAsSignedDecimal) {
    vyr_tcp_pdu p{};
    p.header = kExample;
    StdoutCapture out;
    print_header(p);
    // Seq and ack are printed as signed 32-bit values, so 0x80000000 becomes -2147483648 and
    // 0xFFFFFFFF becomes -1, while port 65535 stays positive. Each line begins with its newline,
    // so the captured text has none at its end.
    p.header = make_header(65535, 13484, 0x80000000u, 7);
    print_header(p);
    EXPECT_EQ(out.stop(), "\nSP: 1234, DP: 0, SEQ: 1, ACK: -1\nSP: 65535, DP: 13484, SEQ: -2147483648, ACK: 7");
}

TEST(BeforeStartUp, SendAndReceiveFailAndEmitNothing) {
    // The test holds both UDP ports, so a datagram leaving in either direction would be seen. It
    // starts nothing itself and counts on a process in which the core is not running.
    UdpEndpoint server_side(kServerUdpPort), client_side(kClientUdpPort);
    ASSERT_TRUE(server_side.ok() && client_side.ok());
    Bytes body = bytes_of("twelve bytes");
    StdoutCapture out;
    EXPECT_EQ(IP_send(pdu_of(kExample, body), some_addr("127.0.0.1", 1234)), -1);

    RecvRecord rec(100);
    auto t0 = Clock::now();
    EXPECT_EQ(rec.recv(1000), -1);
    EXPECT_LT(seconds_since(t0), 0.5) << "no channel, so nothing to wait for";
    rec.expect_untouched(100);
    EXPECT_EQ(out.stop(), "");
    EXPECT_FALSE(server_side.recv(200ms));
    // The 200 ms spent on the other socket have already given a stray datagram time to arrive, so
    // this one needs only a look.
    EXPECT_FALSE(client_side.recv(0ms));
}

TEST(BeforeStartUp, AFailedStartUpLeavesSendAndReceiveFailing) {
    // Holding the client's own port is what makes the start-up below fail; holding the server's
    // port shows that the failed core sends nothing.
    UdpEndpoint other_client(kClientUdpPort), server_side(kServerUdpPort);
    ASSERT_TRUE(other_client.ok() && server_side.ok());
    ASSERT_EQ(initialize_components(CLIENT), -1);
    Bytes body = bytes_of("twelve bytes");
    EXPECT_EQ(IP_send(pdu_of(kExample, body), some_addr("127.0.0.1", 1234)), -1);
    RecvRecord rec(100);
    EXPECT_EQ(rec.recv(300), -1);
    rec.expect_untouched(100);
    EXPECT_FALSE(server_side.recv(200ms));
}

TEST_F(Exchange, SendEmitsOneDatagramInWireFormToThePeerWhateverTheAddress) {
    Bytes none, body = bytes_of("hello");
    StdoutCapture out;
    // The result counts payload bytes only: 0 and 5 here, although 15 and 20 bytes go out on the
    // wire.
    EXPECT_EQ(IP_send(pdu_of(kExample, none), some_addr("127.0.0.1", 1234)), 0);
    EXPECT_EQ(IP_send(pdu_of(kExample, body), some_addr("10.9.8.7", 9)), 5);
    EXPECT_EQ(out.stop(), "") << "a datagram that leaves prints nothing";

    auto first = peer.recv(1000ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(bytes_of(first->bytes), kExampleWire) << "an empty payload travels as the bare 15-byte header";
    EXPECT_EQ(first->from_ip, "127.0.0.1");
    EXPECT_EQ(first->from_port, kClientUdpPort);

    auto second = peer.recv(1000ms);
    ASSERT_TRUE(second) << "the address argument does not route the datagram";
    Bytes expected = kExampleWire;
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(bytes_of(second->bytes), expected);
    EXPECT_EQ(second->from_port, kClientUdpPort);
    EXPECT_FALSE(peer.recv(100ms));
}

TEST_F(Exchange, SendOfADatagramTheSocketLayerRefusesFails) {
    // 65492 bytes of payload make the largest IPv4 UDP datagram (65507 bytes).
    Bytes largest = pattern(65492), too_large = pattern(65493);
    EXPECT_EQ(IP_send(pdu_of(kExample, largest), {}), 65492);
    // The large datagram is taken out before the next send, so that the last check finds the queue
    // empty unless the refused datagram was sent after all.
    auto d = peer.recv(1000ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes.size(), 65507u);
    // 65493 bytes of payload and the 15 of the header make 65508, one byte over the limit.
    EXPECT_EQ(IP_send(pdu_of(kExample, too_large), {}), -1);
    EXPECT_FALSE(peer.recv(100ms));
}

TEST_F(Exchange, ReceiveDecodesHeaderAndCutsThePayloadToTheCapacity) {
    struct Case {
        const char* what;
        int payload;        // bytes sent behind the header
        int capacity;       // payload.size on entry
        bool with_buffer;   // payload.data set
        int expected;       // result and payload.size afterwards
    };
    const Case cases[] = {
        {"longer than the capacity: cut", 20, 10, true, 10},
        {"bare header", 0, 10, true, 0},
        {"capacity 0 and no buffer: header alone", 7, 0, false, 0},
        {"shorter than the capacity", 5, 1000, true, 5},
        {"exactly the capacity", 1485, 1485, true, 1485},
    };
    // All datagrams wait in the socket before the first read: each read must
    // take exactly one, and a cut one must leave nothing behind.
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The source port tells which datagram a read returned: 4000 for the first, 4004 for the
        // last. The seq values, from 0xFFFFFFF0 to 0xFFFFFFF4, have the top bit set without
        // wrapping.
        vyr_tcp_header h = make_header(static_cast<uint16_t>(4000 + i), 0xBEEF, 0xFFFFFFF0u + i, 0x12345678u, 1, 0, 1);
        peer.send_to(kClientUdpPort, wire(h, pattern(cases[i].payload, static_cast<unsigned char>(i))));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        RecvRecord rec(c.capacity, c.with_buffer);
        ASSERT_EQ(rec.recv(1000), c.expected);
        EXPECT_EQ(rec.pdu.payload.size, c.expected);
        EXPECT_TRUE(
            same_header(rec.pdu.header, make_header(static_cast<uint16_t>(4000 + i), 0xBEEF, 0xFFFFFFF0u + i, 0x12345678u, 1, 0, 1)));
        Bytes sent = pattern(c.payload, static_cast<unsigned char>(i));
        // The expected buffer is the kept prefix laid over the 0xAA filling. In the first case 10
        // of the 20 bytes sent are copied and the other 2038 bytes must keep their filling.
        Bytes want(2048, 0xAA);
        std::copy(sent.begin(), sent.begin() + c.expected, want.begin());
        EXPECT_EQ(rec.buf, want) << "only the payload bytes kept are written, and nothing after them";

        // The sender is the loopback host under the PDU's own protocol port.
        EXPECT_TRUE(resolves_to_loopback(rec.addr.ip_addr)) << rec.addr.ip_addr;
        EXPECT_EQ(rec.addr.ip_addr_size, static_cast<int>(std::strlen(rec.addr.ip_addr)) + 1);
        // The port comes from the PDU's header: the fourth case gives 4003, although its datagram
        // left from UDP port 13484.
        EXPECT_EQ(rec.addr.port, 4000 + i);
    }
    RecvRecord rec(100);
    EXPECT_EQ(rec.recv(200), -1) << "every datagram was taken once";
}

// The address record is optional: with a null pointer the header and the payload are still
// delivered.
TEST_F(Exchange, ReceiveWithoutAnAddressRecord) {
    peer.send_to(kClientUdpPort, wire(kExample, bytes_of("abc")));
    Bytes buf(16);
    vyr_tcp_pdu p{};
    p.payload.data = reinterpret_cast<char*>(buf.data());
    p.payload.size = 16;
    EXPECT_EQ(IP_recv(&p, nullptr, 1000), 3);
    EXPECT_TRUE(same_header(p.header, kExample));
}

TEST_F(Exchange, TimeOutReturnsMinusOneAfterAboutTheTimeOutLeavingRecordsUntouched) {
    // Time-outs too long to wait for are capped to what the socket can hold,
    // with no overflow on the way: such a read is still waiting when a
    // datagram comes, and takes it.
    struct Case {
        unsigned long ms;
        bool endless;
    };
    // A shorter and then a longer time-out follow the first, so a limit kept from the read before
    // would fail the bounds. In microseconds, 4e15 ms is 4e18 and still fits a signed 64-bit
    // integer, 1e16 ms is 1e19 and does not, and ULONG_MAX times 1000 overflows even an unsigned
    // one.
    const Case cases[] = {{1000, false},         {300, false}, {1500, false}, {4'000'000'000'000'000ul, true},
                          {10'000'000'000'000'000ul, true}, {ULONG_MAX, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        RecvRecord rec(100);
        // Such a wait cannot be sat out, so a datagram sent after 400 ms ends it. A time-out that
        // had overflowed to something short would return -1 before that.
        if (c.endless) {
            std::thread feeder([&] {
                std::this_thread::sleep_for(400ms);
                peer.send_to(kClientUdpPort, wire(kExample, bytes_of("late")));
            });
            auto t0 = Clock::now();
            EXPECT_EQ(rec.recv(c.ms), 4);
            EXPECT_GE(seconds_since(t0), 0.39);
            feeder.join();
            continue;
        }
        auto t0 = Clock::now();
        EXPECT_EQ(rec.recv(c.ms), -1);
        double took = seconds_since(t0);
        // A read may end up to 20 ms early or 600 ms late. For 300 ms that means 0.28 to 0.9
        // seconds, which still excludes the 1000 ms of the case before.
        EXPECT_GE(took, c.ms / 1000.0 - 0.02);
        EXPECT_LT(took, c.ms / 1000.0 + 0.6);
        rec.expect_untouched(100);
    }
}

// A read waits its own time-out on the clock, not the kernel's timer ticks
// above it (4 ms each at 250 Hz). Never shorter; the quickest of three under
// twice the time-out and 2 ms, however busy the machine.
TEST_F(Exchange, ATimedReadLastsItsTimeOutNotTheTicksAboveIt) {
    for (unsigned long ms : {1ul, 5ul, 20ul}) {
        SCOPED_TRACE(ms);
        double quickest = 1e9;
        for (int i = 0; i < 3; ++i) {
            RecvRecord rec(100);
            auto t0 = Clock::now();
            EXPECT_EQ(rec.recv(ms), -1);
            const double took_ms = seconds_since(t0) * 1000;
            EXPECT_GE(took_ms, static_cast<double>(ms));
            quickest = std::min(quickest, took_ms);
        }
        EXPECT_LT(quickest, 2.0 * static_cast<double>(ms) + 2.0);
    }
}

TEST_F(Exchange, ZeroTimeOutWaitsWithoutLimitEvenAfterATimedWait) {
    // A 200 ms limit left over from this read would end the next one long before the 1500 ms pause
    // is over.
    RecvRecord timed(100);
    ASSERT_EQ(timed.recv(200), -1);

    // IP_recv gives -1 or a length in these tests, so -2 can only mean that the reader has not
    // returned yet.
    std::atomic<int> result{-2};
    RecvRecord rec(100);
    std::thread reader([&] { result = rec.recv(0); });
    std::this_thread::sleep_for(1500ms);
    // The value is sampled before the datagram goes out but checked after the join, since the
    // reader uses locals of this test and must end first.
    int early = result.load();
    peer.send_to(kClientUdpPort, wire(kExample, bytes_of("late")));
    reader.join();
    EXPECT_EQ(early, -2) << "time-out 0 must not end the wait";
    EXPECT_EQ(result.load(), 4);
}

TEST(ExchangeWithoutPeer, WaitsLastTheirFullTimeOutWhenNobodyListens) {
    // Sending to a port nobody holds draws an ICMP error from the loopback;
    // that must not turn the next wait into an instant failure.
    ASSERT_TRUE(port_is_free(kServerUdpPort));
    // The core is started here without the Exchange fixture, whose peer would hold the server port
    // that has to stay free.
    ASSERT_EQ(initialize_components(CLIENT), 1);
    Bytes none;
    // The second round also shows that a send right after an unanswered one still succeeds.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_EQ(IP_send(pdu_of(kExample, none), {}), 0);
        RecvRecord rec(100);
        auto t0 = Clock::now();
        EXPECT_EQ(rec.recv(500), -1);
        EXPECT_GE(seconds_since(t0), 0.48);
        rec.expect_untouched(100);
    }
}

namespace {

// A datagram that the channel must not take as its peer's.
struct Stranger {
    const char* what;
    const char* ip;
    // Port 0 lets the system choose a free port, which cannot be the peer's because that one is
    // taken.
    unsigned short port;
    int length;  // whole datagram
};

// The first two entries are whole PDUs of 19 bytes from the wrong sender. The other three come
// from the right sender but are shorter than the 15-byte header.
const Stranger kStrangers[] = {
    {"another local port", "127.0.0.1", 0, 15 + 4},
    {"the peer's port on another loopback address", "127.0.0.2", kServerUdpPort, 15 + 4},
    {"the peer, empty datagram", "127.0.0.1", kServerUdpPort, 0},
    {"the peer, one byte", "127.0.0.1", kServerUdpPort, 1},
    {"the peer, 14 bytes", "127.0.0.1", kServerUdpPort, 14},
};

// Sends one datagram as `s` describes; the peer's own socket is used when
// the stranger stands at the peer's address.
void send_as(const Stranger& s, const UdpEndpoint& peer) {
    // The full datagram is 19 bytes and resize cuts it to the stranger's length. The values 666
    // and "evil" differ from what the tests expect, so an accepted stranger would be recognised.
    Bytes d = wire(make_header(666, 666, 666, 666, 1, 1, 0), bytes_of("evil"));
    d.resize(static_cast<size_t>(s.length));
    // The fixture's peer already holds this address and port, so the datagram has to leave through
    // its socket instead of a second one.
    if (std::strcmp(s.ip, "127.0.0.1") == 0 && s.port == kServerUdpPort) {
        peer.send_to(kClientUdpPort, d);
        return;
    }
    UdpEndpoint from(s.port, s.ip);
    ASSERT_TRUE(from.ok()) << s.what << ": " << std::strerror(from.error());
    from.send_to(kClientUdpPort, d);
}

}  // namespace

TEST_F(Exchange, StrangersAndShortDatagramsAreSkippedAndThePeersNextPduTaken) {
    for (const Stranger& s : kStrangers) {
        SCOPED_TRACE(s.what);
        RecvRecord rec(100);
        // The stranger arrives about 100 ms into the wait and the real PDU about 300 ms in, both
        // well inside the 1000 ms limit.
        std::thread feeder([&] {
            std::this_thread::sleep_for(100ms);
            send_as(s, peer);
            std::this_thread::sleep_for(200ms);
            peer.send_to(kClientUdpPort, wire(kExample, bytes_of("real")));
        });
        auto t0 = Clock::now();
        int r = rec.recv(1000);
        double took = seconds_since(t0);
        // The join comes before the ASSERT: leaving the scope with a joinable thread would
        // terminate the process.
        feeder.join();
        ASSERT_EQ(r, 4);
        EXPECT_TRUE(same_header(rec.pdu.header, kExample));
        EXPECT_EQ(std::memcmp(rec.buf.data(), "real", 4), 0);
        EXPECT_EQ(rec.addr.port, 1234);
        EXPECT_GE(took, 0.25) << "the discarded datagram ended the wait";
    }
}

TEST_F(Exchange, StrangersNeitherEndNorExtendAWaitNorShortenTheNext) {
    for (const Stranger& s : kStrangers) {
        SCOPED_TRACE(s.what);
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            // About ten strangers arrive during the 1000 ms wait. If each one restarted the clock,
            // the read would go on for as long as the feeder runs and miss the 1.5 second bound.
            while (!stop) {
                send_as(s, peer);
                std::this_thread::sleep_for(100ms);
            }
        });
        RecvRecord rec(100);
        auto t0 = Clock::now();
        int r = rec.recv(1000);
        double took = seconds_since(t0);
        stop = true;
        feeder.join();
        EXPECT_EQ(r, -1);
        EXPECT_GE(took, 0.98);
        EXPECT_LT(took, 1.5);
        rec.expect_untouched(100);

        // What the feeder sent after the wait ended is still queued; a quiet
        // wait of the full time-out follows it.
        RecvRecord quiet(100);
        t0 = Clock::now();
        // This read has to discard the leftovers at once and still wait out its own 600 ms.
        EXPECT_EQ(quiet.recv(600), -1);
        EXPECT_GE(seconds_since(t0), 0.58);
    }
}
