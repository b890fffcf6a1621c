// SPDX-License-Identifier: MIT
// Why each call fails, as errno tells it, and the calls bounded in time:
// connect, accept and recv for at most so many milliseconds, the length of a
// message cut to the caller's buffer, and a recv that a close ends.
#include <sched.h>

#include <cerrno>

#include "protocol_fixture.h"

namespace {

using namespace vt;

// Each refusal is one table row, run through a parameterized test that puts descriptor 0 in the
// wanted state, makes the call and compares result, errno and state. The tests after it drive
// whole exchanges: they fill the message queue directly, or play the other end with a scripted
// Peer. Calls that may block run on an Async thread, so a hang shows up as a failed wait. States
// are mostly forced with set_state() instead of being reached by a handshake, so the order of
// socket, bind, set_state and call matters.
const uint16_t P = LISTEN_PORT;
const uint16_t C = CLIENT_PORT;

// Every refusal of every call. Each row runs in a process of its own:
// descriptor 0 is created in `role` and put in `state`, descriptor 1 is
// closed, 2 was never handed out.
struct ErrorCase {
    const char* name;
    start_mode role;
    // Forced on descriptor 0 before the call and expected again after it, except in the row
    // connect_for_no_server.
    protocol_state state;
    // A plain function pointer, so the lambdas of the table cannot capture: what they share, such
    // as buf and caller, has to live at namespace scope.
    int (*call)();
    int expected;
};
VT_PRINTS_AS_NAME(ErrorCase)

char buf[16];
vyr_tcp_sock_addr caller{};
vyr_tcp_sock_addr server_addr() { return {loopback_text, 10, P}; }

// A row should leave one thing wrong, so that its errno has a single cause: send_server_role is
// ESTABLISHED with a valid size, which leaves the role to blame. For the bounded calls a limit of
// 0 or less is EINVAL, neither a poll nor an endless wait, while the rows with 50 do wait and end
// in ETIMEDOUT. Names must stay unique, as they name the tests, and one of them is compared as
// text below.
const ErrorCase kErrors[] = {
    {"bind_never_handed_out", CLIENT, IDLE, [] { return vyr_tcp_bind(2, listen_addr()); }, EBADF},
    {"bind_minus_one", CLIENT, IDLE, [] { return vyr_tcp_bind(-1, listen_addr()); }, EBADF},
    {"bind_closed", CLIENT, IDLE, [] { return vyr_tcp_bind(1, listen_addr()); }, EBADF},
    {"bind_bound", CLIENT, WAITING, [] { return vyr_tcp_bind(0, listen_addr()); }, EINVAL},
    {"bind_accepting", SERVER, ACCEPTING, [] { return vyr_tcp_bind(0, listen_addr()); }, EINVAL},
    {"bind_connecting", CLIENT, SYN_SENT, [] { return vyr_tcp_bind(0, listen_addr()); }, EISCONN},
    {"bind_half_open", SERVER, SYN_RECEIVED, [] { return vyr_tcp_bind(0, listen_addr()); }, EISCONN},
    {"bind_connected", CLIENT, ESTABLISHED, [] { return vyr_tcp_bind(0, listen_addr()); }, EISCONN},
    {"accept_closed", SERVER, WAITING, [] { return vyr_tcp_accept(1, &caller); }, EBADF},
    {"accept_outside_table", SERVER, WAITING, [] { return vyr_tcp_accept(VYR_TCP_MAX_SOCKETS, &caller); }, EBADF},
    {"accept_for_closed", SERVER, WAITING, [] { return vyr_tcp_accept_for(1, &caller, 100); }, EBADF},
    {"accept_for_client_role", CLIENT, WAITING, [] { return vyr_tcp_accept_for(0, &caller, 100); }, EOPNOTSUPP},
    {"accept_for_zero", SERVER, WAITING, [] { return vyr_tcp_accept_for(0, &caller, 0); }, EINVAL},
    {"accept_for_negative", SERVER, WAITING, [] { return vyr_tcp_accept_for(0, &caller, -5); }, EINVAL},
    {"accept_for_no_syn", SERVER, WAITING, [] { return vyr_tcp_accept_for(0, &caller, 50); }, ETIMEDOUT},
    {"connect_never_handed_out", CLIENT, IDLE, [] { return vyr_tcp_connect(2, server_addr()); }, EBADF},
    {"connect_server_role", SERVER, IDLE, [] { return vyr_tcp_connect(0, server_addr()); }, EOPNOTSUPP},
    {"connect_for_never_handed_out", CLIENT, IDLE, [] { return vyr_tcp_connect_for(2, server_addr(), 100); }, EBADF},
    {"connect_for_server_role", SERVER, IDLE, [] { return vyr_tcp_connect_for(0, server_addr(), 100); },
     EOPNOTSUPP},
    {"connect_for_zero", CLIENT, IDLE, [] { return vyr_tcp_connect_for(0, server_addr(), 0); }, EINVAL},
    {"connect_for_negative", CLIENT, IDLE, [] { return vyr_tcp_connect_for(0, server_addr(), -1); }, EINVAL},
    {"connect_for_no_server", CLIENT, IDLE, [] { return vyr_tcp_connect_for(0, server_addr(), 50); }, ETIMEDOUT},
    {"send_outside_table", CLIENT, ESTABLISHED, [] { return vyr_tcp_send(-1, "x", 1); }, EBADF},
    {"send_server_role", SERVER, ESTABLISHED, [] { return vyr_tcp_send(0, "x", 1); }, EOPNOTSUPP},
    {"send_negative_size", CLIENT, ESTABLISHED, [] { return vyr_tcp_send(0, "x", -1); }, EINVAL},
    {"send_too_long", CLIENT, ESTABLISHED, [] { return vyr_tcp_send(0, buf, payload_size + 1); }, EMSGSIZE},
    {"recv_closed", SERVER, ESTABLISHED, [] { return vyr_tcp_recv(1, buf, sizeof buf); }, EBADF},
    {"recv_never_handed_out", SERVER, ESTABLISHED, [] { return vyr_tcp_recv(2, buf, sizeof buf); }, EBADF},
    {"recv_for_closed", SERVER, ESTABLISHED, [] { return vyr_tcp_recv_for(1, buf, sizeof buf, 100); }, EBADF},
    {"recv_for_zero", SERVER, ESTABLISHED, [] { return vyr_tcp_recv_for(0, buf, sizeof buf, 0); }, EINVAL},
    {"recv_for_negative", SERVER, ESTABLISHED, [] { return vyr_tcp_recv_for(0, buf, sizeof buf, -1); }, EINVAL},
    {"recv_for_no_message", SERVER, ESTABLISHED, [] { return vyr_tcp_recv_for(0, buf, sizeof buf, 50); }, ETIMEDOUT},
    {"recv_trunc_for_zero", SERVER, ESTABLISHED, [] { return vyr_tcp_recv_trunc_for(0, buf, 4, 0); }, EINVAL},
    {"recv_trunc_for_no_message", SERVER, ESTABLISHED, [] { return vyr_tcp_recv_trunc_for(0, buf, 4, 50); },
     ETIMEDOUT},
    {"close_closed", CLIENT, ESTABLISHED, [] { return vyr_tcp_close(1); }, EBADF},
    {"close_never_handed_out", CLIENT, ESTABLISHED, [] { return vyr_tcp_close(2); }, EBADF},
    {"close_idle", CLIENT, IDLE, [] { return vyr_tcp_close(0); }, ENOTCONN},
    {"close_bound", SERVER, WAITING, [] { return vyr_tcp_close(0); }, ENOTCONN},
    {"close_connecting", CLIENT, SYN_SENT, [] { return vyr_tcp_close(0); }, ENOTCONN},
};

class CallErrors : public ProtocolTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CallErrors, MinusOneWithTheCauseInErrno) {
    const ErrorCase& c = GetParam();
    set_timeout_ms(20);
    ASSERT_EQ(vyr_tcp_socket(c.role), 0);
    ASSERT_EQ(vyr_tcp_socket(c.role), 1);
    // vyr_tcp_close() refuses an IDLE socket with ENOTCONN, as the row close_idle shows, so
    // descriptor 1 is made ESTABLISHED first; otherwise it would stay open and the rows that
    // expect EBADF from it would test something else.
    set_state(1, ESTABLISHED);
    ASSERT_EQ(vyr_tcp_close(1), 0);
    // These two states belong to a bound socket. The bind has to come before set_state(), because
    // a socket already WAITING or ACCEPTING is refused with EINVAL.
    if (c.state == WAITING || c.state == ACCEPTING) {
        ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    }
    set_state(0, c.state);
    // Kept to show that a refused bind does not write the address before it checks the state: the
    // port must be the same afterwards.
    const vyr_tcp_sock_addr before = get_own_addr(0);

