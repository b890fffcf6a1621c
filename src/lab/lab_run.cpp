// SPDX-License-Identifier: MIT
#include "lab_run.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "clock_read.h"

namespace vyrtcp_lab {

namespace {

constexpr uint32_t kNotCarried = 0xFFFFFFFFu;
constexpr size_t kPayloadStart = 32;  // bytes of payload a report carries
constexpr size_t kPayloadShown = 16;  // of them, shown on a ladder line at most

bool same_pdu(const Report& a, const Report& b) {
    return a.header.seq_num == b.header.seq_num && a.header.ack_num == b.header.ack_num &&
           a.header.syn == b.header.syn && a.header.ack == b.header.ack && a.header.fin == b.header.fin &&
           a.payload_size == b.payload_size && a.payload_start == b.payload_start;
}

int order_of(Kind k) { return static_cast<int>(std::find(std::begin(kKindOrder), std::end(kKindOrder), k) - std::begin(kKindOrder)); }

std::string number(uint32_t n) { return n == kNotCarried ? "-" : std::to_string(n); }

const char* short_state(protocol_state s) {
    switch (s) {
        case IDLE: return "IDLE";
        case CLOSED: return "CLOSED";
        case SYN_SENT: return "SYN-S";
        case SYN_RECEIVED: return "SYN-R";
        case ESTABLISHED: return "EST";
        case CLOSING: return "CLOSING";
        case ACCEPTING: return "ACC";
        case WAITING: return "WAIT";
    }
    return "?";
}

std::string printf_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

std::string duration(double usec) {
    if (usec >= 1e6) return printf_string("%.3f s", usec / 1e6);
    return printf_string("%.3f ms", usec / 1e3);
}

// The payload's first bytes as text, at most `room` characters with its
// quotes, every byte outside printable ASCII a dot; "..." says it goes on.
std::string shown_payload(const Pdu& p, size_t room) {
    if (p.sent.payload_size == 0) return "";
    const size_t bytes = std::min(p.sent.payload_start.size(), kPayloadShown);
    const bool whole = bytes == static_cast<size_t>(p.sent.payload_size);
    const size_t fits = room >= 5 ? room - 5 : 0;  // the quotes and "..."
    const size_t shown = whole && bytes + 2 <= room ? bytes : std::min(bytes, fits);
    std::string text = "\"";
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(p.sent.payload_start[i]);
        text += c >= 0x20 && c < 0x7f && c != '"' ? static_cast<char>(c) : '.';
    }
    return text + (shown < static_cast<size_t>(p.sent.payload_size) ? "\"..." : "\"");
}

// The time-out drives the repeats of the SYN and the DATA (the client's) and
// of the SYN-ACK (the server's), but for the SYN-ACK's first copy, which the
// repeating thread sends at once; a repeated ACK answers a repeat of the
// peer's. `brief`: the form for a line that must be short.
std::string repeat_note(const Pdu& p, int timeout_ms, bool brief) {
    if (p.at_once) return brief ? "copy sent at once" : "copy the repeating thread sends at once";
    switch (p.kind) {
        case VYR_TCP_KIND_SYN:
        case VYR_TCP_KIND_SYN_ACK:
        case VYR_TCP_KIND_DATA:
            if (brief) return "repeat +" + duration(p.gap_usec);
            return printf_string("repeat after %s (time-out %d ms)", duration(p.gap_usec).c_str(), timeout_ms);
        case VYR_TCP_KIND_ACK:
            if (brief) return p.sent.side == Side::Client ? "repeat, to a SYN-ACK" : "repeat, to a DATA";
            return p.sent.side == Side::Client ? "repeat, answering a repeated SYN-ACK"
                                               : "repeat, answering a repeated DATA";
        case VYR_TCP_KIND_OTHER: break;
    }
    return "repeat";
}

}  // namespace

