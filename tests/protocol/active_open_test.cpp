// SPDX-License-Identifier: MIT
// The client's side of the handshake: vyr_tcp_connect() on a thread of the
// test, against a scripted server on UDP 13484.
#include <climits>

#include "protocol_fixture.h"

namespace {

using namespace vt;

const uint16_t P = LISTEN_PORT;

class ActiveOpen : public ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        set_timeout_ms(30);
        ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    }
    Peer peer{VYR_TCP_SERVER_UDP_PORT};
};

// The whole trace of a handshake, against an address text longer than its
// counted size: only the counted bytes are printed.
TEST_F(ActiveOpen, HandshakeTraceAndPdus) {
    set_timeout_ms(200);  // no SYN repetition while the peer answers
    char text_with_tail[] = "127.0.0.1 and more";
    const vyr_tcp_sock_addr to{text_with_tail, 9, P};
    const size_t start = text().size();

    Async<int> c([to] { return vyr_tcp_connect(0, to); });
    const Wire syn = syn_pdu(0, P, 0);
    ASSERT_EQ(peer.next(2000), syn);
    EXPECT_TRUE(eventually([] { return get_state(0) == SYN_SENT; }, 2000ms));
    const Wire synack = synack_pdu(P, 0, 1, 0);
    peer.send(synack);
    const Wire ack = ack_pdu(0, P, 1);
    EXPECT_EQ(peer.next(2000), ack);
    ASSERT_TRUE(c.wait(2000));
    EXPECT_EQ(c.result(), 0);
    EXPECT_EQ(get_state(0), ESTABLISHED);
    EXPECT_EQ(get_seq_loc(0), 0);
    EXPECT_EQ(get_seq_dist(0), 1);

    EXPECT_EQ(text().substr(start),
              socket_block("état du socket", {0, "IDLE", "", 0, "127.0.0.1", P, 0, 0}) +
                  pdu_block("envoi du pdu :", syn) +
                  "À l'adresse :\n Remote Address IP: 127.0.0.1\nRemote Address Port: 1234\n" +
                  pdu_block("pdu reçu :", synack) + "Bon PDU SYN ACK recu \n" + "PDU ACK de connexion envoyé\n" +
                  addr_block("à l'adresse:", "127.0.0.1", P) + pdu_block("Pdu ACK : \n", ack) +
                  socket_block("État du socket aprés l'établissement de la connection :",
                               {0, "ESTABLISHED", "", 0, "127.0.0.1", P, 0, 1}));
    EXPECT_EQ(peer.next(100), std::nullopt);
}

// Each attempt is a pause and a timed read: about two time-outs apart.
TEST_F(ActiveOpen, SynRepeatedAboutEveryTwoTimeouts) {
    const int t = 40;
    set_timeout_ms(t);
    Async<int> c([] { return vyr_tcp_connect(0, {loopback_text, 10, P}); });
    std::vector<long long> at;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(peer.next(20 * t), syn_pdu(0, P, 0)) << "copy " << i;
        at.push_back(now_ms());
    }
    for (int i = 1; i < 4; ++i) {
        EXPECT_GE(at[i] - at[i - 1], t * 3 / 2) << "interval " << i;
        EXPECT_LE(at[i] - at[i - 1], 10 * t) << "interval " << i;
    }
    EXPECT_TRUE(out().wait_for("j'envoie un doublon du syn\n", 3, 2000ms));
    EXPECT_EQ(out().count("envoi du pdu :\n"), 1u);
    EXPECT_EQ(get_state(0), SYN_SENT);

    peer.send(synack_pdu(P, 0, 0, 0));
    ASSERT_TRUE(c.wait(20 * t));
}

// A time-out of 0 or less acts as the smallest one, 1 ms: the SYN comes again
// after a pause and a read of at least 1 ms each, never in a tight loop, and
// never only once (0 must not mean a read without limit).
class TimeoutNotPositive : public ActiveOpen, public ::testing::WithParamInterface<int> {};

TEST_P(TimeoutNotPositive, SynRepeatedAboutEveryTwoMilliseconds) {
    set_timeout_ms(GetParam());
    Async<int> c([] { return vyr_tcp_connect(0, {loopback_text, 10, P}); });
    const auto [gap_ms, copies] = peer.mean_gap_ms(syn_pdu(0, P, 0), 400);
    EXPECT_GE(copies, 4) << "the SYN is repeated";
    EXPECT_GE(gap_ms, 1.5);
    set_timeout_ms(200);
    peer.send(synack_pdu(P, 0, 0, 0));
    ASSERT_TRUE(c.wait(2000));
}

INSTANTIATE_TEST_SUITE_P(Values, TimeoutNotPositive, ::testing::Values(0, -1, INT_MIN));

// Only both flags make a SYN-ACK; anything else is traced, ignored, and
// does not bring the SYN again. The SYN-ACK's ack_num is not looked at.
struct Ignored {
    const char* name;
    Wire pdu;
};
VT_PRINTS_AS_NAME(Ignored)

class ActiveOpenIgnores : public ActiveOpen, public ::testing::WithParamInterface<Ignored> {};

