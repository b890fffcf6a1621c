// SPDX-License-Identifier: MIT
// Start-up of the core channel in either role, and the server's reception
// thread, watched through the stand-in dispatcher and standard output. The
// test plays the other role with a raw socket, or holds a port to stand for a
// second program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core_test_support.h"

using namespace core_test;

namespace {

// Matched as a whole line in the trace test and counted as a substring elsewhere, so the text must
// agree exactly with what start-up prints.
const char kBanner[] = "[VYRTCP-CORE] Demarrage du thread de reception reseau...";

unsigned short own_port(start_mode m) { return m == SERVER ? kServerUdpPort : kClientUdpPort; }
unsigned short peer_port(start_mode m) { return m == SERVER ? kClientUdpPort : kServerUdpPort; }
const char* name_of(start_mode m) { return m == SERVER ? "SERVER" : "CLIENT"; }

// Sends one PDU from the core and tells from where and to where it went.
void expect_channel_between(unsigned short own, unsigned short peer) {
    // Takes the peer's port for the length of this call only. The client branch of the second
    // start-up test binds the same port again afterwards, so it has to be released on return.
    UdpEndpoint other(peer);
    ASSERT_TRUE(other.ok()) << "the core must not hold the peer's port " << peer;
    char body[] = "ping";
    vyr_tcp_pdu p{};
    p.header = make_header(1, 2, 3, 4);
    p.payload = {body, 4};
    // The result counts payload bytes alone: 4 for "ping", although the datagram compared below
    // also carries the header.
    ASSERT_EQ(IP_send(p, {}), 4);
    auto d = other.recv(1000ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from_port, own);
    EXPECT_EQ(bytes_of(d->bytes), wire(p.header, bytes_of("ping")));
}

}  // namespace

// The parameter is the role of the first start-up and the role asked for next; the four
// combinations cover repeating a role and switching it.
class SecondStartUp : public ::testing::TestWithParam<std::tuple<start_mode, start_mode>> {};

TEST_P(SecondStartUp, ReturnsOneAndChangesNothing) {
    auto [first, second] = GetParam();
    StdoutCapture out;
    // Counted once the capture exists, so whatever descriptors or threads it uses are already in
    // the baseline and the differences below belong to start-up.
    int fds = open_fd_count();
    int threads = thread_count();
    ASSERT_EQ(initialize_components(first), 1);
    EXPECT_EQ(open_fd_count(), fds + 1);
    const int threads_after_first = thread_count();
    // (A sanitizer may start a thread of its own along with the first one.)
    if (first == SERVER) {
        EXPECT_GT(threads_after_first, threads);
    } else {
        EXPECT_EQ(threads_after_first, threads);
    }

    // The second role is tried first, then the original one again. Both report success, and the
    // counts afterwards must equal those after the first call.
    EXPECT_EQ(initialize_components(second), 1);
    EXPECT_EQ(initialize_components(first), 1);
    EXPECT_EQ(open_fd_count(), fds + 1) << "no second socket";
    EXPECT_EQ(thread_count(), threads_after_first) << "no second reception thread";

    // The endpoints stay those of the first role.
    EXPECT_FALSE(port_is_free(own_port(first)));
    expect_channel_between(own_port(first), peer_port(first));

    if (first == SERVER) {
        // The thread prints the banner before this line, so waiting for it keeps the capture from
        // being stopped too early and the count from being 0.
        EXPECT_TRUE(out.wait_for("je vais recv", 1, 2000ms));
        std::string text = out.stop();
        EXPECT_EQ(count_of(text, kBanner), 1) << text;
    } else {
        // No reception thread: a datagram from the peer stays in the socket
        // for the application's own read.
        UdpEndpoint server_side(kServerUdpPort);
        ASSERT_TRUE(server_side.ok());
        server_side.send_to(kClientUdpPort, wire(make_header(9, 9, 9, 9)));
        // Time for a reception thread, if there were one, to take the datagram and dispatch it
        // before the check.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(dispatched_count(), 0);
        vyr_tcp_pdu p{};
        // The datagram is a header with no payload, so a successful read returns 0; the sequence
        // number 9 shows that it is the one just sent.
        EXPECT_EQ(IP_recv(&p, nullptr, 1000), 0);
        EXPECT_EQ(p.header.seq_num, 9u);
        EXPECT_EQ(out.stop(), "") << "start-up prints nothing in the client role";
    }
}

