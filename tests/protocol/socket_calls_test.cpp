// SPDX-License-Identifier: MIT
// The calls that need no exchange with the peer: socket, bind, recv, close,
// and the descriptor checks shared by every call.
#include "protocol_fixture.h"

namespace {

using namespace vt;

// Drives the socket calls directly and checks each one three ways: by its return value, by the
// table entry read back through get_state, get_fd and similar readers, and by the exact trace text
// that text() has captured. A test that needs a state normally reached with a peer forces it with
// set_state. Tests that look at one call's trace note the length of text() first and compare only
// what follows. The tests that open sockets expect the first descriptor to be 0, so they rely on
// starting with an empty table. Parameterized suites cover refused descriptors and address
// comparison.
class SocketCalls : public ProtocolTest {};

TEST_F(SocketCalls, DescriptorsCountUpFromZeroWithFreshEntries) {
    EXPECT_EQ(vyr_tcp_socket(CLIENT), 0);
    EXPECT_EQ(vyr_tcp_socket(CLIENT), 1);
    EXPECT_EQ(vyr_tcp_socket(CLIENT), 2);
    // The captured text accumulates over the three calls, so their outputs must appear in
    // descriptor order.
    EXPECT_EQ(text(), socket_call_output(0) + socket_call_output(1) + socket_call_output(2));
    EXPECT_EQ(sockets_in_use(), 3);
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(get_state(s), IDLE);
        EXPECT_EQ(get_fd(s), s);
        EXPECT_EQ(get_seq_loc(s), 0);
        EXPECT_EQ(get_seq_dist(s), 0);
    }
}

TEST_F(SocketCalls, FailedStartUpStillConsumesTheDescriptor) {
    {
        // Someone else holds the client role's port: the channel cannot open.
        UdpEndpoint blocker(VYR_TCP_CLIENT_UDP_PORT);
        ASSERT_TRUE(blocker.ok());

        EXPECT_EQ(vyr_tcp_socket(CLIENT), -1);
        EXPECT_EQ(text(), socket_call_output(0));
        EXPECT_EQ(sockets_in_use(), 1);
        EXPECT_EQ(get_state(0), IDLE);
        // The call returned -1, yet entry 0 counts as in use and valid, so a caller cannot read
        // the failure as "nothing was allocated".
        EXPECT_EQ(valid_socket(0), 1);
    }
    // The blocker went out of scope with the inner block and released the port, so this start-up
    // succeeds. It gets 1 rather than 0 because the failed call kept its entry.
    EXPECT_EQ(vyr_tcp_socket(CLIENT), 1);
    EXPECT_EQ(vyr_tcp_bind(0, listen_addr()), 0) << "the consumed descriptor stays usable";
}

TEST_F(SocketCalls, FullTableRefusesWithoutTouchingAnEntry) {
    for (int i = 0; i < VYR_TCP_MAX_SOCKETS; ++i) ASSERT_EQ(vyr_tcp_socket(CLIENT), i);
    const size_t before = text().size();
    EXPECT_EQ(vyr_tcp_socket(CLIENT), -1);
    // A full table yields the banner alone, without the further output a successful call prints
    // for its entry.
    EXPECT_EQ(text().substr(before), banner("vyr_tcp_socket"));
    EXPECT_EQ(sockets_in_use(), VYR_TCP_MAX_SOCKETS);
    EXPECT_EQ(vyr_tcp_bind(VYR_TCP_MAX_SOCKETS, listen_addr()), -1);
}

TEST_F(SocketCalls, BindOnceOnly) {
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    const size_t start = text().size();
    EXPECT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    EXPECT_EQ(get_state(0), WAITING);
    // Differs from listen_addr() in port, so a refused bind that still stored its argument would
    // show in the port check below.
    const vyr_tcp_sock_addr other{localhost_text, 10, 99};
    EXPECT_EQ(vyr_tcp_bind(0, other), -1);
    // One socket block between two banners: the accepted bind prints its banner and the entry, the
    // refused one its banner only.
    EXPECT_EQ(text().substr(start), banner("vyr_tcp_bind") +
                                        socket_block("", {0, "WAITING", "127.0.0.1", 1234, "", 0, 0, 0}) +
                                        banner("vyr_tcp_bind"));
    EXPECT_EQ(get_state(0), WAITING);
    EXPECT_EQ(get_own_addr(0).port, 1234);
    // EXPECT_EQ on character pointers compares addresses, so this checks that the entry refers to
    // loopback_text itself and not to a copy.
    EXPECT_EQ(get_own_addr(0).ip_addr, loopback_text);
}

TEST_F(SocketCalls, BindRefusesEveryStateButIdle) {
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    // The states are forced without a handshake or an earlier bind, so the port is still 0, and
    // staying 0 shows that the refused bind stored nothing.
    for (protocol_state st : {SYN_SENT, SYN_RECEIVED, ESTABLISHED, ACCEPTING, WAITING}) {
        set_state(0, st);
        EXPECT_EQ(vyr_tcp_bind(0, listen_addr()), -1) << "state " << st;
        EXPECT_EQ(get_state(0), st);
        EXPECT_EQ(get_own_addr(0).port, 0);
    }
}

