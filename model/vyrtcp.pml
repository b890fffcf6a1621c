/* SPDX-License-Identifier: MIT */
/*
 * VYR-TCP as the library runs it: one client (vyr_tcp_connect, then
 * vyr_tcp_send for each message, then vyr_tcp_close) and one server
 * (vyr_tcp_bind, vyr_tcp_accept, the reception thread running the
 * dispatcher, the thread that repeats the SYN-ACK), joined by one channel
 * each way. A channel keeps order, as loopback UDP does, and may drop any
 * datagram, as the loss emulator does; a datagram sent into a full channel is
 * dropped too, as a full receive buffer does: a UDP send never waits.
 *
 * Time is not modelled: a time-out or a pause ends on time once everything
 * sent has been read or lost and no thread is part-way through what it does
 * with a datagram; it may also end early, while a datagram is still on its
 * way to the other end (as often as it likes unless EARLY bounds it). The
 * client's time-out never ends early while a datagram waits for it: its read
 * returns that datagram at once.
 *
 * Each rule below is marked "rule NAME: FUNCTION, what" and the code's comment
 * for the same rule ends with "Model: NAME.", inside FUNCTION or right above
 * its definition.
 *
 * Options (none: the sound model):
 *   MSGS=n     messages the client sends (6)
 *   CAP=n      datagrams a channel holds (4)
 *   LOSS=n     at most n datagrams lost for each message: the count
 *              starts again at each delivery, so that the losses of a run
 *              are unbounded; a full channel drops whatever the count
 *              (otherwise any number)
 *   EARLY=n    at most n early time-outs for each message, counted as the
 *              losses (otherwise any number)
 *   DUPLICATE=ch  the channel ch (c2s, to the server, or s2c, to the
 *              client) may deliver one datagram twice, the copy later than
 *              the original
 *   REORDER=ch    the channel ch may hold one datagram back and deliver it
 *              later than those sent after it
 *   RESTART    the client may be restarted, once, while the server runs
 *   STRAY_ACK  one ACK with number 1 reaches the server from the client's
 *              port, sent by another program
 *   WITNESS=k  an assertion fails where witness k is reached: the checks
 *              that hold are shown to reach what they are about
 */

#ifndef MSGS
#define MSGS 6
#endif
#ifndef CAP
#define CAP 4
#endif

/* protocol_state */
#define IDLE         0
#define CLOSED       1
#define SYN_SENT     2
#define SYN_RECEIVED 3
#define ESTABLISHED  4
#define ACCEPTING    6
#define WAITING      7

/* A number the PDU does not carry (0xFFFFFFFF on the wire). */
#define NONE 255

#ifdef WITNESS
#define reach(k) assert(WITNESS != k)
#else
#define reach(k) skip
#endif

/* A PDU: its two flags, its two numbers and, for DATA, which message it is
 * (the client's count of vyr_tcp_send calls made before it). */
chan c2s = [CAP] of { bit, bit, byte, byte, byte };
chan s2c = [CAP] of { bit, bit, byte, byte, byte };

byte sent;              /* messages handed to vyr_tcp_send */
byte taken;             /* messages the server took in order: their ACK sent */
byte delivered;         /* messages the server queued for its application */
byte acked;             /* messages whose ACK the client took */
byte cstate = IDLE;     /* the client's socket */
byte sstate = IDLE;     /* the server's socket */
byte s_seq_dist;        /* the server's NoSeqDist; its NoSeqLoc stays 0 */
bool took_syn;          /* the server has answered a SYN */
bool handshake_done;    /* the server has taken the handshake ACK */
bool accepted;          /* vyr_tcp_accept has returned */
bool asleep;            /* vyr_tcp_accept waits on end_accept_cond */
bool cli_done;          /* a client has closed after its last message */
bit cause;              /* a datagram has been lost, held back or copied,
                           or a timer has expired early */
