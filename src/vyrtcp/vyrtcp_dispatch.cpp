// The server's reaction to every incoming PDU, on the reception thread. The
// socket is found by the PDU's destination port; then the first of seven rules
// that holds, on (flags, sequence number, state), decides.
#include <cstdio>
#include <cstdlib>

#include "vyrtcp_internal.h"

// SYN on an accepting socket: its sender becomes the peer, the SYN-ACK goes
// out and a thread repeats it until the handshake ACK arrives.
static void on_syn(int s, const vyr_tcp_pdu& pdu, vyr_tcp_sock_addr from) {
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
}

// DATA acknowledged with `ack_num`; in order, it is also delivered.
static void acknowledge_data(int s, const vyr_tcp_pdu& pdu, bool in_order) {
    const vyr_tcp_sock_addr peer = get_dist_addr(s);
    // In order, the number acknowledged is the one expected, which the DATA
    // carries; a repetition is acknowledged with its own number, the one its
    // sender waits for.
    const uint32_t number = in_order ? widen(get_seq_dist(s)) : pdu.header.seq_num;
    vyr_tcp_pdu ack = make_pdu(get_own_addr(s).port, peer.port, VYR_TCP_NO_NUMBER, number, 0, 1);
    if (in_order) {
        trace_puts("PDU data recu ");
        set_seq_dist(s, next_seq(get_seq_dist(s)));
    } else {
        trace_puts("PDU data recu (Doublon)");
    }
    display_vyr_tcp_pdu(ack, "pdu ack créé :");
    display_vyr_tcp_sock_addr(peer, "adresse de destination :");
    IP_send(ack, peer);
    trace_puts("pdu ack envoyé");
    if (in_order) {
        // The ACK goes out first; the queue copies the payload before the
        // reception thread reuses its buffer.
        app_buffer_put(pdu.payload);
        trace_puts("data in the buffer");
    }
}

// Handshake ACK: the passive open is complete; wake vyr_tcp_accept().
static void on_handshake_ack(int s) {
    trace_puts("PDU ACK recu ");
    set_state(s, ESTABLISHED);
    if (pthread_mutex_lock(&mutex) != 0) error("erreur lock mutex", 454);
    pthread_cond_broadcast(&end_accept_cond);
    if (pthread_mutex_unlock(&mutex) != 0) error("erreur unlock mutex", 456);
    trace_puts("Connexion établie");
}

static void on_unexpected(int s) {
    trace_puts("PDU inattendu recu :");
    display_enhanced_socket(snapshot_socket(s), "l'état du socket");
}

void process_received_PDU(vyr_tcp_pdu pdu, vyr_tcp_sock_addr addr) {
    display_vyr_tcp_pdu(pdu, "pdu reçu");
    const int s = find_socket_by_port(pdu.header.dest_port);
    if (s < 0) {
        trace_puts("socket non trouvé");
        return;
    }
    const vyr_tcp_header& h = pdu.header;
    const protocol_state st = get_state(s);

    if (h.syn == 1 && st == ACCEPTING) {
        on_syn(s, pdu, addr);
    } else if (h.syn == 1 && st == SYN_RECEIVED) {
        // The repetition thread answers duplicates; nothing more here.
        trace_puts("Doublon PDU SYN recu");
    } else if (h.ack == 0 && h.syn != 1 && st == ESTABLISHED) {
        // A SYN is never data, even when its number is the one expected.
        acknowledge_data(s, pdu, h.seq_num == widen(get_seq_dist(s)));
    } else if (h.ack == 1 && st == SYN_RECEIVED) {
        on_handshake_ack(s);
    } else if (h.ack == 1 && st == WAITING && h.ack_num != widen(get_seq_loc(s))) {
        trace_puts("PDU ACK de Data recu ");
        set_state(s, ESTABLISHED);
    } else {
        on_unexpected(s);
    }
}
