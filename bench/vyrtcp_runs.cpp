// SPDX-License-Identifier: MIT
#include "vyrtcp_runs.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "flush_on_signal.h"
#include "message_lines.h"
#include "server_address.h"
#include "api/vyrtcp_core.h"
#include "vyrtcp.h"

namespace bench {

namespace {
// Feeds `path` to the client through a pipe, and once the client has taken
// every line and gone quiet, notes its peak memory before letting it see the
// end of its input.
long feed_and_measure(int wfd, const std::string& path, pid_t cli) {
    const std::string lines = read_file(path);
    write_all(wfd, lines.data(), lines.size());
    for (int left = 1; left > 0;) {
        if (ioctl(wfd, FIONREAD, &left) != 0) die("FIONREAD");
        sleep_ms(1);
    }
    sleep_ms(50);  // the last lines it buffered
    long kb = peak_rss_kb(cli);
    close(wfd);
    return kb;
}
}  // namespace

Scratch::Scratch(const Options& o) : dir_("vyrtcp-bench", o.dir) {
    if (dir_.path().empty()) die("make the scratch folder");
    if (o.keep) dir_.keep();
}

std::string Scratch::input(int size, int lines) const {
    std::string p = path("lines-" + std::to_string(size) + "-" + std::to_string(lines) + ".txt");
    struct stat st{};
    if (stat(p.c_str(), &st) == 0) return p;
    FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) die("create input");
    std::string line = message_line(size);
    for (int i = 0; i < lines; ++i) std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    return p;
}

// A run whose first SYN met a server not yet accepting is repeated, since its
// set-up lasted two time-outs more than the others'.
ProgramRun run_programs(const Programs& p, const Scratch& sc, int size, int lines, bool memory, const std::string& tag) {
    const std::string in = sc.input(size, lines);
    const std::string strace = p.null_output ? "/dev/null" : sc.path("server" + tag + ".trace");
    const std::string ctrace = p.null_output ? "/dev/null" : sc.path("client" + tag + ".trace");
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<std::string> sargv = p.server_wrap, cargv = p.client_wrap;
        sargv.push_back(p.server);
        cargv.push_back(p.client);
        pid_t srv = start_program(sargv, vyrproc::Streams().write(strace));
        wait_port(kServerPort, srv, p.pacing.bind_limit_ms);
        sleep_ms(p.pacing.accept_pause_ms);
        int64_t t0 = now_ns();
        int feed[2] = {-1, -1};
        if (memory && pipe2(feed, O_CLOEXEC) != 0) die("pipe");
        pid_t cli = start_program(cargv, vyrproc::Streams().read(in).read_fd(feed[0]).write(ctrace));
        long client_kb = 0;
        if (memory) {
            close(feed[0]);
            client_kb = feed_and_measure(feed[1], in, cli);
        }
        double client_cpu = 0, server_cpu = 0;
        int cstatus = wait_child(cli, &client_cpu);
        int64_t t1 = now_ns();
        // The last message is acknowledged before it is queued: let the
        // server print it before it is stopped.
        vyrproc::wait_server_idle(srv, p.pacing.idle_limit_ms);
        const long server_kb = memory ? peak_rss_kb(srv) : 0;
        stop_child(srv, &server_cpu);
        if (!WIFEXITED(cstatus) || WEXITSTATUS(cstatus) != 0) fail("the client failed (see " + ctrace + ")");
        ProgramRun r;
        r.seconds = static_cast<double>(t1 - t0) / 1e9;
        r.cpu_s = client_cpu + server_cpu;
        if (p.null_output) return r;
        const std::string ct = read_file(ctrace);
        if (count_of(ct, "j'envoie un doublon du syn") > 0) continue;  // set-up took longer: again
        const int sent = count_of(ct, SEND_RESULT_LABEL);
        const std::string st = read_file(strace);
        const int got = count_of(st, RECEIVED_SIZE_LABEL);
        if (sent != lines || got != lines)
            fail("messages went missing: " + std::to_string(lines) + " lines, " + std::to_string(sent) + " sent, " +
                 std::to_string(got) + " printed by the server");
        r.server_bytes = st.size();
        r.client_bytes = ct.size();
        r.server_rss_kb = server_kb;
        r.client_rss_kb = client_kb;
        if (!sc.keep()) {
            unlink(strace.c_str());
            unlink(ctrace.c_str());
        }
        return r;
    }
    fail("the connection set-up kept missing the server's accept");
}

VyrFigures measure_vyrtcp(const Programs& p, const std::string& bench, const Scratch& sc, int size, int short_n,
                          int long_n, int lib_msgs) {
    ProgramRun a = run_programs(p, sc, size, short_n);
    ProgramRun b = run_programs(p, sc, size, long_n);
    Programs to_null = p;
    to_null.null_output = true;
    ProgramRun c = run_programs(to_null, sc, size, short_n);
    ProgramRun d = run_programs(to_null, sc, size, long_n);
    VyrFigures f;
    f.prog_rate = (long_n - short_n) / (b.seconds - a.seconds);
    f.prog_cpu_us = (b.cpu_s - a.cpu_s) * 1e6 / (long_n - short_n);
    f.prog_null_rate = (long_n - short_n) / (d.seconds - c.seconds);
    f.server_bytes = static_cast<double>(b.server_bytes - a.server_bytes) / (long_n - short_n);
    f.client_bytes = static_cast<double>(b.client_bytes - a.client_bytes) / (long_n - short_n);
    LibClient client;
    client.bench = bench;
    f.lib = run_lib(sc, {p.server}, client, size, lib_msgs, warmup_of(lib_msgs)).pp;
    return f;
}

