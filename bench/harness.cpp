// SPDX-License-Identifier: MIT
#include "harness.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock_read.h"

namespace bench {

namespace {

// Starts, tracks, measures and ends the processes of a benchmark run, and does the arithmetic and
// pipe traffic around them. A child enters the tracking list in tracked() and leaves it once
// wait_child() or wait_port() has reaped it, so die(), fail() and the signal handler here can end
// what still runs. CPU time comes from wait4() after a child's end and from /proc while it lives,
// so live figures must be read before stop_child(). The handler prints with write() and leaves by
// _exit(), which flushes no stdio buffer; its status 3 differs from the 2 of a failure.
void on_deadline(int) {
    const char msg[] = "vyrtcp_bench: deadline passed, stopping\n";
    (void)!write(2, msg, sizeof msg - 1);
    vyrproc::end_children();
    _exit(3);
}

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// True once a UDP socket of this namespace holds `port` (the table lists
// ports in hex, host order).
bool udp_port_bound(unsigned short port) {
    FILE* f = std::fopen("/proc/net/udp", "r");
    if (f == nullptr) return false;
    char line[512];
    bool found = false;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X ", port);
    if (std::fgets(line, sizeof line, f) != nullptr) {  // header
        while (!found && std::fgets(line, sizeof line, f) != nullptr) {
            // In a row such as "1: 0100007F:1F90 00000000:0000" the local port's colon stands 10
            // characters after this first one and the remote port's 24, which is what the limit
            // below tells apart.
            const char* local = std::strchr(line, ':');  // after "sl:"
            if (local == nullptr) continue;
            const char* p = std::strstr(local + 1, want);
            // The first address column is the local one.
            if (p != nullptr && p - local < 24) found = true;
        }
    }
    std::fclose(f);
    return found;
}

}  // namespace

[[noreturn]] void die(const char* what) {
    // errno is turned into text before end_children(), whose own system calls may change it.
    std::fprintf(stderr, "vyrtcp_bench: %s: %s\n", what, std::strerror(errno));
    vyrproc::end_children();
    std::exit(2);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "vyrtcp_bench: %s\n", what.c_str());
    vyrproc::end_children();
    std::exit(2);
}

void end_children_on_signals(int deadline_s) {
    // A deadline of 0 or less sets no alarm.
    if (deadline_s > 0) {
        signal(SIGALRM, on_deadline);
        alarm(static_cast<unsigned>(deadline_s));
    }
    signal(SIGTERM, on_deadline);
    signal(SIGINT, on_deadline);
}

int64_t now_ns() { return vyrtcp::clock_read_ns(CLOCK_MONOTONIC); }

std::string message_line(int size) {
    // The string's own terminator is the last of the `size` bytes: 16 gives the 14 letters a to n,
    // the newline and the NUL. `size` must be at least 2, or the cast wraps round to a huge
    // length.
    std::string s(static_cast<size_t>(size - 2), 'x');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s + "\n";
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // The rank counts from 1, the index from 0: of 10 values, q = 0.5 gives rank 5 and index 4,
    // the lower of the two middle ones, with no averaging.
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    if (i > 0) --i;
    return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// --- processes ---------------------------------------------------------------

std::string self_exe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) die("readlink /proc/self/exe");
    // readlink() writes no terminator; the byte held back above is for it.
    buf[n] = 0;
    return buf;
}

namespace {
pid_t tracked(pid_t pid, const char* what) {
    if (pid < 0) die(what);
    if (!vyrproc::track_child(pid)) {
        // A child without a place in the list would outlive the deadline, so it is killed and
        // reaped here, before fail() ends the tracked ones.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        fail("too many processes at once");
    }
    return pid;
}
}  // namespace

pid_t start_child(const std::function<int()>& body) { return tracked(vyrproc::fork_child(body), "fork"); }

pid_t start_program(const std::vector<std::string>& argv, const vyrproc::Streams& streams) {
    return tracked(vyrproc::spawn(argv, streams), ("start " + argv.at(0)).c_str());
}

int wait_child(pid_t pid, double* cpu_s) {
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    // Untracked once reaped: from then on the kernel may give the number to another process, which
    // must not be signalled.
    vyrproc::untrack_child(pid);
    if (cpu_s != nullptr) *cpu_s = seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
    return status;
}

int stop_child(pid_t pid, double* cpu_s) {
    kill(pid, SIGTERM);
    return wait_child(pid, cpu_s);
}

double process_run_s(pid_t pid) {
    double total = 0;
    for (pid_t tid : vyrproc::thread_ids(pid)) {
        const std::string s = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
        // The first field of schedstat is the time on a CPU in nanoseconds; strtod stops at the
        // space after it.
        total += std::strtod(s.c_str(), nullptr) / 1e9;
    }
    return total;
}

double self_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
}

long status_kb(pid_t pid, const char* field) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::string label = std::string(field) + ":";
    const size_t at = status.find(label);
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + label.size(), nullptr, 10);
}

long peak_rss_kb(pid_t pid) { return status_kb(pid, "VmHWM"); }

void wait_port(unsigned short port, pid_t owner, int limit_ms) {
    for (int waited = 0; !udp_port_bound(port); waited += 2) {
        int status = 0;
        // WNOHANG also reaps an owner that has ended, hence the untracking here without
        // wait_child().
        if (waitpid(owner, &status, WNOHANG) == owner) {
            vyrproc::untrack_child(owner);
            fail("the server ended before binding its port");
        }
        if (waited > limit_ms) {
            stop_child(owner);
            fail("the server did not bind its port in time");
        }
        sleep_ms(2);
    }
}

void read_all(int fd, void* into, size_t size) {
    auto* p = static_cast<char*>(into);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // 0 is the end of the pipe: the writer closed it or died before it had sent everything.
        if (n <= 0) fail("a measuring process ended without its results");
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void write_all(int fd, const void* from, size_t size) {
    auto* p = static_cast<const char*>(from);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("write results");
        p += n;
        size -= static_cast<size_t>(n);
    }
}

int cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

}  // namespace bench
