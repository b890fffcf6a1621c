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
#include <signal.h>
#include <unistd.h>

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

// Turns the command line into one benchmark run, or into one of the benchmark's own child
// processes. main first compares argv[1] with the child names, and on a match the child's function
// gives the exit status and nothing further here runs. Otherwise parse fills Options and checks
// them, main sets up the signals and the deadline, and the chosen mode runs. That order matters: a
// child name reaching parse would be taken for a mode, and a process started before the signals
// are set would not be covered by the deadline. Bad values go to fail, which ends with status 2.
std::vector<int> int_list(const char* s) {
    std::vector<int> v;
    for (const char* p = s; *p != 0;) {
        char* end = nullptr;
        long x = std::strtol(p, &end, 10);
        // strtol leaves `end` at `p` when it finds no digits. So "16,,1000" fails at the second
        // comma and "16x" fails on the next pass, at the x.
        if (end == p) fail(std::string("bad number list: ") + s);
        v.push_back(static_cast<int>(x));
        // Skips one comma; with a trailing one, as in "16,1000,", the loop meets the end of the
        // text and the list is accepted. An empty text gives an empty list.
        p = *end == ',' ? end + 1 : end;
    }
    return v;
}

int child_pingpong(const PingPongArgs& a) {
    // The lower limit also keeps messages from being empty, since an empty datagram is what ends
    // the echo process.
    if (a.size < 2 || a.size > 1000 || a.ms < 1) fail("child-pingpong takes a size of 2 to 1000 bytes and a time in ms");
    // The child branches of main return before its own signal set-up, so it is done here: SIGTERM
    // or SIGINT then ends the echo process too. 0 sets no deadline, as the run has its own time
    // limit.
    end_children_on_signals(0);
    // The count is set so high that the time decides when the run ends. `ms` is widened before the
    // multiplication because 5000 ms is already 5000000000 ns, too much for 32 bits. The warm-up
    // of 100 messages is taken out of this time.
    PingPong r = udp_pingpong(a.size, 1 << 30, true, nullptr, static_cast<int64_t>(a.ms) * 1000000);
    std::printf("polled UDP ping-pong, %d B, %d ms: %.0f msgs/s, p50 %.1f us, p99 %.1f us, CPU %.1f us per message\n",
                a.size, a.ms, r.rate, r.p50_us, r.p99_us, r.cpu_us);
    return 0;
}

