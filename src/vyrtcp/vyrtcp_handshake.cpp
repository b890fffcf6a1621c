// SPDX-License-Identifier: MIT
// Connection set-up: the client's active open and its answer to a repeated
// SYN-ACK, the server's passive open and the thread that repeats the server's
// SYN-ACK until the handshake completes.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core_internal.h"
#include "vyrtcp_internal.h"

using namespace vyrtcp::detail;

pthread_cond_t vyrtcp::detail::end_accept_cond = PTHREAD_COND_INITIALIZER;

// The ACK that completes the handshake, for the SYN-ACK whose number the
// entry holds as the peer's.
static vyr_tcp_pdu handshake_ack(int socket, unsigned short own_port, unsigned short peer_port) {
    return make_pdu(own_port, peer_port, VYR_TCP_NO_NUMBER, widen(get_seq_dist(socket)), 0, 1);
}

// The refusals of both forms of connect, before anything is sent: 0 when the
// call may go on.
static int connect_refusal(int socket) {
    // Any entry handed out may be set up: unlike the calls that take only
    // valid_socket(), connect does not refuse a closed one.
    if (!handed_out(socket)) return fail_with(EBADF);
    // The reception thread reads every datagram of the server role: this
    // call's reads would race it, and its receive time-out change under it.
    if (core_in_server_role()) return fail_with(EOPNOTSUPP);
    return 0;
}

// The active open, until `deadline` (0: no limit). Without one, each wait is
// the time-out; with one, no wait goes past it, and once it has passed the
// call gives up where it is, leaving the socket SYN_SENT.
static int open_active(int socket, vyr_tcp_sock_addr addr, long long deadline) {
    set_dist_addr(socket, addr);
    set_seq_loc(socket, 0);
    const unsigned short own_port = get_own_addr(socket).port;
    vyr_tcp_pdu pdu = make_pdu(own_port, addr.port, widen(get_seq_loc(socket)), VYR_TCP_NO_NUMBER, 1, 0);

    display_enhanced_socket(snapshot_socket(socket), "état du socket");
    display_vyr_tcp_pdu(pdu, "envoi du pdu :");
    display_remote_addr(addr, "À l'adresse :");
    // The SYN goes out; SYN_SENT. Model: connect_syn.
    // A bounded open that could send no SYN at all says why, not that no
    // answer came.
    int send_cause = IP_send(pdu, addr) == -1 ? errno : 0;
    set_state(socket, SYN_SENT);
    report_step(socket, VYR_TCP_STEP_STATE);
    // The longest wait the deadline leaves for one of `ms`; 0 once it passed.
    auto bounded = [deadline](int ms) { return deadline == 0 ? ms : std::min(ms, ms_left(deadline)); };
    auto give_up = [&send_cause] { return fail_with(send_cause != 0 ? send_cause : ETIMEDOUT); };

    // Each attempt pauses a time-out, then waits up to a time-out for an
    // answer: the SYN goes again about every two time-outs.
    for (;;) {
        pause_ms(bounded(current_timeout()));
        vyr_tcp_pdu pdu_r{};
        vyr_tcp_sock_addr addr_r{};
        const int wait_ms = bounded(current_timeout());
        if (wait_ms == 0) return give_up();
        if (IP_recv(&pdu_r, &addr_r, static_cast<unsigned long>(wait_ms)) == -1) {
            if (deadline != 0 && ms_left(deadline) == 0) return give_up();
            // No answer in time: the same SYN again. Model: connect_timeout.
            if (IP_send(pdu, addr) == -1)
                send_cause = errno;
            else
                send_cause = 0;
            trace_puts("j'envoie un doublon du syn");
            continue;
        }
        display_vyr_tcp_pdu(pdu_r, "pdu reçu :");
        // A SYN-ACK is known by its two flags alone; anything else is
        // ignored. Model: connect_other.
        if (pdu_r.header.ack != 1 || pdu_r.header.syn != 1) {
            report_step(socket, VYR_TCP_STEP_PASSED_OVER, &pdu_r.header);
            continue;
        }

        // The SYN-ACK is answered by the handshake ACK; ESTABLISHED.
        // Model: connect_synack.

        trace_puts("Bon PDU SYN ACK recu ");
        set_seq_dist(socket, low_byte(pdu_r.header.seq_num));
        pdu = handshake_ack(socket, own_port, addr.port);
        IP_send(pdu, addr);
        trace_puts("PDU ACK de connexion envoyé");
        display_vyr_tcp_sock_addr(get_dist_addr(socket), "à l'adresse:");
        display_vyr_tcp_pdu(pdu, "Pdu ACK : \n");
        set_state(socket, ESTABLISHED);
        report_step(socket, VYR_TCP_STEP_SYNACK_TAKEN, &pdu_r.header);
        break;
    }
    display_enhanced_socket(snapshot_socket(socket), "État du socket aprés l'établissement de la connection :");
    return 0;
}