std::vector<std::pair<std::string, double>> figure_rows(const VyrFigures& f, const std::string& build) {
    return {{"VYR-TCP programs" + build + ", steady rate", f.prog_rate},
            {"VYR-TCP programs" + build + ", output on /dev/null", f.prog_null_rate},
            {"VYR-TCP programs" + build + " CPU", f.prog_cpu_us},
            {"VYR-TCP library" + build + " vyr_tcp_send", f.lib.rate},
            {"VYR-TCP library" + build + " p50", f.lib.p50_us},
            {"VYR-TCP library" + build + " p99", f.lib.p99_us},
            {"VYR-TCP library" + build + " CPU", f.lib.cpu_us}};
}

// A client-role process of our own that sends `n` messages with vyr_tcp_send
// and reports each call's duration through `fd`. A seed other than 0 seeds
// the loss emulator's generator.
int child_lib_client(const LibClientArgs& a) {
    const int size = a.size, n = a.n, fd = a.fd;
    if (a.loss > 0) set_loss_rate(static_cast<unsigned short>(a.loss));
    if (a.timeout_ms > 0) timeout = a.timeout_ms;
    if (a.seed != 0) std::srand(a.seed);
    int s = vyr_tcp_socket(CLIENT);
    if (s < 0 || vyr_tcp_connect(s, server_address()) != 0) return 1;
    std::string line = message_line(size);
    std::vector<char> mesg(line.begin(), line.end());
    mesg.push_back(0);
    std::vector<int64_t> lat(static_cast<size_t>(n));
    int bad = 0;
    for (int i = 0; i < n; ++i) {
        int64_t t0 = now_ns();
        if (vyr_tcp_send(s, mesg.data(), size) != size) ++bad;
        lat[static_cast<size_t>(i)] = now_ns() - t0;
    }
    vyr_tcp_close(s);
    write_all(fd, &bad, sizeof bad);
    write_all(fd, lat.data(), lat.size() * sizeof lat[0]);
    return 0;
}

// The server program's loop, its lines printed as the program prints them, in
// a process of our own so that the loss rate,
// the time-out and the generator's seed can be set: the model counts the two
// directions' losses as independent, and two unseeded generators would draw
// the same sequence (as would every point of a sweep).
int child_lib_server(const LibServerArgs& a) {
    flush_stdout_on_signal();
    set_loss_rate(static_cast<unsigned short>(a.loss));
    if (a.timeout_ms > 0) timeout = a.timeout_ms;
    std::srand(a.seed);
    vyr_tcp_sock_addr remote{};
    int s = vyr_tcp_socket(SERVER);
    if (s < 0 || vyr_tcp_bind(s, server_address()) != 0 || vyr_tcp_accept(s, &remote) != 0) return 1;
    static char chaine[1000];
    for (;;) print_received(chaine, vyr_tcp_recv(s, chaine, sizeof chaine));
}

LibRun run_lib(const Scratch& sc, const std::vector<std::string>& server_argv, const LibClient& client, int size, int n,
               int skip) {
    const std::string strace = sc.path("lib-server.trace"), ctrace = sc.path("lib-client.trace");
    pid_t srv = start_program(server_argv, vyrproc::Streams().write(strace));
    wait_port(kServerPort, srv, kNativePacing.bind_limit_ms);
    sleep_ms(kNativePacing.accept_pause_ms);
    int p[2];
    if (pipe(p) != 0) die("pipe");
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    const LibClientArgs args{size, n, p[1], client.loss, client.timeout_ms, client.seed};
    pid_t cli = start_program(child_argv(client.bench, args), vyrproc::Streams().write(ctrace).keep(p[1]));
    close(p[1]);
    int bad = 0;
    std::vector<int64_t> lat(static_cast<size_t>(n));
    read_all(p[0], &bad, sizeof bad);
    read_all(p[0], lat.data(), lat.size() * sizeof lat[0]);
    close(p[0]);
    double client_cpu = 0, server_cpu = 0;
    int cstatus = wait_child(cli, &client_cpu);
    stop_child(srv, &server_cpu);
    if (!WIFEXITED(cstatus) || WEXITSTATUS(cstatus) != 0) fail("the library client failed (see " + ctrace + ")");
    if (bad != 0) fail(std::to_string(bad) + " sends did not report the message size");
    double realised = 0;
    if (client.loss > 0) {
        // Every DATA sent is a message or a repetition, every ACK is traced
        // as sent; a drop prints its line (the few of the set-up count too).
        const std::string ct = read_file(ctrace), st = read_file(strace);
        const double sent = n + count_of(ct, "j'envoie un doublon\n") + count_of(st, "pdu ack envoy");
        realised = static_cast<double>(count_of(ct, "Perte du paquet") + count_of(st, "Perte du paquet")) / sent;
    }
    if (!sc.keep()) {
        unlink(strace.c_str());
        unlink(ctrace.c_str());
    }
    std::vector<double> us;
    int64_t total = 0;
    for (int i = skip; i < n; ++i) {
        us.push_back(static_cast<double>(lat[static_cast<size_t>(i)]) / 1e3);
        total += lat[static_cast<size_t>(i)];
    }
    LibRun r;
    r.pp = summarise(us, total);
    r.pp.cpu_us = (client_cpu + server_cpu) * 1e6 / n;
    r.mean_us = static_cast<double>(total) / 1e3 / static_cast<double>(us.size());
    r.realised_loss = realised;
    return r;
}

}  // namespace bench
