// SPDX-License-Identifier: MIT
// Exactly-once, in-order delivery between the two library ends, each in its
// own process, while the loss emulator drops a share of every datagram that
// either end sends: SYN, handshake ACK and DATA from the client, SYN-ACK and
// ACKs from the server. Each end draws from a generator seeded with a fixed
// value of its own, so a run's losses follow the same sequence every time
// (the two processes do not share one sequence of draws).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

using namespace rel;

constexpr int kMessages = 300;
constexpr int kTimeoutMs = 5;

// What one end's trace says it sent and lost.
struct Sent {
    int datagrams = 0;
    int lost = 0;
    double lost_share() const { return datagrams > 0 ? static_cast<double>(lost) / datagrams : 0; }
};

constexpr const char* kLossLine = "[VYRTCP-CORE] Perte du paquet";

class LossSweep : public ::testing::TestWithParam<int> {};

TEST_P(LossSweep, EveryMessageArrivesExactlyOnceAndInOrder) {
    const int rate = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());

    PairOptions o;
    o.messages = kMessages;
    o.server = EndOptions{kTimeoutMs, static_cast<unsigned short>(rate), 1000u + static_cast<unsigned>(rate), {}};
    o.client = EndOptions{kTimeoutMs, static_cast<unsigned short>(rate), 2000u + static_cast<unsigned>(rate), {}};
    o.limit = 90s;
    PairRun run = run_pair(o, dir.path());

    ASSERT_NO_FATAL_FAILURE(expect_each_message_once_in_order(run, kMessages));

    // Transmissions, from the two traces. The client's DATA goes once per
    // message plus once per "j'envoie un doublon".
    const int data_repeats = count_lines(run.client_trace, "j'envoie un doublon");
    Sent client, server;
    client.datagrams = 1 + count_lines(run.client_trace, "j'envoie un doublon du syn") + 1 +
                       count_lines(run.client_trace, "PDU ACK de connexion renvoyé") + kMessages + data_repeats;
    client.lost = count_lines(run.client_trace, kLossLine);
    server.datagrams = 1 + count_lines(run.server_trace, "je renvoie le Syn ack") +
                       count_lines(run.server_trace, "pdu ack envoyé");
    server.lost = count_lines(run.server_trace, kLossLine);

    const double p = rate / 100.0;
    const double attempts = static_cast<double>(kMessages + data_repeats) / kMessages;
    const double model = 1.0 / ((1 - p) * (1 - p));
    const double model_measured = 1.0 / ((1 - client.lost_share()) * (1 - server.lost_share()));
    std::printf(
        "loss %2d%%: %d messages in %.2f s, %d DATA transmissions: %.3f attempts per message "
        "(1/(1-p)^2 = %.3f; with the losses measured, client %d/%d = %.3f and server %d/%d = %.3f: %.3f)\n",
        rate, kMessages, run.seconds, kMessages + data_repeats, attempts, model, client.lost, client.datagrams,
        client.lost_share(), server.lost, server.datagrams, server.lost_share(), model_measured);

    // The emulator really was at work in both directions (or not at all).
    if (rate == 0) {
        EXPECT_EQ(client.lost + server.lost, 0);
    } else {
        EXPECT_GT(client.lost, 0);
        EXPECT_GT(server.lost, 0);
    }
    if (::testing::Test::HasFailure()) dir.keep();
}

INSTANTIATE_TEST_SUITE_P(Rates, LossSweep, ::testing::Values(0, 5, 20, 40),
                         [](const ::testing::TestParamInfo<int>& i) { return "Percent" + std::to_string(i.param); });

}  // namespace