byte lost;              /* datagrams lost since the last delivery, under LOSS */
byte early;             /* early time-outs since the last delivery, under EARLY */
bool spent;             /* a message was delivered after every loss and
                           early time-out its budget allows */
byte restarts;          /* clients started again */
byte mid;               /* threads part-way through a datagram they read */

/* The ladder line for a PDU, printed when a trail is replayed. */
inline ladder(ch, f_syn, f_ack, f_seq, f_acknum, f_msg) {
  if
  :: ch == c2s -> printf("client -> server  ")
  :: else -> printf("client <- server  ")
  fi;
  if
  :: f_syn == 1 && f_ack == 0 -> printf("SYN     seq %d\n", f_seq)
  :: f_syn == 1 && f_ack == 1 -> printf("SYN-ACK seq %d ack %d\n", f_seq, f_acknum)
  :: f_syn == 0 && f_ack == 1 -> printf("ACK     ack %d\n", f_acknum)
  :: f_syn == 0 && f_ack == 0 -> printf("DATA    seq %d  message %d\n", f_seq, f_msg)
  fi
}

/* rule lossy_send: core_lossy_send, a datagram is sent or dropped */
inline ip_send(ch, f_syn, f_ack, f_seq, f_acknum, f_msg) {
  atomic {
  ladder(ch, f_syn, f_ack, f_seq, f_acknum, f_msg);
  if
  :: nfull(ch) -> ch!f_syn, f_ack, f_seq, f_acknum, f_msg
#ifdef LOSS
  :: nfull(ch) && lost < LOSS -> lost++; cause = 1; printf("    (lost)\n")
#else
  :: nfull(ch) -> cause = 1; printf("    (lost)\n")
#endif
  :: full(ch) -> cause = 1; reach(3); printf("    (dropped: the receiver's buffer is full)\n")
  fi
  }
}

/* Timers. A process that waits on a timer arms it (a timed read, a pause);
 * the clock ticks once everything sent has been read or lost (both channels
 * empty, or what is left will never be read) and no thread is part-way
 * through a datagram it has read; every armed timer then expires at once:
 * timers of the same period take turns, as the client's time-out and the
 * server's pause both last `timeout`. A timer may also expire early, on its
 * own, while a datagram is still on its way: any number of times unless EARLY
 * bounds it. The client's read is a timer too, one that cannot expire while
 * a datagram waits to be read: it may expire early only when `quiet`. */
bool c_armed;           /* the client waits in a timed read */
bool r_armed;           /* the repetition thread pauses */
#ifdef EARLY
#define EXPIRES(t, quiet) if :: t == 0 :: t == 1 && quiet && early < EARLY -> early++; cause = 1 fi; t = 1
#else
#define EXPIRES(t, quiet) if :: t == 0 :: t == 1 && quiet -> cause = 1 fi; t = 1
#endif

proctype Clock() {
end_tick:
  do
  :: atomic { mid == 0 && empty(c2s) && empty(s2c) && (c_armed || r_armed) -> c_armed = 0; r_armed = 0 }
  /* Once the client has ended, nobody reads what is left for it. */
  :: atomic { mid == 0 && empty(c2s) && cli_done && r_armed -> r_armed = 0 }
  od
}

/* What the client does with a PDU it has read is one step: nothing else
 * reads what the client holds. */
#define FORGET syn = 0; ack = 0; seq = 0; acknum = 0; msg = 0