TEST_P(ActiveOpenIgnores, PduThatIsNotASynAck) {
    set_timeout_ms(200);
    Async<int> c([] { return vyr_tcp_connect(0, {loopback_text, 10, P}); });
    ASSERT_TRUE(peer.next(2000));
    const Wire synack = synack_pdu(P, 0, 0, 77);
    peer.send(GetParam().pdu);
    peer.send(synack);
    EXPECT_EQ(peer.next(2000), ack_pdu(0, P, 0)) << "the next datagram must be the handshake ACK, not a SYN";
    ASSERT_TRUE(c.wait(2000));
    Wire seen = GetParam().pdu;
    seen.payload.clear();  // the read keeps a header only
    EXPECT_NE(text().find(pdu_block("pdu reçu :", seen) + pdu_block("pdu reçu :", synack) +
                          "Bon PDU SYN ACK recu \n"),
              std::string::npos);
    EXPECT_EQ(out().count("j'envoie un doublon du syn\n"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ActiveOpenIgnores,
                         ::testing::Values(Ignored{"syn_alone", syn_pdu(P, 0, 0)},
                                           Ignored{"ack_alone", ack_pdu(P, 0, 0)},
                                           Ignored{"data", data_pdu(P, 0, 0, "data")}),
                         by_name);

// The handshake ACK carries the SYN-ACK's number, low byte sign-extended.
struct Numbering {
    const char* name;
    uint32_t synack_seq;
    int8_t seq_dist;
    uint32_t ack_num;
};
VT_PRINTS_AS_NAME(Numbering)

class ActiveOpenNumbers : public ActiveOpen, public ::testing::WithParamInterface<Numbering> {};

TEST_P(ActiveOpenNumbers, HandshakeAckNumber) {
    const Numbering& n = GetParam();
    Async<int> c([] { return vyr_tcp_connect(0, {loopback_text, 10, P}); });
    ASSERT_TRUE(peer.next(2000));
    peer.send(synack_pdu(P, 0, n.synack_seq, 0));
    const auto ack = peer.next_after_syns(2000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, ack_pdu(0, P, n.ack_num));
    ASSERT_TRUE(c.wait(2000));
    EXPECT_EQ(get_seq_dist(0), n.seq_dist);
}

INSTANTIATE_TEST_SUITE_P(Cases, ActiveOpenNumbers,
                         ::testing::Values(Numbering{"zero", 0, 0, 0}, Numbering{"one", 1, 1, 1},
                                           Numbering{"x100", 0x100, 0, 0}, Numbering{"x1FF", 0x1FF, -1, NONE}),
                         by_name);

// The first SYN-ACK completes the handshake; the second stays in the channel.
TEST_F(ActiveOpen, SecondSynAckStaysForTheNextRead) {
    set_timeout_ms(200);
    Async<int> c([] { return vyr_tcp_connect(0, {loopback_text, 10, P}); });
    ASSERT_TRUE(peer.next(2000));
    peer.send(synack_pdu(P, 0, 0, 0));
    peer.send(synack_pdu(P, 0, 1, 0));
    EXPECT_EQ(peer.next(2000), ack_pdu(0, P, 0));
    ASSERT_TRUE(c.wait(2000));
    EXPECT_EQ(get_seq_dist(0), 0);
    EXPECT_EQ(peer.next(100), std::nullopt) << "one handshake ACK only";

    vyr_tcp_pdu left{};
    ASSERT_EQ(IP_recv(&left, nullptr, 1000), 0);
    EXPECT_EQ(left.header.syn, 1);
    EXPECT_EQ(left.header.ack, 1);
    EXPECT_EQ(left.header.seq_num, 1u);
}

// A connected socket starts over from number 0.
TEST_F(ActiveOpen, ConnectAgainRestartsTheNumbering) {
    set_state(0, ESTABLISHED);
    set_seq_loc(0, 1);  // as after one acknowledged message
    Async<int> c([] { return vyr_tcp_connect(0, {loopback_text, 10, P}); });
    EXPECT_EQ(peer.next(2000), syn_pdu(0, P, 0));
    EXPECT_EQ(get_seq_loc(0), 0);
    peer.send(synack_pdu(P, 0, 0, 0));
    ASSERT_TRUE(c.wait(2000));
}

TEST_F(ActiveOpen, RefusesADescriptorNeverHandedOut) {
    const size_t start = text().size();
    for (int d : {-1, 1, int(VYR_TCP_MAX_SOCKETS)}) {
        Async<int> c([d] { return vyr_tcp_connect(d, {loopback_text, 10, P}); });
        ASSERT_TRUE(c.wait(2000)) << "descriptor " << d;
        EXPECT_EQ(c.result(), -1) << "descriptor " << d;
    }
    EXPECT_EQ(peer.next(200), std::nullopt);
    EXPECT_EQ(text().substr(start), "");
    EXPECT_EQ(get_state(0), IDLE);
}

// In the server role the reception thread alone reads the channel: the call
// refuses at once and leaves the entry as it was.
class ServerRoleConnect : public ProtocolTest {};

TEST_F(ServerRoleConnect, RefusedAtOnceSendingAndPrintingNothing) {
    set_timeout_ms(30);
    Peer client(VYR_TCP_CLIENT_UDP_PORT);
    ASSERT_EQ(vyr_tcp_socket(SERVER), 0);
    ASSERT_TRUE(out().wait_for("je vais recv\n", 1, 2000ms)) << "the reception thread never came to wait";
    const size_t start = text().size();
    Async<int> c([] { return vyr_tcp_connect(0, {loopback_text, 10, P}); });
    ASSERT_TRUE(c.wait(1000)) << "the call waits";
    EXPECT_EQ(c.result(), -1);
    EXPECT_EQ(client.next(200), std::nullopt);
    EXPECT_EQ(get_state(0), IDLE);
    EXPECT_EQ(get_seq_loc(0), 0);
    EXPECT_EQ(text().substr(start), "");
}

}  // namespace