int vyr_tcp_connect(int socket, vyr_tcp_sock_addr addr) {
    if (connect_refusal(socket) != 0) return -1;
    return open_active(socket, addr, 0);
}

int vyr_tcp_connect_for(int socket, vyr_tcp_sock_addr addr, int timeout_ms) {
    if (connect_refusal(socket) != 0) return -1;
    if (timeout_ms <= 0) return fail_with(EINVAL);
    return open_active(socket, addr, deadline_after_ms(timeout_ms));
}

void vyrtcp::detail::answer_repeated_synack(int socket) {
    trace_puts("PDU SYN ACK recu a nouveau (Doublon) ");
    const vyr_tcp_sock_addr peer = get_dist_addr(socket);
    vyr_tcp_pdu pdu = handshake_ack(socket, get_own_addr(socket).port, peer.port);
    IP_send(pdu, peer);
    trace_puts("PDU ACK de connexion renvoyé");
    display_vyr_tcp_pdu(pdu, "Pdu ACK : \n");
}

// The passive open, until `deadline` (0: no limit).
static int open_passive(int socket, long long deadline) {
    // ACCEPTING, whatever the state was. Model: accept_start.
    const protocol_state before = get_state(socket);
    set_state(socket, ACCEPTING);
    report_step(socket, VYR_TCP_STEP_STATE);

    // The dispatcher sets ESTABLISHED before it broadcasts under `mutex`, and
    // the state is tested under `mutex` here: no wake-up can be missed.
    // Model: accept_return.
    {
        MutexHold hold(MUTEX_AT_ACCEPT_WAIT);
        while (get_state(socket) != ESTABLISHED) {
            if (deadline == 0) {
                hold.wait(end_accept_cond);
            } else if (!hold.wait_until(end_accept_cond, deadline) && get_state(socket) != ESTABLISHED) {
                // No SYN came: the socket is as it was, and a SYN that comes
                // later waits for the next accept. One that came is
                // answered, and its handshake completes without a caller.
                if (change_state(socket, ACCEPTING, before)) report_step(socket, VYR_TCP_STEP_STATE);
                return fail_with(ETIMEDOUT);
            }
        }
    }

    display_enhanced_socket(snapshot_socket(socket), "État du socket aprés la connection :");
    return 0;
}

int vyr_tcp_accept(int socket, vyr_tcp_sock_addr* /*addr: the peer stays in the entry*/) {
    print_call_banner("vyr_tcp_accept");
    if (!valid_socket(socket)) return fail_with(EBADF);
    return open_passive(socket, 0);
}

int vyr_tcp_accept_for(int socket, vyr_tcp_sock_addr* /*addr: the peer stays in the entry*/, int timeout_ms) {
    print_call_banner("vyr_tcp_accept_for");
    if (!valid_socket(socket)) return fail_with(EBADF);
    // Only the server role's reception thread answers a SYN.
    if (!core_in_server_role()) return fail_with(EOPNOTSUPP);
    if (timeout_ms <= 0) return fail_with(EINVAL);
    return open_passive(socket, deadline_after_ms(timeout_ms));
}

void* vyrtcp::detail::attente_ack(void* arg) {
    auto* start = static_cast<arg_thread*>(arg);
    const arg_thread job = *start;
    std::free(start);

    trace_puts("début thread d'envoi de SYN ACK'");
    // The state is tested before the first pause, not after it: the SYN-ACK
    // goes out a second time right behind the dispatcher's, so that one lost
    // copy does not cost the client a whole time-out. Then once per time-out.
    for (;;) {
        protocol_state st = get_state(job.socket);
        // Still SYN_RECEIVED: the SYN-ACK again. Model: repeat_synack.
        // ESTABLISHED: the thread ends. Model: repeat_end.
        // Any other state: nothing is sent, the thread goes on.
        // Model: repeat_idle.
        if (st == SYN_RECEIVED) {
            IP_send(job.pdu_r, get_dist_addr(job.socket));
            trace_puts("je renvoie le Syn ack");
        } else if (st == ESTABLISHED) {
            return nullptr;
        }
        pause_ms(current_timeout());
    }
}
