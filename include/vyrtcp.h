// SPDX-License-Identifier: MIT
// VYR-TCP: a connection-oriented transport over UDP on the loopback interface.
//
// The protocol interface and the records shared by every layer. A process holds
// one core channel, opened in the role of its first vyr_tcp_socket() call; the
// server role receives on its own thread, the client role reads the channel in
// vyr_tcp_connect() and vyr_tcp_send() with the `timeout` global as its bound.
//
// The short names (timeout, IDLE, CLIENT, IP_send, listening, error...) are
// the library's own once this header is included: a program that has a name
// of its own among them compiles with -DVYRTCP_NO_SHORT_NAMES (or defines
// it before the include) and uses the prefixed names alone (vyr_tcp_timeout,
// VYR_TCP_IDLE, VYR_TCP_CLIENT, vyr_tcp_IP_send...); the CMake target
// VyrTcp::vyrtcp_prefixed and the pkg-config module vyrtcp-prefixed do so.
//
// Each call that returns -1 sets errno to say why; vyrtcp(3) lists the
// causes per call, and which calls may run on two threads at once.
#ifndef VYRTCP_H
#define VYRTCP_H

#include <stdint.h>
#include <stdio.h>

// What the shared library exports: exactly what this header and
// api/vyrtcp_core.h declare. Everything else in it is built hidden.
#if defined(__GNUC__)
#define VYRTCP_API __attribute__((visibility("default")))
#else
#define VYRTCP_API
#endif

// Link names. Each function and variable of this interface whose name does
// not start with vyr_tcp_ is bound to the library's symbol of the same name
// with vyr_tcp_ in front (`timeout` is the symbol vyr_tcp_timeout, `IP_send`
// vyr_tcp_IP_send), by an asm label: the short names stay the source
// interface, and no symbol of the library can meet one of the application's.
// The enumerators and types have prefixed names beside them. A caller who defines
// VYRTCP_NO_SHORT_NAMES before the include sees the prefixed names alone:
// vyr_tcp_timeout, VYR_TCP_IDLE, vyr_tcp_protocol_state, vyrtcp::error...
#define VYRTCP_STRINGIFY_(x) #x
#define VYRTCP_STRINGIFY(x) VYRTCP_STRINGIFY_(x)
#if defined(VYRTCP_NO_SHORT_NAMES)
#define VYRTCP_NAME(name) vyr_tcp_##name
#define VYRTCP_LINK(name)
#elif defined(__GNUC__)
#define VYRTCP_NAME(name) name  // a name of your own among the short ones? build with -DVYRTCP_NO_SHORT_NAMES
#define VYRTCP_LINK(name) __asm__(VYRTCP_STRINGIFY(__USER_LABEL_PREFIX__) "vyr_tcp_" #name)
#else
#error "vyrtcp.h: the short names need asm labels (GCC, clang); define VYRTCP_NO_SHORT_NAMES to use the prefixed ones"
#endif

// The version of this interface and of the library that implements it; the
// build reads it from here for the project, the packages and pkg-config.
#define VYRTCP_VERSION_MAJOR 1
#define VYRTCP_VERSION_MINOR 3
#define VYRTCP_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

// A protocol address. The record holds the caller's text pointer, not a copy:
// the text must outlive every record (and socket entry) that points to it.
// The library never writes through it.
typedef struct {
    const char* ip_addr;
    int ip_addr_size;  // length of the text, its terminating NUL counted
    unsigned short port;
} vyr_tcp_sock_addr;

// A byte string. On reception `size` is first the capacity of `data`, then the
// count of bytes stored.
typedef struct {
    char* data;
    int size;
} vyr_tcp_payload;

// The 15-byte header. Its wire form is laid out field by field by the core
// (vyrtcp_core.h); this record's own layout, padding included, never travels.
// What a header's seq_num or ack_num holds when its PDU carries no number
// there (the SYN's ack_num, the ACKs' seq_num, the DATA's ack_num).
#define VYR_TCP_NO_NUMBER 0xFFFFFFFFu

typedef struct {
    uint16_t source_port;
    uint16_t dest_port;
    uint32_t seq_num;
    uint32_t ack_num;
    uint8_t syn;
    uint8_t ack;
    uint8_t fin;  // never set by this protocol
} vyr_tcp_header;

