// SPDX-License-Identifier: MIT
// Shared pieces of the protocol tests: a scripted peer on the other role's UDP
// port, a capture of standard output, the expected trace blocks and a runner
// for the calls that block.
//
// Every test case runs in a process of its own (the core channel and the
// socket table are process-wide), so a binary run by hand needs
// --gtest_filter to pick one case at a time.
#ifndef VYRTCP_PROTOCOL_FIXTURE_H
#define VYRTCP_PROTOCOL_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"
#include "vyrtcp_internal.h"

// A table row prints as its name in test listings (and in CTest's names).
#define VT_PRINTS_AS_NAME(Row) \
    [[maybe_unused]] void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

namespace vt {

using namespace vyrtest;
using namespace vyrtcp::detail;

constexpr uint32_t NONE = kNoNumber;
constexpr uint16_t LISTEN_PORT = kServerProtocolPort;
constexpr uint16_t CLIENT_PORT = 5555;  // a client protocol port, distinct from 0

inline long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Threads of the protocol read `timeout` while tests change it.
inline void set_timeout_ms(int ms) { std::atomic_ref<int>(timeout).store(ms); }

// How the trace names each protocol state, in the order of their values.
inline const char* const STATE_NAMES[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                          "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};

// Names a parameterised case after its row.
inline constexpr auto by_name = [](const auto& info) { return std::string(info.param.name); };

// PDUs as they travel, in the shared field-by-field layout.
using Wire = Pdu;

// --- the scripted peer ------------------------------------------------------------

// A UDP socket at 127.0.0.1:`own_udp_port` that speaks to the other fixed port:
// 13485 faces a process in the server role, 13484 one in the client role.
class Peer {
public:
    explicit Peer(uint16_t own_udp_port)
        : udp_(own_udp_port),
          to_(own_udp_port == VYR_TCP_SERVER_UDP_PORT ? VYR_TCP_CLIENT_UDP_PORT : VYR_TCP_SERVER_UDP_PORT) {
        if (!udp_.ok())
            ADD_FAILURE() << "the peer cannot bind UDP " << own_udp_port << ": " << std::strerror(udp_.error());
    }

    // A datagram the socket refuses fails the test.
    void send(const Wire& w) { udp_.send_to(to_, encode(w)); }

    // The next datagram within `ms`, or nothing.
    std::optional<Wire> next(int ms) {
        auto d = udp_.recv(std::chrono::milliseconds(ms));
        if (!d) return std::nullopt;
        auto w = decode(d->bytes);
        if (!w) ADD_FAILURE() << "the peer got a datagram of " << d->bytes.size() << " bytes, shorter than a header";
        return w;
    }

    // The next datagram but the SYNs the client repeated before it read the
    // peer's answer.
    std::optional<Wire> next_after_syns(int ms) {
        for (;;) {
            auto w = next(ms);
            if (!w || w->syn != 1) return w;
        }
    }

    // The mean time between the copies of `w` that come within `ms` (each
    // other datagram fails the test), and how many came.
    std::pair<double, int> mean_gap_ms(const Wire& w, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::chrono::steady_clock::time_point first, last;
        int copies = 0;
        for (auto now = first; (now = std::chrono::steady_clock::now()) < end;) {
            auto got = next(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1);
            if (!got) break;
            EXPECT_EQ(*got, w);
            last = std::chrono::steady_clock::now();
            if (copies++ == 0) first = last;
        }
        const double span = std::chrono::duration<double, std::milli>(last - first).count();
        return {copies > 1 ? span / (copies - 1) : 0.0, copies};
    }

private:
    UdpEndpoint udp_;
    uint16_t to_;
};

// --- standard output --------------------------------------------------------------

// Captures stdout for the whole test; a failed test shows what was printed
// (gtest's own messages included, since they went to the same file).
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { out_ = std::make_unique<StdoutCapture>(); }
    void TearDown() override { out_->stop(); }
    const StdoutCapture& out() const { return *out_; }
    std::string text() const { return out_->text(); }

    // Server role: PDUs the reception thread has finished with. It prints
    // "j'ai recv" before each dispatch and "je vais recv" once done with it.
    size_t dispatched() const {
        size_t n = out_->count("je vais recv\n");
        return n == 0 ? 0 : n - 1;
    }
    bool wait_dispatched(size_t n, int ms = 3000) const {
        return out_->wait_for("je vais recv\n", n + 1, std::chrono::milliseconds(ms));
    }
    // What the dispatcher printed for the k-th PDU (from 1), less the lines of
    // SYN-ACK repetition threads, which may fall anywhere.
    std::string dispatch_output(size_t k) const {
        const std::string t = text();
        size_t at = std::string::npos;
        for (size_t i = 0, from = 0; i < k; ++i, from = at + 1) {
            at = t.find("j'ai recv\n", from);
            if (at == std::string::npos) return "<no dispatch " + std::to_string(k) + ">";
        }
        at += std::strlen("j'ai recv\n");
        const size_t end = t.find("je vais recv\n", at);
        std::string seg = t.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::string kept;
        for (size_t pos = 0; pos < seg.size();) {
            size_t eol = seg.find('\n', pos);
            size_t len = eol == std::string::npos ? seg.size() - pos : eol - pos + 1;
            std::string line = seg.substr(pos, len);
            if (line != "début thread d'envoi de SYN ACK'\n" && line != "je renvoie le Syn ack\n") kept += line;
            pos += len;
        }
        return kept;
    }

private:
    std::unique_ptr<StdoutCapture> out_;
};

// --- expected trace blocks --------------------------------------------------------

inline const std::string LONG_RULE(42, '-');
inline const std::string SHORT_RULE(34, '-');

inline std::string banner(const std::string& name) { return "[VYR-TCP] Appel de la fonction: " + name + "\n"; }
inline std::string close_banner() { return "[VYR-TCP] Appel de la fonction :  vyr_tcp_close\n"; }

inline std::string pdu_block(const std::string& prefix, const Wire& w) {
    std::string s = LONG_RULE + "\n" + prefix + "\n";
    s += "ACK Flag: " + std::to_string(w.ack) + "\n";
    s += "FIN Flag: " + std::to_string(w.fin) + "\n";
    s += "SYN Flag: " + std::to_string(w.syn) + "\n";
    s += "Source Port: " + std::to_string(w.source_port) + "\n";
    s += "Destination Port: " + std::to_string(w.dest_port) + "\n";
    s += "Sequence Number: " + std::to_string(w.seq_num) + "\n";
    s += "Acknowledgment Number: " + std::to_string(w.ack_num) + "\n";
    s += "Payload Size: " + std::to_string(w.payload.size()) + "\n";
    if (w.payload.empty())
        s += "Payload Data is NULL\n";
    else
        s += "Payload Data: " + std::string(w.payload.c_str()) + "\n";  // the text ends at a NUL
    return s + SHORT_RULE + "\n";
}

struct Entry {
    int fd;
    const char* state;
    std::string ip;
    uint16_t port;
    std::string remote_ip;
    uint16_t remote_port;
    int loc;
    int dist;
};

inline std::string socket_block(const std::string& prefix, const Entry& e) {
    return SHORT_RULE + "\n" + prefix + "\n" + "Socket File Descriptor: " + std::to_string(e.fd) + "\n" +
           "Socket Protocol State: " + e.state + "\n" + "Socket Address IP: " + e.ip + "\n" +
           "Socket Address Port: " + std::to_string(e.port) + "\n" + "Remote Address IP: " + e.remote_ip + "\n" +
           "Remote Address Port: " + std::to_string(e.remote_port) + "\n" +
           "Local Sequence Number: " + std::to_string(e.loc) + "\n" +
           "Remote Sequence Number: " + std::to_string(e.dist) + "\n" + SHORT_RULE + "\n";
}

inline std::string addr_block(const std::string& prefix, const std::string& ip, uint16_t port) {
    return prefix + "\nIP Address: " + ip + "\nPort: " + std::to_string(port) + "\n";
}

// What vyr_tcp_socket() prints for a fresh descriptor.
inline std::string socket_call_output(int fd) {
    return banner("vyr_tcp_socket") + socket_block("état du socket", {fd, "IDLE", "", 0, "", 0, 0, 0});
}

// --- addresses --------------------------------------------------------------------

// Address texts must outlive the entries that point at them.
inline char loopback_text[] = "127.0.0.1";
inline char localhost_text[] = "localhost";  // the name the core reports senders under

inline vyr_tcp_sock_addr listen_addr() { return {loopback_text, 10, LISTEN_PORT}; }
inline vyr_tcp_sock_addr client_addr(uint16_t port = CLIENT_PORT) { return {localhost_text, 10, port}; }

// --- blocking calls ---------------------------------------------------------------

// Runs a call that may block on a thread of its own. A call still blocked
// when the test ends is left to the end of the test's process.
template <class R>
class Async {
public:
    template <class F>
    explicit Async(F f) : st_(std::make_shared<State>()) {
        auto st = st_;
        th_ = std::thread([st, f] {
            st->result = f();
            st->done.store(true);
        });
    }
    ~Async() {
        if (st_->done.load())
            th_.join();
        else
            th_.detach();
    }
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;

