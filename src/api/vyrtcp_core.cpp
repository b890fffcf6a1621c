// SPDX-License-Identifier: MIT
// The core channel: start-up in either role, datagram exchange with the single
// peer, and the server's reception thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "api/vyrtcp_core.h"
#include "core_internal.h"
#include "core_poll.h"
#include "marks.h"
#include "trace_out.h"

using namespace vyrtcp::detail;

// The state of the channel. Start-up writes it on the application thread
// before any other core thread exists; it is read without a lock afterwards.
static int initialized = -1;       // -1: channel not open; 1: open
static int sys_socket = -1;        // the channel's UDP socket, -1 until opened
static sockaddr_in remote_addr{};  // the single peer, network byte order
static bool server_role = false;
static pthread_t listen_th;

bool vyrtcp::detail::core_in_server_role() { return initialized == 1 && server_role; }

// The name every sender is reported under; it must resolve to the address
// both roles bind.
static char loopback_host[] = "localhost";

static long long monotonic_usec() { return static_cast<long long>(core_monotonic_usec()); }

// The longest time-out a read honours, in ms: its microseconds and its
// deadline must fit in 64 bits, and its seconds in a timespec's time_t.
// About 146,000 years; the kernel waits without limit long before that.
constexpr long long kTimevalMaxMs = std::numeric_limits<time_t>::max() > std::numeric_limits<long long>::max() / 1000
                                        ? std::numeric_limits<long long>::max()
                                        : static_cast<long long>(std::numeric_limits<time_t>::max()) * 1000;
// Held in 64 bits: where unsigned long and time_t are 32-bit, the cap lies
// above every time-out and would wrap in unsigned long.
constexpr unsigned long long kLongestWaitMs =
    static_cast<unsigned long long>(std::min(std::numeric_limits<long long>::max() / 2 / 1000, kTimevalMaxMs));

long long vyrtcp::detail::read_limit_usec(unsigned long timeout_ms) {
    const unsigned long long ms = timeout_ms < kLongestWaitMs ? timeout_ms : kLongestWaitMs;
    return static_cast<long long>(ms) * 1000;
}

long long vyrtcp::detail::read_deadline_usec(long long limit_usec) {
    return limit_usec != 0 ? monotonic_usec() + limit_usec : 0;
}

// Timed reads are the client's, the reads without limit the server's
// reception thread's: each kind learns its own poll window.
static poll_site timed_reads, untimed_reads;

// A timed read waits on the clock, for what is left of its own deadline: a
// socket's receive time-out would be rounded up to the kernel's timer ticks,
// several milliseconds at a time.
long long vyrtcp::detail::blocking_wait_usec(long long limit_usec, long long deadline) {
    if (limit_usec == 0) return 0;
    long long left = deadline - monotonic_usec();
    return left > 0 ? left : -1;
}

// The calling thread's timer slack at its least while this lives. The kernel
// may end a timed wait as late as the slack allows (50 µs for an ordinary
// thread), so that it can wake several at once: every time-out would last
// that much longer. Only the thread that waits, and only for the wait; a
// thread whose slack is already the least pays no call. This file's own: an
// inline member of a type outside any namespace is a weak symbol that a
// program's type of the same name would share.
namespace {
class TightTimer {
public:
    TightTimer() : before_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
        if (before_ > 1) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    }
    ~TightTimer() {
        if (before_ > 1) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(before_), 0, 0, 0);
    }
    TightTimer(const TightTimer&) = delete;
    TightTimer& operator=(const TightTimer&) = delete;

private:
    const int before_;
};
}  // namespace

// Whether the socket has a datagram (or an error) to read within `usec`, in
// one poll (negative: no limit; 0: at once): 1, 0 when the wait ended first,
// -1 when it failed.
static int poll_socket(long long usec) {
    pollfd p{sys_socket, POLLIN, 0};
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(usec / 1000000);
    ts.tv_nsec = static_cast<long>(usec % 1000000) * 1000;
    const int r = ppoll(&p, 1, usec < 0 ? nullptr : &ts, nullptr);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}

// A thread that sleeps wakes 20 to 50 µs after its timer on a virtual machine
// whose idle CPUs the host deschedules, and now and then 100 µs and more: the
// last stretch of a timed wait is spent awake, trying the socket until the
// deadline. The stretch is a 128th of the wait, so that waiting uses less
// than 1 % of a CPU, and never longer than the slowest wake-up seen here.
constexpr long long kAwakeShare = 128;
constexpr long long kAwakeMaxUsec = 200;

// The same for a wait of `usec` > 0 that ends on time. Beyond the thread's
// slack, the kernel lets a poll's sleep end late by a thousandth of its
// length (20 µs for 20 ms): the sleep asks for that much less. One that ends
// early (a signal, or another timer's) returns 0 with time left, for the
// caller to wait again.
static int readable_by(long long usec) {
    const long long end = monotonic_usec() + usec;
    const long long awake = std::min(usec / kAwakeShare, kAwakeMaxUsec);
    const long long sleep = usec - awake;
    if (sleep > 0) {
        int r;
        {
            TightTimer tight;
            r = poll_socket(sleep - sleep / 1001);
        }
        if (r != 0 || end - monotonic_usec() > awake) return r;
    }
    // Past the end by a whole microsecond of the clock, which drops the
    // fraction of one: never a little short of the time-out.
    for (;;) {
        if (const int r = poll_socket(0); r != 0) return r;
        if (monotonic_usec() > end) return 0;
    }
}

