// SPDX-License-Identifier: MIT
// The protocol layer's own records and the rules by which its threads share
// them: the application thread, the core's reception thread (dispatcher) and
// the SYN-ACK repetition threads all work on the same socket table.
//
// Publication rule: `state`, `fd`, `NoSeqLoc`, `NoSeqDist`, `socket_desc` and
// `timeout` are read and written through std::atomic_ref; the address records
// (`socket.addr`, `dist_addr`) are read and written whole, under `mutex`.
// Every access below goes through these helpers.
//
// `mutex` also guards the wait of vyr_tcp_accept(), which holds it whenever it
// is not asleep: nothing inside that wait may read or write an address record,
// since `mutex` is not recursive.
#ifndef VYRTCP_INTERNAL_H
#define VYRTCP_INTERNAL_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core_internal.h"
#include "trace_out.h"
#include "api/vyrtcp_core.h"
#include "vyrtcp.h"

// Shared between the protocol's source files, the tests and the fuzz targets,
// and kept out of the application's way.
namespace vyrtcp::detail {

// Loss-history window of a socket, part of the entry's record; nothing reads
// or writes it.
typedef struct {
    int8_t table[10];
    int8_t last_index;
} circularBuffer;

typedef struct {
    vyr_tcp_sock socket;
    vyr_tcp_sock_addr dist_addr;  // the peer; destination of every PDU sent
    int8_t NoSeqLoc;              // seq_num of the next PDU this socket sends
    int8_t NoSeqDist;             // seq_num expected next from the peer
    circularBuffer buffer;
} enhanced_socket;

// Start record of a SYN-ACK repetition thread; the thread owns it.
typedef struct {
    int socket;
    vyr_tcp_pdu pdu_r;
} arg_thread;

enum : int { VYR_TCP_MAX_SOCKETS = 1024 };

extern enhanced_socket tab_sockets[VYR_TCP_MAX_SOCKETS];
extern int32_t socket_desc;
// Broadcast under `mutex` (the protocol's one lock, held through MutexHold)
// when a passive open completes.
extern pthread_cond_t end_accept_cond;
// When set, the dispatcher calls it with the socket between reading WAITING
// and acting on an ACK in that state, so that a test can run another
// thread's call in that window.
extern std::atomic<void (*)(int socket)> ack_while_waiting_pause;
// When set, the dispatcher calls it with the socket as it takes the
// handshake ACK, before it sets ESTABLISHED and wakes vyr_tcp_accept(), so
// that a test can hold `mutex` across what follows.
extern std::atomic<void (*)(int socket)> handshake_ack_pause;

// --- shared fields ------------------------------------------------------------

inline protocol_state get_state(int s) {
    return std::atomic_ref<protocol_state>(tab_sockets[s].socket.state).load();
}
inline void set_state(int s, protocol_state st) {
    std::atomic_ref<protocol_state>(tab_sockets[s].socket.state).store(st);
}
// `to` in place of `from`, unless another thread has changed the state since
// it was read as `from`: then nothing changes, and false.
inline bool change_state(int s, protocol_state from, protocol_state to) {
    return std::atomic_ref<protocol_state>(tab_sockets[s].socket.state).compare_exchange_strong(from, to);
}
inline int32_t get_fd(int s) { return std::atomic_ref<int32_t>(tab_sockets[s].socket.fd).load(); }
inline void set_fd(int s, int32_t fd) { std::atomic_ref<int32_t>(tab_sockets[s].socket.fd).store(fd); }
inline int8_t get_seq_loc(int s) { return std::atomic_ref<int8_t>(tab_sockets[s].NoSeqLoc).load(); }
inline void set_seq_loc(int s, int8_t v) { std::atomic_ref<int8_t>(tab_sockets[s].NoSeqLoc).store(v); }
inline int8_t get_seq_dist(int s) { return std::atomic_ref<int8_t>(tab_sockets[s].NoSeqDist).load(); }
inline void set_seq_dist(int s, int8_t v) { std::atomic_ref<int8_t>(tab_sockets[s].NoSeqDist).store(v); }
inline int32_t sockets_in_use() { return std::atomic_ref<int32_t>(socket_desc).load(); }

// What a descriptor may name. Each call says which it takes: any entry of the
// table (its state then decides), an entry vyr_tcp_socket() has handed out,
// or one handed out and not closed (valid_socket()).
inline bool in_table(int socket) { return socket >= 0 && socket < VYR_TCP_MAX_SOCKETS; }
inline bool handed_out(int socket) { return in_table(socket) && socket < sockets_in_use(); }
// A `timeout` of 0 or less acts as the smallest positive one. Read as it is, a
// negative one would end every timed read at once and flood the channel with
// repetitions, and 0 would mean a read without limit: nothing repeated ever.
inline int current_timeout() {
    const int t = std::atomic_ref<int>(timeout).load(std::memory_order_relaxed);
    return t <= 0 ? 1 : t;
}

// --- the lock -----------------------------------------------------------------

// A place that takes `mutex`, by the numbers the fatal report prints after
// "at line" when its lock, or its unlock, fails. The system fixes those
// numbers for each place; they are not lines of these sources.
struct MutexSite {
    int lock_report;
    int unlock_report;
};
inline constexpr MutexSite MUTEX_AT_FIELDS{40, 41};           // the address records
inline constexpr MutexSite MUTEX_AT_ACCEPT_WAIT{123, 125};    // vyr_tcp_accept() waiting
inline constexpr MutexSite MUTEX_AT_HANDSHAKE_ACK{454, 456};  // the dispatcher waking it

// Holds `mutex` while it lives; every lock of `mutex` is one of these. A lock
// or unlock that fails ends the process with the site's number.
class MutexHold {
public:
    explicit MutexHold(MutexSite site);
    ~MutexHold();
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