proctype Client() {
  bit seq_loc;          /* NoSeqLoc */
  byte seq_dist;        /* NoSeqDist */
  bit syn, ack;
  byte seq, acknum, msg;
  byte number;          /* which message the DATA in flight is */

  /* vyr_tcp_connect and vyr_tcp_connect_for share one body, open_active;
   * the model's client never gives up, as vyr_tcp_connect does not. */
  /* rule connect_syn: open_active, the SYN goes out; SYN_SENT */
  atomic {
    seq_loc = 0;
    ip_send(c2s, 1, 0, seq_loc, NONE, 0);
    cstate = SYN_SENT;
    c_armed = 1
  };
  do
  :: atomic { s2c?syn, ack, seq, acknum, msg -> mid++ };
     if
     /* rule connect_synack: open_active, a SYN-ACK is answered by the
      * handshake ACK; ESTABLISHED */
     :: syn == 1 && ack == 1 ->
        atomic {
          printf("client takes the SYN-ACK: ESTABLISHED\n");
          seq_dist = seq;
          ip_send(c2s, 0, 1, NONE, seq_dist, 0);
          cstate = ESTABLISHED;
          c_armed = 0;
          FORGET; mid--
        };
        break
     /* rule connect_other: open_active, any other PDU is ignored */
     :: else -> atomic { c_armed = 1; FORGET; mid-- }
     fi
  /* rule connect_timeout: open_active, no answer; the SYN again */
  :: atomic { EXPIRES(c_armed, empty(s2c)); ip_send(c2s, 1, 0, seq_loc, NONE, 0) }
  od;

  do
  :: sent < MSGS ->
#ifdef RESTART
     if
     :: restarts == 0 ->
        atomic { printf("client restarts\n"); restarts++; cstate = IDLE; run Client() };
        goto gone
     :: true
     fi;
#endif
     /* rule send_data: vyr_tcp_send, the DATA goes out; WAITING */
     atomic {
       number = sent;
       sent++;
       ip_send(c2s, 0, 0, seq_loc, NONE, number);
       cstate = WAITING;
       c_armed = 1
     };
     do
     :: atomic { s2c?syn, ack, seq, acknum, msg -> mid++ };
        if
        /* rule send_ack: vyr_tcp_send, the ACK with the DATA's number ends
         * the wait; ESTABLISHED, the number flips */
        :: ack == 1 && syn == 0 && acknum == seq_loc ->
           atomic {
             printf("client takes the ACK of message %d: ESTABLISHED\n", number);
             /* an acknowledged message has been taken by the server, which
              * queues it next */
             assert(taken > number);
             if :: delivered <= number -> reach(12) :: else fi;
             acked++;
             cstate = ESTABLISHED;
             seq_loc = 1 - seq_loc;
             c_armed = 0;
             FORGET; mid--
           };
           break
        /* rule send_synack: vyr_tcp_send, a repeated SYN-ACK is answered by
         * the handshake ACK again */
        :: ack == 1 && syn == 1 ->
           atomic {
             reach(7);
             ip_send(c2s, 0, 1, NONE, seq_dist, 0);
             c_armed = 1;
             FORGET; mid--
           }
        /* rule send_other: vyr_tcp_send, any other PDU is ignored */
        :: else -> atomic { c_armed = 1; FORGET; mid-- }
        fi
     /* rule send_timeout: vyr_tcp_send, no answer; the same DATA again */
     :: atomic {
          EXPIRES(c_armed, empty(s2c));
          /* with time-outs longer than a round trip, never without a loss,
           * a datagram held back or copied, or an early time-out */
          assert(cause);
          reach(4);
          ip_send(c2s, 0, 0, seq_loc, NONE, number)
        }
     od
  :: else -> break
  od;
  /* rule close: vyr_tcp_close, CLOSED; nothing is sent */
  atomic {
    cstate = CLOSED; cli_done = true; reach(1);
    if :: spent -> reach(10) :: else fi
  };
gone:
  skip
}