INSTANTIATE_TEST_SUITE_P(AnyRoles, SecondStartUp,
                         ::testing::Combine(::testing::Values(SERVER, CLIENT), ::testing::Values(SERVER, CLIENT)),
                         [](const auto& info) {
                             // Gives names such as SERVERThenCLIENT. GoogleTest accepts only
                             // letters, digits and underscores in them, and each must be unique.
                             return std::string(name_of(std::get<0>(info.param))) + "Then" +
                                    name_of(std::get<1>(info.param));
                         });

class PortTaken : public ::testing::TestWithParam<start_mode> {};

// Another program of the same role already holds the port.
TEST_P(PortTaken, StartUpFailsLeavingNothingOpenAndALaterOneSucceeds) {
    const start_mode mode = GetParam();
    StdoutCapture out;
    {
        UdpEndpoint other_program(own_port(mode));
        ASSERT_TRUE(other_program.ok());
        // The other program's socket is already open and counted, so equal numbers after the
        // failed start-up mean that it left neither a socket nor a thread behind.
        int fds = open_fd_count();
        int threads = thread_count();
        EXPECT_EQ(initialize_components(mode), -1);
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_EQ(thread_count(), threads);

        char body[] = "x";
        vyr_tcp_pdu p{};
        p.payload = {body, 1};
        EXPECT_EQ(IP_send(p, {}), -1);
        auto t0 = Clock::now();
        // With no channel open the read must fail at once. Taking less than 0.5 s shows that it
        // did not sit waiting for a datagram.
        EXPECT_EQ(IP_recv(&p, nullptr, 1000), -1);
        EXPECT_LT(seconds_since(t0), 0.5);
        EXPECT_EQ(initialize_components(mode), -1) << "still taken";
    }
    // The port is free again: a new start-up opens the channel.
    ASSERT_EQ(initialize_components(mode), 1);
    EXPECT_FALSE(port_is_free(own_port(mode)));
    expect_channel_between(own_port(mode), peer_port(mode));
    if (mode == SERVER) {
        EXPECT_TRUE(out.wait_for(kBanner, 1, 2000ms));
    }
    std::string text = out.stop();
    // The capture spans the two failed start-ups as well, so a count of 1 for the server also
    // shows that neither of them printed the banner.
    EXPECT_EQ(count_of(text, kBanner), mode == SERVER ? 1 : 0) << text;
}

INSTANTIATE_TEST_SUITE_P(Roles, PortTaken, ::testing::Values(SERVER, CLIENT),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// Started with any of the standard streams closed, the channel leaves them
// closed: its socket takes none of their descriptors. Whichever are open (the
// usual case: all three), a program executed from this one would not inherit
// the socket.
class StandardStreams : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(StandardStreams, TheSocketTakesNoneOfThemAndIsClosedOnExec) {
    const std::vector<int>& closed = GetParam();
    std::vector<int> saved;
    for (int fd : closed) saved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 10));
    for (int fd : closed) close(fd);
    const int started = initialize_components(CLIENT);
    std::vector<bool> still_closed;
    for (int fd : closed) still_closed.push_back(fcntl(fd, F_GETFD) == -1);
    int socket_fd = -1, fd_flags = 0;
    for (int fd = 0; fd < 1024 && socket_fd < 0; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == kClientUdpPort) {
            socket_fd = fd;
            fd_flags = fcntl(fd, F_GETFD);
        }
    }
    // The streams back before anything is said.
    for (size_t i = 0; i < closed.size(); ++i) {
        dup2(saved[i], closed[i]);
        close(saved[i]);
    }
    ASSERT_EQ(started, 1);
    for (size_t i = 0; i < closed.size(); ++i)
        EXPECT_TRUE(still_closed[i]) << "descriptor " << closed[i] << " was taken";
    ASSERT_GE(socket_fd, 3) << "no socket bound to the client's port above the standard streams";
    EXPECT_NE(fd_flags & FD_CLOEXEC, 0) << "the socket is handed on across exec";
}

