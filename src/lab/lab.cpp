// SPDX-License-Identifier: MIT
// vyrtcp-lab: runs a server and a client of the library as two processes of
// its own, in a network namespace of its own, with the loss and time-out it is
// given, and shows every PDU as it goes: a live ladder, a summary, an SVG.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/vyrtcp_core.h"
#include "lab_faults.h"
#include "lab_page.h"
#include "lab_record.h"
#include "lab_run.h"
#include "private_netns.h"
#include "server_address.h"
#include "standard_streams.h"
#include "vyrtcp.h"

using namespace vyrtcp_lab;

namespace {

const char kName[] = "vyrtcp-lab";
constexpr size_t kLongestMessage = 1024;
// Reports reach the lab a little out of their order (two processes, one
// pipe); a report is shown once it is this old, in the order of the times.
constexpr uint64_t kReorderUsec = 40000;

struct Options {
    Settings run;
    bool messages_given = false;
    bool seed_given = false;
    std::vector<std::string> command;  // as given, for the record and the drawing
    ReplacedFile svg, events, html;    // made before the run, so that a bad name costs no run
};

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
    {kSvg, "svg", "FILE", "draw the run to time scale in FILE"},
    {kEvents, "events", "FILE", "write every event of the run to FILE, one JSON\nobject a line (see vyrtcp-lab(1))"},
    {kHtml, "html", "FILE", "write a page to step through the run in FILE"},
    {kHelp, "help", nullptr, "print this help and exit"},
    {kVersion, "version", nullptr, "print the version and exit"},
};

void print_help() {
    std::printf("Usage: %s [OPTION]...\n"
                "Runs a VYR-TCP server and client in a private network namespace, with the\n"
                "loss and time-out asked, and shows every PDU: a live ladder, then a summary.\n"
                "\n"
                "Options:\n",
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
                "1 otherwise, 2 for a bad option, input or output file, 3 when no network\n"
                "namespace can be made. See vyrtcp-lab(1).\n");
}

