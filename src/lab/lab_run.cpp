// SPDX-License-Identifier: MIT
#include "lab_run.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "api/vyrtcp_core.h"
#include "clock_read.h"

namespace vyrtcp_lab {

namespace {

// Turns what the two ends observe into single text lines, reads those lines back, and numbers the
// datagrams they describe. report_line() and held_line() share one "P" layout through line_of(),
// which parse_report() undoes; step_line() and parse_step() do the same for "S" lines, so each
// writer and its parser must change together. Run::add() then takes parsed reports one at a time
// and matches receptions and late releases to earlier datagrams by their contents, because the
// lines carry no PDU number. It therefore relies on a send being added before its reception, and a
// hold before its release.
constexpr size_t kPayloadStart = 32;  // bytes of payload a report carries

std::string printf_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text past 511 bytes is cut off silently, the final newline with it, so a longer line layout
// needs a larger buffer.
std::string printf_string(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

}  // namespace

const char* state_name(protocol_state s) {
    static const char* const names[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                        "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};
    // The table is indexed by the enum's value, so its order must follow protocol_state from IDLE
    // to WAITING.
    return s >= IDLE && s <= WAITING ? names[s] : "?";
}

uint64_t monotonic_usec() { return static_cast<uint64_t>(vyrtcp::clock_read_ns(CLOCK_MONOTONIC) / 1000); }

const char* side_name(Side s) { return s == Side::Client ? "client" : "server"; }

std::string hex_of(const char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        // Without the cast, a byte of 0x80 or more could be negative where char is signed, and the
        // shift would index before the table.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    // The dash keeps the field present: sscanf's %s skips blanks, so an empty field would make it
    // take the message number as the payload.
    return hex.empty() ? "-" : hex;
}

std::string bytes_of_hex(const std::string& hex) {
    std::string out;
    if (hex == "-") return out;
    // Setting bit 0x20 folds upper case into lower. For "4A", '4' gives 4 and 'A' becomes 'a' and
    // gives 10, so the byte is 4 * 16 + 10 = 74. Digits are not checked here.
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    // An odd digit at the end is dropped, as it makes no whole byte.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    return out;
}

namespace {

std::string line_of(Side side, char event, uint64_t time_usec, uint64_t socket_usec, bool stamped,
                    const vyr_tcp_header& h, int size, const char* payload, int payload_size, unsigned long message) {
    // Only the start of the payload is shown, while payload_size is printed in full: a payload of
    // 40 bytes gives 40 and 64 hex digits. A null or empty payload gives "-".
    const size_t shown = payload != nullptr && payload_size > 0 ? std::min(static_cast<size_t>(payload_size), kPayloadStart) : 0;
    return printf_string("P %c %c %" PRIu64 " %" PRIu64 " %d %u %u %u %u %u %" PRIu32 " %" PRIu32 " %d %d %s %lu\n",
                         side == Side::Client ? 'c' : 's', event, time_usec, socket_usec, stamped ? 1 : 0, h.syn,
                         h.ack, h.fin, h.source_port, h.dest_port, h.seq_num, h.ack_num, size, payload_size,
                         hex_of(payload, shown).c_str(), message);
}

}  // namespace

std::string report_line(Side side, const vyr_tcp_datagram& d, unsigned long message) {
    // Any event other than sent or received is written as a drop.
    const char event = d.event == VYR_TCP_DATAGRAM_SENT ? 's' : d.event == VYR_TCP_DATAGRAM_RECEIVED ? 'r' : 'd';
    return line_of(side, event, d.time_usec, d.socket_time_usec, d.socket_time_stamped != 0, d.header, d.size,
                   d.payload, d.payload_size, message);
}

vyr_tcp_header header_of(const char* datagram, int size) {
    vyr_tcp_header h{};
    if (size < VYR_TCP_HEADER_SIZE) return h;
    // memcpy serves because the buffer need not be aligned for these fields; the bytes are taken
    // as they lie, with no change of byte order.
    std::memcpy(&h.source_port, datagram + VYR_TCP_OFF_SOURCE_PORT, sizeof h.source_port);
    std::memcpy(&h.dest_port, datagram + VYR_TCP_OFF_DEST_PORT, sizeof h.dest_port);
    std::memcpy(&h.seq_num, datagram + VYR_TCP_OFF_SEQ_NUM, sizeof h.seq_num);
    std::memcpy(&h.ack_num, datagram + VYR_TCP_OFF_ACK_NUM, sizeof h.ack_num);
    h.syn = static_cast<uint8_t>(datagram[VYR_TCP_OFF_SYN]);
    h.ack = static_cast<uint8_t>(datagram[VYR_TCP_OFF_ACK]);
    h.fin = static_cast<uint8_t>(datagram[VYR_TCP_OFF_FIN]);
    return h;
}

std::string held_line(Side side, uint64_t time_usec, const char* datagram, int size, unsigned long message) {
    const vyr_tcp_header h = header_of(datagram, size);
    // A datagram with no bytes after its header gets payload size 0, which keeps line_of() from
    // reading past its end.
    const int payload = size > VYR_TCP_HEADER_SIZE ? size - VYR_TCP_HEADER_SIZE : 0;
    return line_of(side, 'h', time_usec, time_usec, false, h, size, datagram + VYR_TCP_HEADER_SIZE, payload, message);
}

std::optional<Report> parse_report(const std::string& line) {
    char side, event;
    unsigned syn, ack, fin, sp, dp;
    int stamped = 0;
    Report r;
    // Holds two digits for each payload byte and the NUL. The %64s below is the same limit written
    // out, so it must change with kPayloadStart.
    char hex[2 * kPayloadStart + 1];
    if (std::sscanf(line.c_str(), "P %c %c %" SCNu64 " %" SCNu64 " %d %u %u %u %u %u %" SCNu32 " %" SCNu32 " %d %d %64s %lu",
                    &side, &event, &r.time_usec, &r.socket_usec, &stamped, &syn, &ack, &fin, &sp, &dp,
                    &r.header.seq_num, &r.header.ack_num, &r.size, &r.payload_size, hex, &r.message) != 16)
        return std::nullopt;
    r.stamped = stamped != 0;
    if ((side != 'c' && side != 's') || std::strchr("srdh", event) == nullptr) return std::nullopt;
    r.side = side == 'c' ? Side::Client : Side::Server;
    // The check above leaves only 'h' for the last case. No letter stands for Released, so a
    // parsed line never yields that action.
    r.action = event == 's' ? Action::Sent : event == 'r' ? Action::Received : event == 'd' ? Action::Dropped : Action::Held;
    r.header.syn = static_cast<uint8_t>(syn);
    r.header.ack = static_cast<uint8_t>(ack);
    r.header.fin = static_cast<uint8_t>(fin);
    r.header.source_port = static_cast<uint16_t>(sp);
    r.header.dest_port = static_cast<uint16_t>(dp);
    r.payload_start = bytes_of_hex(hex);
    return r;
}

// The header's ports are not written, so a step read back by parse_step() has them as zero.
std::string step_line(Side side, const vyr_tcp_step& s) {
    const vyr_tcp_header& h = s.header;
    return printf_string("S %c %d %" PRIu64 " %d %d %d %d %lu %d %u %u %u %" PRIu32 " %" PRIu32 "\n",
                         side == Side::Client ? 'c' : 's', static_cast<int>(s.kind), s.time_usec,
                         static_cast<int>(s.state), s.seq_loc, s.seq_dist, s.queued, s.message, s.has_pdu, h.syn,
                         h.ack, h.fin, h.seq_num, h.ack_num);
}

std::optional<Step> parse_step(const std::string& line) {
    char side;
    int kind, state, has_pdu;
    unsigned syn, ack, fin;
    Step s;
    if (std::sscanf(line.c_str(), "S %c %d %" SCNu64 " %d %d %d %d %lu %d %u %u %u %" SCNu32 " %" SCNu32, &side,
                    &kind, &s.time_usec, &state, &s.seq_loc, &s.seq_dist, &s.queued, &s.message, &has_pdu, &syn,
                    &ack, &fin, &s.header.seq_num, &s.header.ack_num) != 14)
        return std::nullopt;
    // Both numbers are checked before the casts below, so a Step never holds a kind or state
    // outside these ranges.
    if ((side != 'c' && side != 's') || kind < 0 || kind > VYR_TCP_STEP_SYNACK_AGAIN || state < IDLE ||
        state > WAITING)
        return std::nullopt;
    s.side = side == 'c' ? Side::Client : Side::Server;
    s.kind = static_cast<vyr_tcp_step_kind>(kind);
    s.state = static_cast<protocol_state>(state);
    s.has_pdu = has_pdu != 0;
    s.header.syn = static_cast<uint8_t>(syn);
    s.header.ack = static_cast<uint8_t>(ack);
    s.header.fin = static_cast<uint8_t>(fin);
    return s;
}

// Builds the key that pairs reports: sequence number 5, no flags and payload "abc" give "5 0 0 0 0
// 3 abc". Ports and times are left out, and payloads that differ only after the reported start
// share a key.
std::string Run::content(const Report& r) {
    const vyr_tcp_header& h = r.header;
    char head[64];
    const int n = std::snprintf(head, sizeof head, "%" PRIu32 " %" PRIu32 " %u %u %u %d ", h.seq_num, h.ack_num,
                                h.syn, h.ack, h.fin, r.payload_size);
    return std::string(head, static_cast<size_t>(n)) + r.payload_start;
}

// Compares the same fields as content(), without building strings; a field added to one belongs in
// the other.
bool Run::same(const Report& a, const Report& b) {
    return a.header.seq_num == b.header.seq_num && a.header.ack_num == b.header.ack_num &&
           a.header.syn == b.header.syn && a.header.ack == b.header.ack && a.header.fin == b.header.fin &&
           a.payload_size == b.payload_size && a.payload_start == b.payload_start;
}

Numbered Run::add(const Report& r) {
    Numbered n;
    const int side = r.side == Side::Client ? 0 : 1;
    if (r.action == Action::Received) {
        // The oldest PDU of the other end on its way with what was read.
        auto& flying = in_flight_[1 - side];
        const auto it = flying.find(content(r));
        if (it != flying.end()) {
            // Equal datagrams queue under one key: if PDUs 3 and 4 are identical, the first read
            // gets 3 and the second 4. With no match, pdu stays 0.
            n.pdu = it->second.front();
            it->second.pop_front();
            // An emptied queue must go, since the lookup above calls front() on whatever queue it
            // finds.
            if (it->second.empty()) flying.erase(it);
        }
        return n;
    }
    if (r.action == Action::Released) {
        const std::string key = content(r);
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->first != key) continue;
            // A release keeps the number given when the datagram was held, and only now can a
            // reception match it.
            n.pdu = it->second;
            in_flight_[side][key].push_back(n.pdu);
            held_.erase(it);
            break;
        }
        return n;
    }
    // Only sent, dropped and held datagrams get here, and each takes a new number, the channel's
    // copies included.
    n.pdu = ++pdus_;
    const vyr_tcp_pdu_kind kind = vyr_tcp_kind_of(&r.header);
    // The channel's own copies are neither among the datagrams the loss
    // emulator counts nor the protocol's repeats.
    if (!r.channel_copy) {
        n.nth = ++nth_[side];
        // Dropped and held datagrams are remembered too, so a resend after a loss counts as a
        // repeat. Only the latest of each kind is kept: contents A, B, A give no repeat.
        std::optional<Report>& last = last_[side][kind];
        n.repeat = last && same(*last, r);
        last = r;
    }
    // The server's second SYN-ACK is the repeating thread's first: sent at
    // once, not after a time-out.
    if (r.side == Side::Server && kind == VYR_TCP_KIND_SYN_ACK) n.at_once = ++server_synacks_ == 2;
    // A dropped datagram enters neither queue, so no reception can be paired with it.
    if (r.action == Action::Sent) in_flight_[side][content(r)].push_back(n.pdu);
    if (r.action == Action::Held) held_.emplace_back(content(r), n.pdu);
    return n;
}

}  // namespace vyrtcp_lab
