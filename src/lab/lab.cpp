// SPDX-License-Identifier: MIT
// vyrtcp-lab: runs a server and a client of the library as two processes of
// its own, in a network namespace of its own, with the loss and time-out it is
// given, and writes every event of the run as a record that the ladder tool
// beside it shows as it comes: a live ladder, a summary, an SVG, a page.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/vyrtcp_core.h"
#include "lab_faults.h"
#include "lab_record.h"
#include "lab_run.h"
#include "private_netns.h"
#include "server_address.h"
#include "standard_streams.h"
#include "vyrtcp.h"

using namespace vyrtcp_lab;

namespace {

// Forks a server and a client that report over one pipe, and turns their reports into a ladder, a
// summary and an optional drawing. The ends write text lines: R once the server accepts, M with a
// delivered message in hex, F with a failure, and otherwise a datagram report. Lab reads them,
// sorts the reports by time, and passes them to Run, which keeps the record, and to Screen, which
// prints. The order matters: options are parsed first, the namespace is entered before any fork so
// that both ends inherit it, and the client starts only after R.
const char kName[] = "vyrtcp-lab";
constexpr size_t kLongestMessage = 1024;
// Reports reach the lab a little out of their order (two processes, one
// pipe); a report is recorded once it is this old, in the order of the times.
constexpr uint64_t kReorderUsec = 40000;

struct Options {
    Settings run;
    bool messages_given = false;
    bool seed_given = false;
    std::vector<std::string> command;  // as given, for the record
    ReplacedFile events;               // made before the run, so that a bad name costs no run
    std::string svg, html;             // the ladder tool's to write
    bool time_scale = false;           // the drawing's rows placed by time
    Faults faults;
};

// Never returns, so callers go on as if the value they checked were good.
[[noreturn]] void bad_usage(const std::string& text) {
    std::fprintf(stderr, "%s: %s; try '%s --help'\n", kName, text.c_str(), kName);
    std::exit(2);
}

// The options, each with its help; the help and the parser both read it.
enum OptionId {
    kLoss = 1,
    kLossClient,
    kLossServer,
    kTimeout,
    kMessages,
    kSeed,
    kDrop,
    kDuplicate,
    kReorder,
    kDelay,
    kLesson,
    kSvg,
    kEvents,
    kHtml,
    kTimeScale,
    kHelp,
    kVersion
};
struct LabOption {
    OptionId id;
    const char* name;
    const char* value;  // null: takes none
    const char* help;   // lines after the first indented under it
};
constexpr LabOption kOptions[] = {
    {kLoss, "loss", "P", "drop P % of the datagrams of both ends (0 to 99; default 0)"},
    {kLossClient, "loss-client", "P", "the client's rate, over --loss"},
    {kLossServer, "loss-server", "P", "the server's rate, over --loss"},
    {kTimeout, "timeout", "MS", "retransmission time-out in ms (1 to 60000; default 100)"},
    {kMessages, "messages", "N",
     "send N numbered messages (1 to 100000; default 5, or\nthe lines of standard input when it is not a terminal)"},
    {kSeed, "seed", "S", "seed of the loss draws: client S, server S + 1\n(default: from the clock, and printed)"},
    {kDrop, "drop", "WHAT[,...]",
     "lose exactly what WHAT names, each once: SIDE:N, the\nNth datagram SIDE (client or server) sends; or\n"
     "KIND[:M][#K], the Kth sending (default 1) of a PDU:\nKIND syn, syn-ack, handshake-ack (no M), data:M\n"
     "(message M's DATA) or ack:M (the ACK of its DATA)"},
    {kDuplicate, "duplicate", "M[:K]",
     "send a copy of message M's DATA again just after\nmessage K was acknowledged (K > M; default M + 1)"},
    {kReorder, "reorder", "M", "hold message M's first DATA back until the next DATA\nwith the other number has gone"},
    {kDelay, "delay", "MS[:J]",
     "every datagram reaches the other end MS ms after it\nwent, plus a draw of up to J ms (0 to 10000 each)"},
    {kLesson, "lesson", "NAME",
     "run the lesson NAME with its own settings (no other\noption that changes the run); 'list' lists them"},
    {kSvg, "svg", "FILE", "draw the run in FILE, one row per event"},
    {kEvents, "events", "FILE", "write every event of the run to FILE, one JSON\nobject a line (see vyrtcp-lab(1))"},
    {kHtml, "html", "FILE", "write a page to step through the run in FILE"},
    {kTimeScale, "time-scale", nullptr, "place the drawing's rows by time instead"},
    {kHelp, "help", nullptr, "print this help and exit"},
    {kVersion, "version", nullptr, "print the version and exit"},
};

void print_help() {
    std::printf("Usage: %s [OPTION]...\n"
                "Runs a VYR-TCP server and client in a private network namespace, with the\n"
                "loss and time-out asked, records every event, and shows every PDU with\n"
                "vyrtcp-ladder: a live ladder, then a summary.\n"
                "\n"
                "Options (each at most once):\n",
                kName);
    for (const LabOption& o : kOptions) {
        std::string head = std::string("  --") + o.name + (o.value != nullptr ? std::string(" ") + o.value : "");
        head.resize(std::max<size_t>(head.size() + 2, 23), ' ');
        std::string help = o.help;
        for (size_t nl = 0; (nl = help.find('\n', nl)) != std::string::npos; nl += 24)
            help.replace(nl, 1, "\n" + std::string(23, ' '));
        std::printf("%s%s\n", head.c_str(), help.c_str());
    }
    std::printf("\n"
                "Exit status: 0 when every message was delivered exactly once and in order,\n"
                "1 otherwise or when the run was interrupted, 2 for a bad option, input or\n"
                "output file, 3 when no network namespace can be made. See vyrtcp-lab(1).\n");
}

// Digits only: no sign, no blank, no leading zero, nothing after them.
unsigned long whole_number(const std::string& option, const std::string& text, unsigned long low,
                           unsigned long high) {
    // strtoul alone would also take blanks and a sign before the digits.
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
                        (text[0] != '0' || text.size() == 1);
    errno = 0;
    const unsigned long v = digits ? std::strtoul(text.c_str(), nullptr, 10) : 0;
    if (!digits || errno != 0 || v < low || v > high)
        bad_usage(option + ": '" + text + "' is not a whole number from " + std::to_string(low) + " to " +
                  std::to_string(high) + " (digits alone, no leading zero)");
    return v;
}

void parse_drops(Options& o, const std::string& text) {
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The same PDU, or datagram, cannot be lost twice.
        if (std::find(o.run.drop_forms.begin(), o.run.drop_forms.end(), item) != o.run.drop_forms.end())
            bad_usage("--drop: " + item + " is asked twice");
        DropForm form;
        std::string why;
        if (parse_drop_form(item, form, &why)) {
            if (!why.empty()) bad_usage("--drop: " + why);
            for (const DropForm& f : o.faults.drops)
                if (f.kind == form.kind && f.message == form.message && f.nth == form.nth)
                    bad_usage("--drop: " + item + " names " + f.text + " again");
            o.faults.drops.push_back(form);
            if (o.faults.drops.size() > 64) bad_usage("--drop: at most 64 PDUs by kind");
        } else {
            const size_t colon = item.find(':');
            const std::string side = item.substr(0, colon);
            if (colon == std::string::npos || (side != "client" && side != "server"))
                bad_usage("--drop: '" + item +
                          "' is not SIDE:N (client or server) nor KIND[:M][#K] (syn, syn-ack, handshake-ack, "
                          "data, ack)");
            auto& list = o.run.drops[side == "client" ? 0 : 1];
            const unsigned long nth = whole_number("--drop", item.substr(colon + 1), 1, 1000000000);
            if (std::find(list.begin(), list.end(), nth) != list.end())
                bad_usage("--drop: " + side + ":" + std::to_string(nth) + " is asked twice");
            list.push_back(nth);
            if (list.size() > 64) bad_usage("--drop: at most 64 datagrams a side");
        }
        o.run.drop_forms.push_back(item);
        if (comma == std::string::npos) return;
        start = comma + 1;
    }
}

