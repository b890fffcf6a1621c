// SPDX-License-Identifier: MIT
#include "modes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "baselines.h"
#include "core_internal.h"
#include "harness.h"
#include "vyrtcp_runs.h"

namespace bench {

namespace {

// --- compare -----------------------------------------------------------------------

struct Series {
    // The samples in the order they were added, one per repetition. Table::add creates a Series
    // together with its first sample, so a stored one is never empty.
    std::vector<double> v;
    const char* unit = "";
    // Digits after the decimal point, passed to printf as the precision of all three columns.
    int prec = 0;
};

// The figures of every repetition, row by row in the order they were first
// added; the unit and precision follow from the name.
struct Table {
    // A vector of pairs and not a map, because the rows must print in the order of their first
    // add(); the linear search is cheap for a few dozen names.
    std::vector<std::pair<std::string, Series>> rows;

    void add(const std::string& name, double x) {
        for (auto& [n, s] : rows) {
            if (n == name) {
                s.v.push_back(x);
                return;
            }
        }
        Series s;
        // The name alone decides, so renaming a row can change its unit. "UDP ping-pong, polled
        // CPU" becomes us CPU/msg with one decimal, "bytes printed per message, server" B/msg, and
        // a name that matches nothing, such as "UDP ping-pong", msgs/s with none. A ratio is
        // recognised by its prefix and has no unit, whatever else its name contains.
        const bool ratio = name.compare(0, 6, "ratio ") == 0;
        const bool cpu = name.find(" CPU") != std::string::npos && !ratio;
        const bool latency = name.find(" p50") != std::string::npos || name.find(" p99") != std::string::npos;
        const bool bytes = name.compare(0, 6, "bytes ") == 0;
        s.unit = ratio ? "" : cpu ? "us CPU/msg" : latency ? "us" : bytes ? "B/msg" : "msgs/s";
        s.prec = ratio ? 3 : cpu || latency ? 1 : 0;
        s.v.push_back(x);
        rows.emplace_back(name, std::move(s));
    }

