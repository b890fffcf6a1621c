// SPDX-License-Identifier: MIT
// The benchmark's process harness: children that are always ended, programs
// started with their standard streams on files, the ports and the memory of a
// running process, and the small arithmetic of the reports.
//
// Everything here binds the two fixed UDP ports: run it in a private network
// namespace (tests/netns-run).
#ifndef VYRTCP_BENCH_HARNESS_H
#define VYRTCP_BENCH_HARNESS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proc_support.h"
#include "api/vyrtcp_core.h"
#include "vyrtcp.h"

namespace bench {

using vyrproc::count_of;
using vyrproc::read_file;
using vyrproc::sleep_ms;

constexpr unsigned short kServerPort = VYR_TCP_SERVER_UDP_PORT;
constexpr unsigned short kClientPort = VYR_TCP_CLIENT_UDP_PORT;

// Every failure ends the children first, then this process with status 2.
[[noreturn]] void die(const char* what);  // with errno's text
[[noreturn]] void fail(const std::string& what);
// SIGALRM (the deadline), SIGINT and SIGTERM end every child and this process.
void end_children_on_signals(int deadline_s);

int64_t now_ns();

// The application message of `size` bytes as the client program sends a line:
// size - 2 characters, the newline, the NUL.
std::string message_line(int size);

// Nearest rank, as bench/stats.py takes it for the scripts: the smallest
// value with a share q of them at or below it; 0 when there are none.
double percentile(std::vector<double> v, double q);
double median(std::vector<double> v);

// --- processes ----------------------------------------------------------------

std::string self_exe();

// vyrproc::fork_child and vyrproc::spawn, the child tracked until it is
// waited for, so that a failure or the deadline ends it; failing to start one
// is a failure.
pid_t start_child(const std::function<int()>& body);
pid_t start_program(const std::vector<std::string>& argv, const vyrproc::Streams& streams);

// The waitpid status; `cpu_s`, when given, receives the child's user and
// system time.
int wait_child(pid_t pid, double* cpu_s = nullptr);
int stop_child(pid_t pid, double* cpu_s = nullptr);  // SIGTERM, then wait_child

// Time on a CPU of every thread of a live process so far, to the nanosecond:
// the clock ticks of its user and system time are too coarse for a process
// that waits.
double process_run_s(pid_t pid);
// User and system time of this process so far.
double self_cpu_s();

// A "VmHWM" or "VmRSS" figure of a live process, in KiB; -1 if unknown.
// Peak resident memory comes from here, not from a child's rusage, which
// counts the pages of this process that the child shared between its fork
// and its exec.
long status_kb(pid_t pid, const char* field);
long peak_rss_kb(pid_t pid);

// How long to give a server at each step of its start and end: a program run
// natively, or one slowed down under an instrumenting tool.
struct Pacing {
    int bind_limit_ms;    // for its first port to come up
    int accept_pause_ms;  // bound is not yet accepting: it enters accept right after
    int idle_limit_ms;    // to print what it has received
};
constexpr Pacing kNativePacing{5000, 20, 3000};
constexpr Pacing kInstrumentedPacing{60000, 1500, 30000};

// Waits until a UDP socket of this namespace holds `port`; fails if `owner`
// ends first or `limit_ms` passes.
void wait_port(unsigned short port, pid_t owner, int limit_ms);

void read_all(int fd, void* into, size_t size);
void write_all(int fd, const void* from, size_t size);

// CPUs this process may run on.
int cpus_allowed();

}  // namespace bench

#endif