// The lessons: each a run of its own, its settings and seed fixed, so that a
// class sees what its teacher saw.
struct Lesson {
    const char* name;
    const char* shows;    // one line of --lesson list
    const char* options;  // the run's, as a user would type them
};
constexpr Lesson kLessons[] = {
    {"lost-data", "message 2's DATA lost, repeated after a time-out",
     "--messages 3 --timeout 50 --seed 1 --drop data:2"},
    {"lost-ack", "message 2's ACK lost: its DATA repeated, not delivered twice",
     "--messages 3 --timeout 50 --seed 1 --drop ack:2"},
    {"lost-syn", "the first SYN lost, repeated after a time-out",
     "--messages 2 --timeout 50 --seed 1 --drop syn"},
    {"lost-handshake-ack", "the handshake's ACK lost: a SYN-ACK's copy brings another",
     "--messages 2 --timeout 50 --seed 1 --drop handshake-ack"},
    {"duplicate", "a late copy of message 1's DATA delivered as message 3",
     "--messages 4 --timeout 50 --seed 1 --duplicate 1"},
    {"reorder", "message 1's DATA overtaken by message 2's, then taken as 3",
     "--messages 4 --timeout 50 --seed 1 --reorder 1"},
    {"premature-timeout", "time-out under the round trip: DATA repeated, not lost",
     "--messages 3 --timeout 50 --seed 1 --delay 40"},
    {"delayed-line", "20 ms each way: one message a round trip, no faster",
     "--messages 5 --timeout 100 --seed 1 --delay 20"},
    {"overtaking", "a varying delay: a repeat overtaken, delivered twice",
     "--messages 6 --timeout 30 --seed 7 --delay 10:40"},
};

// The options that change a run, which a lesson sets itself.
bool changes_run(OptionId id) {
    switch (id) {
        case kLoss: case kLossClient: case kLossServer: case kTimeout: case kMessages: case kSeed: case kDrop:
        case kDuplicate: case kReorder: case kDelay: return true;
        default: return false;
    }
}

