// SPDX-License-Identifier: MIT
// The server's reaction to every incoming PDU, on the reception thread. The
// socket is found by the PDU's destination port; then the first of seven rules
// that holds, on (flags, sequence number, state), decides. Each rule has its
// own handler below, in the order of the rules; DATA, the only PDU no other
// rule takes, is tested first, since most PDUs are DATA.
#include <cstdio>
#include <cstdlib>

#include "marks.h"
#include "vyrtcp_internal.h"

using namespace vyrtcp::detail;

// Where pthread_create leaves the handle of the repetition thread most
// recently started; each start overwrites it. The thread is detached and
// nothing joins or reads the handle, so one slot for the process serves: the
// server runs one passive open at a time, and a debugger finds the latest
// repetition thread under this name.
static pthread_t attente_ack_tid;

// Messages delivered so far, for the observer of steps; the reception thread
// alone counts them.
static unsigned long messages_delivered = 0;

// DATA is whatever does not acknowledge; a SYN is never data, even when its
// number is the one expected. The library's one reading of a PDU's kind says so.
static bool is_data(const vyr_tcp_header& h) { return vyr_tcp_kind_of(&h) == VYR_TCP_KIND_DATA; }

// The DATA carries the number the socket expects next.
static bool in_order(int s, const vyr_tcp_header& h) { return h.seq_num == widen(get_seq_dist(s)); }

// Every handler is given the lines of the read that brought its PDU. The
// rules that change what another thread waits for, or start one, print
// straight to the stream (TraceLines::Straight), as they act.

// Rule 1. SYN on an accepting socket: its sender becomes the peer, the SYN-ACK
// goes out and a thread repeats it until the handshake ACK arrives.
// Model: syn_accepting.
static void on_syn(int s, const vyr_tcp_pdu& pdu, vyr_tcp_sock_addr from, TraceLines& lines) {
    TraceLines::Straight direct(lines);
    trace_puts("PDU SYN recu");
    set_state(s, SYN_RECEIVED);
    set_seq_dist(s, low_byte(pdu.header.seq_num));
    set_dist_addr(s, from);
    vyr_tcp_pdu synack =
        make_pdu(get_own_addr(s).port, from.port, widen(get_seq_loc(s)), widen(get_seq_dist(s)), 1, 1);
    display_vyr_tcp_sock_addr(from, "à l'adresse:");
    IP_send(synack, from);
    display_vyr_tcp_pdu(synack, "Pdu SYN ACK : \n");

    auto* job = static_cast<arg_thread*>(std::malloc(sizeof(arg_thread)));
    job->socket = s;
    job->pdu_r = synack;
    trace_puts("avant creation thread");
    // Nobody joins the repetition thread: it is detached so that its end
    // frees it.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&attente_ack_tid, &attr, attente_ack, job) != 0) std::free(job);
    pthread_attr_destroy(&attr);
    trace_puts("aprés creation thread");
    report_step(s, VYR_TCP_STEP_SYN_ANSWERED, &pdu.header);
}

// Rule 2. SYN while SYN_RECEIVED: a duplicate. The repetition thread already
// answers it; a second thread or SYN-ACK would only add copies.
// Model: syn_duplicate.
static void on_duplicate_syn(int s, const vyr_tcp_header& h) {
    trace_puts("Doublon PDU SYN recu");
    report_step(s, VYR_TCP_STEP_IGNORED, &h);
}

// Rules 3 and 4, DATA while ESTABLISHED. Rule 3, in order: acknowledged with
// the number it carries, then delivered; the number expected next toggles.
// Model: data_in_order.
// Rule 4, any other: a repetition whose ACK was lost. It is acknowledged with
// its own number, the one its sender waits for, and never delivered again.
// Model: data_duplicate.
//
// The ACK goes out before any line of the DATA or of the ACK is laid out: the
// sender waits for nothing else, and a block with a long payload takes about
// as long to lay out as the send itself. Those lines still go in ahead of any
// that the send printed, so the trace reads as before.
//
// `peer` is the entry's peer as the lookup copied it; the entry's own port is
// the DATA's destination port, by which the lookup found it.
static void on_data(int s, const vyr_tcp_pdu& pdu, bool expected, const vyr_tcp_sock_addr& peer, TraceLines& lines) {
    const int8_t dist = get_seq_dist(s);
    const uint32_t number = expected ? widen(dist) : pdu.header.seq_num;
    if (expected) set_seq_dist(s, next_seq(dist));
    const vyr_tcp_pdu ack = make_pdu(pdu.header.dest_port, peer.port, VYR_TCP_NO_NUMBER, number, 0, 1);
    auto tell = [&] {
        display_vyr_tcp_pdu(pdu, "pdu reçu");
        trace_puts(expected ? "PDU data recu " : "PDU data recu (Doublon)");
        display_vyr_tcp_pdu(ack, "pdu ack créé :");
        display_vyr_tcp_sock_addr(peer, "adresse de destination :");
    };
    lines.act_then_tell(
        [&] {
            IP_send(ack, peer);
            mark(MARK_ACK_SENT);
        },
        tell);
    trace_puts("pdu ack envoyé");
    if (!expected) {
        report_step(s, VYR_TCP_STEP_ACKED_AGAIN, &pdu.header);
        return;
    }
    // The ACK went out first, so that a message the application holds has
    // always been acknowledged; the queue copies the payload before the
    // reception thread reuses its buffer. The lines that tell of the message
    // are passed on first: the getter writes them before it hands the message
    // over, so they are on the stream before the application can print it.
    lines.pass_on();
    app_buffer_put(pdu.payload);
    trace_puts("data in the buffer");
    report_step(s, VYR_TCP_STEP_DELIVERED, &pdu.header, ++messages_delivered);
}