const char* state_name(protocol_state s) {
    static const char* const names[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                        "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};
    return s >= IDLE && s <= WAITING ? names[s] : "?";
}

uint64_t monotonic_usec() { return static_cast<uint64_t>(vyrtcp::clock_read_ns(CLOCK_MONOTONIC) / 1000); }

const char* side_name(Side s) { return s == Side::Client ? "client" : "server"; }

std::string hex_of(const char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex.empty() ? "-" : hex;
}

std::string bytes_of_hex(const std::string& hex) {
    std::string out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned byte = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &byte) != 1) break;
        out += static_cast<char>(byte);
    }
    return out;
}

std::string report_line(Side side, const vyr_tcp_datagram& d) {
    const size_t shown = d.payload != nullptr && d.payload_size > 0
                             ? std::min(static_cast<size_t>(d.payload_size), kPayloadStart)
                             : 0;
    const std::string hex = hex_of(d.payload, shown);
    const char event = d.event == VYR_TCP_DATAGRAM_SENT ? 's' : d.event == VYR_TCP_DATAGRAM_RECEIVED ? 'r' : 'd';
    return printf_string("P %c %c %" PRIu64 " %" PRIu64 " %d %u %u %u %u %u %" PRIu32 " %" PRIu32 " %d %d %s\n",
                         side == Side::Client ? 'c' : 's', event, d.time_usec, d.socket_time_usec,
                         d.socket_time_stamped != 0 ? 1 : 0, d.header.syn, d.header.ack,
                         d.header.fin, d.header.source_port, d.header.dest_port, d.header.seq_num, d.header.ack_num,
                         d.size, d.payload_size, hex.c_str());
}

std::optional<Report> parse_report(const std::string& line) {
    char side, event;
    unsigned syn, ack, fin, sp, dp;
    int stamped = 0;
    Report r;
    char hex[2 * kPayloadStart + 1];
    if (std::sscanf(line.c_str(), "P %c %c %" SCNu64 " %" SCNu64 " %d %u %u %u %u %u %" SCNu32 " %" SCNu32 " %d %d %64s",
                    &side, &event, &r.time_usec, &r.socket_usec, &stamped, &syn, &ack, &fin, &sp, &dp,
                    &r.header.seq_num, &r.header.ack_num, &r.size, &r.payload_size, hex) != 15)
        return std::nullopt;
    r.stamped = stamped != 0;
    if ((side != 'c' && side != 's') || std::strchr("srd", event) == nullptr) return std::nullopt;
    r.side = side == 'c' ? Side::Client : Side::Server;
    r.event = event == 's' ? VYR_TCP_DATAGRAM_SENT : event == 'r' ? VYR_TCP_DATAGRAM_RECEIVED : VYR_TCP_DATAGRAM_DROPPED;
    r.header.syn = static_cast<uint8_t>(syn);
    r.header.ack = static_cast<uint8_t>(ack);
    r.header.fin = static_cast<uint8_t>(fin);
    r.header.source_port = static_cast<uint16_t>(sp);
    r.header.dest_port = static_cast<uint16_t>(dp);
    r.payload_start = bytes_of_hex(hex);
    return r;
}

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

std::string Run::with_column(const std::string& text) const {
    // Whole when it fits the width, else short ("c:WAIT/0 s:EST/1"), else
    // left out: what the line says of its PDU never gives way to it.
    for (const std::string& column : {state_column(), state_column(true)})
        if (text.size() + 2 + column.size() <= kLadderWidth) return text + "  " + column;
    return text;
}

std::string Run::state_column(bool brief) const {
    auto end = [brief](const char* who, const Holds& h, const char* bit, int value) {
        if (!h.known) return printf_string(brief ? "%s:-" : "%s: -", who);
        return brief ? printf_string("%s:%s/%d", who, short_state(h.state), value)
                     : printf_string("%s: %s %s=%d", who, short_state(h.state), bit, value);
    };
    const Holds& c = holds_[0];
    const Holds& s = holds_[1];
    return end("c", c, "next", c.seq_loc) + (brief ? " " : " | ") + end("s", s, "expect", s.seq_dist);
}

