// SPDX-License-Identifier: MIT
#include "soak.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "api/vyrtcp_core.h"
#include "harness.h"
#include "server_address.h"
#include "vyrtcp.h"

namespace bench {

namespace {

// What one process has done by a milestone.
struct Progress {
    // The number of the latest message, not a count of calls: after a fault the server takes it
    // from the text it received.
    int64_t messages = 0;
    int64_t faults = 0;   // sends that did not report the size; messages out of order, repeated or wrong
    int64_t losses = 0;   // datagrams the loss emulator dropped
    int64_t repeats = 0;  // DATA sent again after a time-out
    long hwm_kb = 0, rss_kb = 0;
    double seconds = 0;
};

// A million messages leave gigabytes of trace: the trace goes to a stream
// that keeps nothing but the count of the two lines the figures need.
struct TraceCounter {
    std::atomic<int64_t> losses{0}, repeats{0};
    // Longer than either line compared in end_line, so a line that overflows it can be neither of
    // them and is only flagged.
    char line[64];
    size_t used = 0;
    bool too_long = false;

    // Compares the whole line, so a longer line that merely starts the same, such as "j'envoie un
    // doublon du syn", is not counted as a repeated DATA.
    void end_line() {
        const std::string_view l(line, used);
        if (!too_long && l == "[VYRTCP-CORE] Perte du paquet") losses.fetch_add(1, std::memory_order_relaxed);
        if (!too_long && l == "j'envoie un doublon") repeats.fetch_add(1, std::memory_order_relaxed);
        used = 0;
        too_long = false;
    }

