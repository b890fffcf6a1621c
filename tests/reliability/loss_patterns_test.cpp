// SPDX-License-Identifier: MIT
// The losses that matter, named one by one and made exactly: this binary puts
// its own sendmsg() in front of the C library's, and a child process that has
// a drop list makes its n-th datagram of a kind vanish as the emulator would
// (reported as sent, never delivered). Both ends are the real library, so
// what is tested is how the two recover together, whatever the timing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "api/vyrtcp_core.h"
#include "reliability_support.h"

namespace {

using namespace rel;

// The kinds as the library reads them.
namespace Kind {
constexpr vyr_tcp_pdu_kind Syn = VYR_TCP_KIND_SYN, SynAck = VYR_TCP_KIND_SYN_ACK, Ack = VYR_TCP_KIND_ACK,
                           Data = VYR_TCP_KIND_DATA;
}

// Drop the nth datagram (from 1) of `kind` this process sends; for DATA only
// those that carry message `message` count, when it is 0 or more.
struct Drop {
    vyr_tcp_pdu_kind kind;
    int nth;
    int message = -1;
};

// The drop list of this process (empty in the test's own process) and, in
// memory shared with the test, how many of its drops have happened.
std::vector<Drop> drops;
std::vector<int> seen;
std::mutex drops_lock;
std::atomic<int>* drops_done = nullptr;

bool should_drop(const msghdr* msg) {
    std::string bytes;
    for (size_t i = 0; i < msg->msg_iovlen; ++i)
        bytes.append(static_cast<const char*>(msg->msg_iov[i].iov_base), msg->msg_iov[i].iov_len);
    auto h = decode(bytes);
    if (!h) return false;
    vyr_tcp_header flags{};
    flags.syn = h->syn, flags.ack = h->ack, flags.fin = h->fin;
    const vyr_tcp_pdu_kind kind = vyr_tcp_kind_of(&flags);

    std::lock_guard<std::mutex> g(drops_lock);
    bool drop = false;
    for (size_t i = 0; i < drops.size(); ++i) {
        const Drop& d = drops[i];
        if (d.kind != kind || (d.message >= 0 && h->payload != numbered_message(d.message))) continue;
        if (++seen[i] == d.nth) drop = true;
    }
    if (drop) drops_done->fetch_add(1);
    return drop;
}

}  // namespace

// Every datagram of the core leaves through here.
extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    using send_fn = ssize_t (*)(int, const msghdr*, int);
    static const send_fn next = reinterpret_cast<send_fn>(dlsym(RTLD_NEXT, "sendmsg"));
    if (drops_done != nullptr && should_drop(msg)) {
        ssize_t n = 0;
        for (size_t i = 0; i < msg->msg_iovlen; ++i) n += static_cast<ssize_t>(msg->msg_iov[i].iov_len);
        return n;
    }
    return next(fd, msg, flags);
}

namespace {

// A trace line that must appear at least `at_least` times.
struct TraceLine {
    bool server;
    const char* line;
    int at_least;
};

struct Pattern {
    const char* name;
    std::vector<Drop> client;
    std::vector<Drop> server;
    std::vector<TraceLine> evidence;  // that the loss was met where it was meant to be
};

constexpr int kMessages = 6;

const Pattern kPatterns[] = {
    {"FirstSynLost", {{Kind::Syn, 1}}, {}, {{false, "j'envoie un doublon du syn", 1}}},
    {"FirstTwoSynAcksLost", {}, {{Kind::SynAck, 1}, {Kind::SynAck, 2}}, {{true, "je renvoie le Syn ack", 2}}},
    // The first DATA reaches a server still in SYN_RECEIVED, which ignores
    // it; a repeated SYN-ACK gets the handshake ACK repeated, then the DATA.
    {"HandshakeAckLost",
     {{Kind::Ack, 1}},
     {},
     {{true, "PDU inattendu recu :", 1},
      {false, "PDU SYN ACK recu a nouveau (Doublon) ", 1},
      {false, "j'envoie un doublon", 1}}},
    // A SYN-ACK repeated by the server waits in the client's channel: it
    // must not pass for the acknowledgement of the lost DATA.
    {"FirstDataLost", {{Kind::Data, 1, 0}}, {}, {{false, "j'envoie un doublon", 1}}},
    {"LaterDataLost", {{Kind::Data, 1, 3}}, {}, {{false, "j'envoie un doublon", 1}}},
    {"FirstDataAckLost",
     {},
     {{Kind::Ack, 1}},
     {{false, "j'envoie un doublon", 1}, {true, "PDU data recu (Doublon)", 1}}},
    {"LaterDataAckLost",
     {},
     {{Kind::Ack, 4}},
     {{false, "j'envoie un doublon", 1}, {true, "PDU data recu (Doublon)", 1}}},
    // Message 2's first DATA is lost, then the ACK of its second copy (the
    // third ACK the server sends): a third copy is needed, seen as a repeat.
    {"DataThenItsAckLost",
     {{Kind::Data, 1, 2}},
     {{Kind::Ack, 3}},
     {{false, "j'envoie un doublon", 2}, {true, "PDU data recu (Doublon)", 1}}},
};

void PrintTo(const Pattern& p, std::ostream* os) { *os << p.name; }

std::string describe(const char* side, const Drop& d) {
    std::string s = std::string(" ") + side + " " + vyr_tcp_kind_name(d.kind);
    if (d.message >= 0) s += " of message " + std::to_string(d.message);
    return s + " #" + std::to_string(d.nth);
}

class LossPattern : public ::testing::TestWithParam<Pattern> {};

TEST_P(LossPattern, EveryMessageArrivesExactlyOnceAndInOrder) {
    const Pattern& p = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    void* shared = mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* done = new (shared) std::atomic<int>[2]{};

    auto arm = [done](const std::vector<Drop>& list, int side) {
        return [done, list, side] {
            drops = list;
            seen.assign(list.size(), 0);
            drops_done = &done[side];
        };
    };
    PairOptions o;
    o.messages = kMessages;
    // A time-out long enough that no repetition comes from timing alone.
    o.server = EndOptions{50, 0, 1, arm(p.server, 0)};
    o.client = EndOptions{50, 0, 2, arm(p.client, 1)};
    o.limit = 30s;
    PairRun run = run_pair(o, dir.path());

    ASSERT_NO_FATAL_FAILURE(expect_each_message_once_in_order(run, kMessages));

    EXPECT_EQ(done[0].load(), static_cast<int>(p.server.size())) << "server drops that happened";
    EXPECT_EQ(done[1].load(), static_cast<int>(p.client.size())) << "client drops that happened";
    for (const TraceLine& e : p.evidence)
        EXPECT_GE(count_lines(e.server ? run.server_trace : run.client_trace, e.line), e.at_least)
            << (e.server ? "server" : "client") << " trace: \"" << e.line << "\"";

    std::string what;
    for (const auto& d : p.client) what += describe("client", d);
    for (const auto& d : p.server) what += describe("server", d);
    std::printf("%s (dropped:%s): %d messages in %.2f s, %d DATA repetitions\n", p.name, what.c_str(), kMessages,
                run.seconds, count_lines(run.client_trace, "j'envoie un doublon"));
    munmap(shared, 2 * sizeof(std::atomic<int>));
    if (::testing::Test::HasFailure()) dir.keep();
}

INSTANTIATE_TEST_SUITE_P(Named, LossPattern, ::testing::ValuesIn(kPatterns),
                         [](const ::testing::TestParamInfo<Pattern>& i) { return std::string(i.param.name); });

}  // namespace