void usage() {
    std::puts(
        "usage: vyrtcp_bench [compare|idle|loss|instr|soak] [options]   (inside a private network namespace)\n"
        "  --server PATH --client PATH   the programs (default ./server ./client)\n"
        "  --off-server PATH --off-client PATH --off-bench PATH\n"
        "                                the same built with polling off, measured beside them (compare, idle)\n"
        "  --builds ON,OFF               what the two builds are called in the tables (compare), when they\n"
        "                                differ by something else than polling, e.g. hardened,plain\n"
        "  --dir DIR                     scratch folder for inputs and traces (default: a new one in /tmp)\n"
        "  --keep                        keep the scratch folder\n"
        "  --deadline SEC                end every process started and fail after SEC seconds\n"
        "compare: --reps R (7) --sizes 16,1000 --msgs N (20000, long run minus short run)\n"
        "         --short N (1000 lines) --lib-msgs N (20000) --rss-msgs N (100000, 0: skip)\n"
        "idle:    --idle-s S (10): CPU used by a server with no client and by a connected pair with no messages\n"
        "loss:    --losses 0,1,2,5,...,40 --loss-msgs N (300, at least per point) --repeats N (100 expected\n"
        "         repetitions per point, up to 20 x --loss-msgs) --timeout MS (20) --size B (1000) --csv FILE\n"
        "instr:   --sizes S --instr-short N (200) --instr-long N (2200): callgrind files in DIR\n"
        "soak:    --soak-msgs N (1000000) --soak-loss P (20) --soak-timeout MS (1): every message exactly once\n"
        "         and in order, with both processes' memory at a hundredth and every tenth of the run");
}

}  // namespace

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    // The mode is recognised by its place, as a first word without a dash; without one, Options
    // keeps its default mode.
    if (i < argc && argv[i][0] != '-') o.mode = argv[i++];
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Moves `i` on to the value, so that the loop does not then read the value as an option.
        // Each option that takes a value must call it exactly once.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "--server") o.server = next();
        else if (a == "--client") o.client = next();
        else if (a == "--off-server") o.off_server = next();
        else if (a == "--off-client") o.off_client = next();
        else if (a == "--off-bench") o.off_bench = next();
        else if (a == "--builds") {
            std::string v = next();
            size_t comma = v.find(',');
            // Both names must be non-empty. "hardened,plain" splits at index 8; with more than one
            // comma the first one splits, and the rest stays in the second name.
            if (comma == std::string::npos || comma == 0 || comma + 1 == v.size()) fail("--builds takes ON,OFF");
            o.on_name = v.substr(0, comma);
            o.off_name = v.substr(comma + 1);
        }
        else if (a == "--idle-s") o.idle_s = std::atoi(next());
        else if (a == "--dir") o.dir = next();
        else if (a == "--keep") o.keep = true;
        else if (a == "--deadline") o.deadline = std::atoi(next());
        else if (a == "--reps") o.reps = std::atoi(next());
        else if (a == "--sizes") o.sizes = int_list(next());
        else if (a == "--msgs") o.msgs = std::atoi(next());
        else if (a == "--short") o.short_msgs = std::atoi(next());
        else if (a == "--lib-msgs") o.lib_msgs = std::atoi(next());
        else if (a == "--rss-msgs") o.rss_msgs = std::atoi(next());
        else if (a == "--losses") o.losses = int_list(next());
        else if (a == "--loss-msgs") o.loss_msgs = std::atoi(next());
        else if (a == "--repeats") o.loss_repeats = std::atoi(next());
        else if (a == "--timeout") o.loss_timeout = std::atoi(next());
        else if (a == "--size") o.loss_size = std::atoi(next());
        else if (a == "--csv") o.csv = next();
        else if (a == "--instr-short") o.instr_short = std::atoi(next());
        else if (a == "--instr-long") o.instr_long = std::atoi(next());
        else if (a == "--soak-msgs") o.soak_msgs = std::atoi(next());
        else if (a == "--soak-loss") o.soak_loss = std::atoi(next());
        else if (a == "--soak-timeout") o.soak_timeout = std::atoi(next());
        else if (a == "-h" || a == "--help") {
            usage();
            // Asking for help is a success with status 0, while an unknown option prints the same
            // text and ends with status 2.
            std::exit(0);
        } else {
            usage();
            fail("unknown option " + a);
        }
    }
    // The checks run after the whole line has been read, so the order of the options does not
    // matter. atoi turns a word into 0, so a slip such as "--reps x" is caught by the lower limits
    // below.
    for (int s : o.sizes)
        if (s < 2 || s > 1000) fail("message sizes go from 2 to 1000 bytes (a line, its newline and its NUL)");
    if (o.loss_size < 2 || o.loss_size > 1000) fail("--size goes from 2 to 1000");
    // Two comparisons cover three options: they pass when all three are empty or all three are
    // set.
    if (o.off_server.empty() != o.off_client.empty() || o.off_server.empty() != o.off_bench.empty())
        fail("--off-server, --off-client and --off-bench go together");
    if (o.idle_s < 1) fail("--idle-s is at least 1");
    if (o.soak_msgs < 1 || o.soak_loss < 0 || o.soak_loss > 90 || o.soak_timeout < 1)
        fail("soak: positive counts, a loss rate up to 90 % and a time-out of at least 1 ms");
    if (o.reps < 1 || o.msgs < 1 || o.short_msgs < 1 || o.lib_msgs < 2 || o.loss_msgs < 2 || o.loss_repeats < 1)
        fail("counts must be positive");
    return o;
}

}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    // Each test gives nothing unless argv[1] is exactly that child's name; with the right name but
    // a wrong count of numbers, child_args fails instead of going on to the next.
    if (auto a = child_args<LibClientArgs>(argc, argv)) return child_lib_client(*a);
    if (auto a = child_args<LibServerArgs>(argc, argv)) return child_lib_server(*a);
    if (auto a = child_args<SoakClientArgs>(argc, argv)) return child_soak_client(*a);
    if (auto a = child_args<SoakServerArgs>(argc, argv)) return child_soak_server(*a);
    if (auto a = child_args<PingPongArgs>(argc, argv)) return child_pingpong(*a);
    // Writing to a pipe whose reader has ended then returns an error, which write_all passes to
    // die so that the children are ended, instead of the signal killing this process at once.
    signal(SIGPIPE, SIG_IGN);
    Options o = parse(argc, argv);
    // Must come before a mode starts its first process.
    end_children_on_signals(o.deadline);
    // The fixed ports are everyone's on the machine's own network: say so
    // when the run is not in a namespace of its own.
    char own[64] = {}, init[64] = {};
    // Two processes share a network namespace when these links have the same text. If either
    // cannot be read, as is common for process 1 without privileges, nothing is said. The buffers
    // start zeroed and one byte is held back, so both texts end in a NUL. The run goes on in any
    // case; this is only a warning.
    if (readlink("/proc/self/ns/net", own, sizeof own - 1) > 0 && readlink("/proc/1/ns/net", init, sizeof init - 1) > 0 &&
        std::strcmp(own, init) == 0)
        std::fprintf(stderr, "vyrtcp_bench: not in a private network namespace; tests/netns-run gives one\n");
    if (o.mode == "compare") return compare(o);
    if (o.mode == "idle") return idle(o);
    if (o.mode == "loss") return loss_sweep(o);
    if (o.mode == "instr") return instr(o);
    if (o.mode == "soak") return soak(o);
    // Reached when the mode is none of the five above.
    usage();
    return 2;
}
