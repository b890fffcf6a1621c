// SPDX-License-Identifier: MIT
#include "lab_page.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "lab_page_template.h"

namespace vyrtcp_lab {

namespace {

const char* state_name(protocol_state s) {
    static const char* const names[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                        "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};
    return s >= IDLE && s <= WAITING ? names[s] : "?";
}

std::string number(uint32_t n) { return n == 0xFFFFFFFFu ? "-" : std::to_string(n); }

// The length of the UTF-8 sequence at `i`, or 0 when it is not one.
size_t utf8_length(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
    return n;
}

struct Event {
    uint64_t t;
    int order;  // among events of the same time, the order they were taken in
    const Pdu* pdu = nullptr;
    const Step* step = nullptr;
    std::string json_state;
    std::vector<std::string> trace;
};

std::string holds_json(const Holds& h, bool server) {
    if (!h.known) return "null";
    char buf[160];
    if (server)
        std::snprintf(buf, sizeof buf, "{\"state\":\"%s\",\"expect\":%d,\"next\":%d,\"queue\":%d}", state_name(h.state),
                      h.seq_dist, h.seq_loc, h.queued);
    else
        std::snprintf(buf, sizeof buf, "{\"state\":\"%s\",\"next\":%d,\"expect\":%d}", state_name(h.state), h.seq_loc,
                      h.seq_dist);
    return buf;
}

const char* side_of(Side s) { return s == Side::Client ? "client" : "server"; }

std::string event_json(const Run& run, const Event& e) {
    const uint64_t start = run.start_usec();
    std::string out = "{\"t\":" + std::to_string(e.t > start ? e.t - start : 0);
    if (e.pdu != nullptr) {
        const Pdu& p = *e.pdu;
        const vyr_tcp_header& h = p.sent.header;
        out += ",\"what\":\"pdu\",\"side\":\"" + std::string(side_of(p.sent.side)) + "\",\"kind\":\"" +
               kind_name(p.kind) + "\",\"seq\":\"" + number(h.seq_num) + "\",\"ack\":\"" + number(h.ack_num) +
               "\",\"syn\":" + std::to_string(h.syn) + ",\"ackflag\":" + std::to_string(h.ack) +
               ",\"len\":" + std::to_string(p.sent.payload_size) + ",\"payload\":" + json_text(p.sent.payload_start) +
               ",\"lost\":" + (p.lost ? "true" : "false") + ",\"repeat\":" + (p.repeat ? "true" : "false") +
               ",\"channel\":" + (p.sent.channel.empty() ? "false" : "true") + ",\"note\":" +
               json_text(run.pdu_note(p));
    } else {
        const Step& s = *e.step;
        out += ",\"what\":\"step\",\"side\":\"" + std::string(side_of(s.side)) + "\",\"text\":" + json_text(s.text) +
               ",\"alarm\":" + (s.alarm ? "true" : "false");
    }
    out += ",\"state\":" + e.json_state + ",\"trace\":[";
    for (size_t i = 0; i < e.trace.size(); ++i) out += (i ? "," : "") + json_text(e.trace[i]);
    return out + "]}";
}

}  // namespace

std::string json_text(const std::string& bytes) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = utf8_length(bytes, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (n == 1 && (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0x7f)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.append(bytes, i, n);
        }
        i += n;
    }
    return out + "\"";
}

std::string page(const Run& run, const std::string& command, const std::vector<TraceText>& trace) {
    // The run's events in the order of their times, a step after the send it
    // follows at the same time.
    std::vector<Event> events;
    int order = 0;
    for (const Pdu& p : run.pdus()) events.push_back({p.sent.time_usec, order++, &p, nullptr, "", {}});
    for (const Step& s : run.steps()) events.push_back({s.time_usec, order++, nullptr, &s, "", {}});
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
    // Each end's state after each event, as its steps tell it.
    Holds holds[2];
    for (Event& e : events) {
        if (e.step != nullptr)
            holds[e.step->side == Side::Client ? 0 : 1] = {true, e.step->state, e.step->seq_loc, e.step->seq_dist,
                                                           e.step->queued};
        e.json_state = "{\"client\":" + holds_json(holds[0], false) + ",\"server\":" + holds_json(holds[1], true) + "}";
    }
    // Trace text goes with the next event of its end: the lines an end
    // prints for a PDU come before what it then does; what comes after its
    // last event goes with that one.
    std::vector<size_t> of_side[2];
    for (size_t i = 0; i < events.size(); ++i) {
        const Side side = events[i].pdu != nullptr ? events[i].pdu->sent.side : events[i].step->side;
        of_side[side == Side::Client ? 0 : 1].push_back(i);
    }
    for (const TraceText& t : trace) {
        const std::vector<size_t>& mine = of_side[t.side == Side::Client ? 0 : 1];
        if (mine.empty()) continue;
        auto next = std::lower_bound(mine.begin(), mine.end(), t.time_usec,
                                     [&](size_t i, uint64_t time) { return events[i].t < time; });
        Event& home = events[next == mine.end() ? mine.back() : *next];
        size_t start = 0;
        while (start < t.text.size()) {
            size_t nl = t.text.find('\n', start);
            if (nl == std::string::npos) nl = t.text.size();
            home.trace.push_back(t.text.substr(start, nl - start));
            start = nl + 1;
        }
    }
    std::string data = "{\"title\":\"VYR-TCP lab run, step by step\",\"command\":" + json_text(command) +
                       ",\"state_known\":true,\"summary\":[";
    const std::vector<std::string> summary = run.summary();
    for (size_t i = 0; i < summary.size(); ++i) data += (i ? "," : "") + json_text(summary[i]);
    data += "],\"events\":[\n";
    for (size_t i = 0; i < events.size(); ++i) data += (i ? ",\n" : "") + event_json(run, events[i]);
    data += "\n]}";
    std::string out = kPageTemplate;
    const size_t at = out.find("{{RUN}}");
    if (at != std::string::npos) out.replace(at, 7, data);
    return out;
}

}  // namespace vyrtcp_lab
