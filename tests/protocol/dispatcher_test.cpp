// SPDX-License-Identifier: MIT
// The server's dispatcher, fed through the core's reception thread by a peer
// on UDP 13485: (state, incoming PDU) -> (new state, PDU sent, lines printed).
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "protocol_fixture.h"
#include "trace_out.h"

namespace {

// While set, every header-only ACK the library sends is held back this long,
// then counted once it has left: a message delivered before its ACK would be
// seen with the count short.
std::atomic<int> ack_send_delay_ms{0};
std::atomic<int> acks_sent{0};

// While set, a thread other than the test's own lingers this long after each
// wake-up it broadcasts: the reception thread, right after it has queued a
// message, so that what it has not written by then stays unwritten.
std::atomic<int> linger_after_broadcast_ms{0};
std::atomic<pthread_t> test_thread{};

}  // namespace

extern "C" int pthread_cond_broadcast(pthread_cond_t* cond) {
    using real_fn = int (*)(pthread_cond_t*);
    static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "pthread_cond_broadcast"));
    const int r = real(cond);
    const int linger = linger_after_broadcast_ms.load();
    if (linger != 0 && !pthread_equal(pthread_self(), test_thread.load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(linger));
    return r;
}

// The core hands every datagram to sendmsg(); the peer sends with sendto().
extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    using real_fn = ssize_t (*)(int, const struct msghdr*, int);
    static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "sendmsg"));
    const int delay = ack_send_delay_ms.load();
    if (delay == 0 || msg->msg_iovlen != 1 || msg->msg_iov[0].iov_len != vyrtest::kHeaderSize)
        return real(fd, msg, flags);
    const auto* head = static_cast<const char*>(msg->msg_iov[0].iov_base);
    const auto w = vyrtest::decode(std::string_view(head, vyrtest::kHeaderSize));
    const bool ack = w && w->ack == 1 && w->syn == 0;
    if (ack) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const ssize_t n = real(fd, msg, flags);
    if (ack) acks_sent.fetch_add(1);
    return n;
}