    // Sleeps on `cond`, `mutex` released meanwhile and held again on waking.
    void wait(pthread_cond_t& cond);
    // The same until `deadline_usec` on the monotonic clock: false once it
    // has passed without a wake-up.
    bool wait_until(pthread_cond_t& cond, long long deadline_usec);

private:
    const MutexSite site_;
};

vyr_tcp_sock_addr get_own_addr(int s);
vyr_tcp_sock_addr get_dist_addr(int s);
void set_dist_addr(int s, vyr_tcp_sock_addr addr);

// A consistent copy of an entry, for the trace.
enhanced_socket snapshot_socket(int s);

// The first entry whose own port is `port`, or -1.
int find_socket_by_port(unsigned short port);

// --- sequence numbers ---------------------------------------------------------

// A local number placed in, or compared with, a 32-bit header field.
inline uint32_t widen(int8_t n) { return static_cast<uint32_t>(static_cast<int32_t>(n)); }
// A header number stored into a local one keeps its low 8 bits.
inline int8_t low_byte(uint32_t n) { return static_cast<int8_t>(static_cast<uint8_t>(n & 0xFFu)); }
// (n + 1) mod 2 with the sign of the dividend: 0 -> 1, 1 -> 0, -1 -> 0, -2 -> -1.
inline int8_t next_seq(int8_t n) { return static_cast<int8_t>((static_cast<int32_t>(n) + 1) % 2); }

// A header-only PDU with every field given.
vyr_tcp_pdu make_pdu(unsigned short source_port, unsigned short dest_port, uint32_t seq_num, uint32_t ack_num,
                     uint8_t syn, uint8_t ack);

// --- operations shared between files -----------------------------------------

// Handed out and not closed: 1, else 0.
int valid_socket(int socket);

void display_enhanced_socket(enhanced_socket sock, const char* prefix);
// The destination of the client's SYN, as the socket block names a peer.
void display_remote_addr(vyr_tcp_sock_addr addr, const char* prefix);
void print_call_banner(const char* name);
void print_close_banner(const char* name);

void pause_ms(int ms);

// Sets errno to `cause` and returns -1: every refusal of an interface call.
int fail_with(int cause);
// The bounded calls' deadline, `timeout_ms` (above 0) from now, on the
// monotonic clock in microseconds; and the milliseconds left until one,
// rounded up, 0 once it has passed.
long long deadline_after_ms(int timeout_ms);
int ms_left(long long deadline_usec);

void* attente_ack(void* arg);

// The client's answer to a SYN-ACK that comes again while it sends: the peer
// has not seen the handshake ACK, which goes once more.
void answer_repeated_synack(int socket);

// --- the observer of steps ------------------------------------------------------

// Tells the observer of steps what entry `s` holds after a step, with the
// header of the PDU received that the step answers, if any. While no such
// observer is registered a step costs one test of a flag.
void report_step_of(int s, vyr_tcp_step_kind kind, const vyr_tcp_header* received, unsigned long message);
inline void report_step(int s, vyr_tcp_step_kind kind, const vyr_tcp_header* received = nullptr,
                        unsigned long message = 0) {
    if (core_steps_observed()) report_step_of(s, kind, received, message);
}

// --- the entry's other predicates and its loss-history window -----------------
// Nothing in the protocol calls these; why they stay is said at the end of
// vyrtcp_socket.cpp.

int bound_socket(int socket);
int same_addr(vyr_tcp_sock_addr* addr1, vyr_tcp_sock_addr* addr2);

}  // namespace vyrtcp::detail

#endif