// What a step did, for the steps that make no line of their own.
static std::string step_text(const Step& s) {
    switch (s.kind) {
        case VYR_TCP_STEP_STATE: return printf_string("now %s", state_name(s.state));
        case VYR_TCP_STEP_SYN_ANSWERED: return "SYN accepted, answered with a SYN-ACK";
        case VYR_TCP_STEP_DELIVERED: return printf_string("delivered message %lu", s.message);
        case VYR_TCP_STEP_ACKED_AGAIN: return "acknowledged again, not delivered";
        case VYR_TCP_STEP_IGNORED: return "ignored";
        case VYR_TCP_STEP_SYNACK_TAKEN: return "SYN-ACK taken, handshake ACK sent";
        case VYR_TCP_STEP_ACK_TAKEN: return printf_string("ACK taken, next bit %d", s.seq_loc);
        case VYR_TCP_STEP_PASSED_OVER: return "passed over";
        case VYR_TCP_STEP_SYNACK_AGAIN: return "SYN-ACK again, handshake ACK sent again";
    }
    return "step";
}

std::optional<std::string> Run::add(const Step& step, bool colour) {
    steps_.push_back(step);
    taken_.push_back({true, steps_.size() - 1});
    Step& s = steps_.back();
    s.text = step_text(s);
    Holds& h = holds_[s.side == Side::Client ? 0 : 1];
    h = {true, s.state, s.seq_loc, s.seq_dist, s.queued};
    if (s.side != Side::Server || (s.kind != VYR_TCP_STEP_DELIVERED && s.kind != VYR_TCP_STEP_ACKED_AGAIN))
        return std::nullopt;
    // The DATA the step is about: the latest one the server read with its number.
    const Pdu* data = nullptr;
    for (auto it = pdus_.rbegin(); it != pdus_.rend() && data == nullptr; ++it)
        if (it->kind == VYR_TCP_KIND_DATA && it->sent.side == Side::Client && it->read_usec &&
            *it->read_usec <= s.time_usec && it->sent.header.seq_num == s.header.seq_num)
            data = &*it;
    // Which message it carries, by its first bytes, and whether it came before.
    std::string which;
    size_t place = settings_.messages.size();
    if (data != nullptr) {
        for (size_t i = 0; i < settings_.messages.size(); ++i) {
            const std::string& m = settings_.messages[i];
            if (m.size() != static_cast<size_t>(data->sent.payload_size) ||
                m.compare(0, data->sent.payload_start.size(), data->sent.payload_start) != 0)
                continue;
            // Of equal messages, the first not delivered yet.
            place = i;
            if (delivered_times_[i] == 0) break;
        }
        if (place < settings_.messages.size()) which = printf_string("message %zu", place + 1);
    }
    std::string text;
    bool alarm = false;
    if (s.kind == VYR_TCP_STEP_DELIVERED) {
        text = printf_string("delivered message %lu", s.message);
        if (!which.empty() && which != printf_string("message %lu", s.message)) {
            text += " (it is " + which + ")";
            alarm = true;
        }
        text += printf_string(", queue %d", s.queued);
        if (place < settings_.messages.size()) ++delivered_times_[place];
    } else {
        text = printf_string("seq=%s again: acknowledged, not delivered", number(s.header.seq_num).c_str());
        if (place < settings_.messages.size() && delivered_times_[place] == 0) {
            text += " (it is " + which + ", not delivered before)";
            alarm = true;
        }
    }
    s.text = text;
    s.alarm = alarm;
    s.short_text = s.kind == VYR_TCP_STEP_DELIVERED
                       ? printf_string("delivered %lu", s.message) + (alarm ? " = " + which : "")
                       : printf_string("seq=%s again: refused", number(s.header.seq_num).c_str()) +
                             (alarm ? " (" + which + ")" : "");
    // Under the server's end of the arrows; the text gives way to the
    // column when the line would be too long.
    // Its whole text when it fits with a column, else its short one; the
    // record and the page have the whole.
    const std::string head = printf_string("%8.3f            s  ", (s.time_usec - start_usec()) / 1e3);
    const bool whole = head.size() + text.size() + 2 + state_column(true).size() <= kLadderWidth;
    const std::string line = with_column(head + (whole ? text : s.short_text));
    if (!colour) return line;
    return printf_string("\033[%sm", alarm ? "1;35" : "1;32") + line + "\033[0m";
}