std::atomic<void (*)(int)> vyrtcp::detail::ack_while_waiting_pause{nullptr};
std::atomic<void (*)(int)> vyrtcp::detail::handshake_ack_pause{nullptr};

// Rule 5. Any ACK while SYN_RECEIVED, whatever its numbers: the passive open is
// complete; wake vyr_tcp_accept(). The state is set before `mutex` is taken,
// and accept tests it under `mutex`, so the wake-up cannot be missed.
// Model: handshake_ack.
static void on_handshake_ack(int s, const vyr_tcp_header& h, TraceLines& lines) {
    if (auto pause = handshake_ack_pause.load(std::memory_order_acquire)) pause(s);
    TraceLines::Straight direct(lines);
    trace_puts("PDU ACK recu ");
    set_state(s, ESTABLISHED);
    {
        MutexHold hold(MUTEX_AT_HANDSHAKE_ACK);
        pthread_cond_broadcast(&end_accept_cond);
    }
    trace_puts("Connexion établie");
    report_step(s, VYR_TCP_STEP_STATE, &h);
}

// Rule 7. Anything else: reported with the entry; nothing changes.
// Model: unexpected.
static void on_unexpected(int s, const vyr_tcp_header& h) {
    trace_puts("PDU inattendu recu :");
    display_enhanced_socket(snapshot_socket(s), "l'état du socket");
    report_step(s, VYR_TCP_STEP_IGNORED, &h);
}


// Rule 6. An ACK while WAITING whose number differs from the socket's own: the
// socket turns ESTABLISHED without a handshake. Model: ack_waiting.
// vyr_tcp_accept() may have set ACCEPTING since the state was read: written
// over, ESTABLISHED would come without the broadcast that wakes it, or wake it
// with no peer. Only WAITING itself turns ESTABLISHED; in any state that
// took its place the ACK is one no rule expects.
static void on_ack_while_waiting(int s, const vyr_tcp_header& h, TraceLines& lines) {
    if (auto pause = ack_while_waiting_pause.load(std::memory_order_acquire)) pause(s);
    if (!change_state(s, WAITING, ESTABLISHED)) return on_unexpected(s, h);
    TraceLines::Straight direct(lines);
    trace_puts("PDU ACK de Data recu ");
    report_step(s, VYR_TCP_STEP_STATE, &h);
}

// The first entry whose own port is `port`, or -1, and a copy of that entry's
// peer in `peer`: one hold of `mutex` for all that a DATA's answer needs of
// the address records.
static int find_socket_and_peer(unsigned short port, vyr_tcp_sock_addr* peer) {
    const int n = sockets_in_use();
    MutexHold hold(MUTEX_AT_FIELDS);
    for (int i = 0; i < n; ++i) {
        if (tab_sockets[i].socket.addr.port == port) {
            *peer = tab_sockets[i].dist_addr;
            return i;
        }
    }
    return -1;
}

// The lines of a DATA and of its ACK go out in one write, after the ACK.
static void dispatch(const vyr_tcp_pdu& pdu, vyr_tcp_sock_addr addr, TraceLines& lines) {
    vyr_tcp_sock_addr peer{};
    const int s = find_socket_and_peer(pdu.header.dest_port, &peer);
    const vyr_tcp_header& h = pdu.header;
    const protocol_state st = s < 0 ? CLOSED : get_state(s);
    // A DATA's block is laid out after its ACK has gone.
    if (is_data(h) && st == ESTABLISHED) return on_data(s, pdu, in_order(s, h), peer, lines);
    display_vyr_tcp_pdu(pdu, "pdu reçu");
    if (s < 0) {
        trace_puts("socket non trouvé");
        return;
    }

    if (h.syn == 1 && st == ACCEPTING) return on_syn(s, pdu, addr, lines);
    if (h.syn == 1 && st == SYN_RECEIVED) return on_duplicate_syn(s, h);
    if (h.ack == 1 && st == SYN_RECEIVED) return on_handshake_ack(s, h, lines);
    if (h.ack == 1 && st == WAITING && h.ack_num != widen(get_seq_loc(s))) return on_ack_while_waiting(s, h, lines);
    on_unexpected(s, h);
}

void process_received_PDU(vyr_tcp_pdu pdu, vyr_tcp_sock_addr addr) {
    if (TraceLines* lines = TraceLines::of_this_thread()) return dispatch(pdu, addr, *lines);
    // Called off the reception loop: lines of its own, written at the end.
    TraceLines lines;
    dispatch(pdu, addr, lines);
}
