// SPDX-License-Identifier: MIT
// vyrtcp_bench: VYR-TCP beside the round-trip limit of the machine.
//
// A stop-and-wait transport delivers at most one message per round trip, so
// its ceiling is a plain UDP ping-pong of the same message sizes; what a user
// would pick instead is kernel TCP with an application acknowledgement per
// message. One invocation measures all of them, interleaved so that machine
// drift hits each alike; the modes are listed in modes.h.
//
// Everything here binds the two fixed UDP ports: run it in a private network
// namespace (tests/netns-run). Processes it starts are always ended and
// waited for.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselines.h"
#include "children.h"
#include "harness.h"
#include "modes.h"
#include "options.h"
#include "soak.h"
#include "vyrtcp_runs.h"

namespace bench {

namespace {

// Turns the command line into an Options record and hands it to one mode, or runs this same
// program as one of its own child processes. main() tries the child records first; if none fits,
// parse() fills the options, and main() sets the deadline before it calls the mode named in them.
// The table kOptions drives both the parser and the help: parse() gives getopt_long a code made
// from a row's index and calls that row's setter, and usage() prints the same rows. Ranges are
// checked in parse() after the last setter has run.
std::vector<int> int_list(const char* s) {
    std::vector<int> v;
    for (const char* p = s; *p != 0;) {
        char* end = nullptr;
        long x = std::strtol(p, &end, 10);
        // Nothing consumed means a bad list, so "16,,1000" fails at the second comma. A trailing
        // comma is accepted, and an empty string gives an empty list.
        if (end == p) fail(std::string("bad number list: ") + s);
        v.push_back(static_cast<int>(x));
        p = *end == ',' ? end + 1 : end;
    }
    return v;
}

int child_pingpong(const PingPongArgs& a) {
    if (a.size < 2 || a.size > 1000 || a.ms < 1) fail("child-pingpong takes a size of 2 to 1000 bytes and a time in ms");
    end_children_on_signals(0);
    // The 2^30 messages are a bound far beyond what the time allows, so the run ends by the clock.
    // Widening `ms` before the multiplication keeps the nanoseconds from overflowing an int, which
    // they would do above 2147 ms.
    PingPong r = udp_pingpong(a.size, 1 << 30, true, nullptr, static_cast<int64_t>(a.ms) * 1000000);
    std::printf("polled UDP ping-pong, %d B, %d ms: %.0f msgs/s, p50 %.1f us, p99 %.1f us, CPU %.1f us per message\n",
                a.size, a.ms, r.rate, r.p50_us, r.p99_us, r.cpu_us);
    return 0;
}

// One option: its name, the name of its value (null for none), what it does,
// and how it sets the options. A row with no name heads the options of a mode.
struct OptionRow {
    const char* name;
    const char* value;
    const char* help;
    // A plain function pointer, so the lambdas in the table can capture nothing. For a row without
    // a value the text passed is null.
    void (*set)(Options&, const char*);
};

// atoi gives 0 for text that does not start with a number; for a count such as --reps, parse()
// then refuses the 0.
int number(const char* s) { return std::atoi(s); }

void set_builds(Options& o, const char* s) {
    const std::string v = s;
    const size_t comma = v.find(',');
    // Neither name may be empty. The split is at the first comma, so "hardened,plain" gives
    // "hardened" and "plain", and a second comma would stay in the second name.
    if (comma == std::string::npos || comma == 0 || comma + 1 == v.size()) fail("--builds takes ON,OFF");
    o.on_name = v.substr(0, comma);
    o.off_name = v.substr(comma + 1);
}

// The command line and the help both come from here.
const OptionRow kOptions[] = {
    {nullptr, nullptr, "every mode:", nullptr},
    {"server", "PATH", "the server program (./server)", [](Options& o, const char* v) { o.server = v; }},
    {"client", "PATH", "the client program (./client)", [](Options& o, const char* v) { o.client = v; }},
    {"off-server", "PATH", "the server built with polling off, measured beside it (compare, idle; waits with its benchmark)",
     [](Options& o, const char* v) { o.off_server = v; }},
    {"off-client", "PATH", "the client of that build", [](Options& o, const char* v) { o.off_client = v; }},
    {"off-bench", "PATH", "the benchmark of that build", [](Options& o, const char* v) { o.off_bench = v; }},
    {"builds", "ON,OFF",
     "what the two builds are called in the tables (compare), when they differ by something else than polling, "
     "e.g. hardened,plain",
     set_builds},
    {"dir", "DIR", "scratch folder for inputs and traces (default: a new one in /tmp)",
     [](Options& o, const char* v) { o.dir = v; }},
    {"keep", nullptr, "keep the scratch folder", [](Options& o, const char*) { o.keep = true; }},
    {"deadline", "SEC", "end every process started and fail after SEC seconds",
     [](Options& o, const char* v) { o.deadline = number(v); }},
    {nullptr, nullptr, "compare:", nullptr},
    {"reps", "R", "repetitions (7)", [](Options& o, const char* v) { o.reps = number(v); }},
    {"sizes", "S,S", "message sizes (16,1000; instr too)", [](Options& o, const char* v) { o.sizes = int_list(v); }},
    {"msgs", "N", "messages of the long run beyond the short one (20000)",
     [](Options& o, const char* v) { o.msgs = number(v); }},
    {"short", "N", "lines of the short run (1000)", [](Options& o, const char* v) { o.short_msgs = number(v); }},
    {"lib-msgs", "N", "messages of the library's run (20000)", [](Options& o, const char* v) { o.lib_msgs = number(v); }},
    {"rss-msgs", "N", "messages of the memory run (100000, 0: skip)",
     [](Options& o, const char* v) { o.rss_msgs = number(v); }},
    {nullptr, nullptr, "idle:", nullptr},
    {"idle-s", "S", "CPU used by a server with no client and by a connected pair with no messages, over S s (10)",
     [](Options& o, const char* v) { o.idle_s = number(v); }},
    {nullptr, nullptr, "loss:", nullptr},
    {"losses", "P,P", "loss rates in % (0,1,2,5,10,15,20,25,30,35,40)",
     [](Options& o, const char* v) { o.losses = int_list(v); }},
    {"loss-msgs", "N", "messages per point, at least (300)", [](Options& o, const char* v) { o.loss_msgs = number(v); }},
    {"repeats", "N", "expected repetitions per point, up to 20 x --loss-msgs (100)",
     [](Options& o, const char* v) { o.loss_repeats = number(v); }},
    {"timeout", "MS", "the time-out (20)", [](Options& o, const char* v) { o.loss_timeout = number(v); }},
    {"size", "B", "the message size (1000)", [](Options& o, const char* v) { o.loss_size = number(v); }},
    {"csv", "FILE", "the points, as CSV", [](Options& o, const char* v) { o.csv = v; }},
    {nullptr, nullptr, "waits:", nullptr},
    {"timeouts", "MS,MS", "the time-outs (1,5,20)", [](Options& o, const char* v) { o.wait_timeouts = int_list(v); }},
    {"wait-s", "S", "seconds of repeats per time-out (3)", [](Options& o, const char* v) { o.wait_s = number(v); }},
    {nullptr, nullptr, "instr, its callgrind files in DIR:", nullptr},
    {"instr-short", "N", "lines of the short run (200)", [](Options& o, const char* v) { o.instr_short = number(v); }},
    {"instr-long", "N", "lines of the long run (2200)", [](Options& o, const char* v) { o.instr_long = number(v); }},
    {nullptr, nullptr,
     "soak, every message exactly once and in order, with both processes' memory at a hundredth and every "
     "tenth of the run:",
     nullptr},
    {"soak-msgs", "N", "messages (1000000)", [](Options& o, const char* v) { o.soak_msgs = number(v); }},
    {"soak-loss", "P", "loss rate in % (20)", [](Options& o, const char* v) { o.soak_loss = number(v); }},
    {"soak-timeout", "MS", "the time-out (1)", [](Options& o, const char* v) { o.soak_timeout = number(v); }},
};

// `text` in lines of at most 100 columns, the first after `first` and the
// others indented by `indent`.
void print_wrapped(const std::string& first, size_t indent, const std::string& text) {
    std::string line = first;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // The 1 is the space before the word. A line that holds nothing beyond its indent takes
        // the word whatever its length, so an overlong word gets a line of its own instead of
        // leaving an empty one before it.
        if (line.size() > indent && line.size() + 1 + word.size() > 100) {
            std::puts(line.c_str());
            line = std::string(indent, ' ');
        } else if (line.size() > indent || (!line.empty() && line.back() != ' ')) {
            // A space goes between words, but not after the padding of an option's name, which
            // ends in one, nor at the start of an empty first line.
            line += ' ';
        }
        line += word;
        at = end + 1;
    }
    std::puts(line.c_str());
}

void usage() {
    std::puts("usage: vyrtcp_bench [compare|idle|loss|waits|instr|soak] [options]   (inside a private network namespace)");
    for (const OptionRow& r : kOptions) {
        if (r.name == nullptr) {
            print_wrapped("", 2, r.help);
            continue;
        }
        std::string left = std::string("  --") + r.name + (r.value != nullptr ? std::string(" ") + r.value : "");
        // The help text starts at column 25: "  --server PATH" has 15 characters and gets 10
        // spaces. A name too long for the column still gets one space after it.
        left.resize(std::max<size_t>(left.size() + 1, 25), ' ');
        print_wrapped(left, 25, r.help);
    }
    std::puts("  -h, --help             this help");
}

}  // namespace

