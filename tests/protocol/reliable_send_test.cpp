// SPDX-License-Identifier: MIT
// Stop-and-wait sending: vyr_tcp_send() on a thread of the test, against a
// scripted server on UDP 13484 that answers, stays silent or repeats its
// SYN-ACK.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <climits>

#include "protocol_fixture.h"

namespace {

std::atomic<int> data_sends_to_fail{0};
std::atomic<int> data_sends_failed{0};

}  // namespace

// The core hands every datagram to sendmsg(). This binary's own definition
// takes precedence and can refuse datagrams that carry a payload, as a full
// or broken network would; the peer sends with sendto() and is not affected.
extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    using real_fn = ssize_t (*)(int, const struct msghdr*, int);
    static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "sendmsg"));
    size_t total = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
    if (total > static_cast<size_t>(VYR_TCP_HEADER_SIZE)) {
        int left = data_sends_to_fail.load();
        while (left > 0 && !data_sends_to_fail.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) {
            data_sends_failed.fetch_add(1);
            errno = ENOBUFS;
            return -1;
        }
    }
    return real(fd, msg, flags);
}

namespace {

using namespace vt;

const uint16_t P = LISTEN_PORT;

class ReliableSend : public ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        set_timeout_ms(30);
        ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    }

    // A scripted handshake whose SYN-ACK carries `synack_seq`.
    void connect_client(uint32_t synack_seq = 0) {
        Async<int> c([] { return vyr_tcp_connect(0, {loopback_text, 10, P}); });
        ASSERT_TRUE(peer.next(2000));
        peer.send(synack_pdu(P, 0, synack_seq, 0));
        ASSERT_TRUE(peer.next_after_syns(2000));
        ASSERT_TRUE(c.wait(2000));
        ASSERT_EQ(get_state(0), ESTABLISHED);
    }

    static bool waiting() { return eventually([] { return get_state(0) == WAITING; }, 2000ms, 1ms); }

    Peer peer{VYR_TCP_SERVER_UDP_PORT};
};

TEST_F(ReliableSend, NumbersAlternateZeroOneZero) {
    ASSERT_NO_FATAL_FAILURE(connect_client());
    set_timeout_ms(1000);  // no repetition while the peer answers
    std::string messages[] = {"one", "two!", std::string("three\0", 6)};
    for (int i = 0; i < 3; ++i) {
        const uint32_t seq = static_cast<uint32_t>(i % 2);
        std::string& m = messages[i];
        const size_t start = text().size();
        Async<int> s([&m] { return vyr_tcp_send(0, m.data(), static_cast<int>(m.size())); });
        EXPECT_EQ(peer.next(2000), data_pdu(0, P, seq, m)) << "message " << i;
        EXPECT_TRUE(waiting());
        EXPECT_FALSE(s.done());
        const Wire ack = ack_pdu(P, 0, seq);
        peer.send(ack);
        ASSERT_TRUE(s.wait(2000));
        EXPECT_EQ(s.result(), static_cast<int>(m.size()));
        EXPECT_EQ(get_state(0), ESTABLISHED);
        EXPECT_EQ(get_seq_loc(0), static_cast<int8_t>(1 - seq));
        EXPECT_EQ(text().substr(start),
                  "PDU ACK de Data recu \n" + pdu_block("pdu reçu :", ack) + "le bon Ack a été reçu\n");
    }
    EXPECT_EQ(peer.next(100), std::nullopt);
}