Run::Added Run::add(const Report& r) {
    Added added;
    if (r.event == VYR_TCP_DATAGRAM_RECEIVED) {
        added.read = true;
        // Loopback keeps each direction in order: the reading is of the
        // oldest PDU of the other end that is still on its way.
        for (size_t i = 0; i < pdus_.size(); ++i) {
            Pdu& p = pdus_[i];
            if (p.sent.side != r.side && !p.lost && !p.read_usec && same_pdu(p.sent, r)) {
                p.read_usec = r.time_usec;
                p.socket_usec = r.socket_usec;
                added.index = static_cast<int>(i);
                break;
            }
        }
        return added;
    }
    Pdu p;
    p.sent = r;
    p.kind = vyr_tcp_kind_of(&r.header);
    p.lost = r.event == VYR_TCP_DATAGRAM_DROPPED;
    // The channel's own copies are not among the datagrams the emulator
    // counts; a DATA it held back is, the end sent it.
    p.nth = 1 + static_cast<int>(std::count_if(pdus_.begin(), pdus_.end(), [&](const Pdu& q) {
                    return q.sent.side == r.side && q.sent.channel != "copy";
                }));
    // The server's second SYN-ACK is the repeating thread's first: sent at
    // once, not after a time-out.
    p.at_once = r.side == Side::Server && p.kind == VYR_TCP_KIND_SYN_ACK &&
                std::count_if(pdus_.begin(), pdus_.end(), [](const Pdu& q) {
                    return q.sent.side == Side::Server && q.kind == VYR_TCP_KIND_SYN_ACK;
                }) == 1;
    for (auto it = pdus_.rbegin(); it != pdus_.rend() && r.channel != "copy"; ++it) {
        if (it->sent.side != r.side || it->kind != p.kind) continue;
        p.repeat = same_pdu(it->sent, r);
        p.gap_usec = r.time_usec - it->sent.time_usec;
        break;
    }
    pdus_.push_back(p);
    taken_.push_back({false, pdus_.size() - 1});
    added.index = static_cast<int>(pdus_.size() - 1);
    return added;
}

int Run::losses() const {
    return static_cast<int>(std::count_if(pdus_.begin(), pdus_.end(), [](const Pdu& p) { return p.lost; }));
}

int Run::repetitions() const {
    return static_cast<int>(std::count_if(pdus_.begin(), pdus_.end(), [](const Pdu& p) { return p.repeat; }));
}

std::string ladder_head() {
    // The same widths as a ladder line's.
    return printf_string("%8s  %-11s  %-7s %3s %3s %4s  %s", "ms", "c: client", "kind", "seq", "ack", "len",
                         "payload, notes (s: server)");
}

