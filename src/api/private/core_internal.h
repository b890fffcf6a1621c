// SPDX-License-Identifier: MIT
// The core's own declarations, shared by its source files: the wire codec and
// what the channel knows of its role. The protocol layer, the tests and the
// fuzz targets reach them too, so they live in a namespace of their own and
// never meet a name of the application's.
#ifndef VYRTCP_CORE_INTERNAL_H
#define VYRTCP_CORE_INTERNAL_H

#include <sys/socket.h>

#include <cstdint>

#include "api/vyrtcp_core.h"

namespace vyrtcp::detail {

// Whether the channel is open in the server role, where the reception thread
// is the channel's only reader.
bool core_in_server_role();

// The arithmetic of a timed read, in microseconds of the monotonic clock.
// Its bound, capped so that a deadline counted from now fits in 64 bits; 0
// for a read without limit (`timeout_ms` 0).
long long read_limit_usec(unsigned long timeout_ms);
// When a read with that bound started now ends; 0 without limit.
long long read_deadline_usec(long long limit_usec);
// How long the next blocking wait of the read may last, once its poll gave
// up: what is left until the deadline; 0 for no limit, -1 once it passed.
long long blocking_wait_usec(long long limit_usec, long long deadline);

// The receive queue's count of entries, which a getter reads as it polls,
// and the poll site of its getters.
int app_buffer_queued();
struct poll_site;
poll_site& app_buffer_getters();

// app_buffer_get() for a caller that may give up: at `deadline_usec` on the
// monotonic clock (0: never), or once `stop(arg)` holds, which is tested
// under the queue's lock before each wait and woken by
// app_buffer_wake_getters(). A stop wins over a queued entry, which stays
// queued. Returns the count copied, with the entry's own length in
// `*full_size` (when not null), or one of these.
enum : int { APP_BUFFER_TIMED_OUT = -1, APP_BUFFER_STOPPED = -2 };
int app_buffer_take(vyr_tcp_payload app_buff, long long deadline_usec, bool (*stop)(int), int arg, int* full_size);
// Wakes every getter of app_buffer_take() to test its `stop` again; call it
// once the condition holds.
void app_buffer_wake_getters();

// Writes the 15 header bytes of `h` at `out`.
void encode_vyr_tcp_header(const vyr_tcp_header& h, char* out);
// Reads the header of the `size` bytes at `in` into `*out`. False, with
// nothing read and `*out` untouched, when they cannot hold a header.
bool decode_vyr_tcp_header(const char* in, int size, vyr_tcp_header* out);

// Hands one datagram, made of up to two pieces, to the socket layer.
int core_sendmsg(const void* head, int head_size, const void* body, int body_size);

// Drops the datagram with the set probability, else sends it. The result is
// what vyr_tcp_core_send() returns for a datagram of the same length.
int core_lossy_send(const void* head, int head_size, const void* body, int body_size);

// Whether an observer is registered: the one test every datagram pays for
// when none is.
bool core_observed();
// Tells the observer of one datagram made of `head` then `body` (the body
// only when `head` is exactly a header), timed at `time_usec`.
// `socket_usec`: for a reception, when the kernel stamped its arrival (0: no
// stamp; the report then says the read's time).
void core_report(vyr_tcp_datagram_event event, uint64_t time_usec, const void* head, int head_size,
                 const void* body, int body_size, uint64_t socket_usec = 0);
// Asks the kernel to stamp each datagram's arrival, once the channel is open.
void core_stamp_receptions();
// When the datagram that a receive took into `msg` reached the socket, on the
// monotonic clock in microseconds, from the kernel's stamp in its control
// data; 0 without a stamp, or with one not before `read_usec`, when that
// receive entered the kernel: the read itself took that stamp.
uint64_t core_arrival_usec(msghdr& msg, uint64_t read_usec);
uint64_t core_monotonic_usec();

// Whether an observer of steps is registered, and the report of one step,
// timed now.
bool core_steps_observed();
void core_report_step(vyr_tcp_step step);

}  // namespace vyrtcp::detail

#endif