INSTANTIATE_TEST_SUITE_P(Closed, StandardStreams,
                         ::testing::Values(std::vector<int>{}, std::vector<int>{0, 1, 2}, std::vector<int>{2},
                                           std::vector<int>{0}, std::vector<int>{1, 2}),
                         [](const auto& info) {
                             std::string name = "None";
                             if (!info.param.empty()) name = "";
                             for (int fd : info.param) name += "Fd" + std::to_string(fd);
                             return name;
                         });

TEST(StartUp, AReceptionThreadThatCannotStartFailsTheServerStartUp) {
    // A default stack larger than a 48-bit address space makes every thread
    // creation fail, and no mapping is ever made for it (an emulator that
    // reserved one first would account for every page of it). Where size_t
    // has 32 bits, the largest multiple of 64 KiB: more than the address
    // space holds beside the program itself.
    constexpr size_t kHugeStack = [] {
        if constexpr (sizeof(size_t) > 4) return static_cast<size_t>(std::uint64_t{1} << 48);
        return ~size_t{0} & ~size_t{0xFFFF};
    }();
    pthread_attr_t huge, saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_init(&huge);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, kHugeStack), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_t probe;
    bool creation_fails =
        pthread_create(&probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0;
    if (!creation_fails) pthread_join(probe, nullptr);

    int r = creation_fails ? initialize_components(SERVER) : 0;
    bool port_released = port_is_free(kServerUdpPort);
    vyr_tcp_pdu p{};
    int sent = IP_send(p, {});
    ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    if (!creation_fails) GTEST_SKIP() << "thread creation cannot be made to fail in this build";

    EXPECT_EQ(r, -1);
    EXPECT_TRUE(port_released);
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(initialize_components(SERVER), 1) << "threads can start again";
}

class ReceptionThread : public ::testing::Test {
protected:
    void SetUp() override {
        // The peer is bound as a member before SetUp runs, so it can send as soon as the server is
        // up. A failed assertion here keeps the test body from running.
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(initialize_components(SERVER), 1);
    }
    UdpEndpoint peer{kClientUdpPort};
};

TEST_F(ReceptionThread, HandsOnEachPduWholeUpTo1485BytesAndCutsLonger) {
    struct Case {
        int sent;
        int handed;
    };
    // A short payload between long ones shows the capacity is restored for
    // every datagram.
    const Case cases[] = {{0, 0}, {1485, 1485}, {3, 3}, {1486, 1485}, {1485, 1485}, {4000, 1485}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The source port 1234 + i marks each datagram, so the loop below can tell that they are
        // handed on in the order sent.
        vyr_tcp_header h = make_header(static_cast<uint16_t>(1234 + i), 0x0BAD, 0xFFFFFFFFu, static_cast<uint32_t>(i), 1, 1, 0);
        peer.send_to(kServerUdpPort, wire(h, pattern(cases[i].sent, static_cast<unsigned char>(i))));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].sent);
        auto d = next_dispatched(2000ms);
        ASSERT_TRUE(d);
        EXPECT_TRUE(same_header(
            d->header, make_header(static_cast<uint16_t>(1234 + i), 0x0BAD, 0xFFFFFFFFu, static_cast<uint32_t>(i), 1, 1, 0)));
        EXPECT_EQ(d->payload_size, cases[i].handed);
        Bytes sent = pattern(cases[i].sent, static_cast<unsigned char>(i));
        // Cutting keeps the front: of 4000 bytes sent, the first 1485 are handed on and the other
        // 2515 are lost.
        EXPECT_EQ(d->payload, Bytes(sent.begin(), sent.begin() + cases[i].handed));
        // The size includes the terminating zero, so an address text of 9 characters is reported
        // as 10.
        EXPECT_EQ(d->addr_size, static_cast<int>(d->addr_text.size()) + 1);
        EXPECT_FALSE(d->addr_text.empty());
        EXPECT_EQ(d->addr_port, 1234 + i) << "the PDU's source port, not the UDP one";
    }
    // Six datagrams give six dispatches; the bytes cut from the long ones must not come out as a
    // further PDU.
    EXPECT_FALSE(next_dispatched(200ms));
}