    // On a thread: a call wrongly taken would block. errno is the thread's.
    Async<std::pair<int, int>> r([&c] {
        // Cleared so that a value left by an earlier call cannot pass for the expected cause. It
        // is read right after the call, on the same thread, and carried out in the pair.
        errno = 0;
        const int result = c.call();
        return std::make_pair(result, errno);
    });
    ASSERT_TRUE(r.wait(3000)) << "the call blocked";
    EXPECT_EQ(r.result().first, -1);
    EXPECT_EQ(r.result().second, c.expected) << "errno " << std::strerror(r.result().second);
    // A refusal changes nothing; the calls that wait give the state back.
    if (std::string(c.name) != "connect_for_no_server") {
        // The row left out starts IDLE and ends in SYN_SENT, since its SYN has gone out by the
        // time the call gives up.
        EXPECT_EQ(get_state(0), c.state);
    }
    EXPECT_EQ(get_own_addr(0).port, before.port);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallErrors, ::testing::ValuesIn(kErrors), by_name);

// The table full, and a channel that cannot open (the descriptor consumed).
TEST_F(ProtocolTest, SocketSaysWhyItFails) {
    {
        // Holds the client role's UDP port, so the channel cannot open. The inner scope ends
        // before the loop below, whose sockets need that port.
        UdpEndpoint blocker(VYR_TCP_CLIENT_UDP_PORT);
        ASSERT_TRUE(blocker.ok());
        errno = 0;
        EXPECT_EQ(vyr_tcp_socket(CLIENT), -1);
        EXPECT_EQ(errno, EADDRINUSE);
    }
    // Starts at 1 because the failed call above used up descriptor 0; the loop takes the rest of
    // the table, and the next call finds it full.
    for (int i = 1; i < VYR_TCP_MAX_SOCKETS; ++i) ASSERT_EQ(vyr_tcp_socket(CLIENT), i);
    errno = 0;
    EXPECT_EQ(vyr_tcp_socket(CLIENT), -1);
    EXPECT_EQ(errno, EMFILE);
}

