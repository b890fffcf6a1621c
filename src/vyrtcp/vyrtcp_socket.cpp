// SPDX-License-Identifier: MIT
// The socket table and the calls that need no exchange with the peer.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "vyrtcp_internal.h"

using namespace vyrtcp::detail;

int vyr_tcp_timeout = 1000;

// The protocol's one lock. It is taken only through MutexHold, here.
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

namespace vyrtcp::detail {

enhanced_socket tab_sockets[VYR_TCP_MAX_SOCKETS];
int32_t socket_desc = 0;

MutexHold::MutexHold(MutexSite site) : site_(site) {
    if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", site_.lock_report);
}

MutexHold::~MutexHold() {
    if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", site_.unlock_report);
}

void MutexHold::wait(pthread_cond_t& cond) { pthread_cond_wait(&cond, &mutex); }

bool MutexHold::wait_until(pthread_cond_t& cond, long long deadline_usec) {
    timespec until{static_cast<time_t>(deadline_usec / 1000000), static_cast<long>(deadline_usec % 1000000) * 1000};
    return pthread_cond_clockwait(&cond, &mutex, CLOCK_MONOTONIC, &until) != ETIMEDOUT;
}

int fail_with(int cause) {
    errno = cause;
    return -1;
}

long long deadline_after_ms(int timeout_ms) {
    return static_cast<long long>(core_monotonic_usec()) + static_cast<long long>(timeout_ms) * 1000;
}

int ms_left(long long deadline_usec) {
    const long long left = deadline_usec - static_cast<long long>(core_monotonic_usec());
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

vyr_tcp_sock_addr get_own_addr(int s) {
    MutexHold hold(MUTEX_AT_FIELDS);
    return tab_sockets[s].socket.addr;
}

vyr_tcp_sock_addr get_dist_addr(int s) {
    MutexHold hold(MUTEX_AT_FIELDS);
    return tab_sockets[s].dist_addr;
}

void set_dist_addr(int s, vyr_tcp_sock_addr addr) {
    MutexHold hold(MUTEX_AT_FIELDS);
    tab_sockets[s].dist_addr = addr;
}

enhanced_socket snapshot_socket(int s) {
    enhanced_socket copy{};
    {
        MutexHold hold(MUTEX_AT_FIELDS);
        copy.socket.addr = tab_sockets[s].socket.addr;
        copy.dist_addr = tab_sockets[s].dist_addr;
    }
    copy.socket.fd = get_fd(s);
    copy.socket.state = get_state(s);
    copy.NoSeqLoc = get_seq_loc(s);
    copy.NoSeqDist = get_seq_dist(s);
    return copy;
}

int find_socket_by_port(unsigned short port) {
    const int n = sockets_in_use();
    MutexHold hold(MUTEX_AT_FIELDS);
    for (int i = 0; i < n; ++i) {
        if (tab_sockets[i].socket.addr.port == port) return i;
    }
    return -1;
}

vyr_tcp_pdu make_pdu(unsigned short source_port, unsigned short dest_port, uint32_t seq_num, uint32_t ack_num,
                     uint8_t syn, uint8_t ack) {
    vyr_tcp_pdu p{};
    p.header.source_port = source_port;
    p.header.dest_port = dest_port;
    p.header.seq_num = seq_num;
    p.header.ack_num = ack_num;
    p.header.syn = syn;
    p.header.ack = ack;
    p.header.fin = 0;
    return p;
}

void pause_ms(int ms) {
    if (ms <= 0) return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int valid_socket(int socket) { return handed_out(socket) && get_fd(socket) != -1 ? 1 : 0; }

// Only the atomic fields: a step may be told where `mutex` is held.
void report_step_of(int s, vyr_tcp_step_kind kind, const vyr_tcp_header* received, unsigned long message) {
    vyr_tcp_step step{};
    step.kind = kind;
    step.socket = s;
    step.state = get_state(s);
    step.seq_loc = get_seq_loc(s);
    step.seq_dist = get_seq_dist(s);
    step.queued = app_buffer_queued();
    step.message = message;
    if (received != nullptr) {
        step.has_pdu = 1;
        step.header = *received;
    }
    core_report_step(step);
}

}  // namespace vyrtcp::detail

// Only vyr_tcp_bind() gives an entry its own address.
static void set_own_addr(int s, vyr_tcp_sock_addr addr) {
    MutexHold hold(MUTEX_AT_FIELDS);
    tab_sockets[s].socket.addr = addr;
}

int vyr_tcp_socket(start_mode sm) {
    print_call_banner("vyr_tcp_socket");
    int s = sockets_in_use();
    if (s >= VYR_TCP_MAX_SOCKETS) return fail_with(EMFILE);
    set_fd(s, s);
    std::atomic_ref<int32_t>(socket_desc).store(s + 1);
    set_state(s, IDLE);
    display_enhanced_socket(snapshot_socket(s), "état du socket");
    set_seq_loc(s, 0);
    if (initialize_components(sm) < 0) return -1;
    return get_fd(s);
}

vyr_tcp_protocol_state vyr_tcp_state(int socket) { return handed_out(socket) ? get_state(socket) : CLOSED; }

int vyr_tcp_bind(int socket, vyr_tcp_sock_addr addr) {
    print_call_banner("vyr_tcp_bind");
    if (!valid_socket(socket)) return fail_with(EBADF);
    const protocol_state st = get_state(socket);
    if (st != IDLE) return fail_with(st == SYN_SENT || st == SYN_RECEIVED || st == ESTABLISHED ? EISCONN : EINVAL);
    set_own_addr(socket, addr);
    // WAITING until accept. Model: bind.
    set_state(socket, WAITING);
    display_enhanced_socket(snapshot_socket(socket), "");
    return 0;
}

// A receiver gives up once its socket is closed: vyr_tcp_close() wakes it.
static bool closed_under(int socket) { return get_fd(socket) == -1; }

// Every form of recv: `timeout_ms` 0 waits without limit; the result is the
// count copied, or the message's own length when `whole`.
static int receive(const char* name, int socket, char* mesg, int max_mesg_size, int timeout_ms, bool whole) {
    print_call_banner(name);
    if (!valid_socket(socket)) return fail_with(EBADF);
    if (timeout_ms < 0) return fail_with(EINVAL);
    trace_puts("procède au app_buffer_get");
    vyr_tcp_payload into{};
    into.data = mesg;
    into.size = max_mesg_size;
    int full = 0;
    const int n = app_buffer_take(into, timeout_ms > 0 ? deadline_after_ms(timeout_ms) : 0, closed_under, socket, &full);
    if (n == APP_BUFFER_STOPPED) return fail_with(EBADF);
    if (n == APP_BUFFER_TIMED_OUT) return fail_with(ETIMEDOUT);
    trace_puts("payload récupéré");
    return whole ? full : n;
}

int vyr_tcp_recv(int socket, char* mesg, int max_mesg_size) {
    return receive("vyr_tcp_recv", socket, mesg, max_mesg_size, 0, false);
}

// 0 or less is refused rather than taken for "no limit": a deadline that a
// caller counts down must not turn into a wait for ever when it reaches 0.
int vyr_tcp_recv_for(int socket, char* mesg, int max_mesg_size, int timeout_ms) {
    return receive("vyr_tcp_recv_for", socket, mesg, max_mesg_size, timeout_ms > 0 ? timeout_ms : -1, false);
}

int vyr_tcp_recv_trunc_for(int socket, char* mesg, int max_mesg_size, int timeout_ms) {
    return receive("vyr_tcp_recv_trunc_for", socket, mesg, max_mesg_size, timeout_ms > 0 ? timeout_ms : -1, true);
}

int vyr_tcp_close(int socket) {
    print_close_banner("vyr_tcp_close");
    if (!valid_socket(socket)) return fail_with(EBADF);
    // CLOSED; nothing goes to the peer. Model: close.
    if (!change_state(socket, ESTABLISHED, CLOSED)) return fail_with(ENOTCONN);
    set_fd(socket, -1);
    // A thread blocked in recv on this socket returns -1 with EBADF.
    app_buffer_wake_getters();
    return 0;
}

// Built from the header's numbers, so that the text cannot drift from them.
#define VYRTCP_TEXT(x) #x
#define VYRTCP_VERSION_TEXT(major, minor, patch) VYRTCP_TEXT(major) "." VYRTCP_TEXT(minor) "." VYRTCP_TEXT(patch)

const char* vyr_tcp_version(void) {
    return VYRTCP_VERSION_TEXT(VYRTCP_VERSION_MAJOR, VYRTCP_VERSION_MINOR, VYRTCP_VERSION_PATCH);
}

// --- the entry's other predicates and its loss-history window -----------------
//
// No call of the protocol uses these. They complete the socket table's
// record: bound_socket() and same_addr() answer the two questions one asks of
// an entry besides valid_socket(), and the window `buffer` has its two
// operations, for a loss policy that would read it. They are private to the
// library, so nothing outside it calls them, and their tests hold their
// behaviour.

namespace vyrtcp::detail {

int bound_socket(int socket) {
    // By its state alone: an entry never handed out is IDLE.
    if (!in_table(socket)) return 0;
    protocol_state st = get_state(socket);
    return st == IDLE || st == CLOSING || st == CLOSED ? 0 : 1;
}

int same_addr(vyr_tcp_sock_addr* addr1, vyr_tcp_sock_addr* addr2) {
    if (addr1->port != addr2->port || addr1->ip_addr_size != addr2->ip_addr_size) return 0;
    if (addr1->ip_addr_size <= 0) return 1;
    if (addr1->ip_addr == nullptr || addr2->ip_addr == nullptr) return addr1->ip_addr == addr2->ip_addr ? 1 : 0;
    return std::memcmp(addr1->ip_addr, addr2->ip_addr, static_cast<size_t>(addr1->ip_addr_size)) == 0 ? 1 : 0;
}

}  // namespace vyrtcp::detail
