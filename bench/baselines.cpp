// SPDX-License-Identifier: MIT
#include "baselines.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "harness.h"
#include "marks.h"

using vyrtcp::detail::mark;
using vyrtcp::detail::marks_write;
using enum vyrtcp::detail::mark_point;

namespace bench {

// Times bare round trips over loopback, by UDP or by TCP, between this process and a forked child
// that answers with one byte. In both runs the parent opens the answering socket, forks, then
// sends one message at a time and waits for its answer. The first warmup_of(n) trips stay out of
// the latencies and the elapsed time, but CPU time spans the whole run and is divided by the full
// message count. An empty datagram ends the UDP child and the closed connection ends the TCP one;
// wait_child must come after that and yields the child's CPU time. summarise then makes the rate
// and percentiles, and the caller fills in cpu_us.
PingPong summarise(const std::vector<double>& lat_us, int64_t total_ns) {
    PingPong r;
    r.rate = static_cast<double>(lat_us.size()) / (static_cast<double>(total_ns) / 1e9);
    r.p50_us = percentile(lat_us, 0.50);
    r.p99_us = percentile(lat_us, 0.99);
    return r;
}

// A tenth of the run, at most 100: 20000 messages give 100, 50 give 5, and fewer than 10 give no
// warm-up.
int warmup_of(int n) { return std::min(100, n / 10); }

namespace {

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The port is fixed, so a second holder of it makes this end the benchmark instead of measuring
// against a stranger.
int bound_udp(unsigned short port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) die("socket");
    sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind a fixed UDP port (is another run in this namespace?)");
    return fd;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    // Tells the CPU that this is a spin loop; on other architectures the function is empty and the
    // loop simply spins.
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A receive that first tries the socket for up to the poll window, so that an
// answer already on its way is taken without the sleep and wake-up of a
// blocking call; then it blocks as a plain receive does.
ssize_t receive(int fd, void* buf, size_t cap, sockaddr_in* from, socklen_t* len, bool polled) {
    auto* addr = reinterpret_cast<sockaddr*>(from);
    if (polled) {
        const int64_t end = now_ns() + kPollWindowUs * 1000;
        do {
            // MSG_DONTWAIT makes this one call non-blocking and leaves the socket itself blocking,
            // which the last recvfrom relies on. The do-while tries at least once however late the
            // clock is.
            ssize_t n = recvfrom(fd, buf, cap, MSG_DONTWAIT, addr, len);
            // An empty queue is the one result that keeps the loop going; data, an empty datagram
            // (0) and real errors go straight back with errno intact.
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
            cpu_relax();
        } while (now_ns() < end);
    }
    return recvfrom(fd, buf, cap, 0, addr, len);
}

// A TCP read may return part of a message, so this goes on until n bytes are in. It returns false
// on an error or when the peer closes, even if some bytes have already arrived.
bool read_exact(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

// The trace of one side of a ping-pong: per message, the bytes the side's
// share comes to so far (whole bytes, so that the total is right).
class TraceWriter {
public:
    TraceWriter(const std::string& path, double per_msg) : per_msg_(per_msg) {
        // With no path f_ stays null and message() does nothing, so an untraced run goes through
        // the same code without a file.
        if (path.empty()) return;
        f_ = std::fopen(path.c_str(), "w");
        if (f_ == nullptr) die("create a ping-pong trace");
        // Lines of a trace's usual length.
        for (size_t i = 0; i < sizeof text_; ++i) text_[i] = i % 40 == 39 ? '\n' : 'x';
    }
    ~TraceWriter() {
        // Closing also writes out what stdio still holds in its buffer.
        if (f_ != nullptr) std::fclose(f_);
    }
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;
    void message() {
        if (f_ == nullptr) return;
        ++count_;
        // The running total is rounded down, not each share, so fractions are not lost: at 2.5
        // bytes per message the totals are 2, 5, 7, 10, which writes 2, 3, 2 and 3 bytes.
        auto due = static_cast<long long>(per_msg_ * static_cast<double>(count_));
        while (written_ < due) {
            // A share larger than the block goes out in pieces: 10000 bytes as 4096, 4096 and
            // 1808.
            const long long k = std::min<long long>(due - written_, static_cast<long long>(sizeof text_));
            std::fwrite(text_, 1, static_cast<size_t>(k), f_);
            written_ += k;
        }
    }

private:
    FILE* f_ = nullptr;
    double per_msg_;
    long long count_ = 0, written_ = 0;
    char text_[4096];
};

// One datagram of `size` bytes each way out, one byte back: the least a
// stop-and-wait exchange can do. The answering side runs in a process of its
// own on the server role's port, the measuring one on the client role's.
PingPong udp_pingpong(int size, int n, bool polled, const PingPongTrace* trace, int64_t run_ns) {
    // Bound before the fork, so a datagram the parent sends before the child first runs waits in
    // the socket's queue.
    int echo_fd = bound_udp(kServerPort);
    pid_t echo = start_child([&] {
        TraceWriter out(trace != nullptr ? trace->echo_file : "", trace != nullptr ? trace->echo_bytes : 0);
        char buf[2048];
        char one = 1;
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            mark(MARK_READ_START);
            ssize_t got = receive(echo_fd, buf, sizeof buf, &from, &len, polled);
            mark(MARK_READ_DONE);
            if (got < 0) continue;
            if (got == 0) {  // the end mark
                marks_write();
                return 0;
            }
            sendto(echo_fd, &one, 1, 0, reinterpret_cast<sockaddr*>(&from), len);
            mark(MARK_ACK_SENT);
            // Written after the answer has left, so the answer itself is not held back by the
            // file.
            out.message();
            mark(MARK_HANDLED);
        }
    });
    // The child keeps its own copy. Left open here, this one would hold the server port after the
    // child has ended, and the next bind of it would fail.
    close(echo_fd);
    int fd = bound_udp(kClientPort);
    sockaddr_in peer = loopback(kServerPort);
    std::string msg(static_cast<size_t>(size), 'u');
    TraceWriter out(trace != nullptr ? trace->client_file : "", trace != nullptr ? trace->client_bytes : 0);
    char back[16];
    const int warm = warmup_of(n);
    std::vector<double> lat;
    // A timed run may pass an n as large as 1 << 30, which would reserve 8 GiB; it starts with
    // room for 1 << 20 figures (8 MiB) and grows if need be.
    lat.reserve(static_cast<size_t>(run_ns > 0 ? std::min(n, 1 << 20) : n));
    int64_t start = 0;
    const double cpu0 = self_cpu_s();
    const int64_t stop = run_ns > 0 ? now_ns() + run_ns : 0;
    int sent = 0;
    for (; sent < warm + n; ++sent) {
        if (sent == warm) start = now_ns();
        int64_t t0 = now_ns();
        // The time limit counts from before the warm-up but can end the run only once a measured
        // message is in, so the latencies are not empty. The break comes before the send, so
        // `sent` equals the finished round trips.
        if (stop != 0 && t0 >= stop && sent > warm) break;
        mark(MARK_DATA_SEND);
        if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) die("udp send");
        mark(MARK_DATA_SENT);
        out.message();
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (receive(fd, back, sizeof back, &from, &len, polled) < 0) die("udp receive");
        mark(MARK_ACK_READ);
        mark(MARK_SEND_DONE);
        // t0 was taken before the send, so this side's trace write is part of the latency.
        if (sent >= warm) lat.push_back(static_cast<double>(now_ns() - t0) / 1e3);
    }
    int64_t total = now_ns() - start;
    const double own_cpu = self_cpu_s() - cpu0;
    // The empty datagram is the end mark, which is why `size` must be at least 1: an empty message
    // would end the child at the first exchange.
    sendto(fd, msg.data(), 0, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    double echo_cpu = 0;
    wait_child(echo, &echo_cpu);
    marks_write();
    close(fd);
    PingPong r = summarise(lat, total);
    // Both CPU figures include the warm-up, and so does `sent`: 0.5 s in all over 20100 messages
    // gives 24.9 us.
    r.cpu_us = (own_cpu + echo_cpu) * 1e6 / sent;
    return r;
}

// Kernel TCP on loopback: the message, then a one-byte application
// acknowledgement, Nagle off on both ends.
PingPong tcp_pingpong(int size, int n) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(kServerPort);
    // Listening starts before the fork, so the kernel can complete the parent's connect even when
    // the child has not yet reached accept.
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0) die("tcp listen");
    pid_t srv = start_child([&] {
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0) return 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> buf(static_cast<size_t>(size));
        char ack = 1;
        while (read_exact(c, buf.data(), buf.size())) {
            if (write(c, &ack, 1) != 1) return 1;
        }
        return 0;
    });
    close(lfd);
    // Opened after the fork, so the child has no copy of it. A copy there would keep the
    // connection open after the parent's close, and the child would never see its end.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("tcp connect");
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string msg(static_cast<size_t>(size), 't');
    const int warm = warmup_of(n);
    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(n));
    int64_t start = 0;
    char ack;
    const double cpu0 = self_cpu_s();
    for (int i = 0; i < warm + n; ++i) {
        if (i == warm) start = now_ns();
        int64_t t0 = now_ns();
        if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) die("tcp send");
        if (!read_exact(fd, &ack, 1)) die("tcp receive");
        if (i >= warm) lat.push_back(static_cast<double>(now_ns() - t0) / 1e3);
    }
    int64_t total = now_ns() - start;
    const double own_cpu = self_cpu_s() - cpu0;
    // This ends the child's read_exact loop; waiting for the child first would block both sides
    // for good.
    close(fd);
    double srv_cpu = 0;
    wait_child(srv, &srv_cpu);
    PingPong r = summarise(lat, total);
    r.cpu_us = (own_cpu + srv_cpu) * 1e6 / (warm + n);
    return r;
}

}  // namespace bench