TEST_F(ReliableSend, SameDataRepeatedAfterEachTimeout) {
    ASSERT_NO_FATAL_FAILURE(connect_client());
    const int t = 60;
    set_timeout_ms(t);
    char msg[] = "again";
    Async<int> s([&msg] { return vyr_tcp_send(0, msg, 5); });
    const Wire data = data_pdu(0, P, 0, "again");
    std::vector<long long> at;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(peer.next(20 * t), data) << "copy " << i;
        at.push_back(now_ms());
    }
    for (int i = 1; i < 4; ++i) {
        EXPECT_GE(at[i] - at[i - 1], t * 3 / 4) << "interval " << i;
        EXPECT_LE(at[i] - at[i - 1], 10 * t) << "interval " << i;
    }
    EXPECT_TRUE(out().wait_for("j'envoie un doublon\n", 3, 2000ms));
    EXPECT_EQ(get_state(0), WAITING);
    peer.send(ack_pdu(P, 0, 0));
    ASSERT_TRUE(s.wait(2000));
    EXPECT_EQ(s.result(), 5);
}

// A time-out of 0 or less acts as the smallest one, 1 ms: the DATA comes
// again after a read of at least 1 ms, never in a tight loop, and 0 does not
// make the read wait for ever.
class TimeoutNotPositive : public ReliableSend, public ::testing::WithParamInterface<int> {};

TEST_P(TimeoutNotPositive, DataRepeatedAboutEveryMillisecond) {
    ASSERT_NO_FATAL_FAILURE(connect_client());
    set_timeout_ms(GetParam());
    char msg[] = "again";
    Async<int> s([&msg] { return vyr_tcp_send(0, msg, 5); });
    const auto [gap_ms, copies] = peer.mean_gap_ms(data_pdu(0, P, 0, "again"), 400);
    EXPECT_GE(copies, 4) << "the DATA is repeated";
    EXPECT_GE(gap_ms, 0.75);
    peer.send(ack_pdu(P, 0, 0));
    ASSERT_TRUE(s.wait(2000));
    EXPECT_EQ(s.result(), 5);
}

INSTANTIATE_TEST_SUITE_P(Values, TimeoutNotPositive, ::testing::Values(0, -1, INT_MIN));

// An ACK for the other number and a PDU without the ACK flag are traced and
// ignored; the wait ends on the right one only.
TEST_F(ReliableSend, OtherPdusDoNotEndTheWait) {
    ASSERT_NO_FATAL_FAILURE(connect_client());
    set_timeout_ms(1000);
    char msg[] = "m";
    Async<int> s([&msg] { return vyr_tcp_send(0, msg, 1); });
    ASSERT_TRUE(peer.next(2000));
    const size_t start = text().size();
    const Wire wrong = ack_pdu(P, 0, 1);
    const Wire not_ack = data_pdu(P, 0, 0, "");
    peer.send(wrong);
    peer.send(not_ack);
    ASSERT_TRUE(out().wait_for("PDU ACK de Data recu \n", 2, 2000ms));
    EXPECT_FALSE(s.wait(100));
    EXPECT_EQ(get_state(0), WAITING);
    const Wire right = ack_pdu(P, 0, 0);
    peer.send(right);
    ASSERT_TRUE(s.wait(2000));
    EXPECT_EQ(text().substr(start), "PDU ACK de Data recu \n" + pdu_block("pdu reçu :", wrong) +
                                        "PDU ACK de Data recu \n" + pdu_block("pdu reçu :", not_ack) +
                                        "PDU ACK de Data recu \n" + pdu_block("pdu reçu :", right) +
                                        "le bon Ack a été reçu\n");
    EXPECT_EQ(peer.next(100), std::nullopt) << "nothing is repeated for an ignored PDU";
}

// The server repeats its SYN-ACK (here numbered 1, acknowledging 0) until it
// sees the handshake ACK. It is answered with that ACK again and never ends
// the wait, whatever the message's number: with number 0 the DATA below,
// lost, would otherwise be reported delivered.
class RepeatedSynAck : public ReliableSend, public ::testing::WithParamInterface<int> {};