    void print() const {
        // The median is by nearest rank, so it is a value that was really measured. The widths 48
        // and 12 are those of the heading in print_compare_header() and must change together with
        // it.
        for (const auto& [name, s] : rows)
            std::printf("  %-48s %12.*f %12.*f %12.*f  %s\n", name.c_str(), s.prec, median(s.v), s.prec,
                        *std::min_element(s.v.begin(), s.v.end()), s.prec, *std::max_element(s.v.begin(), s.v.end()),
                        s.unit);
    }
};

// `name` for the rate row; `short_name` (or `name`) before p50, p99 and CPU.
void add_pingpong(Table& t, const std::string& name, const PingPong& p, const std::string& short_name = "") {
    // With the name "UDP ping-pong, polled, traced to files" and the short name "UDP ping-pong,
    // traced", the latency rows become "UDP ping-pong, traced p50" and so on, which keeps them
    // within the name column.
    const std::string n = short_name.empty() ? name : short_name;
    t.add(name, p.rate);
    t.add(n + " p50", p.p50_us);
    t.add(n + " p99", p.p99_us);
    t.add(n + " CPU", p.cpu_us);
}

// --- loss sweep ---------------------------------------------------------------------

// How long a timed receive of the library really waits for `ms`: it waits on
// the clock (ppoll), so little more than `ms`; the model is given what it is.
double effective_timeout_ms(int ms) {
    // The port is left at 0, so the kernel picks a free one and the fixed ports stay available.
    // Nothing is sent to this socket, so the waits below run their full time.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("socket for the time-out probe");
    std::vector<double> waits;
    // The median of nine waits is the fifth shortest, so a few waits lengthened by the scheduler
    // do not shift it.
    for (int i = 0; i < 9; ++i) {
        pollfd p{fd, POLLIN, 0};
        // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000
        // ns.
        timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
        int64_t t0 = now_ns();
        ppoll(&p, 1, &ts, nullptr);
        waits.push_back(static_cast<double>(now_ns() - t0) / 1e6);
    }
    close(fd);
    return median(waits);
}

}  // namespace

namespace {

// One repetition at one message size: the ping-pongs, then each build's
// programs and library, and the ratios between them.
void measure_repetition(const Options& o, const Programs& on, const Programs& off, const Scratch& sc, int rep, int size,
                        Table& r) {
    // The long run is the short one plus `msgs` lines, so subtracting the two leaves `msgs`
    // messages and cancels the start-up: with the defaults, 21000 - 1000 = 20000.
    const int short_n = o.short_msgs, long_n = o.short_msgs + o.msgs;
    PingPong u = udp_pingpong(size, o.msgs, false);
    PingPong q = udp_pingpong(size, o.msgs, true);
    PingPong t = tcp_pingpong(size, o.msgs);
    // The two builds take turns at going first, so that drift over a
    // repetition favours neither.
    VyrFigures v, w;
    // `rep` counts from 0, so the second build goes first in the second, fourth and sixth
    // repetition. Of the default seven, this build leads in four.
    const bool off_first = o.has_off_build() && rep % 2 == 1;
    // Without a second build `w` stays unmeasured; the uses of it below stand behind
    // has_off_build() for that reason.
    if (off_first) w = measure_vyrtcp(off, o.off_bench, sc, size, short_n, long_n, o.lib_msgs);
    v = measure_vyrtcp(on, self_exe(), sc, size, short_n, long_n, o.lib_msgs);
    if (o.has_off_build() && !off_first) w = measure_vyrtcp(off, o.off_bench, sc, size, short_n, long_n, o.lib_msgs);
    // The polled ping-pong that also writes what the programs printed in
    // this repetition, each side to a file of its own.
    PingPongTrace traced{v.client_bytes, v.server_bytes, sc.path("pingpong-client.trace"), sc.path("pingpong-echo.trace")};
    // This run has to follow measure_vyrtcp(), whose byte counts it writes: the client's volume on
    // the sending side, the server's on the echoing side.
    PingPong qt = udp_pingpong(size, o.msgs, true, &traced);
    unlink(traced.client_file.c_str());
    unlink(traced.echo_file.c_str());
    // The order of these calls in the first repetition is the order of the printed rows.
    add_pingpong(r, "UDP ping-pong", u);
    add_pingpong(r, "UDP ping-pong, polled", q);
    add_pingpong(r, "UDP ping-pong, polled, traced to files", qt, "UDP ping-pong, traced");
    r.add("bytes printed per message, server", v.server_bytes);
    r.add("bytes printed per message, client", v.client_bytes);
    add_pingpong(r, "TCP ping-pong + 1-byte ack", t, "TCP ping-pong");
    for (const auto& [name, x] : figure_rows(v, "")) r.add(name, x);
    if (o.has_off_build()) {
        for (const auto& [name, x] : figure_rows(w, ", " + o.off_label())) r.add(name, x);
    }
    // The ratios are taken within one repetition, between runs close in time, and the table then
    // shows their median; that is not the ratio of the two medians. Above 1 means faster for a
    // rate, but slower for p50 and p99 and dearer for CPU.
    r.add("ratio programs / UDP (rate)", v.prog_rate / u.rate);
    r.add("ratio programs / TCP (rate)", v.prog_rate / t.rate);
    r.add("ratio programs / polled UDP (rate)", v.prog_rate / q.rate);
    r.add("ratio programs / traced polled UDP (rate)", v.prog_rate / qt.rate);
    r.add("ratio programs on /dev/null / polled UDP (rate)", v.prog_null_rate / q.rate);
    r.add("ratio programs / polled UDP (CPU)", v.prog_cpu_us / q.cpu_us);
    r.add("ratio library / UDP (rate)", v.lib.rate / u.rate);
    r.add("ratio library / UDP (p50)", v.lib.p50_us / u.p50_us);
    r.add("ratio library / UDP (p99)", v.lib.p99_us / u.p99_us);
    r.add("ratio library / polled UDP (p99)", v.lib.p99_us / q.p99_us);
    if (o.has_off_build()) {
        const std::string pair = o.ratio_label();
        r.add("ratio programs " + pair + " (rate)", v.prog_rate / w.prog_rate);
        r.add("ratio programs on /dev/null " + pair + " (rate)", v.prog_null_rate / w.prog_null_rate);
        r.add("ratio library " + pair + " (rate)", v.lib.rate / w.lib.rate);
        r.add("ratio library " + pair + " (p50)", v.lib.p50_us / w.lib.p50_us);
        r.add("ratio library " + pair + " (p99)", v.lib.p99_us / w.lib.p99_us);
        r.add("ratio programs " + pair + " (CPU)", v.prog_cpu_us / w.prog_cpu_us);
        r.add("ratio library " + pair + " (CPU)", v.lib.cpu_us / w.lib.cpu_us);
    }
    // Progress goes to standard error, so that standard output holds the report alone.
    std::fprintf(stderr, "  rep %d size %d: udp %.0f/s polled %.0f/s tcp %.0f/s programs %.0f/s library %.0f/s",
                 rep + 1, size, u.rate, q.rate, t.rate, v.prog_rate, v.lib.rate);
    if (o.has_off_build())
        std::fprintf(stderr, "; %s: programs %.0f/s library %.0f/s", o.off_label().c_str(), w.prog_rate, w.lib.rate);
    std::fprintf(stderr, "\n");
}

void print_compare_header(const Options& o) {
    std::printf("VYR-TCP beside UDP and TCP ping-pong: %ld cores online, %d CPUs allowed to this run, %d repetitions\n",
                sysconf(_SC_NPROCESSORS_ONLN), cpus_allowed(), o.reps);
    std::printf("(%d messages per ping-pong and library run after a warm-up; programs: %d-line run minus %d-line run)\n",
                o.msgs, o.short_msgs + o.msgs, o.short_msgs);
    std::string second;
    if (o.has_off_build() && o.off_name.empty())
        second = "; polling off: the same programs and library built without it";
    else if (o.has_off_build())
        second = "; " + o.on_name + " beside " + o.off_name + ": two builds of the same programs and library";
    std::printf("(polled: each wait tries its socket for up to %d us before it blocks; CPU: user + system time of\n"
                " both processes per message%s)\n",
                kPollWindowUs, second.c_str());
    std::printf("  %-48s %12s %12s %12s\n", "", "median", "min", "max");
}

// The programs' peak memory after runs of a hundredth, a tenth and all of
// `rss_msgs` messages: flat means the same peak after a hundred times as many.
void print_memory_table(const Programs& on, const Scratch& sc, int rss_msgs) {
    // The lower bound of 1 keeps a small setting from asking for an empty run: 50 gives 1, 5 and
    // 50 messages, the default 100000 gives 1000, 10000 and 100000.
    std::vector<int> counts{std::max(1, rss_msgs / 100), std::max(1, rss_msgs / 10), rss_msgs};
    std::vector<ProgramRun> runs;
    // The programs are started afresh for each count, so a peak belongs to that count alone. All
    // runs end before printing starts, because a printed line holds one process over all counts.
    for (int n : counts) runs.push_back(run_programs(on, sc, 1000, n, true));
    std::printf("peak resident memory (VmHWM), 1000-byte messages, KiB:\n  %-34s", "messages");
    for (int n : counts) std::printf(" %12d", n);
    std::printf("\n  %-34s", "server");
    for (const auto& r : runs) std::printf(" %12ld", r.server_rss_kb);
    std::printf("\n  %-34s", "client");
    for (const auto& r : runs) std::printf(" %12ld", r.client_rss_kb);
    std::printf("\n");
}

}  // namespace

// Runs all repetitions first and prints afterwards, one Table per message size. The memory table
// comes last, from separate runs of this build's programs, and is skipped when `rss_msgs` is 0.
int compare(const Options& o) {
    Scratch sc(o);
    // The two empty lists are the commands put before the server and the client; instr() fills
    // them with valgrind, here the programs run directly.
    const Programs on{o.server, o.client, {}, {}, kNativePacing};
    const Programs off{o.off_server, o.off_client, {}, {}, kNativePacing};
    std::vector<Table> res(o.sizes.size());
    std::fprintf(stderr, "vyrtcp_bench: %d repetitions of %zu sizes...\n", o.reps, o.sizes.size());
    // Repetitions outside, sizes inside: the samples of a size are spread over the whole run, so a
    // slow spell of the machine does not fall on one size alone.
    for (int rep = 0; rep < o.reps; ++rep) {
        for (size_t k = 0; k < o.sizes.size(); ++k) measure_repetition(o, on, off, sc, rep, o.sizes[k], res[k]);
    }
    print_compare_header(o);
    for (size_t k = 0; k < o.sizes.size(); ++k) {
        std::printf("%d-byte messages\n", o.sizes[k]);
        res[k].print();
    }
    if (o.rss_msgs > 0) print_memory_table(on, sc, o.rss_msgs);
    return 0;
}

namespace {

// Share of one CPU that `pids` used together over `seconds` from now.
double cpu_share(const std::vector<pid_t>& pids, int seconds) {
    // The processes must live through both readings, since their counters vanish from /proc with
    // them. The divisor is the time that really passed, as the sleep may overrun: 0.02 s of CPU
    // over 10 s gives 0.002. Several busy processes together can exceed 1.
    double before = 0, after = 0;
    for (pid_t p : pids) before += process_run_s(p);
    const int64_t t0 = now_ns();
    sleep_ms(seconds * 1000);
    for (pid_t p : pids) after += process_run_s(p);
    return (after - before) / (static_cast<double>(now_ns() - t0) / 1e9);
}

struct IdleCost {
    // Fractions of one CPU, not percent; idle() multiplies by 100 when it prints.
    double server_alone = 0, pair = 0;
};

// Measures one server twice, first alone and then with a client connected to it, so the second
// figure includes the cost of the first. The server must therefore stay up until the end.
IdleCost idle_cost(const Programs& p, const Scratch& sc, int seconds) {
    IdleCost c;
    pid_t srv = start_program({p.server}, vyrproc::Streams().write(sc.path("idle-server.trace")));
    wait_port(kServerPort, srv, p.pacing.bind_limit_ms);
    // The port is bound a little before the server enters accept, and that last bit of start-up
    // must not count as idle cost.
    sleep_ms(p.pacing.accept_pause_ms);
    c.server_alone = cpu_share({srv}, seconds);
    // The client holds its input open and sends nothing: connected, with no
    // messages, once it reads its standard input.
    int feed[2];
    // O_CLOEXEC keeps the write end out of the client. If the client held a copy, closing feed[1]
    // below would never bring it the end of its input, and wait_child() would hang.
    if (pipe2(feed, O_CLOEXEC) != 0) die("pipe");
    pid_t cli = start_program({p.client}, vyrproc::Streams().read_fd(feed[0]).write(sc.path("idle-client.trace")));
    close(feed[0]);
    // The pair counts as connected and quiet once the client's main thread, whose thread id equals
    // the process id, is blocked in read and the server is idle at the same check. Measuring
    // earlier would include the handshake. After about 10 s of 5 ms steps the run fails.
    for (int waited = 0; vyrproc::blocked_syscall(cli, cli) != SYS_read || !vyrproc::server_idle_now(srv); waited += 5) {
        if (waited > 10000) fail("the client did not connect and wait for its input");
        sleep_ms(5);
    }
    c.pair = cpu_share({srv, cli}, seconds);
    // This was the last write end, so the client reads the end of its input and finishes by
    // itself. The server has no such end and gets SIGTERM.
    close(feed[1]);
    wait_child(cli);
    stop_child(srv);
    return c;
}

}  // namespace

int idle(const Options& o) {
    Scratch sc(o);
    const Programs on{o.server, o.client, {}, {}, kNativePacing};
    const Programs off{o.off_server, o.off_client, {}, {}, kNativePacing};
    // `b` keeps its zeros when there is no second build, and line() then leaves its column out.
    IdleCost a = idle_cost(on, sc, o.idle_s), b;
    if (o.has_off_build()) b = idle_cost(off, sc, o.idle_s);
    std::printf("idle cost: time on a CPU of every thread (/proc/PID/task/*/schedstat) over %d s, %% of one CPU\n",
                o.idle_s);
    std::printf("  %-44s %12s %12s\n", "", "polling on", o.has_off_build() ? "polling off" : "");
    auto line = [&](const char* name, double on_share, double off_share) {
        std::printf("  %-44s %11.4f%%", name, 100 * on_share);
        if (o.has_off_build()) std::printf(" %11.4f%%", 100 * off_share);
        std::printf("\n");
    };
    line("server waiting, no client", a.server_alone, b.server_alone);
    line("server + client, connected, no messages", a.pair, b.pair);
    return 0;
}

// Measures the time per message at each loss rate and sets it beside a model: the loss-free time
// plus the expected number of repeats times the time-out. The first rate must be 0, because the
// model takes its round trip from that point.
int loss_sweep(const Options& o) {
    Scratch sc(o);
    // Opened before the first measurement, so that a path that cannot be created fails at once and
    // not after the sweep.
    FILE* csv = o.csv.empty() ? nullptr : std::fopen(o.csv.c_str(), "w");
    if (!o.csv.empty() && csv == nullptr) die("create the CSV file");
    const double tmo = o.loss_timeout, eff = effective_timeout_ms(o.loss_timeout);
    std::printf("goodput under loss: %d-byte messages, timeout %d ms (a receive really waits %.2f ms), both ends\n"
                "lossy; per point at least %d messages, and enough for about %d repetitions (at most %d messages)\n",
                o.loss_size, o.loss_timeout, eff, o.loss_msgs, o.loss_repeats, 20 * o.loss_msgs);
    std::printf("(model: the time-out as set; eff: the real wait; real: that and the share of datagrams the\n"
                " emulator really dropped in the run, counted in the traces)\n");
    std::printf("  %6s %6s %8s %9s %9s %9s %9s %9s %9s %9s\n", "loss %", "real %", "msgs", "ms/msg", "model",
                "eff", "real", "msgs/s", "model", "real");
    if (csv != nullptr)
        std::fprintf(csv, "loss_percent,realised_loss_percent,timeout_ms,effective_timeout_ms,messages,"
                          "measured_ms_per_msg,model_ms_per_msg,model_eff_ms_per_msg,model_real_ms_per_msg,"
                          "measured_msgs_per_s,model_msgs_per_s,model_eff_msgs_per_s,model_real_msgs_per_s\n");
    // Negative until the first point has been measured.
    double rtt_ms = -1;
    for (int loss : o.losses) {
        // An attempt succeeds when both the DATA and its acknowledgement pass, with probability
        // (1-p)^2, so a message takes 1/(1-p)^2 attempts on average and `extra` is that less the
        // first. At 20 % loss: 1/0.64 - 1 = 0.5625 repeats per message.
        const double p = loss / 100.0, extra = 1.0 / ((1 - p) * (1 - p)) - 1.0;
        // Few losses make a noisy mean: low rates get more messages, which
        // cost little there.
        const int cap = 20 * o.loss_msgs;
        // Enough messages to expect `loss_repeats` repeats, within the two limits. With the
        // defaults, 1 % loss has extra = 0.0203 and gives 4926 messages; 20 % would need 178 and
        // is raised to 300; 0 % would divide by zero and takes the cap of 6000.
        const int n = extra > 0 ? std::clamp(static_cast<int>(std::ceil(o.loss_repeats / extra)), o.loss_msgs, cap) : cap;
        // The first messages are a warm-up left out of the figures: five, or a tenth of a run
        // shorter than 50.
        const int skip = std::min(5, n / 10);
        // The seeds depend on the loss rate alone, so a point repeats with the same ones from run
        // to run. The two ends get different seeds, and neither is 0, which would select the
        // library's own.
        const std::vector<std::string> srv =
            child_argv(self_exe(), LibServerArgs{loss, o.loss_timeout, static_cast<unsigned>(2000 + loss)});
        LibRun l = run_lib(sc, srv, LibClient{self_exe(), loss, o.loss_timeout, static_cast<unsigned>(1000 + loss)},
                           o.loss_size, n, skip);
        const double ms = l.mean_us / 1e3;
        if (rtt_ms < 0) {
            // The round trip of the model is the loss-free time per message.
            if (loss != 0) fail("the sweep starts at 0 % loss, which gives the model its round trip");
            // At this first point `extra` is 0, so the model equals the measurement by
            // construction; the comparison begins with the next rate.
            rtt_ms = ms;
        }
        const double pr = l.realised_loss, extra_r = 1.0 / ((1 - pr) * (1 - pr)) - 1.0;
        // Three models, from the settings towards what really happened: the time-out as set, the
        // wait as measured, and that wait with the realised loss. With a round trip of 0.05 ms and
        // a 20 ms time-out, 20 % loss gives 0.05 + 0.5625 * 20 = 11.3 ms per message, or 88.5
        // messages per second.
        const double model = rtt_ms + extra * tmo, model_eff = rtt_ms + extra * eff, model_r = rtt_ms + extra_r * eff;
        std::printf("  %6d %6.1f %8d %9.3f %9.3f %9.3f %9.3f %9.1f %9.1f %9.1f\n", loss, 100 * pr, n - skip, ms, model,
                    model_eff, model_r, 1e3 / ms, 1e3 / model, 1e3 / model_r);
        if (csv != nullptr)
            std::fprintf(csv, "%d,%.3f,%d,%.3f,%d,%.6f,%.6f,%.6f,%.6f,%.3f,%.3f,%.3f,%.3f\n", loss, 100 * pr,
                         o.loss_timeout, eff, n - skip, ms, model, model_eff, model_r, 1e3 / ms, 1e3 / model,
                         1e3 / model_eff, 1e3 / model_r);
    }
    if (csv != nullptr) std::fclose(csv);
    return 0;
}

// --- time-outs waited out -------------------------------------------------------------

namespace {

struct WaitFigures {
    std::vector<double> late_us;  // each repeat of the DATA after the one before, less the time-out
    double cpu_share = 0;         // of one CPU, the client's, over the repeats
};

// The library's client against a peer that answers its SYN and never
// acknowledges the DATA that follows: the DATA comes again after every
// time-out, for `seconds`. The peer times each copy as it reads it, and keeps
// a CPU busy meanwhile.
WaitFigures wait_out(const Scratch& sc, const std::string& bench, int timeout_ms, int seconds) {
    // Bound before the peer is forked and the client is started: a SYN that arrives early waits in
    // the socket's queue, so no wait_port() is needed.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(kServerPort);
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) die("bind the peer's port");
    int times[2];
    if (pipe(times) != 0) die("pipe");
    const int64_t run_ns = static_cast<int64_t>(seconds) * 1000000000;
    pid_t peer = start_child([&] {
        // The fork copied both ends of the pipe; the peer only writes to it.
        close(times[0]);
        std::vector<int64_t> at;
        int64_t stop = 0;
        char buf[2048];
        // Each copy timed by the kernel as it reaches the socket, within the
        // client's send: the peer's own wake-up does not count.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        for (;;) {
            sockaddr_in from{};
            iovec iov{buf, sizeof buf};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            // Rebuilt for each datagram, because recvmsg overwrites the address length and the
            // control length with what it delivered.
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            // Polled, as the server's reception thread reads: a send that
            // had to wake the peer would take longer, and the client's next
            // wait would start later.
            const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
            // An empty socket is tried again at once; this is the loop that keeps a CPU busy.
            if (n < 0 && errno == EAGAIN) continue;
            const socklen_t len = msg.msg_namelen;
            int64_t now = now_ns();
            // The kernel's stamp travels as a control message beside the data. It is copied out
            // with memcpy and turned into nanoseconds; the figures use differences between stamps,
            // so the starting point of that clock does not matter.
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                now = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
            }
            vyr_tcp_header h{};
            // The error test comes first, so the decoder is not handed a negative length. What
            // does not decode is dropped.
            if (n < 0 || !vyrtcp::detail::decode_vyr_tcp_header(buf, static_cast<int>(n), &h)) continue;
            // A repeated SYN is answered again, so a lost answer does not stall the handshake. The
            // ports are swapped for the way back, and ack_num repeats the SYN's own number.
            if (h.syn == 1 && h.ack == 0) {
                vyr_tcp_header a{};
                a.source_port = h.dest_port;
                a.dest_port = h.source_port;
                a.seq_num = 0;
                a.ack_num = h.seq_num;
                a.syn = 1;
                a.ack = 1;
                char out[VYR_TCP_HEADER_SIZE];
                vyrtcp::detail::encode_vyr_tcp_header(a, out);
                sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
            } else if (h.syn == 0 && h.ack == 0) {
                // The clock starts at the first DATA, which leaves the handshake out. That copy
                // and the one that reaches `stop` are both recorded: 3 s at a 20 ms time-out gives
                // about 150 repeats.
                if (at.empty()) stop = now + run_ns;
                at.push_back(now);
                if (now >= stop) break;
            }
        }
        // The count goes first, so the reader can size its vector before it reads the times.
        const size_t count = at.size();
        write_all(times[1], &count, sizeof count);
        write_all(times[1], at.data(), count * sizeof at[0]);
        return 0;
    });
    close(fd);
    // With this copy closed, the peer holds the write end, and if it dies read_all() sees the end
    // of the pipe and fails instead of blocking for ever.
    close(times[1]);
    // The client needs a descriptor for the duration of its send. That one send is not
    // acknowledged during the measurement, so nothing is read from this pipe; its read end stays
    // open until the client has been stopped.
    int hold[2];
    if (pipe(hold) != 0) die("pipe");
    // One message of 16 bytes, no emulated loss, and seed 0 for the library's own. keep() below
    // must name the descriptor that is passed here, since the client gets it as a number.
    const LibClientArgs args{16, 1, hold[1], 0, timeout_ms, 0};
    pid_t cli = start_program(child_argv(bench, args),
                              vyrproc::Streams().write(sc.path("waits-client.trace")).keep(hold[1]));
    close(hold[1]);
    // The client's CPU from its first DATA on: the handshake is left out.
    sleep_ms(std::max(200, 3 * timeout_ms));
    const double cpu0 = process_run_s(cli);
    const int64_t t0 = now_ns();
    // This blocks until the peer has seen its last copy, so the second CPU reading falls right
    // after the repeats.
    size_t count = 0;
    read_all(times[0], &count, sizeof count);
    std::vector<int64_t> at(count);
    read_all(times[0], at.data(), count * sizeof at[0]);
    // Read while the client is still alive: its thread counters are gone once stop_child() has
    // reaped it.
    const double cpu1 = process_run_s(cli);
    const int64_t t1 = now_ns();
    close(times[0]);
    wait_child(peer);
    stop_child(cli);
    close(hold[0]);
    WaitFigures w;
    // n copies give n - 1 repeats. Copies 20150 us apart at a time-out of 20 ms count as 20150 -
    // 20000 = 150 us late.
    for (size_t i = 1; i < at.size(); ++i)
        w.late_us.push_back(static_cast<double>(at[i] - at[i - 1]) / 1e3 - timeout_ms * 1000.0);
    w.cpu_share = (cpu1 - cpu0) / (static_cast<double>(t1 - t0) / 1e9);
    return w;
}

}  // namespace

