// Shared pieces of the protocol tests: a scripted peer on the other role's UDP
// port, a capture of standard output, the expected trace blocks and a runner
// for the calls that block.
//
// Every test case runs in a process of its own (the core channel and the
// socket table are process-wide), so a binary run by hand needs
// --gtest_filter to pick one case at a time.
#ifndef VYRTCP_PROTOCOL_FIXTURE_H
#define VYRTCP_PROTOCOL_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "vyrtcp_internal.h"

// A table row prints as its name in test listings (and in CTest's names).
#define VT_PRINTS_AS_NAME(Row) \
    [[maybe_unused]] void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

namespace vt {

constexpr uint32_t NONE = 0xFFFFFFFFu;   // a header number the PDU does not carry
constexpr uint16_t LISTEN_PORT = 1234;   // the server's protocol port
constexpr uint16_t CLIENT_PORT = 5555;   // a client protocol port, distinct from 0

inline long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Threads of the protocol read `timeout` while tests change it.
inline void set_timeout_ms(int ms) { std::atomic_ref<int>(timeout).store(ms); }

// --- PDUs as they travel --------------------------------------------------------

struct Wire {
    uint16_t sp = 0;
    uint16_t dp = 0;
    uint32_t seq = 0;
    uint32_t ack_num = 0;
    uint8_t syn = 0;
    uint8_t ack = 0;
    uint8_t fin = 0;
    std::string payload;
    bool operator==(const Wire&) const = default;
};

inline void PrintTo(const Wire& w, std::ostream* os) {
    *os << "{sp " << w.sp << ", dp " << w.dp << ", seq " << w.seq << ", ack_num " << w.ack_num << ", syn "
        << int(w.syn) << ", ack " << int(w.ack) << ", fin " << int(w.fin) << ", payload " << w.payload.size()
        << " bytes}";
}

inline Wire syn_pdu(uint16_t sp, uint16_t dp, uint32_t seq) { return {sp, dp, seq, NONE, 1, 0, 0, {}}; }
inline Wire synack_pdu(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack_num) {
    return {sp, dp, seq, ack_num, 1, 1, 0, {}};
}
inline Wire ack_pdu(uint16_t sp, uint16_t dp, uint32_t ack_num) { return {sp, dp, NONE, ack_num, 0, 1, 0, {}}; }
inline Wire data_pdu(uint16_t sp, uint16_t dp, uint32_t seq, std::string payload) {
    return {sp, dp, seq, NONE, 0, 0, 0, std::move(payload)};
}

// The wire layout is written here field by field, independently of the core's
// own encoder: 15 bytes in host order, then the payload.
inline std::string encode(const Wire& w) {
    std::string b(15 + w.payload.size(), '\0');
    std::memcpy(&b[0], &w.sp, 2);
    std::memcpy(&b[2], &w.dp, 2);
    std::memcpy(&b[4], &w.seq, 4);
    std::memcpy(&b[8], &w.ack_num, 4);
    b[12] = static_cast<char>(w.syn);
    b[13] = static_cast<char>(w.ack);
    b[14] = static_cast<char>(w.fin);
    if (!w.payload.empty()) std::memcpy(&b[15], w.payload.data(), w.payload.size());
    return b;
}

inline Wire decode(const char* p, size_t n) {
    Wire w;
    std::memcpy(&w.sp, p + 0, 2);
    std::memcpy(&w.dp, p + 2, 2);
    std::memcpy(&w.seq, p + 4, 4);
    std::memcpy(&w.ack_num, p + 8, 4);
    w.syn = static_cast<uint8_t>(p[12]);
    w.ack = static_cast<uint8_t>(p[13]);
    w.fin = static_cast<uint8_t>(p[14]);
    w.payload.assign(p + 15, n - 15);
    return w;
}

// --- the scripted peer ------------------------------------------------------------

// A UDP socket at 127.0.0.1:`own_udp_port` that speaks to the other fixed port:
// 13485 faces a process in the server role, 13484 one in the client role.
class Peer {
public:
    explicit Peer(uint16_t own_udp_port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_port = htons(own_udp_port);
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0)
            ADD_FAILURE() << "the peer cannot bind UDP " << own_udp_port << ": " << std::strerror(errno);
        to_ = own;
        to_.sin_port = htons(own_udp_port == VYR_TCP_SERVER_UDP_PORT ? VYR_TCP_CLIENT_UDP_PORT
                                                                     : VYR_TCP_SERVER_UDP_PORT);
    }
    ~Peer() {
        if (fd_ >= 0) close(fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void send(const Wire& w) {
        std::string b = encode(w);
        if (sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_) !=
            static_cast<ssize_t>(b.size()))
            ADD_FAILURE() << "the peer cannot send: " << std::strerror(errno);
    }

    // The next datagram within `ms`, or nothing.
    std::optional<Wire> next(int ms) {
        const long long deadline = now_ms() + ms;
        for (;;) {
            long long left = deadline - now_ms();
            if (left < 0) left = 0;
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            static thread_local char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 15) {
                ADD_FAILURE() << "the peer got a datagram of " << n << " bytes, shorter than a header";
                return std::nullopt;
            }
            return decode(buf, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    sockaddr_in to_{};
};

// --- standard output --------------------------------------------------------------

// Sends fd 1 to an unlinked temporary file for the object's life. Whatever a
// thread has printed is readable once stdout is flushed, which text() does.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        char path[] = "/tmp/vyrtcp-trace-XXXXXX";
        file_ = mkstemp(path);
        unlink(path);
        saved_ = dup(1);
        dup2(file_, 1);
    }
    ~StdoutCapture() {
        release();
        close(file_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Gives fd 1 back; the text stays readable.
    void release() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }

    std::string text() const {
        std::fflush(stdout);
        std::string all;
        char buf[65536];
        for (off_t at = 0;;) {
            ssize_t n = pread(file_, buf, sizeof buf, at);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return all;
    }

    size_t count(const std::string& needle) const { return occurrences(text(), needle); }

    bool wait_for(const std::function<bool(const std::string&)>& pred, int ms) const {
        const long long deadline = now_ms() + ms;
        for (;;) {
            if (pred(text())) return true;
            if (now_ms() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool wait_count(const std::string& needle, size_t n, int ms) const {
        return wait_for([&](const std::string& t) { return occurrences(t, needle) >= n; }, ms);
    }

    static size_t occurrences(const std::string& hay, const std::string& needle) {
        size_t n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
        return n;
    }

private:
    int file_ = -1;
    int saved_ = -1;
};

// Captures stdout for the whole test; a failed test shows what was printed
// (gtest's own messages included, since they went to the same file).
class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { out_ = std::make_unique<StdoutCapture>(); }
    void TearDown() override {
        const std::string t = out_->text();
        out_->release();
        if (HasFailure()) std::fprintf(stderr, "--- standard output of the test ---\n%s--- end ---\n", t.c_str());
    }
    const StdoutCapture& out() const { return *out_; }
    std::string text() const { return out_->text(); }

    // Server role: PDUs the reception thread has finished with. It prints
    // "j'ai recv" before each dispatch and "je vais recv" once done with it.
    size_t dispatched() const {
        size_t n = out_->count("je vais recv\n");
        return n == 0 ? 0 : n - 1;
    }
    bool wait_dispatched(size_t n, int ms = 3000) const {
        return out_->wait_count("je vais recv\n", n + 1, ms);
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
    s += "Source Port: " + std::to_string(w.sp) + "\n";
    s += "Destination Port: " + std::to_string(w.dp) + "\n";
    s += "Sequence Number: " + std::to_string(w.seq) + "\n";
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
    bool wait(int ms) const {
        const long long deadline = now_ms() + ms;
        while (!done()) {
            if (now_ms() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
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

}  // namespace vt

#endif