TEST_P(RepeatedSynAck, AnsweredAndNeverTakenForTheAck) {
    const int8_t number = static_cast<int8_t>(GetParam());
    ASSERT_NO_FATAL_FAILURE(connect_client(1));
    set_seq_loc(0, number);
    set_timeout_ms(300);
    char msg[] = "first";
    const size_t start = text().size();
    Async<int> s([&msg] { return vyr_tcp_send(0, msg, 5); });
    const Wire data = data_pdu(0, P, static_cast<uint32_t>(number), "first");
    ASSERT_EQ(peer.next(2000), data);  // taken as lost: no answer

    const Wire synack = synack_pdu(P, 0, 1, 0);
    peer.send(synack);
    const Wire hack = ack_pdu(0, P, 1);
    EXPECT_EQ(peer.next(2000), hack);
    EXPECT_FALSE(s.done()) << "the SYN-ACK ended the wait";
    EXPECT_EQ(peer.next(3000), data) << "the lost DATA must be repeated";
    const Wire ack = ack_pdu(P, 0, static_cast<uint32_t>(number));
    peer.send(ack);
    ASSERT_TRUE(s.wait(2000));
    EXPECT_EQ(s.result(), 5);
    EXPECT_EQ(get_seq_loc(0), static_cast<int8_t>(1 - number));
    EXPECT_EQ(text().substr(start), "PDU ACK de Data recu \n" + pdu_block("pdu reçu :", synack) +
                                        "PDU SYN ACK recu a nouveau (Doublon) \n" + "PDU ACK de connexion renvoyé\n" +
                                        pdu_block("Pdu ACK : \n", hack) + "j'envoie un doublon\n" +
                                        "PDU ACK de Data recu \n" + pdu_block("pdu reçu :", ack) +
                                        "le bon Ack a été reçu\n");
}

INSTANTIATE_TEST_SUITE_P(MessageNumber, RepeatedSynAck, ::testing::Values(0, 1));

// Each step of the client is told with what the entry holds after it, and
// the trace stays what it is unobserved.
TEST_F(ReliableSend, EachStepIsToldWithWhatTheEntryHoldsAfterIt) {
    StepRecorder recorder;
    ASSERT_NO_FATAL_FAILURE(connect_client(1));
    set_timeout_ms(1000);
    char msg[] = "m";
    const size_t start = text().size();
    Async<int> s([&msg] { return vyr_tcp_send(0, msg, 1); });
    ASSERT_EQ(peer.next(2000), data_pdu(0, P, 0, "m"));
    const Wire synack = synack_pdu(P, 0, 1, 0), wrong = ack_pdu(P, 0, 1), right = ack_pdu(P, 0, 0);
    peer.send(synack);
    EXPECT_EQ(peer.next(2000), ack_pdu(0, P, 1));
    peer.send(wrong);
    peer.send(right);
    ASSERT_TRUE(s.wait(2000));
    EXPECT_EQ(text().substr(start), "PDU ACK de Data recu \n" + pdu_block("pdu reçu :", synack) +
                                        "PDU SYN ACK recu a nouveau (Doublon) \n" + "PDU ACK de connexion renvoyé\n" +
                                        pdu_block("Pdu ACK : \n", ack_pdu(0, P, 1)) + "PDU ACK de Data recu \n" +
                                        pdu_block("pdu reçu :", wrong) + "PDU ACK de Data recu \n" +
                                        pdu_block("pdu reçu :", right) + "le bon Ack a été reçu\n");
    struct Expected {
        vyr_tcp_step_kind kind;
        protocol_state state;
        int8_t loc, dist;
        int has_pdu;
        uint32_t ack_num;  // of the PDU, when it has one
    };
    const Expected expected[] = {
        {VYR_TCP_STEP_STATE, SYN_SENT, 0, 0, 0, 0},
        {VYR_TCP_STEP_SYNACK_TAKEN, ESTABLISHED, 0, 1, 1, 0},
        {VYR_TCP_STEP_STATE, WAITING, 0, 1, 0, 0},
        {VYR_TCP_STEP_SYNACK_AGAIN, WAITING, 0, 1, 1, 0},
        {VYR_TCP_STEP_PASSED_OVER, WAITING, 0, 1, 1, 1},
        {VYR_TCP_STEP_ACK_TAKEN, ESTABLISHED, 1, 1, 1, 0},  // the next bit
    };
    const std::vector<vyr_tcp_step> steps = recorder.seen();
    ASSERT_EQ(steps.size(), std::size(expected));
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i].kind, expected[i].kind);
        EXPECT_EQ(steps[i].state, expected[i].state);
        EXPECT_EQ(steps[i].seq_loc, expected[i].loc);
        EXPECT_EQ(steps[i].seq_dist, expected[i].dist);
        EXPECT_EQ(steps[i].has_pdu, expected[i].has_pdu);
        if (expected[i].has_pdu) {
            EXPECT_EQ(steps[i].header.ack_num, expected[i].ack_num);
        }
        EXPECT_EQ(steps[i].message, 0u);
        if (i > 0) {
            EXPECT_GE(steps[i].time_usec, steps[i - 1].time_usec);
        }
    }
}