int waits(const Options& o) {
    Scratch sc(o);
    std::printf("time-outs waited out: the library's client repeating a DATA its peer never acknowledges, %d s per\n"
                "time-out; each repeat timed by the peer after the one before, less the time-out, in us; the\n"
                "client's CPU over those seconds, %% of one CPU\n",
                o.wait_s);
    std::printf("  %-12s %10s %8s %8s %8s %8s %8s %10s\n", "build", "time-out", "repeats", "p50", "p90", "max", "min",
                "CPU");
    // With a second build (--off-bench), both in turn at each time-out, the
    // second first every other time.
    std::vector<std::pair<std::string, std::string>> builds{{o.on_name.empty() ? "this" : o.on_name, self_exe()}};
    // The second entry is a path to another build of this benchmark. Its client child is what gets
    // measured; the peer is forked from this process for both builds.
    if (!o.off_bench.empty()) builds.emplace_back(o.off_label(), o.off_bench);
    for (size_t k = 0; k < o.wait_timeouts.size(); ++k) {
        const int t = o.wait_timeouts[k];
        for (size_t b = 0; b < builds.size(); ++b) {
            // The sum rotates the order: with two builds, the first time-out takes 0 then 1, the
            // second 1 then 0. With one build the index stays 0.
            const auto& [name, bench] = builds[(b + k) % builds.size()];
            WaitFigures w = wait_out(sc, bench, t, o.wait_s);
            // Checked before printing, as the minimum and maximum below would dereference the end
            // of an empty vector.
            if (w.late_us.empty()) fail("no repeat came");
            std::printf("  %-12s %7d ms %8zu %8.1f %8.1f %8.1f %8.1f %9.3f%%\n", name.c_str(), t, w.late_us.size(),
                        median(w.late_us), percentile(w.late_us, 0.9),
                        *std::max_element(w.late_us.begin(), w.late_us.end()),
                        *std::min_element(w.late_us.begin(), w.late_us.end()), 100 * w.cpu_share);
        }
    }
    return 0;
}