typedef struct {
    vyr_tcp_header header;
    vyr_tcp_payload payload;
} vyr_tcp_pdu;

// Each state and role under two names, VYR_TCP_IDLE and IDLE: one enumeration,
// so that either converts to the type in C++ as well.
typedef enum vyr_tcp_protocol_state {
    VYR_TCP_IDLE = 0,
    VYR_TCP_CLOSED = 1,
    VYR_TCP_SYN_SENT = 2,
    VYR_TCP_SYN_RECEIVED = 3,
    VYR_TCP_ESTABLISHED = 4,
    VYR_TCP_CLOSING = 5,
    VYR_TCP_ACCEPTING = 6,
    VYR_TCP_WAITING = 7,
#ifndef VYRTCP_NO_SHORT_NAMES
    IDLE = VYR_TCP_IDLE,
    CLOSED = VYR_TCP_CLOSED,
    SYN_SENT = VYR_TCP_SYN_SENT,
    SYN_RECEIVED = VYR_TCP_SYN_RECEIVED,
    ESTABLISHED = VYR_TCP_ESTABLISHED,
    CLOSING = VYR_TCP_CLOSING,
    ACCEPTING = VYR_TCP_ACCEPTING,
    WAITING = VYR_TCP_WAITING,
#endif
} vyr_tcp_protocol_state;

typedef enum vyr_tcp_start_mode {
    VYR_TCP_CLIENT = 0,
    VYR_TCP_SERVER = 1,
#ifndef VYRTCP_NO_SHORT_NAMES
    CLIENT = VYR_TCP_CLIENT,
    SERVER = VYR_TCP_SERVER,
#endif
} vyr_tcp_start_mode;

#ifndef VYRTCP_NO_SHORT_NAMES
typedef vyr_tcp_protocol_state protocol_state;
typedef vyr_tcp_start_mode start_mode;
#endif

typedef struct {
    int32_t fd;  // index in the socket table; -1 once closed
    vyr_tcp_protocol_state state;
    vyr_tcp_sock_addr addr;  // local address, set by vyr_tcp_bind()
} vyr_tcp_sock;

// Retransmission time-out in milliseconds (1000 at start): the bound of every
// timed read on the client side and the pause between handshake attempts.
// A value of 0 or less acts as 1, the smallest time-out. It is read at each
// wait: another thread changes it during a call with an atomic store, e.g.
// __atomic_store_n(&timeout, 50, __ATOMIC_RELAXED); a plain assignment then
// is a data race.
#if defined(__cplusplus) && !defined(VYRTCP_NO_SHORT_NAMES)
VYRTCP_API extern int vyr_tcp_timeout;
// In C++ the short name is a reference of this file's to vyr_tcp_timeout,
// not a declaration of an external `timeout`: a program's own file-scope
// `timeout`, static or not, does not compile, where it would silently have
// been the library's time-out (or a duplicate symbol in a static link).
__attribute__((weakref("vyr_tcp_timeout"), unused)) static int timeout;  // a `timeout` of your own? build with -DVYRTCP_NO_SHORT_NAMES
#else
// In C, a file's own `static int timeout` does not compile, but its own
// `int timeout = 5;` is a definition of this one: the library's time-out,
// or "multiple definition of vyr_tcp_timeout" in a static link.
VYRTCP_API extern int VYRTCP_NAME(timeout) VYRTCP_LINK(timeout);  // a `timeout` of your own? build with -DVYRTCP_NO_SHORT_NAMES
#ifndef VYRTCP_NO_SHORT_NAMES
VYRTCP_API extern int vyr_tcp_timeout VYRTCP_LINK(timeout);
#endif
#endif

// Creates a socket and, on the first call of the process, opens the core
// channel in role `sm`. Returns the new descriptor, or -1 when the table is
// full or the channel cannot be opened (the descriptor is consumed then).
// When the channel cannot be opened, errno says why: the error of the failing
// socket(2) or bind(2) (EADDRINUSE: another process holds the role's UDP
// port; EADDRNOTAVAIL: 127.0.0.1 is on no interface; with the loopback
// interface down it opens, and the first send fails), ENXIO when the loopback name does
// not resolve, EAGAIN when the server's reception thread cannot be started.
VYRTCP_API int vyr_tcp_socket(vyr_tcp_start_mode sm);