namespace {

using namespace vt;

const uint16_t P = LISTEN_PORT;
const uint16_t C = CLIENT_PORT;

// The entry of every row: descriptor 0, bound to 127.0.0.1:1234; a socket
// past the SYN also knows its peer, localhost:5555.
bool has_peer(protocol_state st) { return st == SYN_RECEIVED || st == ESTABLISHED || st == CLOSED; }

std::string unexpected(protocol_state st, int dist) {
    const bool peer = has_peer(st);
    return "PDU inattendu recu :\n" +
           socket_block("l'état du socket", {st == CLOSED ? -1 : 0, STATE_NAMES[st], "127.0.0.1", P,
                                             peer ? "localhost" : "", peer ? C : uint16_t(0), 0, dist});
}

std::string syn_answered(const Wire& synack) {
    return "PDU SYN recu\n" + addr_block("à l'adresse:", "localhost", synack.dest_port) +
           pdu_block("Pdu SYN ACK : \n", synack) + "avant creation thread\naprés creation thread\n";
}

std::string data_acked(const Wire& ack, bool duplicate) {
    return std::string(duplicate ? "PDU data recu (Doublon)\n" : "PDU data recu \n") +
           pdu_block("pdu ack créé :", ack) + addr_block("adresse de destination :", "localhost", C) +
           "pdu ack envoyé\n" + (duplicate ? "" : "data in the buffer\n");
}

struct Row {
    const char* name;
    protocol_state before;
    int8_t dist_before;  // NoSeqDist
    Wire incoming;
    protocol_state after;
    int8_t dist_after;
    std::optional<Wire> sent;  // what the peer gets
    std::string lines;         // printed after the trace of the received PDU
    std::optional<std::string> delivered;
};
VT_PRINTS_AS_NAME(Row)

std::vector<Row> rows() {
    return {
        {"no_socket_for_port", ESTABLISHED, 0, data_pdu(C, 999, 0, "x"), ESTABLISHED, 0, std::nullopt,
         "socket non trouvé\n", std::nullopt},
        // Rule 1: the SYN's low byte is the peer's number, sign-extended on the wire.
        {"syn_on_accepting", ACCEPTING, 0, syn_pdu(C, P, 0), SYN_RECEIVED, 0, synack_pdu(P, C, 0, 0),
         syn_answered(synack_pdu(P, C, 0, 0)), std::nullopt},
        {"syn_seq_0x100_keeps_low_byte", ACCEPTING, 0, syn_pdu(C, P, 0x100), SYN_RECEIVED, 0,
         synack_pdu(P, C, 0, 0), syn_answered(synack_pdu(P, C, 0, 0)), std::nullopt},
        {"syn_seq_0x1FF_widens_to_all_ones", ACCEPTING, 0, syn_pdu(C, P, 0x1FF), SYN_RECEIVED, -1,
         synack_pdu(P, C, 0, NONE), syn_answered(synack_pdu(P, C, 0, NONE)), std::nullopt},
        // Rule 2: the repetition thread answers; the dispatcher sends nothing.
        {"duplicate_syn", SYN_RECEIVED, 0, syn_pdu(C, P, 0), SYN_RECEIVED, 0, std::nullopt,
         "Doublon PDU SYN recu\n", std::nullopt},
        {"synack_while_syn_received_is_a_duplicate_syn", SYN_RECEIVED, 0, synack_pdu(C, P, 0, 0), SYN_RECEIVED, 0,
         std::nullopt, "Doublon PDU SYN recu\n", std::nullopt},
        // Rule 3: acknowledged with the number it carries, then delivered.
        {"data_in_order", ESTABLISHED, 0, data_pdu(C, P, 0, "hello"), ESTABLISHED, 1, ack_pdu(P, C, 0),
         data_acked(ack_pdu(P, C, 0), false), "hello"},
        {"empty_data_in_order", ESTABLISHED, 1, data_pdu(C, P, 1, ""), ESTABLISHED, 0, ack_pdu(P, C, 1),
         data_acked(ack_pdu(P, C, 1), false), ""},
        {"data_with_fin_is_data", ESTABLISHED, 1, Wire{C, P, 1, NONE, 0, 0, 1, "fin"}, ESTABLISHED, 0,
         ack_pdu(P, C, 1), data_acked(ack_pdu(P, C, 1), false), "fin"},
        {"syn_flag_2_is_data", ESTABLISHED, 1, Wire{C, P, 1, NONE, 2, 0, 0, "two"}, ESTABLISHED, 0,
         ack_pdu(P, C, 1), data_acked(ack_pdu(P, C, 1), false), "two"},
        {"data_all_ones_matches_minus_one", ESTABLISHED, -1, data_pdu(C, P, NONE, "m"), ESTABLISHED, 0,
         ack_pdu(P, C, NONE), data_acked(ack_pdu(P, C, NONE), false), "m"},
        {"data_minus_two_toggles_to_minus_one", ESTABLISHED, -2, data_pdu(C, P, 0xFFFFFFFE, "n"), ESTABLISHED, -1,
         ack_pdu(P, C, 0xFFFFFFFE), data_acked(ack_pdu(P, C, 0xFFFFFFFE), false), "n"},
        // Rule 4: re-acknowledged with the duplicate's own number, not delivered.
        {"duplicate_data_reacked_with_its_own_seq", ESTABLISHED, 1, data_pdu(C, P, 0, "again"), ESTABLISHED, 1,
         ack_pdu(P, C, 0), data_acked(ack_pdu(P, C, 0), true), std::nullopt},
        // Rule 5: whatever the numbers.
        {"handshake_ack", SYN_RECEIVED, 0, Wire{C, P, 7, 9, 0, 1, 0, {}}, ESTABLISHED, 0, std::nullopt,
         "PDU ACK recu \nConnexion établie\n", std::nullopt},
        // Rule 6, and its equality falling through to rule 7.
        {"ack_other_number_while_waiting", WAITING, 0, ack_pdu(C, P, 1), ESTABLISHED, 0, std::nullopt,
         "PDU ACK de Data recu \n", std::nullopt},
        {"ack_same_number_while_waiting", WAITING, 0, ack_pdu(C, P, 0), WAITING, 0, std::nullopt,
         unexpected(WAITING, 0), std::nullopt},
        // Rule 7.
        {"syn_before_accept", WAITING, 0, syn_pdu(C, P, 0), WAITING, 0, std::nullopt, unexpected(WAITING, 0),
         std::nullopt},
        {"syn_in_established_is_not_data", ESTABLISHED, 0, syn_pdu(C, P, 0), ESTABLISHED, 0, std::nullopt,
         unexpected(ESTABLISHED, 0), std::nullopt},
        {"ack_in_established", ESTABLISHED, 1, ack_pdu(C, P, 0), ESTABLISHED, 1, std::nullopt,
         unexpected(ESTABLISHED, 1), std::nullopt},
        {"data_before_handshake_ack", SYN_RECEIVED, 0, data_pdu(C, P, 0, "early"), SYN_RECEIVED, 0, std::nullopt,
         unexpected(SYN_RECEIVED, 0), std::nullopt},
        {"data_in_idle", IDLE, 0, data_pdu(C, P, 0, "x"), IDLE, 0, std::nullopt, unexpected(IDLE, 0),
         std::nullopt},
        {"data_in_closed", CLOSED, 0, data_pdu(C, P, 0, "x"), CLOSED, 0, std::nullopt, unexpected(CLOSED, 0),
         std::nullopt},
    };
}

// The library's one reading of a PDU's kind follows the rules above: a SYN
// flag of 1 first, then the ACK flag, the FIN flag never.
TEST(PduKind, FromTheFlagsAsTheDispatcherReadsThem) {
    struct Case {
        uint8_t syn, ack, fin;
        vyr_tcp_pdu_kind kind;
        const char* name;
    };
    const Case cases[] = {
        {1, 0, 0, VYR_TCP_KIND_SYN, "SYN"},         {1, 1, 0, VYR_TCP_KIND_SYN_ACK, "SYN-ACK"},
        {1, 2, 0, VYR_TCP_KIND_SYN, "SYN"},         {0, 0, 0, VYR_TCP_KIND_DATA, "DATA"},
        {2, 0, 0, VYR_TCP_KIND_DATA, "DATA"},       {0, 0, 1, VYR_TCP_KIND_DATA, "DATA"},
        {0, 1, 0, VYR_TCP_KIND_ACK, "ACK"},         {255, 1, 1, VYR_TCP_KIND_ACK, "ACK"},
        {0, 2, 0, VYR_TCP_KIND_OTHER, "other"},     {2, 255, 0, VYR_TCP_KIND_OTHER, "other"},
    };
    for (const Case& c : cases) {
        vyr_tcp_header h{};
        h.syn = c.syn, h.ack = c.ack, h.fin = c.fin;
        EXPECT_EQ(vyr_tcp_kind_of(&h), c.kind) << +c.syn << " " << +c.ack << " " << +c.fin;
        EXPECT_STREQ(vyr_tcp_kind_name(vyr_tcp_kind_of(&h)), c.name);
    }
}

class DispatcherTable : public ProtocolTest, public ::testing::WithParamInterface<Row> {};

// What the observer of steps is told for each row: every row but the one
// with no socket takes one step.
const std::map<std::string, vyr_tcp_step_kind>& step_of_row() {
    static const std::map<std::string, vyr_tcp_step_kind> steps = {
        {"syn_on_accepting", VYR_TCP_STEP_SYN_ANSWERED},
        {"syn_seq_0x100_keeps_low_byte", VYR_TCP_STEP_SYN_ANSWERED},
        {"syn_seq_0x1FF_widens_to_all_ones", VYR_TCP_STEP_SYN_ANSWERED},
        {"duplicate_syn", VYR_TCP_STEP_IGNORED},
        {"synack_while_syn_received_is_a_duplicate_syn", VYR_TCP_STEP_IGNORED},
        {"data_in_order", VYR_TCP_STEP_DELIVERED},
        {"empty_data_in_order", VYR_TCP_STEP_DELIVERED},
        {"data_with_fin_is_data", VYR_TCP_STEP_DELIVERED},
        {"data_all_ones_matches_minus_one", VYR_TCP_STEP_DELIVERED},
        {"data_minus_two_toggles_to_minus_one", VYR_TCP_STEP_DELIVERED},
        {"syn_flag_2_is_data", VYR_TCP_STEP_DELIVERED},
        {"duplicate_data_reacked_with_its_own_seq", VYR_TCP_STEP_ACKED_AGAIN},
        {"handshake_ack", VYR_TCP_STEP_STATE},
        {"ack_other_number_while_waiting", VYR_TCP_STEP_STATE},
    };
    return steps;
}

TEST_P(DispatcherTable, Row) {
    const Row& r = GetParam();
    set_timeout_ms(50);
    Peer peer(VYR_TCP_CLIENT_UDP_PORT);
    ASSERT_EQ(vyr_tcp_socket(SERVER), 0);
    ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    if (has_peer(r.before)) set_dist_addr(0, client_addr());
    set_seq_dist(0, r.dist_before);
    set_state(0, r.before);
    if (r.before == CLOSED) set_fd(0, -1);

    // Observed, the trace is what it is unobserved, byte for byte.
    StepRecorder recorder;
    peer.send(r.incoming);
    ASSERT_TRUE(wait_dispatched(1));
    EXPECT_EQ(dispatch_output(1), pdu_block("pdu reçu", r.incoming) + r.lines);
    const std::vector<vyr_tcp_step> steps = recorder.seen();
    const bool unexpected_row = r.lines.rfind("PDU inattendu", 0) == 0;
    const auto named = step_of_row().find(r.name);
    if (named == step_of_row().end() && !unexpected_row) {
        EXPECT_TRUE(steps.empty());
    } else {
        ASSERT_EQ(steps.size(), 1u);
        const vyr_tcp_step& st = steps[0];
        EXPECT_EQ(st.kind, unexpected_row ? VYR_TCP_STEP_IGNORED : named->second);
        EXPECT_EQ(st.socket, 0);
        EXPECT_EQ(st.state, r.after);
        EXPECT_EQ(st.seq_dist, r.dist_after);
        EXPECT_EQ(st.seq_loc, 0);
        EXPECT_EQ(st.has_pdu, 1);
        const Wire told{st.header.source_port, st.header.dest_port, st.header.seq_num, st.header.ack_num,
                        st.header.syn, st.header.ack, st.header.fin, r.incoming.payload};
        EXPECT_EQ(told, r.incoming);
        // The message is in the queue when its step is told.
        EXPECT_EQ(st.message, r.delivered ? 1u : 0u);
        EXPECT_EQ(st.queued, r.delivered ? 1 : 0);
        EXPECT_GT(st.time_usec, 0u);
    }
    EXPECT_EQ(get_state(0), r.after);
    EXPECT_EQ(get_seq_dist(0), r.dist_after);
    EXPECT_EQ(get_seq_loc(0), 0);
    // A SYN-ACK may be repeated at once by its thread; the first one is the
    // dispatcher's, and for every other row nothing at all may come.
    EXPECT_EQ(peer.next(r.sent ? 2000 : 150), r.sent);
    if (r.after == SYN_RECEIVED && r.before == ACCEPTING) {
        const vyr_tcp_sock_addr d = get_dist_addr(0);
        EXPECT_EQ(std::string(d.ip_addr, 9), "localhost");
        EXPECT_EQ(d.ip_addr_size, 10);
        EXPECT_EQ(d.port, C);
    }
    std::vector<std::string> expected;
    if (r.delivered) expected.push_back(*r.delivered);
    EXPECT_EQ(drain_delivered(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatcherTable, ::testing::ValuesIn(rows()), by_name);

class Dispatcher : public ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        set_timeout_ms(50);
    }
    // Sends one PDU and waits until the dispatcher is done with it.
    void feed(Peer& peer, const Wire& w) {
        const size_t n = dispatched();
        peer.send(w);
        ASSERT_TRUE(wait_dispatched(n + 1));
    }
};

// In-order DATA is delivered exactly once, and the expected number
// alternates 0, 1, 0 across repetitions. vyr_tcp_recv() hands out a message
// only once its ACK has left, though that send is slow.
TEST_F(Dispatcher, AlternationDeliversEachMessageOnceAfterItsAck) {
    Peer peer(VYR_TCP_CLIENT_UDP_PORT);
    ASSERT_EQ(vyr_tcp_socket(SERVER), 0);
    ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    set_dist_addr(0, client_addr());
    set_state(0, ESTABLISHED);
    ack_send_delay_ms.store(100);

    struct Taken {
        std::string text;
        int acks_before;  // ACKs out when vyr_tcp_recv() returned it
    };
    Async<std::vector<Taken>> reader([] {
        std::vector<Taken> got;
        char buf[16];
        for (int i = 0; i < 3; ++i) {
            int n = vyr_tcp_recv(0, buf, sizeof buf);
            got.push_back({std::string(buf, static_cast<size_t>(n < 0 ? 0 : n)), acks_sent.load()});
        }
        return got;
    });

    const struct {
        uint32_t seq;
        const char* text;
        int8_t expected_next;
    } steps[] = {{0, "a", 1}, {0, "a", 1}, {1, "b", 0}, {1, "b", 0}, {0, "c", 1}};
    for (const auto& st : steps) {
        ASSERT_NO_FATAL_FAILURE(feed(peer, data_pdu(C, P, st.seq, st.text)));
        EXPECT_EQ(peer.next(2000), ack_pdu(P, C, st.seq)) << "DATA " << st.seq;
        EXPECT_EQ(get_seq_dist(0), st.expected_next);
    }
    ASSERT_TRUE(reader.wait(2000)) << "fewer than three messages were delivered";
    // The reader may lag behind later ACKs, never ahead of its message's own.
    const std::vector<Taken> got = reader.result();
    const Taken first_acked[] = {{"a", 1}, {"b", 3}, {"c", 5}};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].text, first_acked[i].text);
        EXPECT_GE(got[i].acks_before, first_acked[i].acks_before) << "message " << got[i].text << " before its ACK";
    }
    EXPECT_EQ(drain_delivered(), std::vector<std::string>{});
    EXPECT_EQ(out().count("PDU data recu (Doublon)\n"), 2u);
}

