// SPDX-License-Identifier: MIT
#include "lab_faults.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>

#include <unistd.h>

#include "api/vyrtcp_core.h"
#include "lab_run.h"

namespace vyrtcp_lab {

namespace {

// Digits alone, without a leading zero.
bool whole(const std::string& text, unsigned long& out, unsigned long low = 1, unsigned long high = 100000) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || (text[0] == '0' && text.size() > 1))
        return false;
    errno = 0;
    out = std::strtoul(text.c_str(), nullptr, 10);
    return errno == 0 && out >= low && out <= high;
}

constexpr struct {
    DropKind kind;
    const char* name;
} kDropKinds[] = {
    // Longest first: "syn-ack" before "syn".
    {DropKind::HandshakeAck, "handshake-ack"}, {DropKind::SynAck, "syn-ack"}, {DropKind::Syn, "syn"},
    {DropKind::Data, "data"},                   {DropKind::Ack, "ack"},
};

// What a datagram is, as --drop names it: the sending end decides, since a
// client's ACK is the handshake's and a server's answers a DATA.
bool drop_kind_of(bool client, vyr_tcp_pdu_kind k, DropKind* out) {
    switch (k) {
        case VYR_TCP_KIND_SYN: *out = DropKind::Syn; return client;
        case VYR_TCP_KIND_SYN_ACK: *out = DropKind::SynAck; return !client;
        case VYR_TCP_KIND_DATA: *out = DropKind::Data; return client;
        case VYR_TCP_KIND_ACK: *out = client ? DropKind::HandshakeAck : DropKind::Ack; return true;
        default: return false;
    }
}

// A datagram of the line, waiting for its time.
struct OnLine {
    uint64_t due_usec;
    uint64_t order;  // among the same due time, the order they went
    std::string bytes;
    bool operator>(const OnLine& o) const { return due_usec != o.due_usec ? due_usec > o.due_usec : order > o.order; }
};

// An end's channel. The hook runs on every thread of the end that sends (on
// the server the reception thread and the SYN-ACK's repeating threads), the
// observers on the threads that move datagrams, the line on its own: all it
// holds is under `lock`.
std::mutex lock;
std::condition_variable line_changed;
bool client_end = false;
Faults faults;
std::vector<std::string> messages;
ChannelTeller teller = nullptr;
// How many times the end sent each PDU, by kind and message; a drop counted.
std::map<std::pair<DropKind, unsigned long>, unsigned long> sendings;
unsigned long sending = 0;         // client: the message that goes
unsigned long delivered = 0;       // server: the messages it delivered
unsigned long answering = 0;       // server: the message of the DATA it read last
std::string duplicate_copy;        // message `duplicate`'s DATA, as it first went
std::string held;                  // message `reorder`'s first DATA, while held
unsigned long held_message = 0, held_nth = 0;
bool reorder_done = false;
std::priority_queue<OnLine, std::vector<OnLine>, std::greater<OnLine>> line;
uint64_t line_order = 0;
bool line_busy = false;  // the line's thread is sending one
bool line_started = false;
uint64_t line_seed = 0;
uint64_t line_others = 0;  // datagrams of no kind --drop names, in the order they went
// The line's thread: what it puts on the wire was told when it went on the
// line. A copy or a late datagram the channel sends itself is told by the
// observer, with the note the sending thread sets.
thread_local bool channel_sends = false;
thread_local const ChannelNote* copy_note = nullptr;

// The message a DATA carries: the one of that text whose number has the
// DATA's bit, nearest to the one the server expects next.
unsigned long message_of_data(const char* payload, int size, uint32_t seq) {
    const std::string text(payload != nullptr ? payload : "", payload != nullptr && size > 0 ? size : 0);
    unsigned long best = 0, best_distance = 0;
    for (unsigned long m = 1; m <= messages.size(); ++m) {
        if (messages[m - 1] != text || (m - 1) % 2 != seq % 2) continue;
        const unsigned long next = delivered + 1;
        const unsigned long distance = m > next ? m - next : next - m;
        if (best == 0 || distance < best_distance) best = m, best_distance = distance;
    }
    return best;
}

// The message a datagram the end sends belongs to; 0: none.
unsigned long message_of_sent(DropKind k) {
    if (k == DropKind::Data) return sending;
    if (k == DropKind::Ack) return answering;
    return 0;
}