// The public state read prints nothing, and takes CLOSED for whatever was
// never handed out.
TEST_F(SocketCalls, StateIsTheEntrysAndClosedForDescriptorsNeverHandedOut) {
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    EXPECT_EQ(vyr_tcp_state(0), IDLE);
    ASSERT_EQ(vyr_tcp_bind(0, listen_addr()), 0);
    const size_t before = text().size();
    EXPECT_EQ(vyr_tcp_state(0), WAITING);
    set_state(0, SYN_RECEIVED);
    EXPECT_EQ(vyr_tcp_state(0), SYN_RECEIVED);
    // Only descriptor 0 was handed out, so 1 lies inside the table but is unused, while -1 and the
    // table size lie outside it.
    for (int never : {-1, 1, int{VYR_TCP_MAX_SOCKETS}}) EXPECT_EQ(vyr_tcp_state(never), CLOSED) << never;
    EXPECT_EQ(text().size(), before);
}

// Descriptor -1, the next one not handed out, the first outside the table,
// and a closed one: every checked call prints its banner and returns -1.
enum class Call { Bind, Recv, Close, Accept };

struct InvalidCase {
    const char* name;
    Call call;
    int descriptor;  // -2 stands for the closed socket
};
VT_PRINTS_AS_NAME(InvalidCase)

class InvalidDescriptor : public ProtocolTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidDescriptor, PrintsOnlyTheBannerAndRefuses) {
    const InvalidCase& c = GetParam();
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    // Close accepts an ESTABLISHED socket, so the state is forced first. Afterwards 0 is closed, 1
    // is open and IDLE, and 2 is the next descriptor to hand out, which the cases depend on.
    set_state(0, ESTABLISHED);
    ASSERT_EQ(vyr_tcp_close(0), 0);
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 1);
    const int d = c.descriptor == -2 ? 0 : c.descriptor;
    const size_t start = text().size();

    // Static storage outlives the test body, in case a recv is still running when the wait below
    // gives up.
    static char buf[16];
    // Run on a thread: a wrongly accepted recv or accept would block.
    Async<int> r([&c, d] {
        switch (c.call) {
            case Call::Bind: return vyr_tcp_bind(d, listen_addr());
            case Call::Recv: return vyr_tcp_recv(d, buf, sizeof buf);
            case Call::Close: return vyr_tcp_close(d);
            case Call::Accept: {
                vyr_tcp_sock_addr a{};
                return vyr_tcp_accept(d, &a);
            }
        }
        return 0;
    });
    ASSERT_TRUE(r.wait(2000)) << "the call blocked";
    EXPECT_EQ(r.result(), -1);
    // Indexed by the value of Call, so the order must follow the enum. The slot for Close is empty
    // because its expected text comes from close_banner().
    const char* names[] = {"vyr_tcp_bind", "vyr_tcp_recv", "", "vyr_tcp_accept"};
    EXPECT_EQ(text().substr(start), c.call == Call::Close ? close_banner() : banner(names[int(c.call)]));
    EXPECT_EQ(get_state(0), CLOSED);
    EXPECT_EQ(get_state(1), IDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InvalidDescriptor,
    ::testing::Values(InvalidCase{"bind_minus_one", Call::Bind, -1}, InvalidCase{"bind_next", Call::Bind, 2},
                      InvalidCase{"bind_outside_table", Call::Bind, VYR_TCP_MAX_SOCKETS},
                      InvalidCase{"bind_closed", Call::Bind, -2}, InvalidCase{"recv_minus_one", Call::Recv, -1},
                      InvalidCase{"recv_next", Call::Recv, 2},
                      InvalidCase{"recv_outside_table", Call::Recv, VYR_TCP_MAX_SOCKETS},
                      InvalidCase{"recv_closed", Call::Recv, -2},
                      InvalidCase{"close_minus_one", Call::Close, -1}, InvalidCase{"close_next", Call::Close, 2},
                      InvalidCase{"close_outside_table", Call::Close, VYR_TCP_MAX_SOCKETS},
                      InvalidCase{"close_closed", Call::Close, -2},
                      InvalidCase{"accept_minus_one", Call::Accept, -1},
                      InvalidCase{"accept_next", Call::Accept, 2},
                      InvalidCase{"accept_outside_table", Call::Accept, VYR_TCP_MAX_SOCKETS},
                      InvalidCase{"accept_closed", Call::Accept, -2}),
    by_name);