// When the 1024 entries are used: -1 with EMFILE.
//
// "An invalid descriptor" below is one vyr_tcp_socket() never handed out, or
// one closed by vyr_tcp_close(): errno EBADF.

// Gives an IDLE socket its local protocol address (state WAITING). 0, or -1:
// an invalid descriptor; EISCONN for a socket connected or connecting,
// EINVAL for one already bound or accepting.
VYRTCP_API int vyr_tcp_bind(int socket, vyr_tcp_sock_addr addr);

// Marks the socket ACCEPTING and blocks until a peer completes the handshake.
// 0 once ESTABLISHED, -1 for an invalid descriptor. `addr` is not written: the
// peer's address stays in the socket entry.
VYRTCP_API int vyr_tcp_accept(int socket, vyr_tcp_sock_addr* addr);

// vyr_tcp_accept() for at most `timeout_ms` milliseconds: -1 with ETIMEDOUT
// once they pass with no handshake completed, the socket back in the state
// it had; EINVAL for a `timeout_ms` of 0 or less; EOPNOTSUPP outside the
// server role. A handshake under way when the time passes completes all the
// same (the socket is ESTABLISHED then).
VYRTCP_API int vyr_tcp_accept_for(int socket, vyr_tcp_sock_addr* addr, int timeout_ms);

// Client side of the handshake: repeats the SYN until a SYN-ACK comes, then
// answers it. 0 once ESTABLISHED; -1 for a descriptor vyr_tcp_socket() never
// handed out (EBADF), and -1 at once, sending and printing nothing, in the
// server role (whose reception thread alone reads the channel): EOPNOTSUPP.
VYRTCP_API int vyr_tcp_connect(int socket, vyr_tcp_sock_addr addr);

// vyr_tcp_connect() for at most `timeout_ms` milliseconds: -1 once they pass
// with no SYN-ACK, the socket left SYN_SENT (a later connect starts again),
// errno ETIMEDOUT, or the cause of the latest SYN's send when it failed
// (ENETUNREACH: the loopback interface is down). EINVAL for a `timeout_ms`
// of 0 or less, before anything is sent.
VYRTCP_API int vyr_tcp_connect_for(int socket, vyr_tcp_sock_addr addr, int timeout_ms);

// Sends one message by stop-and-wait and returns once it is acknowledged: the
// size handed to the channel by the latest transmission, or -1 when that
// transmission failed. -1 at once, sending nothing, for a descriptor outside
// the table or in the server role (whose reception thread alone reads the
// channel). Otherwise a socket that is not ESTABLISHED ends the process with
// status 1; then a message longer than payload_size (1485) bytes, which the
// server would take cut, is refused: -1 with errno EMSGSIZE, nothing sent or
// printed. A negative size is refused too (-1, EINVAL). errno: EBADF outside
// the table, EOPNOTSUPP in the server role, the send's own cause when the
// latest transmission failed.
VYRTCP_API int vyr_tcp_send(int vyr_sock, const char* mesg, int mesg_size);

// Blocks for the oldest delivered message and copies at most `max_mesg_size`
// bytes of it into `mesg` (the rest of that message is dropped;
// vyr_tcp_recv_trunc_for() tells its whole length). Returns the count
// copied, or -1 for an invalid descriptor, also when another thread
// closes the socket while this one waits (EBADF both).
VYRTCP_API int vyr_tcp_recv(int socket, char* mesg, int max_mesg_size);

// vyr_tcp_recv() for at most `timeout_ms` milliseconds: -1 with ETIMEDOUT
// once they pass with no message, EINVAL for a `timeout_ms` of 0 or less.
VYRTCP_API int vyr_tcp_recv_for(int socket, char* mesg, int max_mesg_size, int timeout_ms);

// vyr_tcp_recv_for() that returns the message's own length, as recv(2) with
// MSG_TRUNC does: above `max_mesg_size` when the message was cut to it.
VYRTCP_API int vyr_tcp_recv_trunc_for(int socket, char* mesg, int max_mesg_size, int timeout_ms);

// Marks an ESTABLISHED socket CLOSED; nothing is sent to the peer. 0 when the
// socket was closed, -1 when nothing was done: an invalid descriptor, or
// ENOTCONN for a socket that is not ESTABLISHED. A thread blocked in recv on
// it returns -1 with EBADF.
VYRTCP_API int vyr_tcp_close(int socket);

