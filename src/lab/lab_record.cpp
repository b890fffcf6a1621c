// SPDX-License-Identifier: MIT
#include "lab_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <algorithm>

#include "vyrtcp.h"

namespace vyrtcp_lab {

namespace {

// The length of the UTF-8 sequence at `s[i]`, 0 when it is not one.
size_t utf8_length(const std::string& s, size_t i) {
    // Plain char may be signed, and then bytes from 0x80 up would compare as negative; the ranges
    // below need them unsigned.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    // The first byte alone gives the length. Continuation bytes, 0xC0, 0xC1 and anything above
    // 0xF4 cannot start a sequence and give 0.
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // A sequence cut off by the end of the string is refused before its missing bytes are read.
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Neither overlong forms nor surrogates nor beyond U+10FFFF.
    if (n == 3 && ((c == 0xE0 && byte(i + 1) < 0xA0) || (c == 0xED && byte(i + 1) >= 0xA0))) return 0;
    // F4 8F BF BF is U+10FFFF, the last one taken; F4 90 would already begin at U+110000.
    if (n == 4 && ((c == 0xF0 && byte(i + 1) < 0x90) || (c == 0xF4 && byte(i + 1) >= 0x90))) return 0;
    return n;
}

std::string header_number(uint32_t n) { return n == VYR_TCP_NO_NUMBER ? "null" : std::to_string(n); }

}  // namespace

// Picks one of two ways to write. A regular or new file goes to a temporary file that commit()
// renames over the path, so the old contents stay until then; anything else is only marked
// `direct_` here and opened by the first write(). A file still open from before is abandoned
// first. On failure errno holds the cause.
bool ReplacedFile::open(const std::string& path) {
    abandon();
    path_ = path;
    direct_ = false;
    // A device or a pipe is written as it is: renaming over it would
    // replace it.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) return false;
        direct_ = true;
        return true;
    }
    // The temporary file sits in the same directory as the path, since rename cannot move a file
    // across file systems.
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // As an ordinary new file would be, not mkstemp's owner-only mode.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 makes the
    // mode 0644.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    stream_ = fdopen(fd, "w");
    if (stream_ == nullptr) {
        // close and unlink may change errno, so the cause of the failed fdopen is kept across
        // them.
        const int cause = errno;
        close(fd);
        unlink(temp.c_str());
        errno = cause;
        return false;
    }
    // Set only once all has worked, so that abandon() and commit() have a name to remove or rename
    // just when the file exists.
    temp_ = temp;
    return true;
}

bool ReplacedFile::write(const std::string& text) {
    // A device or a pipe, opened at its first line, is written as the run
    // goes: held back whole, a long run's record would take its size in memory.
    if (direct_ && stream_ == nullptr && error_ == 0) {
        stream_ = std::fopen(path_.c_str(), "w");
        if (stream_ == nullptr) error_ = errno;
    }
    if (stream_ == nullptr) return false;
    // A full count only means that stdio took the bytes; those still in its buffer may fail later,
    // which commit() checks.
    if (std::fwrite(text.data(), 1, text.size(), stream_) == text.size()) return true;
    // The first cause is kept and makes commit() fail, even if later writes go through.
    if (error_ == 0) error_ = errno;
    return false;
}

bool ReplacedFile::commit(const std::string& last) {
    const bool direct = direct_;
    direct_ = false;
    if (stream_ == nullptr && !direct) return false;
    write(last);
    // The flush pushes out what stdio still buffers, so that a full disk, say, shows up before the
    // rename.
    bool ok = error_ == 0 && stream_ != nullptr && std::ferror(stream_) == 0 && std::fflush(stream_) == 0;
    int cause = error_ != 0 ? error_ : errno;
    // Closing can fail too, but its cause counts only when nothing went wrong earlier.
    if (stream_ != nullptr && std::fclose(stream_) != 0 && ok) {
        ok = false;
        cause = errno;
    }
    stream_ = nullptr;
    error_ = 0;
    // The rename comes after a successful close, so the path gets the new contents whole or keeps
    // its old ones.
    if (ok && !direct && std::rename(temp_.c_str(), path_.c_str()) != 0) {
        ok = false;
        cause = errno;
    }
    if (!ok && !direct) unlink(temp_.c_str());
    temp_.clear();
    // fclose and unlink may have overwritten errno; the caller finds the first cause there when
    // the result is false.
    errno = cause;
    return ok;
}