// --- the calls bounded in time --------------------------------------------------

class Bounded : public ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        set_timeout_ms(20);
    }
};

TEST_F(Bounded, RecvForWaitsItsTimeThenTakesMessagesAsRecvDoes) {
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    const size_t start = text().size();
    char into[4] = {};
    const long long t0 = now_ms();
    errno = 0;
    EXPECT_EQ(vyr_tcp_recv_for(0, into, sizeof into, 120), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    const long long waited = now_ms() - t0;
    EXPECT_GE(waited, 115) << "gave up early";
    EXPECT_LT(waited, 5000);

    char first[] = "abcdefgh";
    char second[] = "xy";
    // Queued directly, with no peer or handshake: the receive calls take from this queue even in
    // the client role.
    app_buffer_put({first, 8});
    app_buffer_put({second, 2});
    // Eight bytes meet a capacity of four: the result is 8, "abcd" is copied and "efgh" is
    // dropped, so the next call returns the 2 bytes of the second message and not the remainder of
    // the first.
    EXPECT_EQ(vyr_tcp_recv_trunc_for(0, into, sizeof into, 1000), 8) << "the message's own length";
    EXPECT_EQ(std::string(into, 4), "abcd") << "cut to the capacity";
    EXPECT_EQ(vyr_tcp_recv_for(0, into, sizeof into, 1000), 2) << "the rest of the first message is gone";
    EXPECT_EQ(std::string(into, 2), "xy");

    // A message that comes during the wait ends it.
    Async<int> late([] { return vyr_tcp_recv_for(0, buf, sizeof buf, 5000); });
    // Still waiting after 50 ms, so the message queued next arrives during the wait.
    EXPECT_FALSE(late.wait(50));
    app_buffer_put({second, 2});
    ASSERT_TRUE(late.wait(2000));
    EXPECT_EQ(late.result(), 2);

    const std::string lines = "procède au app_buffer_get\n";
    const std::string taken = lines + "payload récupéré\n";
    // Four calls, four banners; the first timed out and so lacks the line that tells of a message
    // taken.
    EXPECT_EQ(text().substr(start), banner("vyr_tcp_recv_for") + lines + banner("vyr_tcp_recv_trunc_for") + taken +
                                        banner("vyr_tcp_recv_for") + taken + banner("vyr_tcp_recv_for") + taken);
}

// A thread blocked in recv or recv_for returns -1 with EBADF when another
// closes its socket; the queue keeps what comes after, for another socket's
// receiver.
TEST_F(Bounded, CloseEndsTheRecvsBlockedOnItsSocket) {
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 1);
    // Needed for the close below to succeed. Descriptor 1 keeps its initial state, and a receive
    // on it waits all the same.
    set_state(0, ESTABLISHED);
    auto blocked = [](bool bounded) {
        return [bounded] {
            static char into[8];
            errno = 0;
            const int n = bounded ? vyr_tcp_recv_for(0, into, sizeof into, 60000) : vyr_tcp_recv(0, into, sizeof into);
            return std::make_pair(n, errno);
        };
    };
    Async<std::pair<int, int>> plain(blocked(false));
    Async<std::pair<int, int>> timed(blocked(true));
    Async<int> other([] { return vyr_tcp_recv_for(1, buf, sizeof buf, 60000); });
    // The 100 ms also give the other two threads time to block before the close.
    EXPECT_FALSE(plain.wait(100));
    EXPECT_FALSE(timed.done());

    EXPECT_EQ(vyr_tcp_close(0), 0);
    ASSERT_TRUE(plain.wait(2000)) << "recv still blocked after the close";
    ASSERT_TRUE(timed.wait(2000)) << "recv_for still blocked after the close";
    EXPECT_EQ(plain.result(), std::make_pair(-1, EBADF));
    EXPECT_EQ(timed.result(), std::make_pair(-1, EBADF));
    EXPECT_FALSE(other.done()) << "a receiver on another socket woke";

    char m[] = "after";
    // The queued message names no socket, so the one receiver left, on descriptor 1, takes it and
    // returns 5.
    app_buffer_put({m, 5});
    ASSERT_TRUE(other.wait(2000));
    EXPECT_EQ(other.result(), 5);
}