vyr_tcp_datagram datagram_of(const std::string& bytes, vyr_tcp_datagram_event event) {
    vyr_tcp_datagram d{};
    d.event = event;
    d.header = header_of(bytes.data(), static_cast<int>(bytes.size()));
    d.size = static_cast<int>(bytes.size());
    d.payload_size = d.size > VYR_TCP_HEADER_SIZE ? d.size - VYR_TCP_HEADER_SIZE : 0;
    d.payload = d.payload_size > 0 ? bytes.data() + VYR_TCP_HEADER_SIZE : nullptr;
    d.time_usec = monotonic_usec();
    d.kind = d.size >= VYR_TCP_HEADER_SIZE ? vyr_tcp_kind_of(&d.header) : VYR_TCP_KIND_OTHER;
    d.socket_time_usec = d.time_usec;
    return d;
}

// A send and its report to the lab are one step, under `wire`: the library
// takes a datagram's time just before it hands it to the socket, so two
// threads that send at once (the server's reception and repetition threads)
// could otherwise take their times in one order and reach the socket in the
// other; and an end that ends (end_now) never leaves a datagram it sent
// unreported. The observer of a sent datagram runs inside full_send, on the
// sending thread: it may take `lock`, never the other way round.
std::mutex wire;
bool meddles = false;  // a fault of the channel's own is asked

void wire_send(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(wire);
    full_send({const_cast<char*>(bytes.data()), static_cast<int>(bytes.size())});
}

void line_thread() {
    channel_sends = true;
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        if (line.empty()) {
            line_changed.wait(hold);
            continue;
        }
        const uint64_t now = monotonic_usec();
        if (line.top().due_usec > now) {
            line_changed.wait_for(hold, std::chrono::microseconds(line.top().due_usec - now));
            continue;
        }
        const std::string bytes = line.top().bytes;
        line.pop();
        line_busy = true;
        hold.unlock();
        wire_send(bytes);
        hold.lock();
        line_busy = false;
        line_changed.notify_all();
    }
}

// A datagram's draw of jitter, in microseconds, from the seed and what the
// datagram is (its kind, message and sending, or the channel's copy of it),
// not from its place in the line: whatever the handshake's race sends
// before it, the same PDU waits the same time in every run.
uint64_t jitter_usec(uint64_t what) {
    if (faults.jitter_ms == 0) return 0;
    uint64_t z = line_seed ^ (what * 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;  // splitmix64's finaliser
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z % (faults.jitter_ms * 1000ull + 1);
}

uint64_t what_of(DropKind kind, unsigned long message, unsigned long nth, bool copy) {
    return ((static_cast<uint64_t>(kind) + 1) << 56) ^ (static_cast<uint64_t>(message) << 24) ^ nth ^
           (copy ? 1ull << 62 : 0);
}

// Puts `bytes` on the line, to arrive after the delay and the draw for `what`.
void to_line(const std::string& bytes, uint64_t what) {
    if (!line_started) {
        // Started at the first datagram: the channel is open by then.
        line_started = true;
        std::thread(line_thread).detach();
    }
    const uint64_t jitter = jitter_usec(what);
    line.push({monotonic_usec() + faults.delay_ms * 1000ull + jitter, line_order++, bytes});
    line_changed.notify_all();
}

// Sends `bytes` for the channel now, or puts them on the line; `note` says
// what the lab is told of it.
void channel_send(const std::string& bytes, ChannelNote note, uint64_t what) {
    if (faults.delayed()) {
        note.delayed = true;
        teller(datagram_of(bytes, VYR_TCP_DATAGRAM_SENT), note);
        to_line(bytes, what);
        return;
    }
    // Told by the observer, on this thread, with the note.
    copy_note = &note;
    lock.unlock();
    wire_send(bytes);
    lock.lock();
    copy_note = nullptr;
}

// A held DATA goes once a DATA with the other number has gone (`gone`
// null: now, whatever went).
void release_held(const vyr_tcp_header* gone) {
    if (held.empty()) return;
    if (gone != nullptr && header_of(held.data(), static_cast<int>(held.size())).seq_num == gone->seq_num) return;
    std::string release;
    release.swap(held);
    ChannelNote note;
    note.message = held_message;
    note.released = true;
    channel_send(release, note, what_of(DropKind::Data, held_message, held_nth, false));
}

// What the channel does with a datagram the end sends: dropped, held, put on
// the line (all three: HOLD) or to be sent now (SEND).
vyr_tcp_channel_verdict meddle(const char* d, int size) {
    if (size < VYR_TCP_HEADER_SIZE) return VYR_TCP_CHANNEL_SEND;
    std::unique_lock<std::mutex> hold(lock);
    const vyr_tcp_header h = header_of(d, size);
    const bool data = client_end && vyr_tcp_kind_of(&h) == VYR_TCP_KIND_DATA;
    const std::string datagram(d, static_cast<size_t>(size));
    DropKind kind = DropKind::Syn;
    ChannelNote note;
    uint64_t what = 0xFFull << 56;
    if (drop_kind_of(client_end, vyr_tcp_kind_of(&h), &kind)) {
        note.message = message_of_sent(kind);
        const unsigned long nth = ++sendings[{kind, note.message}];
        what = what_of(kind, note.message, nth, false);
        for (const DropForm& f : faults.drops) {
            if (f.kind != kind || f.message != note.message || f.nth != nth) continue;
            note.asked = f.text;
            teller(datagram_of(datagram, VYR_TCP_DATAGRAM_DROPPED), note);
            return VYR_TCP_CHANNEL_HOLD;
        }
    }
    if (data) {
        if (sending == faults.duplicate && duplicate_copy.empty()) duplicate_copy = datagram;
        if (sending == faults.reorder && !reorder_done) {
            reorder_done = true;
            held = datagram;
            held_message = sending;
            held_nth = sendings[{DropKind::Data, sending}];
            note.held = true;
            note.delayed = faults.delayed();
            teller(datagram_of(datagram, VYR_TCP_DATAGRAM_SENT), note);
            return VYR_TCP_CHANNEL_HOLD;
        }
    }
    if (!faults.delayed()) return VYR_TCP_CHANNEL_SEND;
    note.delayed = true;
    teller(datagram_of(datagram, VYR_TCP_DATAGRAM_SENT), note);
    if (what == 0xFFull << 56) what ^= ++line_others;
    to_line(datagram, what);
    // On the line, this one has gone: the held one follows it there.
    if (data) release_held(&h);
    return VYR_TCP_CHANNEL_HOLD;
}

// Every datagram the loss emulator lets through is sent here, by the hook
// itself, so that it goes to the socket under `wire`.
vyr_tcp_channel_verdict hook(const char* d, int size, int sent, void*) {
    if (sent) return VYR_TCP_CHANNEL_SEND;  // never: each one is held, and sent below
    if (meddles && meddle(d, size) == VYR_TCP_CHANNEL_HOLD) return VYR_TCP_CHANNEL_HOLD;
    wire_send(std::string(d, static_cast<size_t>(size)));
    if (meddles && client_end && size >= VYR_TCP_HEADER_SIZE) {
        const vyr_tcp_header h = header_of(d, size);
        std::lock_guard<std::mutex> hold(lock);
        // The DATA has gone: a held one with the other number follows it.
        if (vyr_tcp_kind_of(&h) == VYR_TCP_KIND_DATA) release_held(&h);
    }
    return VYR_TCP_CHANNEL_HOLD;
}

}  // namespace

