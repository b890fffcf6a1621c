// SPDX-License-Identifier: MIT
// The loss emulator behind IP_send. The draws come from the process-wide
// generator, which the tests seed themselves: the next draws are then known,
// and a seed whose draw falls on a threshold shows on which side it lies.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <set>

#include "client_sends.h"

using namespace core_test;

namespace {

// The newline belongs to the constant because the tests compare it with the captured output byte
// for byte.
const char kLossLine[] = "[VYRTCP-CORE] Perte du paquet\n";

class Loss : public ClientSends {};

}  // namespace

TEST_F(Loss, RateZeroSendsEverythingSilently) {
    StdoutCapture out;
    for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(send_one(i), 12);
    Bytes raw = pattern(27);
    vyr_tcp_payload buff{reinterpret_cast<char*>(raw.data()), 27};
    EXPECT_EQ(vyr_tcp_core_send(buff), 27);
    EXPECT_EQ(out.stop(), "");
    std::vector<Datagram> got = peer.drain(100ms);
    ASSERT_EQ(got.size(), 51u);
    // The sequence number's low byte: the last of its four on a big-endian host.
    const size_t low = std::endian::native == std::endian::little ? 4 : 7;
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(static_cast<unsigned char>(got[i].bytes[low]), i);
    EXPECT_EQ(bytes_of(got[50].bytes), raw) << "vyr_tcp_core_send sends the buffer as it is";
}

TEST_F(Loss, FullRateAndAboveDropEverythingYetReportTheLength) {
    // Rates above 100 count as 100, up to 65535, the largest value an unsigned short can hold.
    for (unsigned short rate : {100, 101, 255, 65535}) {
        SCOPED_TRACE(rate);
        set_loss_rate(rate);
        StdoutCapture out;
        for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(send_one(i), 12);
        Bytes raw = pattern(27);
        EXPECT_EQ(vyr_tcp_core_send({reinterpret_cast<char*>(raw.data()), 27}), 27);
        std::string expected;
        // The 20 PDUs and the one raw datagram print one line each.
        for (int i = 0; i < 21; ++i) expected += kLossLine;
        EXPECT_EQ(out.stop(), expected);
        EXPECT_TRUE(received_seqs().empty());
    }
    set_loss_rate(0);
    EXPECT_EQ(send_one(77), 12);
    EXPECT_EQ(received_seqs(), std::set<uint32_t>{77}) << "a lower rate applies from the next datagram";
}

TEST_F(Loss, ADrawAtTheThresholdDropsAndOneAboveSends) {
    // Seeds found by search, for glibc's generator: after `skip` draws, the
    // next one is `draw`.
    struct Case {
        unsigned short rate;
        int32_t draw;
        unsigned seed;
        int skip;
        bool dropped;
    };
    // The threshold is the rate's share of 2147483647, rounded to the nearest integer: 1 % is
    // 21474836.47 and gives 21474836, 10 % is 214748364.7 and gives 214748365. At rate 0 the
    // threshold is 0, so a draw of exactly 0 still drops.
    const Case cases[] = {
        {0, 0, 546552u, 835, true},
        {0, 1, 3960302u, 651, false},
        {1, 21474836, 1122488u, 1859, true},
        {1, 21474837, 800405u, 849, false},
        {10, 214748365, 728903u, 1990, true},
        {10, 214748366, 1147810u, 1801, false},
        {50, 1073741823, 1613443u, 236, true},
        {50, 1073741824, 170092u, 246, true},  // 1073741823.5 rounds up
        {50, 1073741825, 443203u, 1854, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rate " << c.rate << ", draw " << c.draw);
        // This first pass only checks that the generator yields the expected draw; a different C
        // library skips the test.
        std::srand(c.seed);
        for (int i = 0; i < c.skip; ++i) std::rand();
        if (std::rand() != c.draw) GTEST_SKIP() << "this C library's generator draws other numbers";

        // Seeding and skipping again puts the generator just before that draw, so the send below
        // is the one to take it. Nothing in between may call rand.
        std::srand(c.seed);
        for (int i = 0; i < c.skip; ++i) std::rand();
        set_loss_rate(c.rate);
        StdoutCapture out;
        EXPECT_EQ(send_one(5), 12);
        EXPECT_EQ(out.stop(), c.dropped ? kLossLine : "");
        EXPECT_EQ(received_seqs().empty(), c.dropped);
    }
}

TEST_F(Loss, EachDatagramTakesOneDrawAndIsDroppedWhenItIsAtMostTheThreshold) {
    struct Case {
        unsigned short rate;
        int32_t threshold;
    };
    const Case cases[] = {{10, 214748365}, {50, 1073741824}, {90, 1932735282}};
    constexpr uint32_t kCount = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        std::srand(4711);
        std::set<uint32_t> expect_sent;
        // The prediction takes one draw per datagram in sending order. An emulator that took two
        // draws, or none, for some datagram would shift all later ones and give another set.
        for (uint32_t i = 0; i < kCount; ++i)
            if (std::rand() > c.threshold) expect_sent.insert(i);

        std::srand(4711);
        set_loss_rate(c.rate);
        StdoutCapture out;
        std::set<uint32_t> sent;
        // In batches, so the peer's socket never overflows.
        for (uint32_t i = 0; i < kCount; ++i) {
            ASSERT_EQ(send_one(i), 12);
            // The peer's socket is emptied after every 50 sends, six times in all; merge adds each
            // batch to the set.
            if (i % 50 == 49) sent.merge(received_seqs());
        }
        std::string text = out.stop();
        EXPECT_EQ(sent, expect_sent);
        EXPECT_EQ(count_of(text, kLossLine), static_cast<int>(kCount - expect_sent.size()));
        EXPECT_EQ(count_of(text, "\n"), count_of(text, kLossLine)) << "the loss line is all it prints";
        // The generator is not only the test's: the share also looks right.
        double dropped = 1.0 - static_cast<double>(sent.size()) / kCount;
        // The margin is 0.1 either way: at rate 50, between 120 and 180 of the 300 datagrams may
        // be dropped.
        EXPECT_NEAR(dropped, c.rate / 100.0, 0.1);
    }
}

TEST_F(Loss, FullSendBypassesTheEmulatorAndTakesNoDraw) {
    set_loss_rate(100);
    std::srand(99);
    int first_draw = std::rand();
    // Seeding again rewinds the generator, so the draw after full_send equals first_draw only if
    // full_send took none.
    std::srand(99);
    Bytes raw = wire(make_header(1, 2, 3, 4), bytes_of("twelve bytes"));
    StdoutCapture out;
    // With the rate at 100 the emulator would drop this datagram and print its line, so its
    // arrival in silence shows that it was bypassed.
    EXPECT_EQ(full_send({reinterpret_cast<char*>(raw.data()), static_cast<int>(raw.size())}), 27);
    EXPECT_EQ(out.stop(), "");
    EXPECT_EQ(std::rand(), first_draw);
    auto d = peer.recv(1000ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(bytes_of(d->bytes), raw);
}