Options parse(int argc, char** argv) {
    Options o;
    int first = 1;
    // A first word without a dash is the mode; with none, `o.mode` keeps its default. It is taken
    // out before getopt_long runs, which would otherwise stop at it.
    if (first < argc && argv[first][0] != '-') o.mode = argv[first++];
    std::vector<option> longs;
    // The codes start at 256, above the characters getopt_long returns here (h, : and ?). Headings
    // are left out of `longs` but still count in the index: `server` is row 1, so its code is 257,
    // and c - 256 leads back to its row.
    for (const OptionRow& r : kOptions)
        if (r.name != nullptr)
            longs.push_back({r.name, r.value != nullptr ? required_argument : no_argument, nullptr,
                             256 + static_cast<int>(&r - kOptions)});
    longs.push_back({"help", no_argument, nullptr, 'h'});
    // getopt_long finds the end of the table by this all-zero entry.
    longs.push_back({nullptr, 0, nullptr, 0});
    // Scanning starts after the mode word, and opterr = 0 silences getopt's own messages, which
    // the calls to fail() below replace.
    optind = first;
    opterr = 0;
    // The "+" stops the scan at the first word that is not an option instead of moving it to the
    // end, so the test after the loop can refuse it. The ":" makes a missing value come back as
    // ':' rather than as '?'.
    for (int c; (c = getopt_long(argc, argv, "+:h", longs.data(), nullptr)) != -1;) {
        if (c == 'h') {
            usage();
            std::exit(0);
        }
        if (c == ':') fail(std::string("missing value after ") + argv[optind - 1]);
        if (c == '?') {
            usage();
            fail(std::string("unknown option ") + argv[optind - 1]);
        }
        kOptions[c - 256].set(o, optarg);
    }
    if (optind < argc) {
        usage();
        fail(std::string("unknown option ") + argv[optind]);
    }
    // The checks wait until all options have been read, so defaults are tested too and the order
    // on the command line does not matter.
    for (int s : o.sizes)
        if (s < 2 || s > 1000) fail("message sizes go from 2 to 1000 bytes (a line, its newline and its NUL)");
    if (o.loss_size < 2 || o.loss_size > 1000) fail("--size goes from 2 to 1000");
    // Comparing the first path with each of the other two accepts all three or none.
    if (o.off_server.empty() != o.off_client.empty() || o.off_server.empty() != o.off_bench.empty())
        fail("--off-server, --off-client and --off-bench go together");
    if (o.idle_s < 1) fail("--idle-s is at least 1");
    if (o.wait_s < 1) fail("--wait-s is at least 1");
    for (int t : o.wait_timeouts)
        if (t < 1 || t > 1000) fail("--timeouts go from 1 to 1000 ms");
    if (o.soak_msgs < 1 || o.soak_loss < 0 || o.soak_loss > 90 || o.soak_timeout < 1)
        fail("soak: positive counts, a loss rate up to 90 % and a time-out of at least 1 ms");
    if (o.reps < 1 || o.msgs < 1 || o.short_msgs < 1 || o.lib_msgs < 2 || o.loss_msgs < 2 || o.loss_repeats < 1)
        fail("counts must be positive");
    return o;
}

}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    // Children are recognised first, since parse() would take a name such as child-pingpong for a
    // mode. They return before the deadline below is set; the process that started them keeps the
    // time.
    if (auto a = child_args<LibClientArgs>(argc, argv)) return child_lib_client(*a);
    if (auto a = child_args<LibServerArgs>(argc, argv)) return child_lib_server(*a);
    if (auto a = child_args<SoakClientArgs>(argc, argv)) return child_soak_client(*a);
    if (auto a = child_args<SoakServerArgs>(argc, argv)) return child_soak_server(*a);
    if (auto a = child_args<PingPongArgs>(argc, argv)) return child_pingpong(*a);
    // With SIGPIPE ignored, writing to a pipe whose reader has gone returns an error that
    // write_all() can report after the children are ended; the signal would kill this process
    // outright and leave them running.
    signal(SIGPIPE, SIG_IGN);
    Options o = parse(argc, argv);
    // Set before the mode starts its first process, so that the deadline covers the whole
    // measurement.
    end_children_on_signals(o.deadline);
    // The fixed ports are everyone's on the machine's own network: say so
    // when the run is not in a namespace of its own.
    char own[64] = {}, init[64] = {};
    // Two links with the same text name the same namespace. If either cannot be read, as /proc/1
    // may not be for an ordinary user, nothing is said; a match warns but does not stop the run.
    if (readlink("/proc/self/ns/net", own, sizeof own - 1) > 0 && readlink("/proc/1/ns/net", init, sizeof init - 1) > 0 &&
        std::strcmp(own, init) == 0)
        std::fprintf(stderr, "vyrtcp_bench: not in a private network namespace; tests/netns-run gives one\n");
    if (o.mode == "compare") return compare(o);
    if (o.mode == "idle") return idle(o);
    if (o.mode == "loss") return loss_sweep(o);
    if (o.mode == "waits") return waits(o);
    if (o.mode == "instr") return instr(o);
    if (o.mode == "soak") return soak(o);
    // An unknown mode ends up here, with the status that die() and fail() use.
    usage();
    return 2;
}
