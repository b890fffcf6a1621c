#include "modes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "baselines.h"
#include "harness.h"
#include "vyrtcp_runs.h"

namespace bench {

namespace {

// --- compare -----------------------------------------------------------------------

struct Series {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
};

void row(const char* name, const Series& s, const char* unit, int prec) {
    std::printf("  %-34s %12.*f %12.*f %12.*f  %s\n", name, prec, median(s.v), prec,
                *std::min_element(s.v.begin(), s.v.end()), prec, *std::max_element(s.v.begin(), s.v.end()), unit);
}

// --- loss sweep ---------------------------------------------------------------------

// How long a receive with the socket time-out set to `ms` really waits: the
// kernel rounds it up to whole timer ticks, which the model must know.
double effective_timeout_ms(int ms) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("socket for the time-out probe");
    timeval tv{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<double> waits;
    for (int i = 0; i < 9; ++i) {
        char c;
        int64_t t0 = now_ns();
        recv(fd, &c, 1, 0);
        waits.push_back(static_cast<double>(now_ns() - t0) / 1e6);
    }
    close(fd);
    return median(waits);
}

}  // namespace

int compare(const Options& o) {
    Scratch sc(o);
    const Programs progs{o.server, o.client, {}, {}, kNativePacing};
    const int short_n = o.short_msgs, long_n = o.short_msgs + o.msgs;
    struct PerSize {
        Series udp_rate, udp_p50, udp_p99, tcp_rate, tcp_p50, tcp_p99, prog_rate, lib_rate, lib_p50, lib_p99;
        Series r_prog_udp, r_prog_tcp, r_lib_udp, r_p50, r_p99;
    };
    std::vector<PerSize> res(o.sizes.size());
    std::fprintf(stderr, "vyrtcp_bench: %d repetitions of %zu sizes...\n", o.reps, o.sizes.size());
    for (int rep = 0; rep < o.reps; ++rep) {
        for (size_t k = 0; k < o.sizes.size(); ++k) {
            const int size = o.sizes[k];
            PerSize& r = res[k];
            PingPong u = udp_pingpong(size, o.msgs, false);
            PingPong t = tcp_pingpong(size, o.msgs);
            ProgramRun a = run_programs(progs, sc, size, short_n);
            ProgramRun b = run_programs(progs, sc, size, long_n);
            const double prog = (long_n - short_n) / (b.seconds - a.seconds);
            LibRun l = run_lib(sc, {o.server}, LibClient{}, size, o.lib_msgs, warmup_of(o.lib_msgs));
            r.udp_rate.add(u.rate), r.udp_p50.add(u.p50_us), r.udp_p99.add(u.p99_us);
            r.tcp_rate.add(t.rate), r.tcp_p50.add(t.p50_us), r.tcp_p99.add(t.p99_us);
            r.prog_rate.add(prog);
            r.lib_rate.add(l.pp.rate), r.lib_p50.add(l.pp.p50_us), r.lib_p99.add(l.pp.p99_us);
            r.r_prog_udp.add(prog / u.rate), r.r_prog_tcp.add(prog / t.rate), r.r_lib_udp.add(l.pp.rate / u.rate);
            r.r_p50.add(l.pp.p50_us / u.p50_us), r.r_p99.add(l.pp.p99_us / u.p99_us);
            std::fprintf(stderr, "  rep %d size %d: udp %.0f/s tcp %.0f/s programs %.0f/s library %.0f/s\n", rep + 1,
                         size, u.rate, t.rate, prog, l.pp.rate);
        }
    }

    std::printf("VYR-TCP beside UDP and TCP ping-pong: %ld cores online, %d CPUs allowed to this run, %d repetitions\n",
                sysconf(_SC_NPROCESSORS_ONLN), cpus_allowed(), o.reps);
    std::printf("(%d messages per ping-pong and library run after a warm-up; programs: %d-line run minus %d-line run)\n",
                o.msgs, long_n, short_n);
    std::printf("  %-34s %12s %12s %12s\n", "", "median", "min", "max");
    for (size_t k = 0; k < o.sizes.size(); ++k) {
        const PerSize& r = res[k];
        std::printf("%d-byte messages\n", o.sizes[k]);
        row("UDP ping-pong", r.udp_rate, "msgs/s", 0);
        row("UDP ping-pong p50", r.udp_p50, "us", 1);
        row("UDP ping-pong p99", r.udp_p99, "us", 1);
        row("TCP ping-pong + 1-byte ack", r.tcp_rate, "msgs/s", 0);
        row("TCP ping-pong p50", r.tcp_p50, "us", 1);
        row("TCP ping-pong p99", r.tcp_p99, "us", 1);
        row("VYR-TCP programs, steady rate", r.prog_rate, "msgs/s", 0);
        row("VYR-TCP library vyr_tcp_send", r.lib_rate, "msgs/s", 0);
        row("VYR-TCP library p50", r.lib_p50, "us", 1);
        row("VYR-TCP library p99", r.lib_p99, "us", 1);
        row("ratio programs / UDP (rate)", r.r_prog_udp, "", 3);
        row("ratio programs / TCP (rate)", r.r_prog_tcp, "", 3);
        row("ratio library / UDP (rate)", r.r_lib_udp, "", 3);
        row("ratio library / UDP (p50)", r.r_p50, "", 3);
        row("ratio library / UDP (p99)", r.r_p99, "", 3);
    }
    if (o.rss_msgs > 0) {
        // Flat means the same peak after a hundred times as many messages.
        std::vector<int> counts{std::max(1, o.rss_msgs / 100), std::max(1, o.rss_msgs / 10), o.rss_msgs};
        std::vector<ProgramRun> runs;
        for (int n : counts) runs.push_back(run_programs(progs, sc, 1000, n, true));
        std::printf("peak resident memory (VmHWM), 1000-byte messages, KiB:\n  %-34s", "messages");
        for (int n : counts) std::printf(" %12d", n);
        std::printf("\n  %-34s", "server");
        for (const auto& r : runs) std::printf(" %12ld", r.server_rss_kb);
        std::printf("\n  %-34s", "client");
        for (const auto& r : runs) std::printf(" %12ld", r.client_rss_kb);
        std::printf("\n");
    }
    return 0;
}

int loss_sweep(const Options& o) {
    Scratch sc(o);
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
    double rtt_ms = -1;
    for (int loss : o.losses) {
        const double p = loss / 100.0, extra = 1.0 / ((1 - p) * (1 - p)) - 1.0;
        // Few losses make a noisy mean: low rates get more messages, which
        // cost little there.
        const int cap = 20 * o.loss_msgs;
        const int n = extra > 0 ? std::clamp(static_cast<int>(std::ceil(o.loss_repeats / extra)), o.loss_msgs, cap) : cap;
        const int skip = std::min(5, n / 10);
        std::vector<std::string> srv{self_exe(), "child-lib-server", std::to_string(loss), std::to_string(o.loss_timeout),
                                     std::to_string(2000 + loss)};
        LibRun l = run_lib(sc, srv, LibClient{self_exe(), loss, o.loss_timeout, static_cast<unsigned>(1000 + loss)},
                           o.loss_size, n, skip);
        const double ms = l.mean_us / 1e3;
        if (rtt_ms < 0) {
            // The round trip of the model is the loss-free time per message.
            if (loss != 0) fail("the sweep starts at 0 % loss, which gives the model its round trip");
            rtt_ms = ms;
        }
        const double pr = l.realised_loss, extra_r = 1.0 / ((1 - pr) * (1 - pr)) - 1.0;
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

// --- instructions per message ---------------------------------------------------------

int instr(const Options& o) {
    Options keep = o;
    keep.keep = true;
    Scratch sc(keep);
    for (int size : o.sizes) {
        for (int lines : {o.instr_short, o.instr_long}) {
            const std::string tag = "-" + std::to_string(size) + "-" + std::to_string(lines);
            auto wrap = [&](const char* who) {
                return std::vector<std::string>{"valgrind", "--tool=callgrind", "-q",
                                                "--callgrind-out-file=" + sc.path(std::string(who) + tag + ".callgrind")};
            };
            const Programs progs{o.server, o.client, wrap("server"), wrap("client"), kInstrumentedPacing};
            run_programs(progs, sc, size, lines, false, tag);
            std::printf("%s %d %d %s %s\n", "callgrind", size, lines, sc.path("server" + tag + ".callgrind").c_str(),
                        sc.path("client" + tag + ".callgrind").c_str());
        }
    }
    return 0;
}

}  // namespace bench