// Digits only: no sign, no blank, nothing after them.
unsigned long whole_number(const std::string& option, const std::string& text, unsigned long low,
                           unsigned long high) {
    // Digits only: strtoul alone would also take blanks and a sign before them.
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    errno = 0;
    const unsigned long v = digits ? std::strtoul(text.c_str(), nullptr, 10) : 0;
    if (!digits || errno != 0 || v < low || v > high)
        bad_usage(option + ": '" + text + "' is not a whole number from " + std::to_string(low) + " to " +
                  std::to_string(high));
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
            for (const DropForm& f : o.run.faults.drops)
                if (f.kind == form.kind && f.message == form.message && f.nth == form.nth)
                    bad_usage("--drop: " + item + " names " + f.text + " again");
            o.run.faults.drops.push_back(form);
            if (o.run.faults.drops.size() > 64) bad_usage("--drop: at most 64 PDUs by kind");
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
    {"lost-data", "message 2's DATA lost: repeated after one time-out, delivered once",
     "--messages 3 --timeout 50 --seed 1 --drop data:2"},
    {"lost-ack", "the ACK of message 2 lost: its DATA repeated, acknowledged again, not delivered twice",
     "--messages 3 --timeout 50 --seed 1 --drop ack:2"},
    {"lost-syn", "the first SYN lost: the client repeats it after one time-out",
     "--messages 2 --timeout 50 --seed 1 --drop syn"},
    {"lost-handshake-ack", "the handshake's ACK lost: a repeated SYN-ACK brings another",
     "--messages 2 --timeout 50 --seed 1 --drop handshake-ack"},
    {"duplicate", "a late copy of message 1's DATA meets the bit expected again: delivered twice",
     "--messages 4 --timeout 50 --seed 1 --duplicate 1"},
    {"reorder", "message 1's DATA held behind message 2's: the late one delivered as message 3",
     "--messages 4 --timeout 50 --seed 1 --reorder 1"},
    {"premature-timeout", "a time-out shorter than the round trip: DATA repeated though not lost, delivered once",
     "--messages 3 --timeout 50 --seed 1 --delay 40"},
    {"delayed-line", "a line of 20 ms each way: one message a round trip, the stop-and-wait rate",
     "--messages 5 --timeout 100 --seed 1 --delay 20"},
    {"overtaking", "a line whose delay varies: a repeated DATA overtaken by the next, delivered twice",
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

bool open_output(ReplacedFile& file, const char* option, const std::string& path, std::string* why) {
    if (path.empty()) {
        *why = std::string("--") + option + " needs a file name";
        return false;
    }
    if (file.open(path)) return true;
    *why = std::string("--") + option + ": cannot write " + path + ": " + std::strerror(errno);
    return false;
}

void parse_options(int argc, char** argv, Options& o) {
    o.command.assign(argv, argv + argc);
    std::vector<option> table;
    for (const LabOption& o : kOptions)
        table.push_back({o.name, o.value != nullptr ? required_argument : no_argument, nullptr, o.id});
    table.push_back({nullptr, 0, nullptr, 0});
    long loss = -1, loss_client = -1, loss_server = -1;
    unsigned long messages = 5;
    std::optional<std::string> svg, events, html, lesson;
    std::string run_option;  // the first option given that changes the run
    opterr = 0;
    optind = 0;  // from the start, also when a lesson's options are read
    for (int c; (c = getopt_long(argc, argv, "+:", table.data(), nullptr)) != -1;) {
        const std::string value = optarg != nullptr ? optarg : "";
        const std::string name = c > 0 && c <= kVersion ? std::string("--") + kOptions[c - 1].name : "";
        if (c > 0 && c <= kVersion && changes_run(static_cast<OptionId>(c)) && run_option.empty()) run_option = name;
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
            case kSvg: svg = value; break;
            case kEvents: events = value; break;
            case kHtml: html = value; break;
            case kDuplicate: {
                const std::string why = parse_duplicate(value, o.run.faults);
                if (!why.empty()) bad_usage("--duplicate: " + why);
                break;
            }
            case kReorder: o.run.faults.reorder = whole_number(name, value, 1, 100000); break;
            case kDelay: {
                const std::string why = parse_delay(value, o.run.faults);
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
        for (const auto& [option, file] : {std::pair{"--svg", svg}, std::pair{"--events", events}, std::pair{"--html", html}})
            if (file) words.insert(words.end(), {option, *file});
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
    const std::string misfit = check_faults(o.run.faults, o.run.messages.size());
    if (!misfit.empty()) bad_usage(misfit);
    // Last, once nothing else can be refused: a refusal exits, and would
    // leave a temporary file behind.
    std::string why;
    if (svg && !open_output(o.svg, "svg", *svg, &why)) bad_usage(why);
    if (events && !open_output(o.events, "events", *events, &why)) {
        o.svg.abandon();
        bad_usage(why);
    }
    if (html && !open_output(o.html, "html", *html, &why)) {
        o.svg.abandon();
        o.events.abandon();
        bad_usage(why);
    }
}

// --- the two ends ----------------------------------------------------------------

uint64_t now_usec() { return monotonic_usec(); }

int report_fd = -1;

void write_line(const std::string& line) {
    // One write per line: below PIPE_BUF, lines of two threads or two
    // processes never mix.
    for (;;) {
        if (write(report_fd, line.data(), line.size()) >= 0 || errno != EINTR) return;
    }
}

// A report, with what the end's channel knows of it after a " | ".
std::string noted_report(Side side, const vyr_tcp_datagram& d, const ChannelNote& n) {
    std::string line = report_line(side, d);
    line.pop_back();
    line += " | " + std::to_string(n.message) + " " + (n.asked.empty() ? "-" : n.asked) + " " +
            (n.channel[0] != '\0' ? n.channel : "-") + " " + (n.held ? "1" : "0") + (n.delayed ? "1" : "0") + "\n";
    return line;
}

void read_note(const std::string& line, Report& r) {
    const size_t bar = line.find(" | ");
    if (bar == std::string::npos) return;
    char asked[128] = {}, channel[16] = {}, flags[3] = {};
    if (std::sscanf(line.c_str() + bar + 3, "%lu %127s %15s %2s", &r.message, asked, channel, flags) != 4) return;
    r.asked = std::strcmp(asked, "-") == 0 ? "" : asked;
    r.channel = std::strcmp(channel, "-") == 0 ? "" : channel;
    r.held = flags[0] == '1';
    r.delayed = flags[1] == '1';
    // The old views tell a held DATA by its channel.
    if (r.held) {
        r.channel = "held";
        r.held_usec = r.time_usec;
    }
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

// The trace of an end, for the page: each piece stdio hands over goes to the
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
    std::signal(SIGINT, SIG_IGN);  // the lab ends both ends itself, after its summary
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    vyr_tcp_trace_to(o.html.is_open() ? trace_to_lab(side) : nullptr);
    const bool client = side == Side::Client;
    std::srand(static_cast<unsigned>(client ? o.run.seed : o.run.seed + 1));
    set_loss_rate(static_cast<unsigned short>(client ? o.run.loss_client : o.run.loss_server));
    timeout = o.run.timeout_ms;
    for (unsigned long nth : o.run.drops[client ? 0 : 1]) add_exact_loss(nth);
    this_side = side;
    // The line's draws are not the loss emulator's: those stay where they were.
    start_channel(client, o.run.faults, (client ? o.run.seed : o.run.seed + 1) ^ 0x6c696e65ul, o.run.messages,
                  tell_channel);
    vyr_tcp_observe_with_steps(observe, client ? client_step : server_step, nullptr);
}

[[noreturn]] void fail_end(const char* what) {
    write_line(std::string("F ") + what + ": " + std::strerror(errno) + "\n");
    _exit(4);
}

[[noreturn]] void run_server(const Options& o) {
    prepare_end(o, Side::Server);
    const int s = vyr_tcp_socket(SERVER);
    if (s < 0) fail_end("the server cannot open its channel");
    if (vyr_tcp_bind(s, server_address()) != 0) fail_end("the server cannot bind");
    // The client starts once a SYN meets an accepting socket: one sent
    // earlier would be forgotten, like a lost one, and the ladder would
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
        if (vyr_tcp_send(s, copy.data(), static_cast<int>(copy.size())) < 0) fail_end("the client cannot send");
        channel_acknowledged(number);
    }
    channel_flush();
    vyr_tcp_close(s);
    _exit(0);
}

pid_t start_end(const Options& o, Side side, int read_fd, int write_fd) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    close(read_fd);
    report_fd = write_fd;
    if (side == Side::Client) run_client(o);
    run_server(o);
}

// --- the lab's side --------------------------------------------------------------

// The drawing is the ladder tool's, the same that draws a capture: the one
// installed beside the lab, else the source tree's.
std::string ladder_tool() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string beside(self, static_cast<size_t>(n));
        beside = beside.substr(0, beside.rfind('/') + 1) + "vyrtcp-ladder";
        if (access(beside.c_str(), R_OK) == 0) return beside;
    }
    return VYRTCP_LADDER_SOURCE;
}