const char* drop_kind_name(DropKind k) {
    for (const auto& d : kDropKinds)
        if (d.kind == k) return d.name;
    return "?";
}

bool sent_by_client(DropKind k) { return k == DropKind::Syn || k == DropKind::HandshakeAck || k == DropKind::Data; }

std::string parse_duplicate(const std::string& text, Faults& f) {
    const size_t colon = text.find(':');
    unsigned long m = 0, k = 0;
    if (!whole(text.substr(0, colon), m)) return "'" + text + "' is not M or M:K, with M a message from 1";
    if (colon == std::string::npos) {
        k = m + 1;
    } else if (!whole(text.substr(colon + 1), k) || k <= m) {
        return "'" + text + "': K must be a message after M";
    }
    f.duplicate = m;
    f.duplicate_after = k;
    return "";
}

std::string parse_delay(const std::string& text, Faults& f) {
    const size_t colon = text.find(':');
    unsigned long ms = 0, jitter = 0;
    if (!whole(text.substr(0, colon), ms, 0, 10000) ||
        (colon != std::string::npos && !whole(text.substr(colon + 1), jitter, 0, 10000)))
        return "'" + text + "' is not MS or MS:JITTER, each a whole number of ms from 0 to 10000";
    f.delay_ms = static_cast<unsigned>(ms);
    f.jitter_ms = static_cast<unsigned>(jitter);
    return "";
}