void print_lessons() {
    for (const Lesson& l : kLessons) std::printf("%-19s %s\n", l.name, l.shows);
}

std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* c = text;; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*c == '\0') return words;
        } else {
            word += *c;
        }
    }
}

// A file the ladder tool writes: refused now if none can be made beside it.
void check_writable(const char* option, const std::string& path) {
    if (path.empty()) bad_usage(std::string("--") + option + " needs a file name");
    ReplacedFile probe;
    if (!probe.open(path))
        bad_usage(std::string("--") + option + ": cannot write " + path + ": " + std::strerror(errno));
}

void parse_options(int argc, char** argv, Options& o) {
    o.command.assign(argv, argv + argc);
    std::vector<option> table;
    for (const LabOption& o : kOptions)
        table.push_back({o.name, o.value != nullptr ? required_argument : no_argument, nullptr, o.id});
    table.push_back({nullptr, 0, nullptr, 0});
    long loss = -1, loss_client = -1, loss_server = -1;
    unsigned long messages = 5;
    std::optional<std::string> events, lesson;
    std::string run_option;  // the first option given that changes the run
    bool seen[kVersion + 1] = {};
    opterr = 0;
    optind = 0;  // from the start, also when a lesson's options are read
    for (int c; (c = getopt_long(argc, argv, "+:", table.data(), nullptr)) != -1;) {
        const std::string value = optarg != nullptr ? optarg : "";
        const std::string name = c > 0 && c <= kVersion ? std::string("--") + kOptions[c - 1].name : "";
        // As a value that does not fit: a second one is refused, not
        // silently taken over the first.
        if (c > 0 && c <= kVersion) {
            if (seen[c]) bad_usage(name + " is given twice");
            seen[c] = true;
            if (changes_run(static_cast<OptionId>(c)) && run_option.empty()) run_option = name;
        }
        switch (c) {
            case kLoss: loss = static_cast<long>(whole_number(name, value, 0, 99)); break;
            case kLossClient: loss_client = static_cast<long>(whole_number(name, value, 0, 99)); break;
            case kLossServer: loss_server = static_cast<long>(whole_number(name, value, 0, 99)); break;
            case kTimeout: o.run.timeout_ms = static_cast<int>(whole_number(name, value, 1, 60000)); break;
            case kMessages:
                messages = whole_number(name, value, 1, 100000);
                o.messages_given = true;
                break;
            case kSeed:
                o.run.seed = whole_number(name, value, 0, 4294967295ul);
                o.seed_given = true;
                break;
            case kDrop: parse_drops(o, value); break;
            case kSvg: o.svg = value; break;
            case kEvents: events = value; break;
            case kHtml: o.html = value; break;
            case kTimeScale: o.time_scale = true; break;
            case kDuplicate: {
                const std::string why = parse_duplicate(value, o.faults);
                if (!why.empty()) bad_usage("--duplicate: " + why);
                break;
            }
            case kReorder: o.faults.reorder = whole_number(name, value, 1, 100000); break;
            case kDelay: {
                const std::string why = parse_delay(value, o.faults);
                if (!why.empty()) bad_usage("--delay: " + why);
                break;
            }
            case kLesson: lesson = value; break;
            case kHelp: print_help(); std::exit(0);
            case kVersion: std::printf("%s (VYR-TCP) %s\n", kName, vyr_tcp_version()); std::exit(0);
            default: {
                // getopt_long leaves the failing word at optind - 1.
                const std::string arg = argv[optind - 1];
                if (c == ':') bad_usage(arg + " needs a value");
                bad_usage("unknown option '" + arg + "'");
            }
        }
    }
    if (optind < argc) bad_usage(std::string("unexpected argument '") + argv[optind] + "'");
    if (lesson) {
        if (*lesson == "list") {
            print_lessons();
            std::exit(0);
        }
        const Lesson* l = std::find_if(std::begin(kLessons), std::end(kLessons),
                                       [&](const Lesson& k) { return *lesson == k.name; });
        if (l == std::end(kLessons)) bad_usage("--lesson: no lesson '" + *lesson + "' (--lesson list lists them)");
        if (!run_option.empty()) bad_usage("--lesson " + *lesson + " sets the run itself: " + run_option + " goes with no lesson");
        // The lesson's run is its options, read as if given, with the files asked.
        std::vector<std::string> words = {kName};
        for (const std::string& w : words_of(l->options)) words.push_back(w);
        if (seen[kSvg]) words.insert(words.end(), {"--svg", o.svg});
        if (events) words.insert(words.end(), {"--events", *events});
        if (seen[kHtml]) words.insert(words.end(), {"--html", o.html});
        if (seen[kTimeScale]) words.push_back("--time-scale");
        std::vector<char*> args;
        for (std::string& w : words) args.push_back(w.data());
        args.push_back(nullptr);
        const std::vector<std::string> given = o.command;
        parse_options(static_cast<int>(words.size()), args.data(), o);
        o.command = given;
        o.run.lesson = l->name;
        o.run.command_equivalent = words;
        return;
    }
    o.run.loss_client = static_cast<unsigned>(loss_client >= 0 ? loss_client : loss >= 0 ? loss : 0);
    o.run.loss_server = static_cast<unsigned>(loss_server >= 0 ? loss_server : loss >= 0 ? loss : 0);
    if (!o.seed_given) o.run.seed = static_cast<unsigned long>(std::time(nullptr)) & 0xFFFFFFFFul;

    if (o.messages_given || isatty(0)) {
        for (unsigned long i = 1; i <= messages; ++i) o.run.messages.push_back("message " + std::to_string(i));
    } else {
        char* line = nullptr;
        size_t capacity = 0;
        for (ssize_t n; (n = getline(&line, &capacity, stdin)) >= 0;) {
            std::string text(line, static_cast<size_t>(n));
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.size() > kLongestMessage)
                bad_usage("an input line is longer than " + std::to_string(kLongestMessage) + " bytes");
            o.run.messages.push_back(text);
        }
        std::free(line);
        if (o.run.messages.empty()) bad_usage("standard input holds no line to send (or give --messages N)");
    }
    const std::string misfit = check_faults(o.faults, o.run.messages.size());
    if (!misfit.empty()) bad_usage(misfit);
    if (seen[kSvg]) check_writable("svg", o.svg);
    if (seen[kHtml]) check_writable("html", o.html);
    // Last, once nothing else can be refused: a refusal exits, and would
    // leave a temporary file behind.
    if (events) {
        if (events->empty()) bad_usage("--events needs a file name");
        if (!o.events.open(*events))
            bad_usage("--events: cannot write " + *events + ": " + std::strerror(errno));
    }
}