    // Runs under the stream's lock, so the partial line needs no other.
    static ssize_t write(void* cookie, const char* buf, size_t size) {
        // A write may hold several lines or end inside one; the unfinished part stays in line and
        // used until a later write brings its newline.
        auto* self = static_cast<TraceCounter*>(cookie);
        for (size_t i = 0; i < size; ++i) {
            if (buf[i] == '\n') {
                self->end_line();
            } else if (self->used < sizeof self->line) {
                self->line[self->used++] = buf[i];
            } else {
                self->too_long = true;
            }
        }
        // Reports all bytes as taken, since stdio treats a short count as a write error.
        return static_cast<ssize_t>(size);
    }
};

// Lives as long as the process, because the stream keeps a pointer to it.
TraceCounter counter;

void count_the_trace() {
    cookie_io_functions_t io{};
    io.write = TraceCounter::write;
    FILE* f = fopencookie(&counter, "w", io);
    if (f == nullptr) die("fopencookie");
    // Line by line, so that the counts are current at each milestone.
    setvbuf(f, nullptr, _IOLBF, 4096);
    vyr_tcp_trace_to(f);
}

// Both children call this before they create their socket, so loss, time-out and counting already
// apply while the connection is set up.
void set_up(int loss, int tmo, unsigned seed) {
    set_loss_rate(static_cast<unsigned short>(loss));
    timeout = tmo;
    std::srand(seed);
    count_the_trace();
}

// Milestones: a hundredth and every tenth of the run.
bool milestone(int64_t done, int64_t n) { return done == n / 100 || (n >= 10 && done % (n / 10) == 0) || done == n; }

// The figures are running totals since the start, not per milestone. The struct goes out as raw
// bytes, which works because both ends are the same executable.
void report(int fd, Progress& p, int64_t start_ns) {
    p.losses = counter.losses.load(std::memory_order_relaxed);
    p.repeats = counter.repeats.load(std::memory_order_relaxed);
    p.hwm_kb = status_kb(getpid(), "VmHWM");
    p.rss_kb = status_kb(getpid(), "VmRSS");
    p.seconds = static_cast<double>(now_ns() - start_ns) / 1e9;
    write_all(fd, &p, sizeof p);
}

// Message 12 is "12", a newline and a NUL: 4 bytes. The NUL is added as a one-character string
// because appending the literal "\0" would add nothing.
std::string text_of(int64_t i) { return std::to_string(i) + "\n" + std::string(1, '\0'); }

}  // namespace

int child_soak_client(const SoakArgs& a) {
    const int n = a.n, fd = a.fd;
    set_up(a.loss, a.timeout_ms, a.seed);
    const int64_t start = now_ns();
    int s = vyr_tcp_socket(CLIENT);
    if (s < 0 || vyr_tcp_connect(s, server_address()) != 0) return 1;
    Progress p;
    for (int64_t i = 1; i <= n; ++i) {
        const std::string m = text_of(i);
        const int size = static_cast<int>(m.size());
        if (vyr_tcp_send(s, const_cast<char*>(m.data()), size) != size) ++p.faults;
        p.messages = i;
        // With n = 1000000 this sends 11 records: at 10000, then at every 100000. The server uses
        // the same test, so the parent can pair the records.
        if (milestone(i, n)) report(fd, p, start);
    }
    vyr_tcp_close(s);
    return 0;
}

int child_soak_server(const SoakArgs& a) {
    const int n = a.n, fd = a.fd;
    set_up(a.loss, a.timeout_ms, a.seed);
    const int64_t start = now_ns();
    vyr_tcp_sock_addr remote{};
    int s = vyr_tcp_socket(SERVER);
    if (s < 0 || vyr_tcp_bind(s, server_address()) != 0 || vyr_tcp_accept(s, &remote) != 0) return 1;
    static char got[1000];
    Progress p;
    for (int64_t next = 1;;) {
        const int size = vyr_tcp_recv(s, got, sizeof got);
        const std::string want = text_of(next);
        // The expected text has at least 3 bytes, so a negative or zero size fails the first test
        // and counts as a fault too.
        if (size != static_cast<int>(want.size()) || std::memcmp(got, want.data(), want.size()) != 0) {
            ++p.faults;
            // Counted from where the stream is, so that one fault counts once.
            const long long at = std::atoll(got);
            // If 5 is expected and 7 arrives, that is one fault and 8 is expected next. Without
            // this, every later message would count as wrong.
            if (at > 0) next = at;
        }
        p.messages = next;
        if (milestone(next, n)) report(fd, p, start);
        ++next;
        // Past the last message, the process stays to acknowledge repetitions
        // until it is stopped.
    }
}

int soak(const Options& o) {
    const int n = o.soak_msgs;
    std::printf("soak: %d messages through the library, %d %% loss on both ends, timeout %d ms, two processes\n", n,
                o.soak_loss, o.soak_timeout);
    std::printf("  %9s %9s %8s %9s %9s %11s %11s %11s %11s\n", "messages", "seconds", "msgs/s", "losses", "repeats",
                "server HWM", "server RSS", "client HWM", "client RSS");
    std::fflush(stdout);
    // Close-on-exec keeps each program from inheriting the other's pipe ends; only the write end
    // passed to keep is meant to stay open.
    int sp[2], cp[2];
    if (pipe2(sp, O_CLOEXEC) != 0 || pipe2(cp, O_CLOEXEC) != 0) die("pipe");
    auto args = [&](auto who, int fd, unsigned seed) {
        who.n = n;
        who.loss = o.soak_loss;
        who.timeout_ms = o.soak_timeout;
        who.seed = seed;
        who.fd = fd;
        return child_argv(self_exe(), who);
    };
    pid_t srv = start_program(args(SoakServerArgs{}, sp[1], 7001), vyrproc::Streams().keep(sp[1]));
    // While the parent held this write end, its read would block instead of seeing end of file if
    // the server died.
    close(sp[1]);
    wait_port(kServerPort, srv, kNativePacing.bind_limit_ms);
    sleep_ms(kNativePacing.accept_pause_ms);
    pid_t cli = start_program(args(SoakClientArgs{}, cp[1], 7002), vyrproc::Streams().keep(cp[1]));
    close(cp[1]);
    Progress s, c;
    int64_t faults = 0;
    do {
        read_all(cp[0], &c, sizeof c);
        read_all(sp[0], &s, sizeof s);
        // Records are paired by order alone, so a server that jumped over a milestone or reported
        // one twice shows up here.
        if (s.messages != c.messages)
            fail("the server reached " + std::to_string(s.messages) + " messages where the client sent " +
                 std::to_string(c.messages));
        // Assigned, not added, since each record already holds the totals so far.
        faults = s.faults + c.faults;
        std::printf("  %9lld %9.1f %8.0f %9lld %9lld %8ld KiB %8ld KiB %8ld KiB %8ld KiB\n",
                    static_cast<long long>(c.messages), c.seconds, static_cast<double>(c.messages) / c.seconds,
                    static_cast<long long>(s.losses + c.losses), static_cast<long long>(c.repeats), s.hwm_kb, s.rss_kb,
                    c.hwm_kb, c.rss_kb);
        std::fflush(stdout);
    } while (c.messages < n);
    // The client must end first: the server never returns by itself, and until then it may still
    // have to acknowledge a repeated message.
    const int cstatus = wait_child(cli);
    stop_child(srv);
    close(sp[0]);
    close(cp[0]);
    if (!WIFEXITED(cstatus) || WEXITSTATUS(cstatus) != 0) fail("the soak client failed");
    if (faults != 0) fail(std::to_string(faults) + " messages did not arrive exactly once and in order");
    std::printf("every one of the %d messages arrived exactly once, in order\n", n);
    return 0;
}

}  // namespace bench