// A message handed out is already told of on the stream, its ACK's lines
// included: the reception thread writes them before it queues the message,
// however long it then takes to go on.
TEST_F(Dispatcher, DeliveredMessageFollowsItsLinesOnTheStream) {
    Peer peer(VYR_TCP_CLIENT_UDP_PORT);
    ASSERT_EQ(vyr_tcp_socket(SERVER), 0);
    ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    set_dist_addr(0, client_addr());
    set_state(0, ESTABLISHED);
    linger_after_broadcast_ms.store(300);
    // The DATA goes out once the reading thread waits in vyr_tcp_recv, whose
    // own lines then come before the reception thread's, however slow that
    // thread is to reach the call.
    std::atomic<pid_t> tid{0};
    std::atomic<int> n{-2};
    BoundedThread reader([&] {
        test_thread.store(pthread_self());
        tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        char buf[16];
        n.store(vyr_tcp_recv(0, buf, sizeof buf));
    });
    std::thread sender([&] {
        vyrtest::eventually([&] { return tid.load() != 0 && vyrproc::blocked_syscall(getpid(), tid.load()) == SYS_futex; },
                            10s, 1ms);
        peer.send(data_pdu(C, P, 0, "a"));
    });
    sender.join();
    ASSERT_TRUE(reader.join_within(5s)) << "no message came out of vyr_tcp_recv within 5 s of the DATA";
    std::fflush(stdout);
    const std::string seen = text();
    linger_after_broadcast_ms.store(0);
    ASSERT_EQ(n.load(), 1);
    const std::string told = "j'ai recv\n" + pdu_block("pdu reçu", data_pdu(C, P, 0, "a")) +
                             data_acked(ack_pdu(P, C, 0), false);
    // Up to the line the reception thread prints after the message is queued.
    EXPECT_NE(seen.find(told.substr(0, told.size() - std::strlen("data in the buffer\n"))), std::string::npos) << seen;
    EXPECT_EQ(peer.next(2000), ack_pdu(P, C, 0));
}

