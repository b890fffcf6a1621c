// SPDX-License-Identifier: MIT
// What a lab run saw: the PDUs each end sent or lost, when the other end read
// them, and the messages the server delivered; and two ways of showing it,
// the live ladder and the summary (the ladder tool draws the picture).
#ifndef VYRTCP_LAB_RUN_H
#define VYRTCP_LAB_RUN_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lab_faults.h"
#include "vyrtcp.h"

namespace vyrtcp_lab {

enum class Side { Client, Server };
// The library's reading of a PDU's kind, and the order the summary counts them.
using Kind = vyr_tcp_pdu_kind;
inline constexpr Kind kKindOrder[] = {VYR_TCP_KIND_SYN, VYR_TCP_KIND_SYN_ACK, VYR_TCP_KIND_ACK, VYR_TCP_KIND_DATA,
                                      VYR_TCP_KIND_OTHER};
inline constexpr int kKinds = 5;
inline const char* kind_name(Kind k) { return vyr_tcp_kind_name(k); }
// A state's name, as the trace prints it.
const char* state_name(protocol_state s);
// CLOCK_MONOTONIC in microseconds, as the observer times what it reports.
uint64_t monotonic_usec();
const char* side_name(Side s);

// Bytes as hex digits, "-" for none, and back; the lines between the ends
// and the lab carry bytes so.
std::string hex_of(const char* bytes, size_t size);
std::string bytes_of_hex(const std::string& hex);

// One observer report of an end, as it travels to the lab on one line.
struct Report {
    Side side = Side::Client;
    vyr_tcp_datagram_event event = VYR_TCP_DATAGRAM_SENT;
    uint64_t time_usec = 0;
    // A reception: when the datagram reached the socket, and whether the
    // kernel stamped it so (else it is the read's time).
    uint64_t socket_usec = 0;
    bool stamped = false;
    vyr_tcp_header header{};
    int size = 0;
    int payload_size = 0;
    std::string payload_start;  // the first bytes of the payload
    // A client's DATA that the lab's channel sent on its own: "copy" (sent
    // again, --duplicate) or "held" (held back, --reorder; since `held_usec`).
    std::string channel;
    uint64_t held_usec = 0;
    // What the end's channel knew of it (see ChannelNote).
    unsigned long message = 0;
    std::string asked;
    bool held = false, delayed = false;
};
// The line for `d`, newline included; short enough for one atomic pipe write.
std::string report_line(Side side, const vyr_tcp_datagram& d);
std::optional<Report> parse_report(const std::string& line);

// One step of an end's protocol, as it travels to the lab on one line.
struct Step {
    Side side = Side::Client;
    vyr_tcp_step_kind kind = VYR_TCP_STEP_STATE;
    uint64_t time_usec = 0;
    protocol_state state = IDLE;
    int seq_loc = 0, seq_dist = 0, queued = 0;
    unsigned long message = 0;
    bool has_pdu = false;
    vyr_tcp_header header{};
    // As the lab tells it, once the run has taken it; `alarm` when it shows
    // the protocol delivering the wrong message or refusing a new one.
    std::string text;
    std::string short_text;  // for the drawing's narrow margin
    bool alarm = false;
};
std::string step_line(Side side, const vyr_tcp_step& s);
std::optional<Step> parse_step(const std::string& line);

// What an end holds, as its latest step told.
struct Holds {
    bool known = false;
    protocol_state state = IDLE;
    int seq_loc = 0, seq_dist = 0, queued = 0;
};

// A PDU one end sent, or lost on its way out.
struct Pdu {
    Report sent;
    Kind kind = VYR_TCP_KIND_OTHER;
    int nth = 0;  // its place among the datagrams its end sent, the lost ones counted, from 1
    bool lost = false;
    std::optional<uint64_t> read_usec;    // when the other end read it
    std::optional<uint64_t> socket_usec;  // when it reached the other end's socket
    // A copy of the same end's previous PDU of the same kind; `gap_usec` since it.
    bool repeat = false;
    uint64_t gap_usec = 0;
    bool at_once = false;  // the SYN-ACK's copy the repeating thread sends at once
};

// The live ladder's lines fit this many columns (escapes aside).
inline constexpr size_t kLadderWidth = 80;
// What the ladder's columns hold, the line above them.
std::string ladder_head();

struct Settings {
    unsigned loss_client = 0, loss_server = 0;  // percent
    int timeout_ms = 100;
    unsigned long seed = 0;
    std::vector<unsigned long> drops[2];  // --drop: places among the datagrams the client, the server sends
    std::vector<std::string> messages;
    Faults faults;                         // the lab's channel
    std::vector<std::string> drop_forms;   // --drop, every form as given
    std::string lesson;                    // --lesson NAME; empty: none
    std::vector<std::string> command_equivalent;  // a lesson's whole command
};

class Run {
public:
    explicit Run(const Settings& s) : settings_(s), delivered_times_(s.messages.size(), 0) {}