TEST(ReceptionThreadTrace, EachDatagramIsAnnouncedReadAndDispatchedInTurn) {
    UdpEndpoint peer(kClientUdpPort);
    ASSERT_TRUE(peer.ok());
    // Started before the server so that the banner is captured as the first line.
    StdoutCapture out;
    ASSERT_EQ(initialize_components(SERVER), 1);
    ASSERT_TRUE(out.wait_for("je vais recv", 1, 2000ms));
    peer.send_to(kServerUdpPort, wire(make_header(1, 2, 3, 4), bytes_of("abcd")));
    peer.send_to(kServerUdpPort, wire(make_header(5, 6, 7, 8)));
    // The line is printed before each read, so two datagrams give three: one for each of them and
    // one for the read now waiting.
    ASSERT_TRUE(out.wait_for("je vais recv", 3, 2000ms));
    std::this_thread::sleep_for(100ms);
    std::vector<std::string> lines = lines_of(out.stop());
    const std::vector<std::string> expected = {kBanner,      "je vais recv", "j'ai recv",    "dispatched 4",
                                               "je vais recv", "j'ai recv",    "dispatched 0", "je vais recv"};
    // The exact sequence shows that one PDU is dispatched before the next read begins. The numbers
    // 4 and 0 are the payload sizes of "abcd" and of the header-only datagram.
    EXPECT_EQ(lines, expected);
}

TEST_F(ReceptionThread, StrangersAndShortDatagramsNeverReachTheDispatcher) {
    StdoutCapture out;
    Bytes evil = wire(make_header(666, 666, 666, 666, 1, 0, 0), bytes_of("evil"));
    {
        // One sender has the wrong port and the other has the peer's port on a different address,
        // so a filter that compared only the port would let the second through.
        UdpEndpoint any_port(0), other_address(kClientUdpPort, "127.0.0.2");
        ASSERT_TRUE(any_port.ok() && other_address.ok());
        any_port.send_to(kServerUdpPort, evil);
        other_address.send_to(kServerUdpPort, evil);
    }
    peer.send_to(kServerUdpPort, Bytes{});
    peer.send_to(kServerUdpPort, Bytes(evil.begin(), evil.begin() + 14));
    // Sent last, so when it is the first PDU dispatched, the four datagrams before it were passed
    // over.
    peer.send_to(kServerUdpPort, wire(make_header(1234, 0, 0, 0xFFFFFFFFu), bytes_of("good")));

    auto d = next_dispatched(2000ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header.source_port, 1234);
    EXPECT_EQ(d->payload, bytes_of("good"));
    EXPECT_FALSE(next_dispatched(300ms));
    std::string text = out.stop();
    // A discarded datagram keeps the same read going, so five arrivals produce a single completed
    // read.
    EXPECT_EQ(count_of(text, "j'ai recv"), 1) << "discarded datagrams end no read\n" << text;
    EXPECT_EQ(count_of(text, "Error in recv"), 0) << text;
}