    bool done() const { return st_->done.load(); }
    bool wait(int ms) const { return eventually([this] { return done(); }, std::chrono::milliseconds(ms), 1ms); }
    R result() const { return st_->result; }

private:
    struct State {
        std::atomic<bool> done{false};
        R result{};
    };
    std::shared_ptr<State> st_;
    std::thread th_;
};

// The next queued message (blocks while the queue is empty).
inline std::string take_delivered() {
    static char buf[70000];
    vyr_tcp_payload into{buf, static_cast<int>(sizeof buf)};
    int n = app_buffer_get(into);
    return std::string(buf, static_cast<size_t>(n < 0 ? 0 : n));
}

// Pushes a marker through the queue and returns what came out before it:
// what the protocol delivered, without blocking when that is nothing.
inline std::vector<std::string> drain_delivered() {
    static char marker[] = "<end of delivered messages>";
    app_buffer_put({marker, static_cast<int>(sizeof marker)});
    std::vector<std::string> got;
    for (;;) {
        std::string m = take_delivered();
        if (m == std::string(marker, sizeof marker)) return got;
        got.push_back(m);
    }
}

// The steps the protocol tells, recorded while this lives; no observer of
// datagrams meanwhile.
class StepRecorder {
public:
    StepRecorder() { vyr_tcp_observe_with_steps(nullptr, take, this); }
    // Ending the registration waits for the callbacks that run: one that
    // never seems to end fails the test instead of hanging it. The observer
    // is gone by then, so no later step reaches this object.
    ~StepRecorder() {
        if (!returns_within([] { vyr_tcp_observe(nullptr, nullptr); }, 5s))
            ADD_FAILURE() << "ending the observer of steps did not return within 5 s: a callback still counts as running";
    }
    StepRecorder(const StepRecorder&) = delete;
    StepRecorder& operator=(const StepRecorder&) = delete;

    std::vector<vyr_tcp_step> seen() {
        std::lock_guard<std::mutex> hold(lock_);
        return steps_;
    }

private:
    static void take(const vyr_tcp_step* s, void* self) {
        auto* r = static_cast<StepRecorder*>(self);
        std::lock_guard<std::mutex> hold(r->lock_);
        r->steps_.push_back(*s);
    }
    std::mutex lock_;
    std::vector<vyr_tcp_step> steps_;
};

}  // namespace vt

#endif