// Whether the socket has a datagram (or an error) to read within `usec`
// (negative: no limit): 1, 0 when the wait ended first, -1 when it failed.
static int readable_within(long long usec) { return usec > 0 ? readable_by(usec) : poll_socket(usec); }

// The kernel's receive time stamps, asked for once an observer wants them:
// they cost a clock reading per datagram. On before the first datagram, or
// a datagram already queued is stamped when it is read.
static std::atomic<bool> stamps_on{false};

void vyrtcp::detail::core_stamp_receptions() {
    if (initialized != 1 || stamps_on.load(std::memory_order_acquire)) return;
    const int on = 1;
    if (setsockopt(sys_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0)
        stamps_on.store(true, std::memory_order_release);
}

// When the datagram `msg` holds reached the socket, on the monotonic clock in
// microseconds, from the kernel's stamp (on the real-time clock); 0 without
// a stamp, or with one not before `read_usec`, when the receive that took it
// entered the kernel (a datagram that came unstamped is stamped as it is
// read, whether a poll or a blocking read took it).
static uint64_t arrival_usec(msghdr& msg, uint64_t read_usec) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS || c->cmsg_len != CMSG_LEN(sizeof(timespec)))
            continue;
        timespec stamp{}, real{}, mono{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        clock_gettime(CLOCK_REALTIME, &real);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        const long long ns = (static_cast<long long>(stamp.tv_sec) - real.tv_sec + mono.tv_sec) * 1000000000LL +
                             stamp.tv_nsec - real.tv_nsec + mono.tv_nsec;
        if (ns <= 0) return 0;
        const uint64_t usec = static_cast<uint64_t>(ns / 1000);
        return usec < read_usec ? usec : 0;
    }
    return 0;
}

uint64_t vyrtcp::detail::core_arrival_usec(msghdr& msg, uint64_t read_usec) { return arrival_usec(msg, read_usec); }

static bool from_peer(const sockaddr_in& from, socklen_t len) {
    return len >= sizeof(sockaddr_in) && from.sin_family == AF_INET &&
           from.sin_port == remote_addr.sin_port && from.sin_addr.s_addr == remote_addr.sin_addr.s_addr;
}

int vyrtcp::detail::core_sendmsg(const void* head, int head_size, const void* body, int body_size) {
    iovec iov[2];
    iov[0].iov_base = const_cast<void*>(head);
    iov[0].iov_len = static_cast<size_t>(head_size);
    iov[1].iov_base = const_cast<void*>(body);
    iov[1].iov_len = static_cast<size_t>(body_size);
    msghdr msg{};
    msg.msg_name = &remote_addr;
    msg.msg_namelen = sizeof remote_addr;
    msg.msg_iov = iov;
    msg.msg_iovlen = body_size > 0 ? 2 : 1;
    const bool observed = core_observed();
    const uint64_t sent_at = observed ? core_monotonic_usec() : 0;
    ssize_t n = sendmsg(sys_socket, &msg, 0);
    if (n < 0) return -1;
    if (observed) core_report(VYR_TCP_DATAGRAM_SENT, sent_at, head, head_size, body, body_size);
    return static_cast<int>(n);
}

int IP_send(vyr_tcp_pdu pk, vyr_tcp_sock_addr /*addr: every datagram goes to the peer*/) {
    if (initialized == -1) return -1;
    int body = pk.payload.size;
    if (body < 0 || body > 65535 - VYR_TCP_HEADER_SIZE) return -1;
    // The header is laid out on the stack and the payload sent from where it
    // lies: no allocation and no copy of the message per datagram.
    char head[VYR_TCP_HEADER_SIZE];
    encode_vyr_tcp_header(pk.header, head);
    int n = core_lossy_send(head, VYR_TCP_HEADER_SIZE, pk.payload.data, body);
    return n == -1 ? -1 : n - VYR_TCP_HEADER_SIZE;
}

