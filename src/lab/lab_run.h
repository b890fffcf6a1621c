// SPDX-License-Identifier: MIT
// What a lab run saw, as its two ends report it: each datagram an end sent,
// lost or read, and each step of its protocol. The lab numbers the PDUs in
// the order of their times and pairs each reception with the PDU it read;
// what a run means is the ladder tool's to say, from the record.
#ifndef VYRTCP_LAB_RUN_H
#define VYRTCP_LAB_RUN_H

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vyrtcp.h"

namespace vyrtcp_lab {

enum class Side { Client, Server };
inline const char* kind_name(vyr_tcp_pdu_kind k) { return vyr_tcp_kind_name(k); }
// A state's name, as the trace prints it.
const char* state_name(protocol_state s);
// CLOCK_MONOTONIC in microseconds, as the observer times what it reports.
uint64_t monotonic_usec();
const char* side_name(Side s);

// Bytes as hex digits, "-" for none, and back; the lines between the ends
// and the lab carry bytes so.
std::string hex_of(const char* bytes, size_t size);
std::string bytes_of_hex(const std::string& hex);

// What happened to a datagram. Held: the lab's channel kept it back when the
// end sent it; released: the channel sent that datagram late.
enum class Action { Sent, Dropped, Received, Held, Released };

// One observer report of an end, as it travels to the lab on one line.
struct Report {
    Side side = Side::Client;
    Action action = Action::Sent;
    uint64_t time_usec = 0;
    // A reception: when the datagram reached the socket, and whether the
    // kernel stamped it so (else it is the read's time).
    uint64_t socket_usec = 0;
    bool stamped = false;
    vyr_tcp_header header{};
    int size = 0;
    int payload_size = 0;
    std::string payload_start;  // the first bytes of the payload
    // A copy the lab's channel sent on its own (--duplicate).
    bool channel_copy = false;
    // What the end's channel knew of it (see ChannelNote): the message a
    // DATA carries, or the one the server's ACK answers (0: none known).
    unsigned long message = 0;
    std::string asked;
    bool delayed = false;
};
// The line for `d`, newline included; short enough for one atomic pipe write.
std::string report_line(Side side, const vyr_tcp_datagram& d, unsigned long message);
// The line for a datagram the channel holds back as `side` sends it.
// A datagram's header as the wire lays it out (all zero when it is shorter
// than one): the lab builds on the installed interface alone, which has no
// decoder.
vyr_tcp_header header_of(const char* datagram, int size);
std::string held_line(Side side, uint64_t time_usec, const char* datagram, int size, unsigned long message);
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
};
std::string step_line(Side side, const vyr_tcp_step& s);
std::optional<Step> parse_step(const std::string& line);

struct Settings {
    unsigned loss_client = 0, loss_server = 0;  // percent
    int timeout_ms = 100;
    unsigned long seed = 0;
    std::vector<unsigned long> drops[2];  // --drop: places among the datagrams the client, the server sends
    std::vector<std::string> drop_forms;  // --drop's items as given
    std::vector<std::string> messages;
    std::string lesson;                           // --lesson NAME; empty: none
    std::vector<std::string> command_equivalent;  // a lesson's whole command
};

// What the record says of a datagram beside its fields.
struct Numbered {
    unsigned long pdu = 0;  // its number in the run, from 1; 0: a reception of no PDU sent
    unsigned long nth = 0;  // its place among its end's datagrams, the lost ones counted; 0: not counted
    bool repeat = false;    // a copy of the same end's previous PDU of the same kind
    bool at_once = false;   // the SYN-ACK's copy the repeating thread sends at once
};

// Takes the reports in the order of their times, each in constant time (but
// for a hash): the run's length does not slow it.
class Run {
public:
    Numbered add(const Report& r);
    // How many datagrams `side` sent, the lost ones counted.
    unsigned long sent(Side side) const { return nth_[side == Side::Client ? 0 : 1]; }

private:
    static std::string content(const Report& r);
    static bool same(const Report& a, const Report& b);

    unsigned long pdus_ = 0;
    unsigned long nth_[2] = {};
    unsigned long server_synacks_ = 0;
    // Each end's previous PDU of each kind, for its repeats.
    std::optional<Report> last_[2][5];
    // The PDUs on their way, by the end that sent them and what they hold,
    // oldest first: loopback keeps each direction in order.
    std::unordered_map<std::string, std::deque<unsigned long>> in_flight_[2];
    // Held by the channel, not yet on their way.
    std::deque<std::pair<std::string, unsigned long>> held_;
};

}  // namespace vyrtcp_lab

#endif