// Runs the ladder tool on `record`, its picture into `svg`; false, with why
// (its own message goes to standard error), when it fails.
bool draw(const std::string& record, const std::string& svg, std::string* why) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const std::string tool = ladder_tool();
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (dup2(fds[0], 0) < 0 || null < 0 || dup2(null, 1) < 0) _exit(127);
        execlp("python3", "python3", tool.c_str(), "-", "--svg", svg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    std::signal(SIGPIPE, SIG_IGN);
    bool sent = true;
    for (size_t at = 0; at < record.size();) {
        const ssize_t w = write(fds[1], record.data() + at, record.size() - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            sent = false;
            break;
        }
        at += static_cast<size_t>(w);
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && sent) return true;
    *why = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "cannot run python3 " + tool : "the drawing failed";
    return false;
}

volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }



class Screen {
public:
    Screen() {
        terminal_ = isatty(1) != 0;
        const char* no_color = std::getenv("NO_COLOR");
        colour_ = terminal_ && (no_color == nullptr || no_color[0] == '\0');
        winsize ws{};
        if (terminal_ && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) rows_ = ws.ws_row;
    }
    bool colour() const { return colour_; }

    void line(const std::string& text, const std::string& progress) {
        clear_progress();
        std::printf("%s\n", text.c_str());
        // Past a screen, a last line that stays says how far the run is.
        if (terminal_ && ++lines_ > rows_ - 2) {
            std::printf("%s%s%s", colour_ ? "\033[7m" : "", progress.c_str(), colour_ ? "\033[0m" : "");
            progress_shown_ = true;
        }
        std::fflush(stdout);
    }
    void clear_progress() {
        if (!progress_shown_) return;
        std::printf("\r\033[K");
        progress_shown_ = false;
    }

private:
    bool terminal_ = false, colour_ = false, progress_shown_ = false;
    int rows_ = 24, lines_ = 0;
};

class Lab {
public:
    explicit Lab(Options& o) : options_(o), run_(o.run) {
        record(record_header(o.command, o.run));
    }

