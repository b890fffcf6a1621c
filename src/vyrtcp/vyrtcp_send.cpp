// SPDX-License-Identifier: MIT
// Reliable send: one DATA PDU in flight, repeated after every time-out until
// the acknowledgement of its one-bit number arrives.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core_internal.h"
#include "marks.h"
#include "vyrtcp_internal.h"

using namespace vyrtcp::detail;

int vyr_tcp_send(int vyr_sock, const char* mesg, int mesg_size) {
    // Any entry of the table, handed out or not: its state decides below, and
    // one that is not connected ends the process.
    if (!in_table(vyr_sock)) return fail_with(EBADF);
    // The reception thread reads every datagram of the server role: a second
    // reader here would race it for the ACK and could wait for ever.
    if (core_in_server_role()) return fail_with(EOPNOTSUPP);
    if (get_state(vyr_sock) != ESTABLISHED) {
        fatal_exit("non non non, t’es pas connecté \n");
    }
    if (mesg_size < 0) return fail_with(EINVAL);
    // The server's reception thread takes no more than payload_size bytes of
    // a DATA: a longer message would arrive cut and still be acknowledged.
    if (mesg_size > payload_size) {
        errno = EMSGSIZE;
        return -1;
    }

    const unsigned short own_port = get_own_addr(vyr_sock).port;
    const vyr_tcp_sock_addr peer = get_dist_addr(vyr_sock);
    const int8_t number = get_seq_loc(vyr_sock);
    vyr_tcp_pdu pdu = make_pdu(own_port, peer.port, widen(number), VYR_TCP_NO_NUMBER, 0, 0);
    // The record serves reception too, hence its writable pointer; a PDU
    // sent is only read.
    pdu.payload.data = const_cast<char*>(mesg);
    pdu.payload.size = mesg_size;

    // The DATA goes out; WAITING. Model: send_data.
    mark(MARK_DATA_SEND);
    int sent_size = IP_send(pdu, peer);
    int send_cause = sent_size == -1 ? errno : 0;
    mark(MARK_DATA_SENT);
    set_state(vyr_sock, WAITING);
    report_step(vyr_sock, VYR_TCP_STEP_STATE);

    vyr_tcp_header ack_taken{};
    for (;;) {
        vyr_tcp_pdu pdu_r{};
        vyr_tcp_sock_addr addr_r{};
        if (IP_recv(&pdu_r, &addr_r, static_cast<unsigned long>(current_timeout())) == -1) {
            // No answer in time: the same DATA again. Model: send_timeout.
            sent_size = IP_send(pdu, peer);
            if (sent_size == -1) send_cause = errno;
            trace_puts("j'envoie un doublon");
            continue;
        }
        mark(MARK_ACK_READ);
        trace_puts("PDU ACK de Data recu ");
        display_vyr_tcp_pdu(pdu_r, "pdu reçu :");
        const vyr_tcp_header& h = pdu_r.header;
        // A SYN-ACK is never the acknowledgement of DATA, whatever its number:
        // the peer repeats it until it has seen the handshake ACK. The ACK
        // of this DATA ends the wait. Model: send_ack.
        if (h.ack == 1 && h.syn == 0 && h.ack_num == widen(number)) {
            trace_puts("le bon Ack a été reçu");
            set_state(vyr_sock, ESTABLISHED);
            ack_taken = h;
            break;
        }
        // A repeated SYN-ACK: the handshake ACK went missing and is sent
        // again. Model: send_synack.
        // Anything else is ignored. Model: send_other.
        if (h.ack == 1 && h.syn == 1) {
            answer_repeated_synack(vyr_sock);
            report_step(vyr_sock, VYR_TCP_STEP_SYNACK_AGAIN, &h);
        } else {
            report_step(vyr_sock, VYR_TCP_STEP_PASSED_OVER, &h);
        }
    }
    set_seq_loc(vyr_sock, next_seq(number));
    report_step(vyr_sock, VYR_TCP_STEP_ACK_TAKEN, &ack_taken);
    mark(MARK_SEND_DONE);
    // The latest transmission failed: its cause, which the reads since may
    // have overwritten.
    if (sent_size == -1) errno = send_cause;
    return sent_size;
}
