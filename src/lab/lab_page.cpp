// SPDX-License-Identifier: MIT
#include "lab_page.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "lab_page_template.h"
#include "lab_record.h"

namespace vyrtcp_lab {

namespace {

// Builds the HTML page of a lab run by writing its events as one JSON text and putting that into
// the page template. page() lists the run's PDUs and steps in the run's own order, walks them once
// to note both ends' state after each, then hangs every trace line on an event of the end that
// printed it. Only then does event_json write the events out, as it needs state and trace filled
// in. The events point into the run, which must stay unchanged until the text is built.
std::string number(uint32_t n) { return n == 0xFFFFFFFFu ? "-" : std::to_string(n); }

// Exactly one of `pdu` and `step` is set; event_json relies on it, reading the step unchecked when
// there is no PDU.
struct Event {
    uint64_t t;
    const Pdu* pdu = nullptr;
    const Step* step = nullptr;
    std::string json_state;
    std::vector<std::string> trace;
};

std::string holds_json(const Holds& h, bool server) {
    // An end has no known state before its first step, so null goes out instead of zeros.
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
    // Times count from the run's start. The difference is unsigned and would wrap for an earlier
    // event, so that gives 0: with a start of 1000, 1250 gives 250 and 990 gives 0.
    std::string out = "{\"t\":" + std::to_string(e.t > start ? e.t - start : 0);
    if (e.pdu != nullptr) {
        const Pdu& p = *e.pdu;
        const vyr_tcp_header& h = p.sent.header;
        out += ",\"what\":\"pdu\",\"side\":\"" + std::string(side_of(p.sent.side)) + "\",\"kind\":\"" +
               kind_name(p.kind) + "\",\"seq\":\"" + number(h.seq_num) + "\",\"ack\":\"" + number(h.ack_num) +
               "\",\"syn\":" + std::to_string(h.syn) + ",\"ackflag\":" + std::to_string(h.ack) +
               ",\"len\":" + std::to_string(p.sent.payload_size) + ",\"payload\":" + json_string(p.sent.payload_start) +
               ",\"lost\":" + (p.lost ? "true" : "false") + ",\"repeat\":" + (p.repeat ? "true" : "false") +
               ",\"channel\":" + (p.sent.channel.empty() ? "false" : "true") + ",\"note\":" +
               json_string(run.pdu_note(p));
    } else {
        const Step& s = *e.step;
        out += ",\"what\":\"step\",\"side\":\"" + std::string(side_of(s.side)) + "\",\"text\":" + json_string(s.text) +
               ",\"alarm\":" + (s.alarm ? "true" : "false");
    }
    out += ",\"state\":" + e.json_state + ",\"trace\":[";
    for (size_t i = 0; i < e.trace.size(); ++i) out += (i ? "," : "") + json_string(e.trace[i]);
    return out + "]}";
}

}  // namespace

std::string page(const Run& run, const std::vector<std::string>& command, const std::vector<TraceText>& trace) {
    std::string command_line;
    for (const std::string& word : command) command_line += (command_line.empty() ? "" : " ") + word;
    // The run's events in the order the ladder showed them.
    std::vector<Event> events;
    for (const auto& [is_step, i] : run.taken()) {
        if (is_step)
            events.push_back({run.steps()[i].time_usec, nullptr, &run.steps()[i], "", {}});
        else
            events.push_back({run.pdus()[i].sent.time_usec, &run.pdus()[i], nullptr, "", {}});
    }
    // Each end's state after each event, as its steps tell it.
    Holds holds[2];
    // Only a step changes a state; a PDU's event repeats what the last step of each end left.
    for (Event& e : events) {
        if (e.step != nullptr)
            holds[e.step->side == Side::Client ? 0 : 1] = {true, e.step->state, e.step->seq_loc, e.step->seq_dist,
                                                           e.step->queued};
        e.json_state = "{\"client\":" + holds_json(holds[0], false) + ",\"server\":" + holds_json(holds[1], true) + "}";
    }
    // Trace text goes with the event of its end nearest in time: an end
    // prints the lines of a PDU it received just before it acts on it, and
    // those of a PDU it sent just after.
    std::vector<size_t> of_side[2];
    for (size_t i = 0; i < events.size(); ++i) {
        const Side side = events[i].pdu != nullptr ? events[i].pdu->sent.side : events[i].step->side;
        of_side[side == Side::Client ? 0 : 1].push_back(i);
    }
    for (const TraceText& t : trace) {
        const std::vector<size_t>& mine = of_side[t.side == Side::Client ? 0 : 1];
        if (mine.empty()) continue;
        // The search relies on an end's events being in ascending time. It finds the first event
        // at or after the text, then goes back one if there is none or if the earlier one is
        // strictly nearer. With events at 100 and 200, text at 140 goes to 100, and at 150 the tie
        // goes to 200.
        auto next = std::lower_bound(mine.begin(), mine.end(), t.time_usec,
                                     [&](size_t i, uint64_t time) { return events[i].t < time; });
        if (next == mine.end() || (next != mine.begin() && t.time_usec - events[*(next - 1)].t <
                                                               events[*next].t - t.time_usec))
            --next;
        Event& home = events[*next];
        size_t start = 0;
        // One entry per line: a newline at the very end adds no empty entry, but an empty line in
        // the middle is kept.
        while (start < t.text.size()) {
            size_t nl = t.text.find('\n', start);
            if (nl == std::string::npos) nl = t.text.size();
            home.trace.push_back(t.text.substr(start, nl - start));
            start = nl + 1;
        }
    }
    std::string data = "{\"title\":\"VYR-TCP lab run, step by step\",\"command\":" + json_string(command_line) +
                       ",\"state_known\":true,\"summary\":[";
    const std::vector<std::string> summary = run.summary();
    for (size_t i = 0; i < summary.size(); ++i) data += (i ? "," : "") + json_string(summary[i]);
    data += "],\"events\":[\n";
    for (size_t i = 0; i < events.size(); ++i) data += (i ? ",\n" : "") + event_json(run, events[i]);
    data += "\n]}";
    // The data sits in a script element, which "</" would end: "<" only
    // comes inside strings, where \u003c means the same.
    for (size_t at; (at = data.find('<')) != std::string::npos;) data.replace(at, 1, "\\u003c");
    std::string out = kPageTemplate;
    // Only the first marker, 7 characters long, is replaced, and the data put in is not searched
    // again. A template without it comes back unfilled.
    const size_t at = out.find("{{RUN}}");
    if (at != std::string::npos) out.replace(at, 7, data);
    return out;
}

}  // namespace vyrtcp_lab