// --- the two ends ----------------------------------------------------------------

uint64_t now_usec() { return monotonic_usec(); }

int report_fd = -1;

void write_line(const std::string& line) {
    // One write per line: below PIPE_BUF, lines of two threads or two
    // processes never mix.
    for (;;) {
        // An interrupted write has put nothing in the pipe and can be repeated whole. On any other
        // error the line is dropped and the end goes on.
        if (write(report_fd, line.data(), line.size()) >= 0 || errno != EINTR) return;
    }
}

// A report, with what the end's channel knows of it after a " | ".
std::string noted_report(Side side, const vyr_tcp_datagram& d, const ChannelNote& n) {
    std::string line = report_line(side, d, n.message);
    line.pop_back();
    line += " | " + std::to_string(n.message) + " " + (n.asked.empty() ? "-" : n.asked) + " " +
            (n.channel[0] != '\0' ? n.channel : "-") + " " + (n.held ? "1" : "0") + (n.delayed ? "1" : "0") + (n.released ? "1" : "0") + "\n";
    return line;
}

void read_note(const std::string& line, Report& r) {
    const size_t bar = line.find(" | ");
    if (bar == std::string::npos) return;
    char asked[128] = {}, channel[16] = {}, flags[4] = {};
    if (std::sscanf(line.c_str() + bar + 3, "%lu %127s %15s %3s", &r.message, asked, channel, flags) != 4) return;
    r.asked = std::strcmp(asked, "-") == 0 ? "" : asked;
    r.channel_copy = std::strcmp(channel, "copy") == 0;
    r.delayed = flags[1] == '1';
    if (flags[0] == '1') r.action = Action::Held;
    if (flags[2] == '1') r.action = Action::Released;
}

Side this_side = Side::Client;

void observe(const vyr_tcp_datagram* d, void*) {
    ChannelNote note;
    if (channel_observed(*d, &note)) write_line(noted_report(this_side, *d, note));
}
void client_step(const vyr_tcp_step* s, void*) { write_line(step_line(Side::Client, *s)); }
void server_step(const vyr_tcp_step* s, void*) {
    channel_step(*s);
    write_line(step_line(Side::Server, *s));
}
// A datagram the channel sent, or dropped, for the end.
void tell_channel(const vyr_tcp_datagram& d, const ChannelNote& note) { write_line(noted_report(this_side, d, note)); }

// The trace of an end, with --html: each piece stdio hands over goes to the
// lab with the time it was written.
template <char kSide>
ssize_t write_trace(void*, const char* buf, size_t size) {
    const std::string head = std::string("T ") + kSide + " " + std::to_string(now_usec()) + " ";
    constexpr size_t kPiece = 1500;  // a line stays below PIPE_BUF
    for (size_t at = 0; at < size; at += kPiece)
        write_line(head + hex_of(buf + at, std::min(kPiece, size - at)) + "\n");
    return static_cast<ssize_t>(size);
}

FILE* trace_to_lab(Side side) {
    cookie_io_functions_t io{};
    io.write = side == Side::Client ? write_trace<'c'> : write_trace<'s'>;
    FILE* f = fopencookie(nullptr, "w", io);
    if (f != nullptr) setvbuf(f, nullptr, _IOLBF, 4096);
    return f;
}