    int main() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "%s: cannot make a pipe: %s\n", kName, std::strerror(errno));
            return 1;
        }
        read_fd_ = fds[0];
        // A child's O_CLOEXEC does not matter: the ends never exec.
        server_ = start_end(options_, Side::Server, fds[0], fds[1]);
        bool ok = wait_for_accept();
        if (ok) client_ = start_end(options_, Side::Client, fds[0], fds[1]);
        close(fds[1]);
        if (ok) follow();
        finish();
        for (const std::string& s : run_.summary()) std::printf("%s\n", s.c_str());
        std::fflush(stdout);
        for (const std::string& line : run_.unmet_drops()) std::fprintf(stderr, "%s: %s\n", kName, line.c_str());
        if (!write_outputs()) return 2;
        if (!failure_.empty()) std::fprintf(stderr, "%s: %s\n", kName, failure_.c_str());
        if (interrupted) std::fprintf(stderr, "%s: interrupted\n", kName);
        return run_.exact() ? 0 : 1;
    }

private:
    // A report, a step, or a message the server's program read.
    struct Pending {
        uint64_t time_usec = 0;
        Report report;
        std::optional<Step> step;
        bool is_message = false;
        std::string message;
    };

    // Reads what is there, within `wait_ms`; false at end of file.
    bool read_reports(int wait_ms) {
        pollfd p{read_fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return true;
        char buf[8192];
        const ssize_t n = read(read_fd_, buf, sizeof buf);
        if (n == 0) return false;
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        pending_text_.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending_text_.find('\n')) != std::string::npos;) {
            take(pending_text_.substr(0, nl));
            pending_text_.erase(0, nl + 1);
        }
        return true;
    }

    void take(const std::string& line) {
        if (line == "R") {
            accepting_ = true;
        } else if (line.rfind("M ", 0) == 0) {
            // A message the server's program read, timed there.
            Pending m;
            const size_t space = line.find(' ', 2);
            m.time_usec = std::strtoull(line.c_str() + 2, nullptr, 10);
            m.message = bytes_of_hex(space == std::string::npos ? "-" : line.substr(space + 1));
            m.is_message = true;
            ++messages_seen_;
            last_delivery_ = now_usec();
            insert(m);
        } else if (line.rfind("F ", 0) == 0) {
            failure_ = line.substr(2);
        } else if (line.rfind("T ", 0) == 0 && line.size() > 4) {
            const size_t space = line.find(' ', 4);
            if (space != std::string::npos)
                trace_.push_back({line[2] == 'c' ? Side::Client : Side::Server,
                                  std::strtoull(line.c_str() + 4, nullptr, 10), bytes_of_hex(line.substr(space + 1))});
        } else if (auto r = parse_report(line)) {
            read_note(line, *r);
            Pending p;
            p.time_usec = r->time_usec;
            p.report = *r;
            insert(p);
        } else if (auto s = parse_step(line)) {
            Pending p;
            p.time_usec = s->time_usec;
            p.step = *s;
            insert(p);
        }
    }

    // Kept in the order of their times.
    void insert(const Pending& p) {
        auto at = pending_.end();
        while (at != pending_.begin() && (at - 1)->time_usec > p.time_usec) --at;
        pending_.insert(at, p);
    }

    // Shows the reports older than `before`, in their order.
    void release(uint64_t before) {
        while (!pending_.empty() && pending_.front().time_usec < before) {
            const Pending next = pending_.front();
            pending_.erase(pending_.begin());
            if (next.is_message) {
                run_.delivered(next.message);
                record(message_event(next.time_usec, run_.delivered_count(), next.message));
                continue;
            }
            if (next.step) {
                const std::optional<std::string> line = run_.add(*next.step, screen_.colour());
                record(step_event(run_.steps().back()));
                if (line) screen_.line(*line, run_.progress_line());
                continue;
            }
            const Run::Added added = run_.add(next.report);
            record(datagram_event(run_, next.report, added.index));
            if (!added.read && added.index >= 0)
                screen_.line(run_.ladder_line(run_.pdus()[static_cast<size_t>(added.index)], screen_.colour()),
                             run_.progress_line());
        }
    }

    void record(const std::string& line) {
        if (options_.events.is_open()) options_.events.write(line);
        if (options_.svg.is_open()) drawn_record_ += line;
    }

    bool ended(pid_t& pid, int* status = nullptr) {
        if (pid <= 0) return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid) return false;
        if (status != nullptr) *status = st;
        pid = -1;
        return true;
    }

    bool wait_for_accept() {
        while (!accepting_ && !interrupted) {
            if (ended(server_)) {
                read_reports(0);
                if (failure_.empty()) failure_ = "the server ended before it accepted";
                return false;
            }
            read_reports(20);
        }
        return accepting_;
    }

    void follow() {
        uint64_t client_end = 0;
        int status = 0;
        while (!interrupted) {
            read_reports(20);
            release(now_usec() - kReorderUsec);
            if (client_end == 0 && ended(client_, &status)) {
                client_end = now_usec();
                if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && failure_.empty())
                    failure_ = "the client ended early";
            }
            if (ended(server_)) {
                if (failure_.empty()) failure_ = "the server ended early";
                break;
            }
            // Every message was acknowledged: the server hands the last ones
            // on at once, or never. A late copy the lab's channel sent may
            // still be on its way then: with a fault asked, the lab waits
            // one time-out after the last delivery.
            if (client_end == 0) continue;
            const uint64_t now = now_usec();
            if (messages_seen_ < options_.run.messages.size()) {
                if (now - client_end > 2000000) break;
            } else if (!late_copies() || now - std::max(client_end, last_delivery_) > late_copy_wait_usec()) {
                break;
            }
        }
    }

    // Ends both ends, then shows every report they left.
    void finish() {
        for (pid_t* pid : {&client_, &server_}) {
            if (*pid <= 0) continue;
            kill(*pid, SIGKILL);
            waitpid(*pid, nullptr, 0);
            *pid = -1;
        }
        while (read_reports(1000)) {
        }
        release(UINT64_MAX);
        screen_.clear_progress();
        std::printf("\n");
    }

    bool late_copies() const {
        const Faults& f = options_.run.faults;
        return f.duplicate != 0 || f.reorder != 0 || f.delayed();
    }
    uint64_t late_copy_wait_usec() const {
        // Not shorter than the pipe from the server to the lab takes, nor
        // than the line takes to carry what the client left on it.
        const Faults& f = options_.run.faults;
        return std::max<uint64_t>(static_cast<uint64_t>(options_.run.timeout_ms) * 1000, 20000) +
               (f.delay_ms + f.jitter_ms) * 1000ull;
    }

    // The picture, the page and the record, each put in its place whole, or
    // not at all.
    bool write_outputs() {
        bool ok = true;
        const std::string summary = summary_event(run_, now_usec());
        if (options_.events.is_open() && !options_.events.commit(summary)) {
            std::fprintf(stderr, "%s: --events: %s: %s\n", kName, options_.events.path().c_str(), std::strerror(errno));
            ok = false;
        }
        if (options_.svg.is_open()) {
            std::string why;
            if (!draw(drawn_record_ + summary, options_.svg.target(), &why) || !options_.svg.commit_written()) {
                if (why.empty()) why = std::strerror(errno);
                std::fprintf(stderr, "%s: --svg: %s: %s\n", kName, options_.svg.path().c_str(), why.c_str());
                options_.svg.abandon();
                ok = false;
            }
        }
        if (options_.html.is_open() && !options_.html.commit(page(run_, options_.command, trace_))) {
            std::fprintf(stderr, "%s: --html: %s: %s\n", kName, options_.html.path().c_str(), std::strerror(errno));
            ok = false;
        }
        return ok;
    }

    Options& options_;
    Run run_;
    Screen screen_;
    int read_fd_ = -1;
    pid_t server_ = -1, client_ = -1;
    bool accepting_ = false;
    std::string pending_text_, failure_;
    std::vector<Pending> pending_;
    size_t messages_seen_ = 0;
    std::string drawn_record_;  // the record, kept for the drawing
    uint64_t last_delivery_ = 0;
    std::vector<TraceText> trace_;
};

}  // namespace

int main(int argc, char** argv) {
    open_standard_streams();
    Options options;
    parse_options(argc, argv, options);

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

    const Settings& s = options.run;
    if (!s.command_equivalent.empty()) {
        std::string command;
        for (const std::string& w : s.command_equivalent) command += (command.empty() ? "" : " ") + w;
        std::printf("%s\n", command.c_str());
    }
    std::printf("%s: %zu messages, loss %u %% (client) and %u %% (server), time-out %d ms, seed %lu "
                "(client %lu, server %lu)\n\n",
                kName, s.messages.size(), s.loss_client, s.loss_server, s.timeout_ms, s.seed, s.seed,
                (s.seed + 1) & 0xFFFFFFFFul);
    std::printf("%s\n", ladder_head().c_str());
    Lab lab(options);
    return lab.main();
}