/* attente_ack: one per SYN answered; it repeats its own SYN-ACK. */
proctype Repeater(byte r_seq, r_acknum) {
  byte st;
  do
  :: atomic { st = sstate; mid++ };
     if
     /* rule repeat_synack: attente_ack, SYN_RECEIVED; the SYN-ACK again */
     :: st == SYN_RECEIVED -> atomic { ip_send(s2c, 1, 1, r_seq, r_acknum, 0); st = 0; mid-- }
     /* rule repeat_end: attente_ack, ESTABLISHED; the thread ends */
     :: st == ESTABLISHED -> atomic { st = 0; mid-- }; break
     /* rule repeat_idle: attente_ack, any other state; nothing is sent */
     :: else -> atomic { st = 0; mid-- }
     fi;
     r_armed = 1;
     EXPIRES(r_armed, true)
  od
}

/* The reception thread: one PDU at a time through process_received_PDU. */
proctype Reception() {
  bit syn, ack;
  byte seq, acknum, msg;
  byte st, rule;

end_wait:
  do
  :: atomic { c2s?syn, ack, seq, acknum, msg -> mid++ };
     /* The state the rules test is read once, before any rule runs; the
      * application thread may change it in between. */
     st = sstate;
     d_step {
       rule = 7;
       if
       :: syn == 1 && st == ACCEPTING -> rule = 1
       :: else ->
          if
          :: syn == 1 && st == SYN_RECEIVED -> rule = 2
          :: else ->
             if
             :: ack == 0 && syn != 1 && st == ESTABLISHED && seq == s_seq_dist -> rule = 3
             :: else ->
                if
                :: ack == 0 && syn != 1 && st == ESTABLISHED -> rule = 4
                :: else ->
                   if
                   :: ack == 1 && st == SYN_RECEIVED -> rule = 5
                   :: else ->
                      if
                      :: ack == 1 && st == WAITING && acknum != 0 -> rule = 6
                      :: else -> skip
                      fi
                   fi
                fi
             fi
          fi
       fi
     };
     if
     /* rule syn_accepting: on_syn, rule 1; the SYN's sender is the peer,
      * the SYN-ACK goes out, its repetition starts */
     :: rule == 1 ->
        atomic {
          printf("server takes the SYN: SYN_RECEIVED\n");
          sstate = SYN_RECEIVED;
          s_seq_dist = seq;
          took_syn = true;
          ip_send(s2c, 1, 1, 0, s_seq_dist, 0);
          run Repeater(0, s_seq_dist)
        }
     /* rule syn_duplicate: on_duplicate_syn, rule 2; nothing is sent */
     :: rule == 2 -> printf("server ignores the SYN (a duplicate)\n")
     /* rule data_in_order: on_data, rule 3; the ACK with the number
      * expected goes out, the number expected flips (nothing else reads
      * it), then, a step later, the message is queued */
     :: rule == 3 ->
        atomic {
          ip_send(s2c, 0, 1, NONE, s_seq_dist, 0);
          s_seq_dist = 1 - s_seq_dist;
          printf("server acknowledges message %d\n", msg);
          taken++
        };
progress_delivered:
        atomic {
          printf("server delivers message %d\n", msg);
          /* in order, once, on a connection whose handshake is done */
          assert(msg == delivered && delivered < sent && handshake_done);
          /* queued only once its ACK has gone out */
          assert(taken == delivered + 1);
          delivered++;
#if defined(LOSS) && defined(EARLY)
          if :: lost == LOSS && early == EARLY -> spent = true :: else fi;
#endif
          lost = 0; early = 0
        }
     /* rule data_duplicate: on_data, rule 4; acknowledged with its own
      * number, not queued */
     :: rule == 4 ->
        atomic {
          printf("server takes the DATA as a duplicate\n");
          reach(2);
          ip_send(s2c, 0, 1, NONE, seq, 0)
        }
     /* rule handshake_ack: on_handshake_ack, rule 5; ESTABLISHED, then
      * vyr_tcp_accept is woken by a broadcast under the mutex */
     :: rule == 5 ->
        atomic {
          printf("server takes the handshake ACK: ESTABLISHED\n");
          if :: acknum != 0 -> reach(11) :: else fi;
          sstate = ESTABLISHED;
          handshake_done = true
        };
        atomic { if :: asleep -> reach(6) :: else fi; asleep = false }
     /* rule ack_waiting: on_ack_while_waiting, rule 6; ESTABLISHED in place
      * of WAITING, without a handshake, unless the state has moved on */
     :: rule == 6 ->
        atomic {
          if
          :: sstate == WAITING ->
             printf("server takes the ACK while WAITING: ESTABLISHED\n");
             reach(8);
             sstate = ESTABLISHED
          :: else -> printf("server ignores the PDU (unexpected)\n"); reach(9)
          fi;
          /* vyr_tcp_accept asleep with ESTABLISHED: only rule 5 wakes it */
          assert(!(asleep && sstate == ESTABLISHED))
        }
     /* rule unexpected: on_unexpected, rule 7; nothing changes */
     :: rule == 7 -> printf("server ignores the PDU (unexpected)\n")
     fi;
     d_step { syn = 0; ack = 0; seq = 0; acknum = 0; msg = 0; st = 0; rule = 0; mid-- }
  od
}