// The end of the process (a signal's flush, main's return, a fatal exit)
// waits for the lines the reception thread holds back while it sends an ACK:
// the flush that follows under the same lock would otherwise leave them out.
TEST_F(Dispatcher, EndOfTheProcessWaitsForTheLinesHeldAroundAnAck) {
    Peer peer(VYR_TCP_CLIENT_UDP_PORT);
    ASSERT_EQ(vyr_tcp_socket(SERVER), 0);
    ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    set_dist_addr(0, client_addr());
    set_state(0, ESTABLISHED);
    static std::atomic<bool> sending_ack{false};
    vyr_tcp_observe(
        [](const vyr_tcp_datagram* d, void*) {
            if (d->event != VYR_TCP_DATAGRAM_SENT || d->header.ack != 1 || d->header.syn != 0) return;
            sending_ack.store(true);
            std::this_thread::sleep_for(300ms);
        },
        nullptr);
    peer.send(data_pdu(C, P, 0, "a"));
    ASSERT_TRUE(vyrtest::eventually([] { return sending_ack.load(); }, 10s, 1ms));
    vyr_tcp_trace_end(stdout);
    const std::string seen = text();
    funlockfile(stdout);
    vyr_tcp_observe(nullptr, nullptr);
    EXPECT_NE(seen.find(pdu_block("pdu reçu", data_pdu(C, P, 0, "a"))), std::string::npos) << seen;
    EXPECT_EQ(peer.next(2000), ack_pdu(P, C, 0));
}