bool parse_drop_form(const std::string& item, DropForm& form, std::string* why) {
    const auto* kind = std::begin(kDropKinds);
    for (; kind != std::end(kDropKinds); ++kind) {
        const size_t n = std::strlen(kind->name);
        if (item.compare(0, n, kind->name) == 0 && (item.size() == n || item[n] == ':' || item[n] == '#')) break;
    }
    if (kind == std::end(kDropKinds)) return false;
    form = DropForm{};
    form.text = item;
    form.kind = kind->kind;
    std::string rest = item.substr(std::strlen(kind->name));
    const size_t hash = rest.find('#');
    const std::string nth = hash == std::string::npos ? "" : rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    const bool of_message = kind->kind == DropKind::Data || kind->kind == DropKind::Ack;
    if (of_message && rest.empty()) {
        *why = "'" + item + "': " + kind->name + " needs M, the message (" + kind->name + ":M)";
    } else if (!of_message && !rest.empty()) {
        *why = "'" + item + "': " + kind->name + " takes no message number";
    } else if (of_message && !whole(rest.substr(1), form.message)) {
        *why = "'" + item + "': M must be a message from 1 to 100000";
    } else if (hash != std::string::npos && !whole(nth, form.nth, 1, 1000000)) {
        *why = "'" + item + "': K must be a sending from 1 to 1000000";
    }
    return true;
}

std::string check_faults(const Faults& f, size_t messages) {
    if (f.duplicate_after > messages)
        return "--duplicate: message " + std::to_string(f.duplicate_after) + " is acknowledged in a run of " +
               std::to_string(messages) + " messages only";
    if (f.reorder > messages)
        return "--reorder: no message " + std::to_string(f.reorder) + " in a run of " + std::to_string(messages);
    for (const DropForm& d : f.drops)
        if (d.message > messages)
            return "--drop " + d.text + ": no message " + std::to_string(d.message) + " in a run of " +
                   std::to_string(messages);
    return "";
}

void start_channel(bool client, const Faults& f, unsigned long seed, const std::vector<std::string>& sent,
                   ChannelTeller tell) {
    std::lock_guard<std::mutex> hold(lock);
    client_end = client;
    faults = f;
    messages = sent;
    teller = tell;
    line_seed = seed;
    meddles = !f.drops.empty() || f.delayed() || f.duplicate != 0 || f.reorder != 0;
    // Set without a fault too: every send goes under `wire`.
    set_channel_hook(hook, nullptr);
}

bool channel_observed(const vyr_tcp_datagram& d, ChannelNote* note) {
    if (d.event == VYR_TCP_DATAGRAM_SENT && channel_sends) return false;
    std::lock_guard<std::mutex> hold(lock);
    *note = ChannelNote{};
    if (copy_note != nullptr && d.event == VYR_TCP_DATAGRAM_SENT) *note = *copy_note;
    DropKind kind;
    if (d.event == VYR_TCP_DATAGRAM_RECEIVED) {
        // The server answers the DATA it read last, on this same thread.
        if (!client_end && d.kind == VYR_TCP_KIND_DATA) {
            answering = message_of_data(d.payload, d.payload_size, d.header.seq_num);
            note->message = answering;
        }
        return true;
    }
    if (!drop_kind_of(client_end, d.kind, &kind)) return true;
    if (note->message == 0) note->message = message_of_sent(kind);
    // The emulator's losses never reach the hook: they are sendings too.
    if (d.event == VYR_TCP_DATAGRAM_DROPPED) ++sendings[{kind, note->message}];
    return true;
}

void channel_step(const vyr_tcp_step& s) {
    if (s.kind != VYR_TCP_STEP_DELIVERED) return;
    std::lock_guard<std::mutex> hold(lock);
    delivered = s.message;
}

void channel_sending(unsigned long message) {
    std::lock_guard<std::mutex> hold(lock);
    sending = message;
}

void channel_acknowledged(unsigned long message) {
    std::unique_lock<std::mutex> hold(lock);
    if (message != faults.duplicate_after || duplicate_copy.empty()) return;
    std::string copy;
    copy.swap(duplicate_copy);
    ChannelNote note;
    note.message = faults.duplicate;
    note.channel = "copy";
    channel_send(copy, note, what_of(DropKind::Data, faults.duplicate, 0, true));
}

void channel_flush() {
    std::unique_lock<std::mutex> hold(lock);
    release_held(nullptr);
    // What is still on the line goes before the end: bounded by the longest
    // a datagram waits there, and a second more.
    const auto bound = std::chrono::milliseconds(faults.delay_ms + faults.jitter_ms + 1000);
    line_changed.wait_for(hold, bound, [] { return line.empty() && !line_busy; });
}

void end_now(int status) {
    // No send is under way once `wire` is taken, and none starts; no report
    // of a reception, a loss or a step is, once the observers are gone (the
    // call waits for those under way, which may take `lock`); nor a datagram
    // the channel tells of itself, once `lock` is taken.
    wire.lock();
    vyr_tcp_observe_with_steps(nullptr, nullptr, nullptr);
    lock.lock();
    _exit(status);
}

}  // namespace vyrtcp_lab