int IP_recv(vyr_tcp_pdu* pk, vyr_tcp_sock_addr* addr, unsigned long timeout) {
    if (initialized == -1 || pk == nullptr) return -1;
    int capacity = pk->payload.size > 0 && pk->payload.data != nullptr ? pk->payload.size : 0;
    // A datagram can never exceed 65535 bytes, so neither need the buffer.
    size_t want = static_cast<size_t>(capacity) + VYR_TCP_HEADER_SIZE;
    if (want > 65536) want = 65536;
    char small[2048];
    std::vector<char> large;
    char* buf = small;
    if (want > sizeof small) {
        large.resize(want);
        buf = large.data();
    }

    const long long limit_usec = read_limit_usec(timeout);
    const long long deadline = read_deadline_usec(limit_usec);
    poll_wait poll(timeout != 0 ? timed_reads : untimed_reads);
    for (;;) {
        sockaddr_in from{};
        iovec iov{buf, want};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Without stamps the read asks for no control data: a plain recvfrom.
        const bool stamped = stamps_on.load(std::memory_order_relaxed);
        msg.msg_control = stamped ? control : nullptr;
        msg.msg_controllen = stamped ? sizeof control : 0;
        ssize_t n = poll_recvmsg(poll, sys_socket, &msg);
        if (n < 0) {
            // Nobody may take the lines passed on while this thread sleeps.
            trace_write_passed();
            const long long wait_usec = blocking_wait_usec(limit_usec, deadline);
            if (wait_usec < 0) return -1;
            int flags = 0;
            // With stamps on, a read without limit waits for the socket first
            // too, so that a stamp the kernel took during the read itself
            // (a datagram that came before stamping began) is told apart.
            if (wait_usec > 0 || stamped) {
                const int ready = readable_within(wait_usec > 0 ? wait_usec : -1);
                if (ready < 0) return -1;
                if (ready == 0) continue;  // the deadline, or a signal: the loop tells which
                flags = MSG_DONTWAIT;
            }
            n = receive_datagram(sys_socket, &msg, flags);
        }
        if (n < 0) {
            // An earlier send's refusal, or a datagram taken back before
            // this read came to it, leaves the deadline where it was.
            if (errno == EINTR || errno == ECONNREFUSED || (timeout != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                continue;
            return -1;  // a failed receive
        }
        // Only the peer speaks on this channel, and only whole headers decode.
        if (!from_peer(from, msg.msg_namelen) || !decode_vyr_tcp_header(buf, static_cast<int>(n), &pk->header))
            continue;

        int len = static_cast<int>(n) - VYR_TCP_HEADER_SIZE;
        if (core_observed()) {
            const uint64_t read_at = core_monotonic_usec();
            core_report(VYR_TCP_DATAGRAM_RECEIVED, read_at, buf, static_cast<int>(n), nullptr, 0,
                        stamped ? arrival_usec(msg, receive_began_usec) : 0);
        }
        pk->payload.size = len;
        if (len > 0) std::memcpy(pk->payload.data, buf + VYR_TCP_HEADER_SIZE, static_cast<size_t>(len));
        if (addr != nullptr) {
            addr->ip_addr = loopback_host;
            addr->ip_addr_size = static_cast<int>(sizeof loopback_host);
            addr->port = pk->header.source_port;
        }
        return len;
    }
}

static int resolve_loopback(in_addr* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(loopback_host, nullptr, &hints, &res) != 0 || res == nullptr) return -1;
    *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

// The channel's socket never takes a standard stream's descriptor: a program
// started with one closed would read its input from the socket, or write its
// output into it. A program that executes another does not hand it on.
static int channel_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int cause = errno;
    close(fd);
    errno = cause;
    return moved;
}

int initialize_components(start_mode mode) {
    if (initialized != -1) return initialized;

    const bool server = mode == SERVER;
    int fd = channel_socket();
    if (fd < 0) return -1;

    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(server ? VYR_TCP_SERVER_UDP_PORT : VYR_TCP_CLIENT_UDP_PORT);
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(server ? VYR_TCP_CLIENT_UDP_PORT : VYR_TCP_SERVER_UDP_PORT);

    // A client that cannot hold its port would never see the server's
    // answers, which go to whoever holds it: that is a failure too.
    if (resolve_loopback(&peer.sin_addr) != 0) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        const int cause = errno;
        close(fd);
        errno = cause;
        return -1;
    }

    sys_socket = fd;
    remote_addr = peer;
    server_role = server;
    poll_check_cpus();
    initialized = 1;
    stamps_on.store(false, std::memory_order_relaxed);
    if (core_observed()) core_stamp_receptions();

    if (server && pthread_create(&listen_th, nullptr, listening, nullptr) != 0) {
        initialized = -1;
        sys_socket = -1;
        close(fd);
        errno = EAGAIN;
        return -1;
    }
    return initialized;
}

void* listening(void*) {
    trace_puts("[VYRTCP-CORE] Demarrage du thread de reception reseau...");
    vyr_tcp_pdu pdu{};
    vyr_tcp_sock_addr from{};
    char payload[payload_size];
    pdu.payload.data = payload;
    // The lines between two datagrams: passed on, then written before the
    // read blocks, or by the application as it takes a message. The
    // dispatcher finds them as its thread's lines (TraceLines::of_this_thread)
    // and adds its own; one that prints through stdio directly commits them
    // first.
    TraceLines lines;
    for (;;) {
        pdu.payload.size = payload_size;
        trace_puts("je vais recv");
        lines.pass_on();
        mark(MARK_READ_START);
        int r = IP_recv(&pdu, &from, 0);
        mark(MARK_READ_DONE);
        trace_puts("j'ai recv");
        if (r == -1) {
            trace_puts("Error in recv");
            continue;
        }
        process_received_PDU(pdu, from);
        mark(MARK_HANDLED);
    }
}
