// SPDX-License-Identifier: MIT
// The lab's own channel, beyond the library's loss: a PDU dropped by what it
// is, a late copy of a DATA, a DATA held back behind the next one, and a line
// with a delay. They live in the ends' processes, on the loss emulator's
// channel hook and the ends' observers; the programs never have them.
#ifndef VYRTCP_LAB_FAULTS_H
#define VYRTCP_LAB_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vyrtcp.h"

namespace vyrtcp_lab {

// What --drop KIND[:M][#K] can name.
enum class DropKind { Syn, SynAck, HandshakeAck, Data, Ack };

// One form of --drop by kind: the `nth` sending of a PDU.
struct DropForm {
    std::string text;  // as given
    DropKind kind = DropKind::Syn;
    unsigned long message = 0;  // data, ack: from 1; 0 for the handshake's kinds
    unsigned long nth = 1;
};

struct Faults {
    // A copy of message `duplicate`'s DATA goes out again just after message
    // `duplicate_after` was acknowledged; 0: none.
    unsigned long duplicate = 0, duplicate_after = 0;
    // Message `reorder`'s first DATA is held back until the next DATA with
    // the other number has gone; 0: none.
    unsigned long reorder = 0;
    std::vector<DropForm> drops;
    // Every datagram reaches the other end `delay_ms` after it went, plus a
    // draw in [0, jitter_ms]; 0 and 0: straight away.
    unsigned delay_ms = 0, jitter_ms = 0;
    bool delayed() const { return delay_ms != 0 || jitter_ms != 0; }
};

// "M[:K]" into `f`; an empty text, or why it is refused.
std::string parse_duplicate(const std::string& text, Faults& f);
// "MS[:JITTER]" into `f`; an empty text, or why it is refused.
std::string parse_delay(const std::string& text, Faults& f);
// Whether `item` is a form by kind (it starts with one of the kinds' names);
// if so, it is read into `form`, `why` saying what is wrong when it is not a
// form this lab takes.
bool parse_drop_form(const std::string& item, DropForm& form, std::string* why);
// Whether the faults fit a run of `messages` messages: an empty text, or why not.
std::string check_faults(const Faults& f, size_t messages);
// "syn", "syn-ack", ...; and the end that sends such a PDU.
const char* drop_kind_name(DropKind k);
bool sent_by_client(DropKind k);

// What the channel knows of a datagram beyond its bytes, told with it.
struct ChannelNote {
    unsigned long message = 0;  // the DATA's message, or the one an ACK answers; 0: none
    std::string asked;          // the --drop form that dropped it; empty: none
    const char* channel = "";   // "copy": a copy the channel made (--duplicate)
    bool held = false;          // held back by the channel (--reorder), as the end sent it
    bool released = false;      // a held one the channel sends late
    bool delayed = false;       // put on the line with a delay
};

// Tells the lab of a datagram the channel sent (or dropped) on an end's
// behalf, at the time the end sent it; the library's observer will not.
using ChannelTeller = void (*)(const vyr_tcp_datagram& d, const ChannelNote& note);

// An end's side, from its first socket call to its end: the hook set.
// `seed` draws the line's delays; `messages` are what the client sends.
void start_channel(bool client, const Faults& f, unsigned long seed, const std::vector<std::string>& messages,
                   ChannelTeller tell);
// From the end's observer of datagrams, on the thread that moved it: false
// when the lab is not to report it (the channel told of it already); else
// `note` says what the channel knows of it.
bool channel_observed(const vyr_tcp_datagram& d, ChannelNote* note);
// From the server's observer of steps.
void channel_step(const vyr_tcp_step& s);
// The client's main thread: which message goes (from 1), which was acknowledged.
void channel_sending(unsigned long message);
void channel_acknowledged(unsigned long message);
// Sends every copy still held, and waits (bounded) until the line has
// carried all it holds: the client lingers until they have gone.
void channel_flush();
// Ends the end's process with `status` once no datagram is between its send
// and its report to the lab, nor any report of the observers under way: what
// the end did before it ended is all told.
[[noreturn]] void end_now(int status);

}  // namespace vyrtcp_lab

#endif