// Sends the trace, from now on, to `stream` instead of standard output; a null
// stream silences it. The stream must stay open while the library may print.
// A fatal report (see error()) goes to standard error while the trace is
// silenced.
VYRTCP_API void vyr_tcp_trace_to(FILE* stream);

// The last call of a process that prints on `stream`, as it ends (main's
// return, a signal's flush): takes `stream`'s lock and keeps it, once the
// trace lines the library's threads hold back have reached the trace's
// stream, so that a flush of `stream` under that lock leaves none of them
// behind. From then on no trace line is held back.
VYRTCP_API void vyr_tcp_trace_end(FILE* stream);

// The protocol state of `socket` now; CLOSED for a descriptor
// vyr_tcp_socket() never handed out. It prints nothing.
VYRTCP_API vyr_tcp_protocol_state vyr_tcp_state(int socket);

// What happened to a datagram of the core channel.
typedef enum {
    VYR_TCP_DATAGRAM_SENT = 0,      // handed to the socket layer, which took it
    VYR_TCP_DATAGRAM_RECEIVED = 1,  // read from the peer, its header decoded
    VYR_TCP_DATAGRAM_DROPPED = 2,   // dropped by the loss emulator: it never left
} vyr_tcp_datagram_event;

// The kind of a PDU, read from its flag bytes alone by the rule the server's
// dispatcher applies: a SYN flag of 1 comes first (with an ACK flag of 1 as
// well: the SYN-ACK); then an ACK flag of 0 makes DATA, whatever the other
// bytes, and an ACK flag of 1 an acknowledgement. Any other flag bytes fit no
// kind. What the dispatcher then does with the PDU depends on the state of
// its socket as well.
typedef enum {
    VYR_TCP_KIND_SYN = 0,
    VYR_TCP_KIND_SYN_ACK = 1,
    VYR_TCP_KIND_DATA = 2,
    VYR_TCP_KIND_ACK = 3,
    VYR_TCP_KIND_OTHER = 4,
} vyr_tcp_pdu_kind;

VYRTCP_API vyr_tcp_pdu_kind vyr_tcp_kind_of(const vyr_tcp_header* header);
// "SYN", "SYN-ACK", "DATA", "ACK" or "other": a static text.
VYRTCP_API const char* vyr_tcp_kind_name(vyr_tcp_pdu_kind kind);

// One datagram, as the observer is told of it.
typedef struct {
    vyr_tcp_datagram_event event;
    vyr_tcp_header header;  // all zero when the datagram is shorter than a header
    int size;               // the datagram's length, its header counted
    const char* payload;    // the bytes after the header, valid during the call only
    int payload_size;
    // CLOCK_MONOTONIC in microseconds: comparable between processes of one
    // machine. A datagram sent is timed just before it is handed over, one
    // received just after it is read, so a send is never timed after the
    // reception it causes.
    uint64_t time_usec;
    vyr_tcp_pdu_kind kind;  // of the header; VYR_TCP_KIND_OTHER when there is none
    // A datagram received: when it reached the socket (CLOCK_MONOTONIC in
    // microseconds, converted from the kernel's receive time stamp), and
    // whether that stamp was there. Without one (0) it holds `time_usec`.
    // A datagram sent or dropped: `time_usec` and 0.
    uint64_t socket_time_usec;
    int socket_time_stamped;
} vyr_tcp_datagram;

typedef void (*vyr_tcp_observer)(const vyr_tcp_datagram* datagram, void* context);

// Registers `observer`, called with `context` for every datagram the core
// channel sends, receives or drops from now on; a null `observer` ends the
// reports. Nothing else changes: no trace line is added or removed, no draw
// of the loss emulator is moved. Datagrams from another sender, or shorter
// than a header, are discarded unread and not reported.
// The observer runs on the thread that moves the datagram: the application's
// for the client role; in the server role, the reception thread for what it
// receives and answers, and the SYN-ACK's repeating thread for the repeats.
// It may run on two threads at once, and while the protocol's locks are
// held: it must not call this library (vyr_tcp_* and the core's calls
// alike), and should return quickly, as every send and reception waits for
// it. Replacing or ending a registration waits until no callback of the
// previous observer runs on any thread: once this returns, its context may be
// freed. From inside a callback, the one exception to "must not call this
// library", it returns at once: callbacks of the previous observer on other
// threads may still be running then, and the one it is called from goes on.
VYRTCP_API void vyr_tcp_observe(vyr_tcp_observer observer, void* context);