TEST_F(Bounded, AcceptForGivesUpWithTheStateItFoundThenAcceptsAHandshake) {
    Peer peer(VYR_TCP_CLIENT_UDP_PORT);
    ASSERT_EQ(vyr_tcp_socket(SERVER), 0);
    ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    const long long t0 = now_ms();
    errno = 0;
    EXPECT_EQ(vyr_tcp_accept_for(0, &caller, 120), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(now_ms() - t0, 115);
    // Back to WAITING, not left in ACCEPTING: a SYN that comes between two accepts must find
    // nobody to answer it.
    EXPECT_EQ(get_state(0), WAITING);

    // A SYN to a socket nobody accepts on is not answered.
    peer.send(syn_pdu(C, P, 1));
    EXPECT_EQ(peer.next(150), std::nullopt);
    EXPECT_EQ(get_state(0), WAITING);

    Async<int> acc([] { return vyr_tcp_accept_for(0, &caller, 10000); });
    // Waits for the second banner, as the call that timed out printed the first.
    ASSERT_TRUE(out().wait_for(banner("vyr_tcp_accept_for"), 2, 2000ms));
    // The SYN is sent once, and one that arrives while the state is still WAITING is ignored, so
    // the peer must hold it back until the accept has begun.
    ASSERT_TRUE(eventually([] { return get_state(0) == ACCEPTING; }, 2000ms, 1ms));
    peer.send(syn_pdu(C, P, 1));
    EXPECT_EQ(peer.next(2000), synack_pdu(P, C, 0, 1));
    peer.send(ack_pdu(C, P, 0));
    ASSERT_TRUE(acc.wait(3000));
    EXPECT_EQ(acc.result(), 0);
    EXPECT_EQ(get_state(0), ESTABLISHED);
}

TEST_F(Bounded, ConnectForGivesUpInSynSentThenConnectsAsConnectDoes) {
    Peer peer(VYR_TCP_SERVER_UDP_PORT);
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    set_timeout_ms(40);
    const long long t0 = now_ms();
    errno = 0;
    EXPECT_EQ(vyr_tcp_connect_for(0, server_addr(), 150), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    const long long waited = now_ms() - t0;
    EXPECT_GE(waited, 145);
    EXPECT_LT(waited, 5000);
    EXPECT_EQ(get_state(0), SYN_SENT);
    int syns = 0;
    // Checks each SYN and empties the peer's socket, so that the one awaited below comes from the
    // second connect. Repetitions carry the same number, 0.
    while (auto w = peer.next(100)) {
        EXPECT_EQ(*w, syn_pdu(0, P, 0));
        ++syns;
    }
    // Attempts are about two time-outs apart, some 80 ms here, so 150 ms may hold two; just one is
    // required, which keeps a slow machine from failing the test.
    EXPECT_GE(syns, 1);

    Async<int> c([] { return vyr_tcp_connect_for(0, server_addr(), 10000); });
    ASSERT_TRUE(peer.next(2000));
    peer.send(synack_pdu(P, 0, 0, 0));
    // SYNs repeated before the SYN-ACK was read may still be queued ahead of the ACK, and are
    // skipped.
    EXPECT_EQ(peer.next_after_syns(2000), ack_pdu(0, P, 0));
    ASSERT_TRUE(c.wait(3000));
    EXPECT_EQ(c.result(), 0);
    EXPECT_EQ(get_state(0), ESTABLISHED);
}

// A fresh network namespace, its loopback interface down: the channel opens
// in either role (127.0.0.1 is there, only down), and the first datagram is
// refused, which a bounded connect reports.
TEST_F(ProtocolTest, LoopbackDownOpensTheChannelAndFailsTheFirstSend) {
    // Comes before vyr_tcp_socket(), since a socket belongs to the network namespace it was
    // created in. The move needs privileges, hence the skip where it is refused.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    set_timeout_ms(20);
    errno = 0;
    EXPECT_EQ(vyr_tcp_connect_for(0, server_addr(), 100), -1);
    // The error of the send itself, not ETIMEDOUT: the failure must not be hidden behind the end
    // of the wait. The state is SYN_SENT all the same.
    EXPECT_EQ(errno, ENETUNREACH);
    EXPECT_EQ(get_state(0), SYN_SENT);
}

TEST_F(ProtocolTest, LoopbackDownOpensTheServersChannel) {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
    ASSERT_EQ(vyr_tcp_socket(SERVER), 0);
    ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    errno = 0;
    // Accepting sends nothing until a SYN comes, so with the interface down the wait just runs
    // out.
    EXPECT_EQ(vyr_tcp_accept_for(0, &caller, 50), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

}  // namespace