// The result is that of the latest DATA transmission, even once acknowledged.
struct FailureCase {
    const char* name;
    bool let_retransmission_through;
    int expected;
};
VT_PRINTS_AS_NAME(FailureCase)

class LatestTransmission : public ReliableSend, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LatestTransmission, DecidesTheResult) {
    const FailureCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect_client());
    set_timeout_ms(c.let_retransmission_through ? 50 : 2000);
    data_sends_to_fail.store(1);
    char msg[] = "lost";
    std::atomic<int> cause{0};
    Async<int> s([&msg, &cause] {
        errno = 0;
        const int r = vyr_tcp_send(0, msg, 4);
        cause.store(errno);
        return r;
    });
    if (c.let_retransmission_through) {
        EXPECT_EQ(peer.next(2000), data_pdu(0, P, 0, "lost"));
        EXPECT_TRUE(out().wait_for("j'envoie un doublon\n", 1, 2000ms));
    } else {
        ASSERT_TRUE(waiting());
        EXPECT_EQ(peer.next(100), std::nullopt);
    }
    EXPECT_EQ(data_sends_failed.load(), 1);
    peer.send(ack_pdu(P, 0, 0));
    ASSERT_TRUE(s.wait(3000));
    EXPECT_EQ(s.result(), c.expected);
    // errno is the failed transmission's cause, not what the reads after it left.
    if (c.expected == -1) {
        EXPECT_EQ(cause.load(), ENOBUFS) << std::strerror(cause.load());
    }
    EXPECT_EQ(get_state(0), ESTABLISHED);
    EXPECT_EQ(get_seq_loc(0), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LatestTransmission,
                         ::testing::Values(FailureCase{"only_one_failed", false, -1},
                                           FailureCase{"failed_then_repeated", true, 4}),
                         by_name);

// What the server cannot take whole is refused at once, with EMSGSIZE when it
// is too long; the longest it takes goes.
struct SizeCase {
    const char* name;
    int size;
    bool travels;
    int err;  // errno after a refusal; 0: not looked at
};
VT_PRINTS_AS_NAME(SizeCase)

class MessageSize : public ReliableSend, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(MessageSize, FitsWhatTheServerTakesOrIsRefused) {
    const SizeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect_client());
    set_timeout_ms(1000);
    static std::string msg(70000, 'z');
    const size_t start = text().size();
    Async<int> s([&c] {
        errno = 0;
        int r = vyr_tcp_send(0, msg.data(), c.size);
        return r == -1 && c.err != 0 && errno != c.err ? -2 : r;
    });
    if (!c.travels) {
        ASSERT_TRUE(s.wait(1000)) << "the call waits instead of refusing";
        EXPECT_EQ(s.result(), -1) << "-2: refused with another errno";
        EXPECT_EQ(peer.next(200), std::nullopt);
        EXPECT_EQ(get_state(0), ESTABLISHED);
        EXPECT_EQ(get_seq_loc(0), 0);
        EXPECT_EQ(text().substr(start), "");
        return;
    }
    auto w = peer.next(2000);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->payload.size(), static_cast<size_t>(c.size));
    EXPECT_EQ(w->payload, msg.substr(0, static_cast<size_t>(c.size)));
    peer.send(ack_pdu(P, 0, 0));
    ASSERT_TRUE(s.wait(2000));
    EXPECT_EQ(s.result(), c.size);
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageSize,
                         ::testing::Values(SizeCase{"negative", -1, false, 0},
                                           SizeCase{"one_past_what_the_server_takes", payload_size + 1, false, EMSGSIZE},
                                           SizeCase{"largest_datagram", 65507 - 15, false, EMSGSIZE},
                                           SizeCase{"past_a_datagram", 70000, false, EMSGSIZE},
                                           SizeCase{"longest_the_server_takes", payload_size, true, 0},
                                           SizeCase{"empty", 0, true, 0}),
                         by_name);