/* The server program's main thread. */
proctype ServerMain() {
  /* rule bind: vyr_tcp_bind, WAITING */
  atomic { printf("server binds: WAITING\n"); sstate = WAITING };
  /* vyr_tcp_accept and vyr_tcp_accept_for share one body, open_passive;
   * the model's server waits without a bound, as vyr_tcp_accept does. */
  /* rule accept_start: open_passive, ACCEPTING whatever the state was */
  atomic { printf("server accepts: ACCEPTING\n"); sstate = ACCEPTING };
  /* rule accept_return: open_passive, under the mutex: returns once
   * ESTABLISHED, otherwise sleeps until a broadcast */
  do
  :: atomic {
       sstate == ESTABLISHED -> printf("server's accept returns\n"); accepted = true;
       assert(took_syn)  /* only once a client has been answered */
     };
     break
  :: atomic { sstate != ESTABLISHED -> printf("server's accept sleeps\n"); asleep = true };
     !asleep
  od;
  /* vyr_tcp_recv for ever */
end_recv:
  false
}

#if defined(DUPLICATE) || defined(REORDER)
#ifdef DUPLICATE
#define MEDDLED DUPLICATE
#else
#define MEDDLED REORDER
#endif
/* Once, a datagram on the channel MEDDLED is taken aside (a copy of it, or
 * the datagram itself) and delivered later, behind those sent after it. */
proctype Meddler() {
  bit syn, ack;
  byte seq, acknum, msg;
#ifdef DUPLICATE
  atomic { MEDDLED?<syn, ack, seq, acknum, msg> -> cause = 1; printf("    (the channel keeps a copy of the next datagram)\n") };
#else
  atomic { MEDDLED?syn, ack, seq, acknum, msg -> cause = 1; printf("    (the channel holds the next datagram back)\n") };
#endif
  atomic {
    nfull(MEDDLED) -> printf("    (the channel delivers it now)\n");
    MEDDLED!syn, ack, seq, acknum, msg
  }
}
#endif

#ifdef STRAY_ACK
/* The server reads whatever comes from the client's port, whichever program
 * sends it. */
proctype Stray() {
  atomic { nfull(c2s) -> printf("another program -> server  ACK     ack 1\n"); c2s!0, 1, NONE, 1, 0 }
}
#endif

init {
  atomic {
    run Clock();
    run Reception();
    run ServerMain();
    run Client();
#if defined(DUPLICATE) || defined(REORDER)
    run Meddler();
#endif
#ifdef STRAY_ACK
    run Stray();
#endif
  }
}

/* Under weak fairness and bounded losses: the handshake completes, the client
 * ends and every message is delivered; and an ACK the client takes is
 * followed by the delivery of its message. */
ltl complete { <> (accepted && cli_done && delivered == sent) }
ltl ack_then_delivery { [] (acked > delivered -> <> (delivered >= acked)) }