// What the protocol did, as the observer of steps is told: each step that
// changes what an end holds, or that decides the fate of a PDU it received.
typedef enum {
    VYR_TCP_STEP_STATE = 0,          // a change of state and nothing else (ACCEPTING,
                                     // SYN_SENT, WAITING, the passive open's ESTABLISHED)
    VYR_TCP_STEP_SYN_ANSWERED = 1,   // server: a SYN accepted and answered with a SYN-ACK
    VYR_TCP_STEP_DELIVERED = 2,      // server: a DATA acknowledged and queued as message `message`
    VYR_TCP_STEP_ACKED_AGAIN = 3,    // server: a DATA taken for a repetition: acknowledged, not delivered
    VYR_TCP_STEP_IGNORED = 4,        // server: a PDU that no rule takes, or a repeated SYN
    VYR_TCP_STEP_SYNACK_TAKEN = 5,   // client: the SYN-ACK taken and answered; ESTABLISHED
    VYR_TCP_STEP_ACK_TAKEN = 6,      // client: the ACK of its DATA; `seq_loc` is the next bit
    VYR_TCP_STEP_PASSED_OVER = 7,    // client: a PDU read while it waits and left aside
    VYR_TCP_STEP_SYNACK_AGAIN = 8,   // client: a repeated SYN-ACK, answered by the handshake ACK again
} vyr_tcp_step_kind;

// One step, with what the end holds once it is done.
typedef struct {
    vyr_tcp_step_kind kind;
    int socket;
    vyr_tcp_protocol_state state;
    int8_t seq_loc;   // NoSeqLoc: the number of the next DATA this end sends
    int8_t seq_dist;  // NoSeqDist: the number expected next from the peer
    int queued;       // messages in this process's receive queue
    // DELIVERED: the message's place among those this process delivered,
    // from 1; 0 for the other steps.
    unsigned long message;
    int has_pdu;            // 1 when the step answers a PDU received, whose header this is
    vyr_tcp_header header;
    uint64_t time_usec;     // CLOCK_MONOTONIC, as the datagrams' times
} vyr_tcp_step;

typedef void (*vyr_tcp_step_observer)(const vyr_tcp_step* step, void* context);

// Registers both observers at once, each called with `context`: `observer`
// for the datagrams as vyr_tcp_observe() does, `steps` for every step of the
// protocol from now on. Either may be null; this replaces the registration
// of vyr_tcp_observe(), and vyr_tcp_observe(o, c) is this call with no
// `steps`. A step is told on the thread that takes it, after the datagrams
// it sent were told, under the same rules: the observer must not call this
// library, and should return quickly.
VYRTCP_API void vyr_tcp_observe_with_steps(vyr_tcp_observer observer, vyr_tcp_step_observer steps, void* context);

// The version of the library linked in, "MAJOR.MINOR.PATCH": a static text,
// the same as the header's numbers when the two come from one build.
VYRTCP_API const char* vyr_tcp_version(void);

// Trace printers (on the trace's stream).
VYRTCP_API void VYRTCP_NAME(display_vyr_tcp_pdu)(vyr_tcp_pdu pdu, const char* prefix) VYRTCP_LINK(display_vyr_tcp_pdu);
VYRTCP_API void VYRTCP_NAME(display_vyr_tcp_sock_addr)(vyr_tcp_sock_addr addr, const char* prefix)
    VYRTCP_LINK(display_vyr_tcp_sock_addr);

#ifdef __cplusplus
}

// Prints "<message> at line <line>" and ends the process with status 1.
// C++ only, in the library's namespace: as a C function it would be the C
// library's error(3), which it would then replace for the whole program.
namespace vyrtcp {
[[noreturn]] VYRTCP_API void error(const char* message, int line);  // an error() of your own? build with -DVYRTCP_NO_SHORT_NAMES
}
#ifndef VYRTCP_NO_SHORT_NAMES
// An overload beside error(3), which takes other parameters.
using vyrtcp::error;  // an error(const char*, int) of your own? build with -DVYRTCP_NO_SHORT_NAMES
#endif
#endif

#endif