// The ACK of a DATA goes out before the DATA's lines are laid out; a loss
// line that its send prints still comes after them, where the ACK was sent.
TEST_F(Dispatcher, LostAcksLineFollowsTheBlocksOfItsData) {
    Peer peer(VYR_TCP_CLIENT_UDP_PORT);
    ASSERT_EQ(vyr_tcp_socket(SERVER), 0);
    ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    set_dist_addr(0, client_addr());
    set_state(0, ESTABLISHED);
    ASSERT_EQ(add_exact_loss(1), 0);
    ASSERT_EQ(add_exact_loss(2), 0);
    // In order, then its repetition: both ACKs lost.
    for (bool duplicate : {false, true}) {
        ASSERT_NO_FATAL_FAILURE(feed(peer, data_pdu(C, P, 0, "lost")));
        std::string lines = data_acked(ack_pdu(P, C, 0), duplicate);
        lines.insert(lines.find("pdu ack envoyé\n"), "[VYRTCP-CORE] Perte du paquet\n");
        EXPECT_EQ(dispatch_output(duplicate ? 2 : 1), pdu_block("pdu reçu", data_pdu(C, P, 0, "lost")) + lines);
    }
    EXPECT_EQ(peer.next(150), std::nullopt);
    EXPECT_EQ(drain_delivered(), std::vector<std::string>{"lost"});
}