    // Takes the reports in the order of their times; returns the index of the
    // PDU a send or a loss made, or of the PDU a reception read (-1: none).
    struct Added {
        int index = -1;
        bool read = false;  // a reception
    };
    Added add(const Report& r);
    // Takes a step, in the same order; returns the line it makes on the
    // ladder (a delivery, a repetition refused), or nothing.
    std::optional<std::string> add(const Step& s, bool colour);
    // Both ends' state, short: "c: EST next=1 | s: EST expect=0".
    // Its short form, for a line with less room: "c:EST/1 s:EST/0".
    std::string state_column(bool brief = false) const;
    void delivered(const std::string& message) { delivered_.push_back(message); }

    const std::vector<Pdu>& pdus() const { return pdus_; }
    size_t delivered_count() const { return delivered_.size(); }
    size_t messages() const { return settings_.messages.size(); }
    uint64_t elapsed_usec() const { return pdus_.empty() ? 0 : pdus_.back().sent.time_usec - start_usec(); }
    int losses() const;
    int repetitions() const;
    // Whether the server delivered every message exactly once, in order.
    bool exact() const { return delivered_ == settings_.messages; }

    // One line of the live ladder (no newline); coloured with ANSI escapes when asked.
    std::string ladder_line(const Pdu& p, bool colour) const;
    // What the ladder says of `p` beside its fields: a loss, a repeat, a copy.
    std::string pdu_note(const Pdu& p) const;
    uint64_t start_usec() const { return pdus_.empty() ? 0 : pdus_.front().sent.time_usec; }
    const Settings& settings() const { return settings_; }
    const std::vector<Step>& steps() const { return steps_; }
    // The PDUs sent and the steps, in the order the run took them: whether
    // a step, and its index among the steps or the PDUs.
    const std::vector<std::pair<bool, size_t>>& taken() const { return taken_; }
    std::string progress_line() const;
    std::vector<std::string> summary() const;

    // What the stop-and-wait model expects the run to take, in microseconds:
    // the handshake's pause, a round trip per exchange, and what each loss
    // that happened cost.
    double model_usec() const;
    // The time-out as the run waited it: the median gap before a DATA's
    // repeat, or the one asked when no DATA was repeated.
    double timeout_usec() const;
    // One line for each --drop place its end never reached.
    std::vector<std::string> unmet_drops() const;

private:
    bool asked_by_drop(const Pdu& p) const;
    // What the loss of `p` cost, `synacks_lost_before` SYN-ACKs lost before
    // it when it is a SYN-ACK the handshake still waited for, and whether a
    // handshake ACK came through before it.
    double loss_cost_usec(const Pdu& p, size_t synacks_lost_before, bool handshake_done) const;
    std::string delivery_line() const;
    std::string with_column(const std::string& text) const;

    Settings settings_;
    std::vector<Pdu> pdus_;
    std::vector<std::string> delivered_;
    std::vector<Step> steps_;
    std::vector<std::pair<bool, size_t>> taken_;
    Holds holds_[2];  // client, server
    std::vector<int> delivered_times_;  // per message, as the server's steps told
};

}  // namespace vyrtcp_lab

#endif