std::string Run::ladder_line(const Pdu& p, bool colour) const {
    const bool from_client = p.sent.side == Side::Client;
    const char* arrow = from_client ? (p.lost ? "---x   " : "------>") : (p.lost ? "   x---" : "<------");
    std::string line = printf_string("%8.3f  c %s s  %-7s %3s %3s %4d", (p.sent.time_usec - start_usec()) / 1e3,
                                     arrow, kind_name(p.kind), number(p.sent.header.seq_num).c_str(),
                                     number(p.sent.header.ack_num).c_str(), p.sent.payload_size);
    // Within the width: the payload is cut first, then the notes take their
    // short form; the record keeps every byte and the whole note.
    auto notes = [&](bool brief) {
        std::string note;
        if (p.lost) note = brief ? "LOST" : printf_string("LOST on the %s's side", side_name(p.sent.side));
        if (p.repeat) note += (note.empty() ? "" : "; ") + repeat_note(p, settings_.timeout_ms, brief);
        if (p.sent.channel == "copy") note = brief ? "channel copy" : "channel copy (--duplicate)";
        if (p.sent.channel == "held") note = brief ? "channel held it" : "channel held it (--reorder)";
        return note;
    };
    // The notes take their short form first, then the payload is cut.
    std::string note = notes(false);
    const std::string whole = shown_payload(p, kLadderWidth);
    const size_t with_payload = line.size() + (whole.empty() ? 0 : 2 + whole.size());
    if (with_payload + (note.empty() ? 0 : 2 + note.size()) > kLadderWidth) note = notes(true);
    const size_t least_payload = p.sent.payload_size > 0 ? 2 + 7 : 0;  // '  "ab"...'
    const size_t left = kLadderWidth - std::min(kLadderWidth, line.size() + (note.empty() ? 0 : 2 + note.size()));
    // Too little room even for a few bytes: none, the record has them.
    if (least_payload > 0 && left >= least_payload) line += "  " + shown_payload(p, left - 2);
    if (!note.empty()) line += "  " + note;
    line = with_column(line);
    if (!colour) return line;
    // Each direction its colour; a loss red and bold, a repeat yellow, the
    // channel's own copies magenta.
    const char* code = p.lost                    ? "1;31"
                       : !p.sent.channel.empty() ? "35"
                       : p.repeat                ? "33"
                       : from_client             ? "36"
                                                 : "32";
    return printf_string("\033[%sm", code) + line + "\033[0m";
}

std::string Run::pdu_note(const Pdu& p) const {
    std::string note;
    if (p.lost) note = printf_string("LOST on the %s's side", side_name(p.sent.side));
    if (p.repeat) note += (note.empty() ? "" : "; ") + repeat_note(p, settings_.timeout_ms, false);
    if (p.sent.channel == "copy") note = "a copy the channel sent again (--duplicate)";
    if (p.sent.channel == "held")
        note = printf_string("the first copy, held back by the channel %s (--reorder)",
                             duration(static_cast<double>(p.sent.time_usec - p.sent.held_usec)).c_str());
    return note;
}

std::string Run::progress_line() const {
    return printf_string("delivered %zu of %zu, %d lost, %d repeated, %zu PDUs", delivered_.size(),
                         settings_.messages.size(), losses(), repetitions(), pdus_.size());
}

std::string Run::delivery_line() const {
    const size_t m = settings_.messages.size();
    if (exact()) return printf_string("delivered: %zu of %zu, exactly once, in order", m, m);
    // Each delivery is given to the first message with its text that has
    // none yet, or counted again for the last one with it; the messages are
    // then named by their place.
    std::vector<int> times(m, 0);
    std::vector<size_t> firsts;  // the place of each first delivery, in delivery order
    size_t strangers = 0;
    for (const auto& text : delivered_) {
        size_t place = m, last = m;
        for (size_t i = 0; i < m; ++i) {
            if (settings_.messages[i] != text) continue;
            last = i;
            if (times[i] == 0) {
                place = i;
                break;
            }
        }
        if (place == m && last == m) {
            ++strangers;
            continue;
        }
        if (place == m) place = last;
        if (times[place]++ == 0) firsts.push_back(place);
    }
    std::vector<std::string> problems;
    for (size_t i = 0; i < m; ++i) {
        if (times[i] == 1) continue;
        const char* how = times[i] == 0 ? "never" : times[i] == 2 ? "twice" : nullptr;
        problems.push_back(how != nullptr ? printf_string("message %zu %s", i + 1, how)
                                          : printf_string("message %zu %d times", i + 1, times[i]));
    }
    if (strangers > 0) problems.push_back(printf_string("%zu never sent", strangers));
    if (!std::is_sorted(firsts.begin(), firsts.end())) problems.push_back("out of order");
    std::string line = printf_string("delivered: %zu of %zu, but ", delivered_.size(), m);
    for (size_t i = 0; i < problems.size(); ++i)
        line += (i == 0 ? "" : i + 1 == problems.size() ? " and " : ", ") + problems[i];
    return line;
}

