// SPDX-License-Identifier: MIT
// The core transport: one UDP channel per process between two fixed loopback
// ports, the PDU wire format, the loss emulator and the receive queue.
#ifndef VYRTCP_CORE_H
#define VYRTCP_CORE_H

#include <stdint.h>

#include "vyrtcp.h"

#ifdef __cplusplus
extern "C" {
#endif

// A raw datagram in memory, only read by the library; `size` counts the header.
typedef struct {
    const char* data;
    int size;
} vyr_tcp_ip_payload;
#ifndef VYRTCP_NO_SHORT_NAMES
typedef vyr_tcp_ip_payload ip_payload;
#endif

// Wire layout of the header: host byte order, no padding, nothing after `fin`.
// The codec (src/api/vyrtcp_core_wire.cpp) is the library's only reader and
// writer of it. A change here must reach every other place that knows it:
// - tests/support/test_support.cpp, the tests' own encoder and decoder;
// - tools/wireshark/vyrtcp.lua, the dissector;
// - tools/vyrtcp_ladder/analysis.py, the ladder tool;
// - tests/tools/test_agreement.py, which holds the dissector, the ladder tool
//   and this codec's decoder to one table of datagrams;
// - tests/tools/crafted.py and tests/tools/test_ladder.py, crafted datagrams;
// - tests/core/core_exchange_test.cpp and tests/tools/test_dissector.py, the
//   wire example's bytes;
// - tests/tools/captures, kept captures (make_captures.py remakes them);
// - fuzz/corpus, the fuzz targets' seed datagrams;
// - man/vyrtcp.7, the header's table.
enum {
    VYR_TCP_OFF_SOURCE_PORT = 0,
    VYR_TCP_OFF_DEST_PORT = 2,
    VYR_TCP_OFF_SEQ_NUM = 4,
    VYR_TCP_OFF_ACK_NUM = 8,
    VYR_TCP_OFF_SYN = 12,
    VYR_TCP_OFF_ACK = 13,
    VYR_TCP_OFF_FIN = 14,
    VYR_TCP_HEADER_SIZE = 15,
};

enum {
    VYR_TCP_SERVER_UDP_PORT = 13484,
    VYR_TCP_CLIENT_UDP_PORT = 13485,
};

// Payload capacity of the server's reception thread: 1500-byte datagrams.
enum {
    VYR_TCP_PAYLOAD_SIZE = 1485,
#ifndef VYRTCP_NO_SHORT_NAMES
    payload_size = VYR_TCP_PAYLOAD_SIZE,
#endif
};

// --- datagram exchange --------------------------------------------------------

// Sends `pk` to the core's peer (`addr` is not used for routing). Returns the
// payload length, also when the loss emulator dropped the datagram; -1 when
// the channel is not open or the socket layer refused the datagram.
VYRTCP_API int VYRTCP_NAME(IP_send)(vyr_tcp_pdu pk, vyr_tcp_sock_addr addr) VYRTCP_LINK(IP_send);

// Waits at most `timeout` ms, on the clock and from the call's start (0: no
// limit; beyond what a deadline can hold, about 146,000 years, no longer),
// for one datagram from the peer and decodes it into `*pk`, whose
// payload.size is the capacity of payload.data on entry. A longer payload is cut to the capacity. Returns the payload length
// stored, or -1 (time-out, error, channel not open), leaving `*pk` and `*addr`
// untouched. Datagrams from any other sender and datagrams shorter than a
// header are discarded unread; the wait goes on within the same time-out.
// `addr`, when not null, receives the loopback host name and the PDU's
// source_port.
VYRTCP_API int VYRTCP_NAME(IP_recv)(vyr_tcp_pdu* pk, vyr_tcp_sock_addr* addr, unsigned long timeout)
    VYRTCP_LINK(IP_recv);

// Serialises `pk` into a newly allocated buffer (malloc) the caller frees.
VYRTCP_API vyr_tcp_payload VYRTCP_NAME(get_full_stream)(vyr_tcp_pdu pk) VYRTCP_LINK(get_full_stream);

// A newly allocated (malloc) copy of a raw datagram's payload. A datagram
// shorter than a header yields size 0 and a null `data`.
VYRTCP_API vyr_tcp_payload VYRTCP_NAME(get_vyr_tcp_data)(vyr_tcp_ip_payload buff) VYRTCP_LINK(get_vyr_tcp_data);

// The header of a raw datagram; all zero when it is shorter than a header.
VYRTCP_API vyr_tcp_header VYRTCP_NAME(get_vyr_tcp_header)(vyr_tcp_ip_payload packet) VYRTCP_LINK(get_vyr_tcp_header);

// Sends a serialised datagram to the peer without loss emulation.
VYRTCP_API int VYRTCP_NAME(full_send)(vyr_tcp_payload buff) VYRTCP_LINK(full_send);

// Prints "\nSP: %d, DP: %d, SEQ: %d, ACK: %d".
VYRTCP_API void VYRTCP_NAME(print_header)(vyr_tcp_pdu bf) VYRTCP_LINK(print_header);

// --- start-up -----------------------------------------------------------------

// Opens the channel for `mode` on the first successful call; later calls
// return 1 and change nothing. -1 when the socket, the bind, the loopback name
// or the reception thread fails; nothing is left open then, and errno says
// which as vyr_tcp_socket() documents it.
VYRTCP_API int VYRTCP_NAME(initialize_components)(vyr_tcp_start_mode mode) VYRTCP_LINK(initialize_components);

// Body of the server's reception thread; never returns.
VYRTCP_API void* VYRTCP_NAME(listening)(void* arg) VYRTCP_LINK(listening);

// The protocol layer's dispatcher, called on the reception thread once per
// PDU. The payload bytes are valid only during the call.
VYRTCP_API void VYRTCP_NAME(process_received_PDU)(vyr_tcp_pdu pdu, vyr_tcp_sock_addr addr)
    VYRTCP_LINK(process_received_PDU);

// --- loss emulator ------------------------------------------------------------

// Sends a serialised datagram, or drops it (printing the loss line) with the
// set probability. Returns the send's result, or buff.size for a dropped one.
VYRTCP_API int vyr_tcp_core_send(vyr_tcp_payload buff);

// Percentage of datagrams to drop, 0 at start; above 100 acts as 100.
VYRTCP_API void VYRTCP_NAME(set_loss_rate)(unsigned short rate) VYRTCP_LINK(set_loss_rate);

// Drops exactly the `nth` datagram (counted from 1, the dropped ones
// included) that the loss emulator handles in this process, whatever the
// rate, as a drawn loss is dropped: loss line and all. The draw for it is
// still made, so that the draws of the other datagrams stay where they were.
// At most 64 such datagrams; 0, or -1 when the list is full or `nth` is 0.
VYRTCP_API int VYRTCP_NAME(add_exact_loss)(unsigned long nth) VYRTCP_LINK(add_exact_loss);

// What the loss emulator does with a datagram it lets through.
typedef enum {
    VYR_TCP_CHANNEL_SEND = 0,  // hands it to the socket layer
    VYR_TCP_CHANNEL_HOLD = 1,  // keeps it back, answering as if it had gone
} vyr_tcp_channel_verdict;

// A hook of the loss emulator, for a program that plays a channel which
// repeats or reorders datagrams. It is shown each datagram the emulator lets
// through (a dropped one never), whole, before it goes out (`sent` 0), and
// decides; a held one is not sent and not reported to the observer, and the
// hook may send a copy of it later with full_send(), observed as sent then.
// A datagram that went out is shown again (`sent` 1; the verdict is not
// read). The hook runs on the sending thread, with no lock of the library
// held, and may call full_send() alone of the library.
typedef vyr_tcp_channel_verdict (*vyr_tcp_channel_hook)(const char* datagram, int size, int sent, void* context);

// Sets the hook, or with a null `hook` removes it; nothing is shown while
// none is set.
VYRTCP_API void VYRTCP_NAME(set_channel_hook)(vyr_tcp_channel_hook hook, void* context) VYRTCP_LINK(set_channel_hook);

// --- receive queue ------------------------------------------------------------

// Appends a copy of the bytes; never blocks except on the queue's lock.
VYRTCP_API void VYRTCP_NAME(app_buffer_put)(vyr_tcp_payload bf) VYRTCP_LINK(app_buffer_put);

// Blocks for the oldest entry, copies at most app_buff.size of its bytes
// (nothing for a negative capacity) and drops the entry. Returns the count.
VYRTCP_API int VYRTCP_NAME(app_buffer_get)(vyr_tcp_payload app_buff) VYRTCP_LINK(app_buffer_get);

VYRTCP_API int VYRTCP_NAME(min_size)(int s1, int s2) VYRTCP_LINK(min_size);

VYRTCP_API uint64_t VYRTCP_NAME(get_now_time_usec)(void) VYRTCP_LINK(get_now_time_usec);
VYRTCP_API uint64_t VYRTCP_NAME(get_now_time_msec)(void) VYRTCP_LINK(get_now_time_msec);

#ifdef __cplusplus
}
#endif

#endif