TEST_F(ReliableSend, DescriptorOutsideTheTableIsRefused) {
    char msg[] = "x";
    const size_t start = text().size();
    EXPECT_EQ(vyr_tcp_send(-1, msg, 1), -1);
    EXPECT_EQ(vyr_tcp_send(VYR_TCP_MAX_SOCKETS, msg, 1), -1);
    EXPECT_EQ(text().substr(start), "");
    EXPECT_EQ(peer.next(100), std::nullopt);
}

// Any entry that is not ESTABLISHED ends the process with status 1, after one
// line and before anything is sent.
class NotConnected : public ReliableSend, public ::testing::WithParamInterface<protocol_state> {};

TEST_P(NotConnected, ExitsWithOne) {
    set_state(0, GetParam());
    if (GetParam() == CLOSED) set_fd(0, -1);
    const ChildRun child = run_in_child([] {
        char msg[] = "x";
        int r = vyr_tcp_send(0, msg, 1);
        std::printf("returned %d\n", r);
    });
    ASSERT_TRUE(child.status.has_value()) << "the child could not be started or reaped";
    ASSERT_TRUE(WIFEXITED(*child.status));
    EXPECT_EQ(WEXITSTATUS(*child.status), 1);
    EXPECT_EQ(child.output, "non non non, t’es pas connecté \n");
    EXPECT_EQ(peer.next(200), std::nullopt);
}

std::string state_name(const ::testing::TestParamInfo<protocol_state>& info) { return STATE_NAMES[info.param]; }

INSTANTIATE_TEST_SUITE_P(States, NotConnected, ::testing::Values(IDLE, SYN_SENT, WAITING, ACCEPTING, CLOSED),
                         state_name);

// In the server role the reception thread alone reads the channel: whatever
// the socket's state, the call refuses at once and leaves the entry as it was.
class ServerRoleSend : public ProtocolTest, public ::testing::WithParamInterface<protocol_state> {};

TEST_P(ServerRoleSend, RefusedAtOnceSendingNothing) {
    set_timeout_ms(30);
    Peer peer(VYR_TCP_CLIENT_UDP_PORT);
    ASSERT_EQ(vyr_tcp_socket(SERVER), 0);
    ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    set_dist_addr(0, client_addr());
    set_state(0, GetParam());
    ASSERT_TRUE(out().wait_for("je vais recv\n", 1, 2000ms)) << "the reception thread never came to wait";
    const size_t start = text().size();

    static char msg[] = "never";
    Async<int> s([] { return vyr_tcp_send(0, msg, 5); });
    ASSERT_TRUE(s.wait(1000)) << "the call waits";
    EXPECT_EQ(s.result(), -1);
    EXPECT_EQ(peer.next(200), std::nullopt);
    EXPECT_EQ(get_state(0), GetParam());
    EXPECT_EQ(get_seq_loc(0), 0);
    EXPECT_EQ(text().substr(start), "");
}

INSTANTIATE_TEST_SUITE_P(States, ServerRoleSend, ::testing::Values(ESTABLISHED, WAITING, IDLE), state_name);

}  // namespace