// What both ends do before their first socket call. The trace is silenced
// (the reports say more, and the lab's standard output is the ladder's), or
// goes to the lab for the page.
void prepare_end(const Options& o, Side side) {
    std::signal(SIGINT, SIG_IGN);  // the lab ends both ends itself
    // With SIGTERM, once what the end did is told: taken by a thread of its
    // own, blocked in every other (they all start after this one).
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::thread([term] {
        int sig = 0;
        while (sigwait(&term, &sig) != 0) {
        }
        end_now(128 + SIGTERM);
    }).detach();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    vyr_tcp_trace_to(!o.html.empty() ? trace_to_lab(side) : nullptr);
    const bool client = side == Side::Client;
    std::srand(static_cast<unsigned>(client ? o.run.seed : o.run.seed + 1));
    set_loss_rate(static_cast<unsigned short>(client ? o.run.loss_client : o.run.loss_server));
    timeout = o.run.timeout_ms;
    for (unsigned long nth : o.run.drops[client ? 0 : 1]) add_exact_loss(nth);
    this_side = side;
    // The line's draws are not the loss emulator's: those stay where they were.
    start_channel(client, o.faults, (client ? o.run.seed : o.run.seed + 1) ^ 0x6c696e65ul, o.run.messages,
                  tell_channel);
    vyr_tcp_observe_with_steps(observe, client ? client_step : server_step, nullptr);
}

[[noreturn]] void fail_end(const char* what) {
    write_line(std::string("F ") + what + ": " + std::strerror(errno) + "\n");
    end_now(4);
}

[[noreturn]] void run_server(const Options& o) {
    prepare_end(o, Side::Server);
    const int s = vyr_tcp_socket(SERVER);
    if (s < 0) fail_end("the server cannot open its channel");
    if (vyr_tcp_bind(s, server_address()) != 0) fail_end("the server cannot bind");
    // The client starts once a SYN meets an accepting socket: one sent
    // earlier would be forgotten, like a lost one, and the run would
    // depend on timing.
    std::thread([s] {
        while (vyr_tcp_state(s) == WAITING) std::this_thread::sleep_for(std::chrono::microseconds(200));
        write_line("R\n");
    }).detach();
    if (vyr_tcp_accept(s, nullptr) != 0) fail_end("the server cannot accept");
    static char buf[kLongestMessage + 1];
    for (;;) {
        const int n = vyr_tcp_recv(s, buf, sizeof buf);
        write_line("M " + std::to_string(now_usec()) + " " + hex_of(buf, n > 0 ? static_cast<size_t>(n) : 0) + "\n");
    }
}

[[noreturn]] void run_client(const Options& o) {
    prepare_end(o, Side::Client);
    const int s = vyr_tcp_socket(CLIENT);
    if (s < 0) fail_end("the client cannot open its channel");
    if (vyr_tcp_connect(s, server_address()) != 0) fail_end("the client cannot connect");
    unsigned long number = 0;
    for (const std::string& m : o.run.messages) {
        std::string copy = m;
        channel_sending(++number);
        write_line("C " + std::to_string(now_usec()) + " " + hex_of(m.data(), m.size()) + "\n");
        if (vyr_tcp_send(s, copy.data(), static_cast<int>(copy.size())) < 0) fail_end("the client cannot send");
        channel_acknowledged(number);
    }
    channel_flush();
    vyr_tcp_close(s);
    end_now(0);
}

pid_t start_end(const Options& o, Side side, int read_fd, int write_fd, int tool_fd) {
    // Nothing buffered may be written twice, by a child as well.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    close(read_fd);
    if (tool_fd >= 0) close(tool_fd);
    report_fd = write_fd;
    if (side == Side::Client) run_client(o);
    run_server(o);
}

// --- the ladder tool --------------------------------------------------------------

// The ladder tool beside the lab's own executable: in the build tree as where
// it is installed. No path is compiled in.
std::string ladder_tool() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    const std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "vyrtcp-ladder";
}

// True when nobody reads the lab's standard output any more (a pipe whose
// reader is gone, a terminal hung up).
bool output_closed() {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = interrupted + 1; }