// --- instructions per message ---------------------------------------------------------

int instr(const Options& o) {
    // The callgrind files are the result of this mode and their paths are printed, so the scratch
    // folder is kept whatever --keep says. The options are const, hence the copy.
    Options keep = o;
    keep.keep = true;
    Scratch sc(keep);
    for (int size : o.sizes) {
        // Two lengths of the same run, so that start-up can be subtracted: by default 2200 - 200
        // leaves the instructions of 2000 messages.
        for (int lines : {o.instr_short, o.instr_long}) {
            char tag_text[32];
            // The size and the line count make the file names distinct, so no run overwrites
            // another's: 16 bytes and 200 lines give "-16-200".
            std::snprintf(tag_text, sizeof tag_text, "-%d-%d", size, lines);
            const std::string tag = tag_text;
            auto wrap = [&](const char* who) {
                // Functions named as the linker names them: bench/report.py finds the
                // trace's by those names.
                return std::vector<std::string>{"valgrind", "--tool=callgrind", "-q", "--demangle=no",
                                                "--callgrind-out-file=" + sc.path(std::string(who) + tag + ".callgrind")};
            };
            // Under valgrind the programs start and answer far more slowly, so the limits and the
            // pause before the client are the long ones.
            const Programs progs{o.server, o.client, wrap("server"), wrap("client"), kInstrumentedPacing};
            run_programs(progs, sc, size, lines, false, tag);
            // One line per run with fields separated by spaces, for a program to read. The two
            // paths must be built just as wrap() builds them for --callgrind-out-file.
            std::printf("%s %d %d %s %s\n", "callgrind", size, lines, sc.path("server" + tag + ".callgrind").c_str(),
                        sc.path("client" + tag + ".callgrind").c_str());
        }
    }
    return 0;
}

}  // namespace bench