// A SYN numbered 0x1FF leaves -1 expected: only all ones is in order then.
TEST_F(Dispatcher, WidenedNumberFromTheSynGovernsTheFirstData) {
    Peer peer(VYR_TCP_CLIENT_UDP_PORT);
    ASSERT_EQ(vyr_tcp_socket(SERVER), 0);
    ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    set_state(0, ACCEPTING);
    ASSERT_NO_FATAL_FAILURE(feed(peer, syn_pdu(C, P, 0x1FF)));
    EXPECT_EQ(peer.next(2000), synack_pdu(P, C, 0, NONE));
    ASSERT_NO_FATAL_FAILURE(feed(peer, ack_pdu(C, P, 0)));
    ASSERT_EQ(get_state(0), ESTABLISHED);
    EXPECT_EQ(get_seq_dist(0), -1);

    ASSERT_NO_FATAL_FAILURE(feed(peer, data_pdu(C, P, 1, "one")));
    ASSERT_NO_FATAL_FAILURE(feed(peer, data_pdu(C, P, NONE, "all ones")));
    EXPECT_EQ(get_seq_dist(0), 0);
    // Skip the SYN-ACK repetitions still in flight before the handshake ACK.
    std::vector<Wire> acks;
    while (auto w = peer.next(300))
        if (w->syn == 0) acks.push_back(*w);
    EXPECT_EQ(acks, (std::vector<Wire>{ack_pdu(P, C, 1), ack_pdu(P, C, NONE)}));
    EXPECT_EQ(drain_delivered(), (std::vector<std::string>{"all ones"}));
}

// The lookup takes the first entry with the port, closed or not.
TEST_F(Dispatcher, LowestIndexWithThePortWinsEvenClosed) {
    Peer peer(VYR_TCP_CLIENT_UDP_PORT);
    ASSERT_EQ(vyr_tcp_socket(SERVER), 0);
    ASSERT_EQ(vyr_tcp_socket(SERVER), 1);
    ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    ASSERT_EQ(vyr_tcp_bind(1, listen_addr()), 0);
    set_state(0, ESTABLISHED);
    ASSERT_EQ(vyr_tcp_close(0), 0);
    set_state(1, ACCEPTING);

    ASSERT_NO_FATAL_FAILURE(feed(peer, syn_pdu(C, P, 0)));
    EXPECT_EQ(dispatch_output(1), pdu_block("pdu reçu", syn_pdu(C, P, 0)) + "PDU inattendu recu :\n" +
                                      socket_block("l'état du socket",
                                                   {-1, "CLOSED", "127.0.0.1", P, "", 0, 0, 0}));
    EXPECT_EQ(get_state(1), ACCEPTING);
    EXPECT_EQ(peer.next(150), std::nullopt);
}

}  // namespace
