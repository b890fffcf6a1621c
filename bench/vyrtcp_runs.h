// SPDX-License-Identifier: MIT
// VYR-TCP measured end to end: the real server and client programs, and the
// library's vyr_tcp_send in a client process of our own against the real
// server (or against a server process of our own, whose loss rate and
// time-out can be set).
#ifndef VYRTCP_BENCH_VYRTCP_RUNS_H
#define VYRTCP_BENCH_VYRTCP_RUNS_H

#include <string>
#include <utility>
#include <vector>

#include "baselines.h"
#include "children.h"
#include "harness.h"
#include "options.h"

namespace bench {

// The folder of a run's inputs and traces (--dir, or a new one), removed at
// the end unless kept (--keep).
class Scratch {
public:
    explicit Scratch(const Options& o);
    std::string path(const std::string& name) const { return dir_.file(name); }
    bool keep() const { return dir_.kept(); }
    // The client's standard input: `lines` lines of `size` bytes each once sent.
    std::string input(int size, int lines) const;

private:
    vyrproc::TempDir dir_;
};

// The two programs, each with what is put before it on its command line (an
// instrumenting tool, or nothing) and the pacing that goes with that.
struct Programs {
    std::string server, client;
    std::vector<std::string> server_wrap, client_wrap;
    Pacing pacing = kNativePacing;
    // Both programs' standard output on /dev/null instead of files; what
    // they printed cannot be checked then, only the client's exit status.
    bool null_output = false;
};

struct ProgramRun {
    double seconds = 0;      // client start to client end
    double cpu_s = 0;        // user + system time of both programs
    long server_rss_kb = 0;  // peak resident set, when asked for
    long client_rss_kb = 0;
    size_t server_bytes = 0, client_bytes = 0;  // what each printed (files only)
};

// Server, then (once its port is bound and it can accept) the client with
// `lines` lines of `size` bytes on its standard input; both traces go to
// files named with `tag`. Fails unless every line was sent and printed.
ProgramRun run_programs(const Programs& p, const Scratch& sc, int size, int lines, bool memory = false,
                        const std::string& tag = "");

struct LibRun {
    PingPong pp;
    double mean_us = 0;
    double realised_loss = 0;  // share of DATA and ACK datagrams dropped, from the traces
};

// What the library's client process runs with.
struct LibClient {
    std::string bench = self_exe();  // the benchmark build whose library it uses
    int loss = 0, timeout_ms = 0;    // 0: the library's own
    unsigned seed = 0;               // 0: the generator unseeded
};

// The library client sends `n` messages against `server_argv` (whose first
// datagram port must come up first); the first `skip` calls are left out of
// the figures, not of the CPU time, which covers the whole of both processes.
LibRun run_lib(const Scratch& sc, const std::vector<std::string>& server_argv, const LibClient& client, int size, int n,
               int skip);

// What compare reports of one build of VYR-TCP at one message size.
struct VyrFigures {
    double prog_rate = 0, prog_cpu_us = 0;
    // The programs' steady rate with their output on /dev/null, and the
    // bytes each printed per message with it on files.
    double prog_null_rate = 0, server_bytes = 0, client_bytes = 0;
    PingPong lib;
};

// The programs' steady rate and CPU time per message (a long run minus a
// short one), then the library client of `bench` against the server.
VyrFigures measure_vyrtcp(const Programs& p, const std::string& bench, const Scratch& sc, int size, int short_n,
                          int long_n, int lib_msgs);

// The rows of the figures, named with `build` (empty, or ", polling off").
std::vector<std::pair<std::string, double>> figure_rows(const VyrFigures& f, const std::string& build);

// The child processes, started by the benchmark's own executable.
int child_lib_client(const LibClientArgs& a);
int child_lib_server(const LibServerArgs& a);

}  // namespace bench

#endif