// The ladder tool, reading the record as it is written. The lab never waits
// for it while the ends run: what it has not taken yet waits here, up to a
// bound past which the run waits for it.
class Ladder {
public:
    // Starts `python3 TOOL --live - ARGS`, its output the lab's; false, with
    // why, when it cannot run.
    bool start(const std::string& tool, const std::vector<std::string>& args, std::string* why) {
        int in[2], failed[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(failed, O_CLOEXEC) != 0) {
            *why = std::string("cannot make a pipe: ") + std::strerror(errno);
            return false;
        }
        std::vector<std::string> words = {"python3", tool, "--live", "-"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) {
            *why = std::string("cannot start the ladder tool: ") + std::strerror(errno);
            return false;
        }
        if (pid_ == 0) {
            // CTRL+C reaches the whole group: the tool ends with the record,
            // once the lab has written its end.
            std::signal(SIGINT, SIG_IGN);
            std::signal(SIGTERM, SIG_DFL);
            std::signal(SIGPIPE, SIG_DFL);
            if (dup2(in[0], 0) == 0) execvp("python3", argv.data());
            const int cause = errno;
            ssize_t ignored = write(failed[1], &cause, sizeof cause);
            (void)ignored;
            _exit(127);
        }
        close(in[0]);
        close(failed[1]);
        int cause = 0;
        ssize_t got;
        while ((got = read(failed[0], &cause, sizeof cause)) < 0 && errno == EINTR) {
        }
        close(failed[0]);
        if (got > 0) {
            close(in[1]);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            *why = "cannot run python3 " + tool + ": " + std::strerror(cause);
            return false;
        }
        fd_ = in[1];
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // False once the tool has stopped reading.
    bool gone() const { return gone_; }

    // Lines gather here; the lab's loop hands them on as soon as the pipe
    // takes them, a write for many.
    void send(const std::string& line) {
        if (gone_) return;
        waiting_.append(line);
        if (waiting_.size() - sent_ >= kOneWrite) flush(false);
        while (!gone_ && waiting_.size() - sent_ > kMostWaiting) flush(true);
    }

    // Writes what the tool can take now, or, with `all`, waits until it took
    // everything.
    void flush(bool all) {
        while (!gone_ && sent_ < waiting_.size()) {
            const ssize_t n = write(fd_, waiting_.data() + sent_, waiting_.size() - sent_);
            if (n > 0) {
                sent_ += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (!all) break;
                pollfd p{fd_, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            gone_ = true;  // EPIPE: nobody reads the record any more
        }
        if (sent_ > (1u << 20) && sent_ * 2 > waiting_.size()) {
            waiting_.erase(0, sent_);
            sent_ = 0;
        }
    }

    int fd() const { return fd_; }
    bool pending() const { return !gone_ && sent_ < waiting_.size(); }

    // Hands over the rest, closes the record and waits for the tool's
    // verdict: its exit status, or -1 when a signal ended it. An interruption
    // meanwhile tells it to stop.
    int finish() {
        flush(true);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (pid_ < 0) return -1;
        const std::sig_atomic_t seen = interrupted;
        int status = 0;
        bool told = false;
        while (waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) return -1;
            if (!told && interrupted != seen) {
                kill(pid_, SIGTERM);
                told = true;
            }
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static constexpr size_t kOneWrite = 64u << 10;
    static constexpr size_t kMostWaiting = 64u << 20;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool gone_ = false;
    std::string waiting_;
    size_t sent_ = 0;
};

// --- the lab's side --------------------------------------------------------------

class Lab {
public:
    Lab(Options& o, Ladder& ladder) : options_(o), ladder_(ladder) {}

    // The run, recorded; the status the lab exits with.
    int main() {
        record(record_header(options_.command, options_.run, options_.faults));
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            failure_ = std::string("cannot make a pipe: ") + std::strerror(errno);
        } else {
            read_fd_ = fds[0];
            // Room for what the ends report while the lab is not reading.
            fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
            // A child's O_CLOEXEC does not matter: the ends never exec.
            server_ = start_end(options_, Side::Server, fds[0], fds[1], ladder_.fd());
            if (wait_for_accept()) {
                client_ = start_end(options_, Side::Client, fds[0], fds[1], ladder_.fd());
                close(fds[1]);
                follow();
            } else {
                close(fds[1]);
            }
            finish();
        }
        const char* reason = interrupted || ladder_.gone() ? "interrupted" : failure_.empty() ? "done" : "failed";
        std::string why = failure_;
        if (ladder_.gone() && why.empty()) why = "the ladder tool stopped reading the record";
        if (interrupted && why.empty()) why = "a signal ended the run";
        const std::string end = end_event(now_usec(), reason, why, client_status_, server_status_);
        bool ok = true;
        if (options_.events.is_open() && !options_.events.commit(end)) {
            std::fprintf(stderr, "%s: --events: %s: %s\n", kName, options_.events.path().c_str(), std::strerror(errno));
            ok = false;
        }
        ladder_.send(end);
        const int verdict = ladder_.finish();
        if (!failure_.empty()) std::fprintf(stderr, "%s: %s\n", kName, failure_.c_str());
        if (!interrupted && failure_.empty()) tell_unmet_drops();
        if (interrupted) std::fprintf(stderr, "%s: interrupted\n", kName);
        if (!ok) return 2;
        // An interruption is never a success, whatever the record held;
        // a tool a signal ended left the run unshown. An output closed, which
        // stopped the tool, is an interruption, whatever the tool then said:
        // met while the lab still wrote the record, or after the tool took it
        // all (the tool says a closed output with status 2).
        if (verdict < 0 || ladder_.gone() || output_closed()) return 1;
        return std::string(reason) == "interrupted" ? std::max(verdict, 1) : verdict;
    }

private:
    enum class What { Datagram, Step, Message, Trace };
    // A report, a step, a message or a trace line, timed where it happened.
    struct Pending {
        What what = What::Datagram;
        Report report;
        Step step;
        Side side = Side::Client;
        std::string text;
    };

    // Reads what is there, within `wait_ms`, while handing the record on to
    // the tool; false at end of file.
    bool read_reports(int wait_ms) {
        pollfd p[2] = {{read_fd_, POLLIN, 0}, {ladder_.fd(), POLLOUT, 0}};
        const nfds_t n = ladder_.pending() ? 2 : 1;
        if (poll(p, n, wait_ms) <= 0) return true;
        if (n == 2 && p[1].revents != 0) ladder_.flush(false);
        if (p[0].revents == 0) return true;
        char buf[65536];
        const ssize_t got = read(read_fd_, buf, sizeof buf);
        if (got == 0) return false;
        if (got < 0) return errno == EINTR || errno == EAGAIN;
        pending_text_.append(buf, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t nl; (nl = pending_text_.find('\n', start)) != std::string::npos; start = nl + 1)
            take(pending_text_.substr(start, nl - start));
        pending_text_.erase(0, start);
        return true;
    }

    static uint64_t number_at(const std::string& line, size_t at) {
        return std::strtoull(line.c_str() + at, nullptr, 10);
    }
    static std::string bytes_after_second_space(const std::string& line) {
        const size_t space = line.find(' ', 2);
        return bytes_of_hex(space == std::string::npos ? "-" : line.substr(space + 1));
    }

    void take(const std::string& line) {
        if (line == "R") {
            accepting_ = true;
        } else if (line.rfind("M ", 0) == 0 || line.rfind("C ", 0) == 0) {
            // A message the server's program read, or the client's handed over.
            Pending m;
            m.what = What::Message;
            m.side = line[0] == 'C' ? Side::Client : Side::Server;
            m.text = bytes_after_second_space(line);
            if (m.side == Side::Server) {
                ++messages_seen_;
                last_delivery_ = now_usec();
            }
            insert(number_at(line, 2), std::move(m));
        } else if (line.rfind("F ", 0) == 0) {
            failure_ = line.substr(2);
        } else if (line.rfind("T ", 0) == 0 && line.size() > 4) {
            trace(line[2] == 'c' ? Side::Client : Side::Server, number_at(line, 4), bytes_of_hex(line.substr(line.find(' ', 4) + 1)));
        } else if (auto r = parse_report(line)) {
            read_note(line, *r);
            Pending p;
            p.report = std::move(*r);
            insert(p.report.time_usec, std::move(p));
        } else if (auto s = parse_step(line)) {
            if (s->side == Side::Server && s->kind == VYR_TCP_STEP_DELIVERED) ++deliveries_seen_;
            Pending p;
            p.what = What::Step;
            p.step = *s;
            insert(s->time_usec, std::move(p));
        }
    }

    // An end's trace, cut into its lines; each line timed when its end came.
    void trace(Side side, uint64_t time_usec, const std::string& text) {
        std::string& partial = trace_partial_[side == Side::Client ? 0 : 1];
        partial += text;
        size_t start = 0;
        for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
            Pending t;
            t.what = What::Trace;
            t.side = side;
            t.text = partial.substr(start, nl - start);
            insert(time_usec, std::move(t));
        }
        partial.erase(0, start);
    }

    // Kept in the order of their times; of equal times, in the order read.
    void insert(uint64_t time_usec, Pending&& p) { pending_.emplace(time_usec, std::move(p)); }

    // Records what is older than `before`, in the order of the times.
    void release(uint64_t before) {
        while (!pending_.empty() && pending_.begin()->first < before) {
            const auto node = pending_.begin();
            const uint64_t t = node->first;
            const Pending& p = node->second;
            switch (p.what) {
                case What::Message:
                    record(message_event(p.side, t, ++messages_[p.side == Side::Client ? 0 : 1], p.text));
                    break;
                case What::Step: record(step_event(p.step)); break;
                case What::Trace: record(trace_event(p.side, t, p.text)); break;
                case What::Datagram:
                    if (p.report.action == Action::Dropped && !p.report.asked.empty()) met_drops_.insert(p.report.asked);
                    record(datagram_event(options_.run, p.report, run_.add(p.report)));
                    break;
            }
            pending_.erase(node);
        }
    }

    void record(const std::string& line) {
        if (options_.events.is_open()) options_.events.write(line);
        ladder_.send(line);
    }

    // An interruption, or nobody shows the run any more.
    bool stopped() const { return interrupted || ladder_.gone(); }

    bool ended(pid_t& pid, int* status) {
        if (pid <= 0) return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid) return false;
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid = -1;
        return true;
    }

    bool wait_for_accept() {
        while (!accepting_ && !stopped()) {
            if (ended(server_, &server_status_)) {
                read_reports(0);
                if (failure_.empty()) failure_ = "the server ended before it accepted";
                return false;
            }
            read_reports(20);
            release(now_usec() - kReorderUsec);
        }
        return accepting_;
    }

    void follow() {
        uint64_t client_end = 0;
        while (!stopped()) {
            read_reports(20);
            release(now_usec() - kReorderUsec);
            if (client_end == 0 && ended(client_, &client_status_)) {
                client_end = now_usec();
                if (client_status_ != 0 && failure_.empty()) failure_ = "the client ended early";
            }
            if (ended(server_, &server_status_)) {
                if (failure_.empty()) failure_ = "the server ended early";
                break;
            }
            // Every message was acknowledged: the server hands the last ones
            // on at once, or never. A late copy the lab's channel sent may
            // still be on its way then: with a fault asked, the lab waits
            // one time-out after the last delivery.
            if (client_end == 0) continue;
            const uint64_t now = now_usec();
            // The server's program may read a message before its reception
            // thread has told the delivery it made: every step it took must
            // be in the record before the ends are asked to end.
            if (messages_seen_ < options_.run.messages.size() || deliveries_seen_ < messages_seen_) {
                if (now - client_end > 2000000) break;
            } else if (!late_copies() || now - std::max(client_end, last_delivery_) > late_copy_wait_usec()) {
                break;
            }
        }
    }

    // Ends both ends, then records every report they left. Each is asked
    // to end, and does once every datagram it sent is told (SIGKILL would
    // take one between its send and its report); the lab reads meanwhile,
    // so that no end waits on a full pipe. One that does not end is killed.
    void finish() {
        for (const pid_t pid : {client_, server_})
            if (pid > 0) kill(pid, SIGTERM);
        const uint64_t bound = now_usec() + 5000000;
        while ((client_ > 0 || server_ > 0) && now_usec() < bound) {
            read_reports(20);
            for (pid_t* pid : {&client_, &server_})
                if (*pid > 0 && waitpid(*pid, nullptr, WNOHANG) == *pid) *pid = -1;
        }
        for (pid_t* pid : {&client_, &server_}) {
            if (*pid <= 0) continue;
            kill(*pid, SIGKILL);
            waitpid(*pid, nullptr, 0);
            *pid = -1;
        }
        while (read_reports(1000)) {
        }
        for (int side = 0; side < 2; ++side)
            if (!trace_partial_[side].empty()) trace(side == 0 ? Side::Client : Side::Server, now_usec(), "\n");
        release(UINT64_MAX);
    }

    bool late_copies() const {
        const Faults& f = options_.faults;
        return f.duplicate != 0 || f.reorder != 0 || f.delayed();
    }
    uint64_t late_copy_wait_usec() const {
        // Not shorter than the pipe from the server to the lab takes, nor
        // than the line takes to carry what the client left on it.
        const Faults& f = options_.faults;
        return std::max<uint64_t>(static_cast<uint64_t>(options_.run.timeout_ms) * 1000, 20000) +
               (f.delay_ms + f.jitter_ms) * 1000ull;
    }

    // Each --drop form the run never reached, on standard error.
    void tell_unmet_drops() const {
        for (int side = 0; side < 2; ++side) {
            const Side s = side == 0 ? Side::Client : Side::Server;
            for (unsigned long nth : options_.run.drops[side])
                if (nth > run_.sent(s))
                    std::fprintf(stderr, "%s: --drop %s:%lu: the %s sent only %lu datagrams\n", kName, side_name(s),
                                 nth, side_name(s), run_.sent(s));
        }
        for (const DropForm& f : options_.faults.drops)
            if (met_drops_.count(f.text) == 0)
                std::fprintf(stderr, "%s: --drop %s: the %s never sent it\n", kName, f.text.c_str(),
                             sent_by_client(f.kind) ? "client" : "server");
    }

    Options& options_;
    Ladder& ladder_;
    Run run_;
    int read_fd_ = -1;
    pid_t server_ = -1, client_ = -1;
    int server_status_ = -1, client_status_ = -1;
    bool accepting_ = false;
    std::string pending_text_, failure_;
    std::multimap<uint64_t, Pending> pending_;
    size_t messages_seen_ = 0;
    size_t deliveries_seen_ = 0;  // the server's delivered steps
    size_t messages_[2] = {};  // numbered so far: sent by the client, read by the server
    uint64_t last_delivery_ = 0;
    std::set<std::string> met_drops_;  // the --drop forms by kind that dropped a PDU
    std::string trace_partial_[2];
};

}  // namespace

int main(int argc, char** argv) {
    open_standard_streams();
    Options options;
    parse_options(argc, argv, options);
    const std::string tool = ladder_tool();
    if (tool.empty() || access(tool.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "%s: no ladder tool beside the lab: %s: %s\n", kName, tool.c_str(), std::strerror(errno));
        return 2;
    }

    // Before any thread: a process with two cannot make a user namespace.
    std::string why;
    if (!vyrtcp_lab::enter_private_netns(&why)) {
        std::fprintf(stderr, "%s: no private network namespace: %s\n", kName, why.c_str());
        return 3;
    }
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed output is the tool's to meet; the lab sees it as a pipe that
    // takes no more, and ends the run as an interruption.
    std::signal(SIGPIPE, SIG_IGN);

    // One word each: a name that begins with "-" stays a name.
    std::vector<std::string> args;
    if (!options.svg.empty()) args.push_back("--svg=" + options.svg);
    if (!options.html.empty()) args.push_back("--html=" + options.html);
    if (options.time_scale) args.push_back("--time-scale");
    Ladder ladder;
    if (!ladder.start(tool, args, &why)) {
        std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
        return 2;
    }
    Lab lab(options, ladder);
    return lab.main();
}