double Run::timeout_usec() const {
    // A DATA repeated after its read timed out: the gap is that read's wait.
    std::vector<uint64_t> gaps;
    for (const Pdu& p : pdus_)
        if (p.repeat && p.kind == VYR_TCP_KIND_DATA && p.sent.side == Side::Client) gaps.push_back(p.gap_usec);
    if (gaps.empty()) return settings_.timeout_ms * 1000.0;
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return static_cast<double>(gaps[gaps.size() / 2]);
}

bool Run::asked_by_drop(const Pdu& p) const {
    const auto& list = settings_.drops[p.sent.side == Side::Client ? 0 : 1];
    if (p.lost && !p.sent.asked.empty()) return true;
    return p.lost && std::find(list.begin(), list.end(), static_cast<unsigned long>(p.nth)) != list.end();
}

double Run::loss_cost_usec(const Pdu& p, size_t synacks_lost_before, bool handshake_done) const {
    const double t = timeout_usec();
    if (!p.lost) return 0;
    switch (p.kind) {
        // A failed attempt of the handshake: the client's pause, then its read.
        case VYR_TCP_KIND_SYN: return 2 * t;
        // The server sends two SYN-ACKs at once, then one a time-out: the
        // client's first read, one time-out after its SYN, still finds the
        // third; two more lost cost it one attempt.
        case VYR_TCP_KIND_SYN_ACK:
            return synacks_lost_before > 0 && synacks_lost_before % 2 == 0 ? 2 * t : 0;
        // While no handshake ACK came through, a DATA meets a server still
        // waiting for one, and is repeated a time-out later; a handshake ACK
        // lost after one came through costs none. A data ACK lost: the DATA
        // is repeated a time-out later.
        case VYR_TCP_KIND_ACK: return p.sent.side == Side::Client && handshake_done ? 0 : t;
        case VYR_TCP_KIND_DATA: return t;
        case VYR_TCP_KIND_OTHER: break;
    }
    return 0;
}

double Run::model_usec() const {
    // The median one-way delay of this run stands for the wire: a repeated
    // SYN-ACK the client reads late must not count.
    std::vector<uint64_t> delays;
    for (const Pdu& p : pdus_)
        if (p.read_usec) delays.push_back(*p.read_usec - p.sent.time_usec);
    double delay = 0;
    if (!delays.empty()) {
        std::nth_element(delays.begin(), delays.begin() + delays.size() / 2, delays.end());
        delay = static_cast<double>(delays[delays.size() / 2]);
    }
    // The client pauses one time-out before it reads the SYN-ACK; every
    // exchange costs a round trip; every loss that happened, what it cost.
    double cost = timeout_usec() + static_cast<double>(settings_.messages.size() + 1) * 2.0 * delay;
    size_t synacks_lost = 0;
    bool synack_through = false, handshake_done = false;
    for (const Pdu& p : pdus_) {
        if (p.kind == VYR_TCP_KIND_SYN_ACK) {
            if (synack_through) continue;  // the handshake needs one
            if (!p.lost) {
                synack_through = true;
                continue;
            }
            ++synacks_lost;
            cost += loss_cost_usec(p, synacks_lost - 1, handshake_done);
            continue;
        }
        cost += loss_cost_usec(p, 0, handshake_done);
        if (p.kind == VYR_TCP_KIND_ACK && p.sent.side == Side::Client && !p.lost) handshake_done = true;
    }
    return cost;
}