TEST_F(SocketCalls, CloseEstablishedOnlyAndReportsIt) {
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 1);
    ASSERT_EQ(vyr_tcp_bind(1, listen_addr()), 0);
    const size_t start = text().size();

    EXPECT_EQ(vyr_tcp_close(0), -1) << "IDLE";
    EXPECT_EQ(get_state(0), IDLE);
    EXPECT_EQ(get_fd(0), 0);
    EXPECT_EQ(vyr_tcp_close(1), -1) << "WAITING";
    EXPECT_EQ(get_state(1), WAITING);
    EXPECT_EQ(get_fd(1), 1);

    set_state(0, ESTABLISHED);
    EXPECT_EQ(vyr_tcp_close(0), 0);
    EXPECT_EQ(get_state(0), CLOSED);
    EXPECT_EQ(get_fd(0), -1);
    EXPECT_EQ(valid_socket(0), 0);
    EXPECT_EQ(vyr_tcp_close(0), -1) << "closed already";
    EXPECT_EQ(get_state(0), CLOSED);
    EXPECT_EQ(get_fd(0), -1);

    // Four closes ran since `start`: two refused for their state, one accepted, one on the closed
    // entry. Each prints the same banner, so the trace does not tell success from refusal.
    std::string banners;
    for (int i = 0; i < 4; ++i) banners += close_banner();
    EXPECT_EQ(text().substr(start), banners);
    EXPECT_EQ(vyr_tcp_socket(CLIENT), 2) << "a closed entry is never reused";
}

TEST_F(SocketCalls, RecvBlocksForTheNextMessageInAnyState) {
    ASSERT_EQ(vyr_tcp_socket(CLIENT), 0);
    const size_t start = text().size();
    char buf[4] = {};
    Async<int> r([&buf] { return vyr_tcp_recv(0, buf, sizeof buf); });
    EXPECT_FALSE(r.wait(100)) << "returned with an empty queue";
    EXPECT_EQ(get_state(0), IDLE);

    char first[] = "abcdefgh";
    char second[] = "xy";
    // The test queues the messages itself, in place of a peer. The first has 8 bytes for a buffer
    // of 4, so recv returns 4 and "efgh" is dropped.
    app_buffer_put({first, 8});
    app_buffer_put({second, 2});
    ASSERT_TRUE(r.wait(2000));
    EXPECT_EQ(r.result(), 4) << "cut to the capacity";
    EXPECT_EQ(std::string(buf, 4), "abcd");

    char buf2[16] = {};
    // Called without a thread because "xy" is already queued and the call need not wait.
    EXPECT_EQ(vyr_tcp_recv(0, buf2, sizeof buf2), 2) << "the rest of the first message is gone";
    EXPECT_EQ(std::string(buf2, 2), "xy");

    const std::string one = banner("vyr_tcp_recv") + "procède au app_buffer_get\npayload récupéré\n";
    EXPECT_EQ(text().substr(start), one + one);
}

struct SameAddrCase {
    const char* name;
    const char* text1;
    int size1;
    const char* text2;
    int size2;
    unsigned short port2;
    int expected;
};
VT_PRINTS_AS_NAME(SameAddrCase)

class SameAddr : public ::testing::TestWithParam<SameAddrCase> {};

TEST_P(SameAddr, ComparesPortSizeAndTheCountedBytes) {
    const SameAddrCase& c = GetParam();
    // Separate strings give the two addresses different pointers, so a result of 1 must come from
    // comparing the bytes.
    std::string t1 = c.text1, t2 = c.text2;
    vyr_tcp_sock_addr a{t1.data(), c.size1, 1234};
    vyr_tcp_sock_addr b{t2.data(), c.size2, c.port2};
    EXPECT_EQ(same_addr(&a, &b), c.expected);
}

// Size 10 counts the nine characters and the NUL. In differ_after_size the texts part at the tenth
// byte, beyond the size of 9, so they count as equal. In sizes_10_and_11 the text is the same and
// the size alone makes the result 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameAddr,
    ::testing::Values(SameAddrCase{"equal", "127.0.0.1", 10, "127.0.0.1", 10, 1234, 1},
                      SameAddrCase{"differ_after_size", "127.0.0.1X", 9, "127.0.0.1Y", 9, 1234, 1},
                      SameAddrCase{"sizes_10_and_11", "127.0.0.1", 10, "127.0.0.1", 11, 1234, 0},
                      SameAddrCase{"other_port", "127.0.0.1", 10, "127.0.0.1", 10, 1235, 0},
                      SameAddrCase{"other_text", "127.0.0.1", 10, "127.0.0.2", 10, 1234, 0}),
    by_name);

// By the state alone, on an entry never handed out too; outside the table, 0.
TEST(BoundSocket, ZeroInIdleClosingAndClosedOneInEveryOtherState) {
    const std::pair<protocol_state, int> table[] = {{IDLE, 0},     {CLOSING, 0},      {CLOSED, 0},
                                                    {SYN_SENT, 1}, {SYN_RECEIVED, 1}, {ESTABLISHED, 1},
                                                    {ACCEPTING, 1}, {WAITING, 1}};
    for (const auto& [st, expected] : table) {
        set_state(5, st);
        EXPECT_EQ(bound_socket(5), expected) << "state " << st;
    }
    // This test has no fixture of its own to reset the table, so it puts entry 5 back to IDLE
    // itself rather than leave WAITING, the last state of the loop, behind.
    set_state(5, IDLE);
    EXPECT_EQ(bound_socket(-1), 0);
    EXPECT_EQ(bound_socket(VYR_TCP_MAX_SOCKETS), 0);
}

}  // namespace