// Drops whatever is open without touching the path's old contents, and does nothing harmful when
// nothing is open, which is why open() can start with it. Bytes already written straight to a
// device or a pipe are not taken back.
void ReplacedFile::abandon() {
    direct_ = false;
    error_ = 0;
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

// Takes any bytes and returns a quoted JSON string. Line breaks come out escaped, so an event that
// holds text still fills just one line of the record.
std::string json_string(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const size_t n = utf8_length(bytes, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(bytes, i, n);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
        i += n;
    }
    return out + "\"";
}

std::string record_header(const std::vector<std::string>& command, const Settings& s, const Faults& f) {
    std::string out = std::string("{\"format\":\"") + kRecordFormat + "\",\"version\":" + std::to_string(kRecordVersion);
    out += ",\"library\":" + json_string(vyr_tcp_version()) + ",\"command\":[";
    for (size_t i = 0; i < command.size(); ++i) out += (i == 0 ? "" : ",") + json_string(command[i]);
    out += "],\"seed\":" + std::to_string(s.seed);
    out += ",\"settings\":{\"messages\":" + std::to_string(s.messages.size());
    out += ",\"loss_client\":" + std::to_string(s.loss_client) + ",\"loss_server\":" + std::to_string(s.loss_server);
    out += ",\"timeout_ms\":" + std::to_string(s.timeout_ms);
    // Each end's seed is cut to 32 bits, the server's being one more than the client's: a seed of
    // 4294967295 gives the client 4294967295 and the server 0.
    out += ",\"seed_client\":" + std::to_string(s.seed & 0xFFFFFFFFul) +
           ",\"seed_server\":" + std::to_string((s.seed + 1) & 0xFFFFFFFFul);
    out += ",\"drop\":[";
    for (size_t i = 0; i < s.drop_forms.size(); ++i) out += (i == 0 ? "" : ",") + json_string(s.drop_forms[i]);
    out += "],\"duplicate\":";
    out += f.duplicate == 0 ? std::string("null")
                            : "{\"message\":" + std::to_string(f.duplicate) +
                                  ",\"after\":" + std::to_string(f.duplicate_after) + "}";
    out += ",\"reorder\":" + (f.reorder == 0 ? std::string("null") : std::to_string(f.reorder));
    out += ",\"delay_ms\":" + std::to_string(f.delay_ms) + ",\"jitter_ms\":" + std::to_string(f.jitter_ms);
    out += ",\"lesson\":" + (s.lesson.empty() ? std::string("null") : json_string(s.lesson));
    out += ",\"command_equivalent\":";
    // The loop below opens the bracket with its first word, so an empty list needs its own case,
    // or only the closing bracket would come out.
    if (s.command_equivalent.empty()) {
        out += "null";
    } else {
        for (size_t i = 0; i < s.command_equivalent.size(); ++i)
            out += (i == 0 ? "[" : ",") + json_string(s.command_equivalent[i]);
        out += "]";
    }
    out += "},\"clock\":\"CLOCK_MONOTONIC\",\"time_unit\":\"usec\"}\n";
    return out;
}

namespace {

const char* action_name(Action a) {
    switch (a) {
        case Action::Sent:
        // A held datagram reads as sent, as its end did send it; datagram_event adds that it was
        // held.
        case Action::Held: return "sent";
        case Action::Dropped: return "dropped";
        case Action::Received: return "received";
        case Action::Released: return "released";
    }
    return "?";
}

// The --drop form that asked for the loss of `nth` on `side`, or null.
std::string asked_by(const Settings& s, Side side, unsigned long nth) {
    // `drops` has the client's list first and the server's second, each naming sendings by their
    // place. A hit returns the side's name, a colon and the place as a JSON string; a miss returns
    // the bare word null.
    const auto& list = s.drops[side == Side::Client ? 0 : 1];
    if (std::find(list.begin(), list.end(), nth) == list.end()) return "null";
    return json_string(std::string(side_name(side)) + ":" + std::to_string(nth));
}

std::string number_or_null(unsigned long n) { return n == 0 ? "null" : std::to_string(n); }

}  // namespace

// Writes one line whose fields depend on the action: a received datagram has its socket time, one
// that was sent, held or dropped has its place among the sendings and what the channel did to it.
// The header and payload fields at the end are common to all of these.
std::string datagram_event(const Settings& s, const Report& r, const Numbered& n) {
    std::string out = std::string("{\"event\":\"datagram\",\"side\":\"") + side_name(r.side) + "\",\"action\":\"" +
                      action_name(r.action) + "\",\"time_usec\":" + std::to_string(r.time_usec);
    out += ",\"pdu\":" + number_or_null(n.pdu);
    // A late send of a held datagram is told by its PDU's number alone.
    if (r.action == Action::Released) return out + "}\n";
    if (r.action == Action::Received) {
        out += ",\"socket_usec\":" + std::to_string(r.socket_usec) + ",\"socket_time\":\"" +
               (r.stamped ? "kernel" : "read") + "\"";
    } else {
        out += ",\"nth\":" + number_or_null(n.nth) + ",\"repeat\":" + (n.repeat ? "true" : "false") +
               ",\"at_once\":" + (n.at_once ? "true" : "false");
        if (r.action == Action::Held) out += ",\"held\":true,\"channel\":\"held\"";
        if (r.channel_copy) out += ",\"channel\":\"copy\"";
        if (r.delayed) out += ",\"delayed\":true";
        const vyr_tcp_pdu_kind k = vyr_tcp_kind_of(&r.header);
        if (k == VYR_TCP_KIND_DATA || k == VYR_TCP_KIND_ACK) out += ",\"message\":" + number_or_null(r.message);
        if (r.action == Action::Dropped) {
            // Asked by a form by kind, which the end matched, or by its place.
            const std::string asked = r.asked.empty() ? asked_by(s, r.side, n.nth) : json_string(r.asked);
            // A quoted form always starts with a quote, so the bare null can only mean that nobody
            // asked for this drop, and the cause is then "loss".
            out += std::string(",\"cause\":\"") + (asked == "null" ? "loss" : "drop") + "\",\"asked\":" + asked;
        }
    }
    const vyr_tcp_header& h = r.header;
    out += std::string(",\"kind\":\"") + kind_name(vyr_tcp_kind_of(&h)) + "\"";
    out += ",\"source_port\":" + std::to_string(h.source_port) + ",\"dest_port\":" + std::to_string(h.dest_port);
    out += ",\"seq_num\":" + header_number(h.seq_num) + ",\"ack_num\":" + header_number(h.ack_num);
    out += ",\"syn\":" + std::to_string(h.syn) + ",\"ack\":" + std::to_string(h.ack) +
           ",\"fin\":" + std::to_string(h.fin);
    out += ",\"size\":" + std::to_string(r.size) + ",\"payload_size\":" + std::to_string(r.payload_size);
    out += ",\"payload_start\":\"" +
           (r.payload_start.empty() ? std::string() : hex_of(r.payload_start.data(), r.payload_start.size())) + "\"";
    out += ",\"payload_text\":" + json_string(r.payload_start) + "}\n";
    return out;
}

// The side decides the action: the client's messages are "sent", the server's are "read". As for a
// payload, the hex keeps what the text may lose.
std::string message_event(Side side, uint64_t time_usec, size_t number, const std::string& text) {
    return std::string("{\"event\":\"message\",\"side\":\"") + side_name(side) + "\",\"action\":\"" +
           (side == Side::Client ? "sent" : "read") + "\",\"time_usec\":" + std::to_string(time_usec) +
           ",\"number\":" + std::to_string(number) + ",\"size\":" + std::to_string(text.size()) +
           ",\"text\":" + json_string(text) + ",\"hex\":\"" +
           (text.empty() ? std::string() : hex_of(text.data(), text.size())) + "\"}\n";
}

std::string step_event(const Step& s) {
    // `s.kind` indexes this table directly, so the names must follow the order of the library's
    // step kinds, and a new kind needs its name added here.
    static const char* const kinds[] = {"state",       "syn_answered", "delivered",   "acked_again",  "ignored",
                                        "synack_taken", "ack_taken",    "passed_over", "synack_again"};
    std::string out = std::string("{\"event\":\"step\",\"side\":\"") + side_name(s.side) +
                      "\",\"time_usec\":" + std::to_string(s.time_usec) + ",\"step\":\"" + kinds[s.kind] +
                      "\",\"state\":\"" + state_name(s.state) + "\",\"seq_loc\":" + std::to_string(s.seq_loc) +
                      ",\"seq_dist\":" + std::to_string(s.seq_dist) + ",\"queued\":" + std::to_string(s.queued);
    // Only a delivery carries a message's place.
    out += ",\"message\":" +
           (s.kind == VYR_TCP_STEP_DELIVERED ? std::to_string(s.message) : std::string("null"));
    if (s.has_pdu) {
        const vyr_tcp_header& h = s.header;
        out += std::string(",\"pdu\":{\"kind\":\"") + kind_name(vyr_tcp_kind_of(&h)) +
               "\",\"seq_num\":" + header_number(h.seq_num) + ",\"ack_num\":" + header_number(h.ack_num) +
               ",\"syn\":" + std::to_string(h.syn) + ",\"ack\":" + std::to_string(h.ack) +
               ",\"fin\":" + std::to_string(h.fin) + "}";
    } else {
        out += ",\"pdu\":null";
    }
    return out + "}\n";
}

std::string trace_event(Side side, uint64_t time_usec, const std::string& text) {
    return std::string("{\"event\":\"trace\",\"side\":\"") + side_name(side) +
           "\",\"time_usec\":" + std::to_string(time_usec) + ",\"text\":" + json_string(text) + "}\n";
}

// `reason` goes in unescaped and must be a plain word, while `why` may be any text. An empty `why`
// and a negative status come out as null, so a status of 0 stays distinct from having none.
std::string end_event(uint64_t time_usec, const char* reason, const std::string& why, int client_status,
                      int server_status) {
    const auto status = [](int s) { return s < 0 ? std::string("null") : std::to_string(s); };
    return "{\"event\":\"end\",\"time_usec\":" + std::to_string(time_usec) + ",\"reason\":\"" + reason +
           "\",\"why\":" + (why.empty() ? std::string("null") : json_string(why)) +
           ",\"client_status\":" + status(client_status) + ",\"server_status\":" + status(server_status) + "}\n";
}

}  // namespace vyrtcp_lab