std::vector<std::string> Run::unmet_drops() const {
    std::vector<std::string> lines;
    for (int side = 0; side < 2; ++side) {
        const Side s = side == 0 ? Side::Client : Side::Server;
        const long sent = std::count_if(pdus_.begin(), pdus_.end(), [&](const Pdu& p) { return p.sent.side == s; });
        for (unsigned long nth : settings_.drops[side])
            if (nth > static_cast<unsigned long>(sent))
                lines.push_back(printf_string("--drop %s:%lu: the %s sent only %ld datagrams", side_name(s), nth,
                                              side_name(s), sent));
    }
    for (const DropForm& f : settings_.faults.drops)
        if (std::none_of(pdus_.begin(), pdus_.end(), [&](const Pdu& p) { return p.lost && p.sent.asked == f.text; }))
            lines.push_back(printf_string("--drop %s: the %s never sent it", f.text.c_str(),
                                          sent_by_client(f.kind) ? "client" : "server"));
    return lines;
}

std::vector<std::string> Run::summary() const {
    int per_kind[kKinds] = {};
    int repeats[kKinds] = {};
    int lost_client = 0, lost_server = 0, by_client = 0;
    for (const Pdu& p : pdus_) {
        ++per_kind[order_of(p.kind)];
        if (p.repeat) ++repeats[order_of(p.kind)];
        if (p.sent.side == Side::Client) ++by_client;
        if (p.lost) ++(p.sent.side == Side::Client ? lost_client : lost_server);
    }
    auto per_kind_text = [](const int* counts) {
        std::string text;
        for (int k = 0; k < kKinds; ++k) {
            if (kKindOrder[k] == VYR_TCP_KIND_OTHER && counts[k] == 0) continue;
            text += printf_string("%s%s %d", k == 0 ? "" : ", ", kind_name(kKindOrder[k]), counts[k]);
        }
        return text;
    };
    const double elapsed = static_cast<double>(elapsed_usec());
    std::vector<std::string> lines;
    lines.push_back(delivery_line());
    lines.push_back(printf_string("PDUs sent: %zu (%s); %d by the client, %zu by the server", pdus_.size(),
                                  per_kind_text(per_kind).c_str(), by_client, pdus_.size() - by_client));
    // Losses as they happened, by side and kind.
    std::string by_kind;
    int asked = 0, lost[2][kKinds] = {};
    for (const Pdu& p : pdus_) {
        if (!p.lost) continue;
        ++lost[p.sent.side == Side::Client ? 0 : 1][order_of(p.kind)];
        asked += asked_by_drop(p);
    }
    for (int side = 0; side < 2; ++side)
        for (int k = 0; k < kKinds; ++k)
            if (lost[side][k] > 0)
                by_kind += printf_string("%s%s %s %d", by_kind.empty() ? "; by kind: " : ", ",
                                         side_name(side == 0 ? Side::Client : Side::Server), kind_name(kKindOrder[k]),
                                         lost[side][k]);
    lines.push_back(printf_string("losses: %d (client %d of %d, server %d of %zu); of them asked by --drop: %d%s",
                                  losses(), lost_client, by_client, lost_server, pdus_.size() - by_client, asked,
                                  by_kind.c_str()));
    lines.push_back(printf_string("repetitions: %d (%s)", repetitions(), per_kind_text(repeats).c_str()));
    lines.push_back(printf_string("elapsed: %s, first PDU to last; stop-and-wait model: %s (the %d losses that "
                                  "happened, time-out %d ms, waited %s)",
                                  duration(elapsed).c_str(), duration(model_usec()).c_str(), losses(),
                                  settings_.timeout_ms, duration(timeout_usec()).c_str()));
    return lines;
}

}  // namespace vyrtcp_lab
