// vyrtcp_bench: VYR-TCP beside the round-trip limit of the machine.
//
// A stop-and-wait transport delivers at most one message per round trip, so
// its ceiling is a plain UDP ping-pong of the same message sizes; what a user
// would pick instead is kernel TCP with an application acknowledgement per
// message. One invocation measures all of them, interleaved so that machine
// drift hits each alike:
//
//   compare  UDP and TCP ping-pong, the real server and client programs (their
//            steady rate, the connection set-up cancelled out by timing two
//            runs of different lengths), the library's vyr_tcp_send latency
//            against the real server, and the programs' peak memory.
//   loss     time per message through the library at 0..40 % loss with a
//            lowered time-out, beside the stop-and-wait model; writes a CSV.
//   instr    the programs under callgrind, a short and a long run each, so
//            that a script can subtract the two (see bench/report.py).
//
// Everything here binds the two fixed UDP ports: run it in a private network
// namespace (tests/netns-run). Processes it starts are always ended and
// waited for.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api/vyrtcp_core.h"
#include "flush_on_signal.h"
#include "vyrtcp.h"

namespace {

constexpr unsigned short kServerPort = VYR_TCP_SERVER_UDP_PORT;
constexpr unsigned short kClientPort = VYR_TCP_CLIENT_UDP_PORT;
constexpr unsigned short kProtocolPort = 1234;
char loopback_text[] = "127.0.0.1";

// Every process this one starts, until it is waited for: a failure or the
// deadline ends them all before this process goes. Plain storage, since the
// deadline's handler reads it.
pid_t driver_pid = 0;
pid_t children[16];
volatile sig_atomic_t child_count = 0;

void end_children() {
    if (getpid() != driver_pid) return;
    for (int i = 0; i < child_count; ++i) kill(children[i], SIGKILL);
    for (int i = 0; i < child_count; ++i) waitpid(children[i], nullptr, 0);
    child_count = 0;
}

void on_deadline(int) {
    const char msg[] = "vyrtcp_bench: deadline passed, stopping\n";
    (void)!write(2, msg, sizeof msg - 1);
    end_children();
    _exit(3);
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "vyrtcp_bench: %s: %s\n", what, std::strerror(errno));
    end_children();
    std::exit(2);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "vyrtcp_bench: %s\n", what.c_str());
    end_children();
    std::exit(2);
}

pid_t fork_child() {
    std::fflush(nullptr);
    if (child_count == static_cast<int>(sizeof children / sizeof children[0])) fail("too many processes at once");
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid > 0) {
        children[child_count] = pid;
        child_count = child_count + 1;
    }
    return pid;
}

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The application message of `size` bytes as the client program sends a line:
// size - 2 characters, the newline, the NUL.
std::string message_line(int size) {
    std::string s(static_cast<size_t>(size - 2), 'x');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s + "\n";
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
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
    buf[n] = 0;
    return buf;
}

// Starts argv with stdin and stdout redirected to the given files. `keep_fd`
// (if >= 0) stays open in the child; every other descriptor of ours is closed
// on exec.
// With `in_fd` >= 0, that descriptor becomes the standard input instead.
pid_t spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out, int keep_fd = -1,
            int in_fd = -1) {
    pid_t pid = fork_child();
    if (pid == 0) {
        int i = in_fd >= 0 ? dup(in_fd) : open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (i < 0 || o < 0) _exit(126);
        dup2(i, 0);
        dup2(o, 1);
        close(i);
        close(o);
        if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    for (int i = 0; i < child_count; ++i) {
        if (children[i] == pid) {
            children[i] = children[child_count - 1];
            child_count = child_count - 1;
            break;
        }
    }
    return status;
}

int stop_child(pid_t pid) {
    kill(pid, SIGTERM);
    return wait_child(pid);
}

// Peak resident memory of a live process since its exec. (The rusage of a
// child would not do: it counts the pages of this process that the child
// shared between its fork and its exec.)
long peak_rss_kb(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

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

void wait_port(unsigned short port, pid_t owner, int limit_ms) {
    for (int waited = 0; !udp_port_bound(port); waited += 2) {
        int status = 0;
        if (waitpid(owner, &status, WNOHANG) == owner) fail("the server ended before binding its port");
        if (waited > limit_ms) {
            stop_child(owner);
            fail("the server did not bind its port in time");
        }
        sleep_ms(2);
    }
}

std::string read_file(const std::string& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return s;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Waits until every thread of `pid` has been asleep at two looks 5 ms apart
// (the server then waits for a datagram and for its queue), or `limit_ms`.
void wait_idle(pid_t pid, int limit_ms) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (int waited = 0, quiet = 0; quiet < 2 && waited < limit_ms; waited += 5) {
        sleep_ms(5);
        bool asleep = true;
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) return;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string stat = read_file(dir + "/" + e->d_name + "/stat");
            const size_t close_paren = stat.rfind(')');
            if (close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'S')
                asleep = false;
        }
        closedir(d);
        quiet = asleep ? quiet + 1 : 0;
    }
}

size_t count_of(const std::string& hay, const char* needle) {
    size_t n = 0, len = std::strlen(needle);
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + len)) ++n;
    return n;
}

void read_all(int fd, void* into, size_t size) {
    auto* p = static_cast<char*>(into);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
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

// --- options -----------------------------------------------------------------

struct Options {
    std::string mode = "compare";
    std::string server = "./server";
    std::string client = "./client";
    std::string dir;  // scratch folder for inputs and traces
    int reps = 7;
    int msgs = 20000;      // messages of the long run beyond the short one
    int short_msgs = 1000;  // lines of the short programs run
    int lib_msgs = 20000;
    int rss_msgs = 100000;
    std::vector<int> sizes{16, 1000};
    // loss sweep
    std::vector<int> losses{0, 1, 2, 5, 10, 15, 20, 25, 30, 35, 40};
    int loss_msgs = 300;
    int loss_repeats = 100;
    int loss_timeout = 20;
    int loss_size = 1000;
    std::string csv;
    // instr
    int instr_short = 200, instr_long = 2200;
    bool keep = false;
    int deadline = 0;  // seconds; 0: none
};

std::vector<int> int_list(const char* s) {
    std::vector<int> v;
    for (const char* p = s; *p != 0;) {
        char* end = nullptr;
        long x = std::strtol(p, &end, 10);
        if (end == p) fail(std::string("bad number list: ") + s);
        v.push_back(static_cast<int>(x));
        p = *end == ',' ? end + 1 : end;
    }
    return v;
}

void usage() {
    std::puts(
        "usage: vyrtcp_bench [compare|loss|instr] [options]   (inside a private network namespace)\n"
        "  --server PATH --client PATH   the programs (default ./server ./client)\n"
        "  --dir DIR                     scratch folder for inputs and traces (default: a new one in /tmp)\n"
        "  --keep                        keep the scratch folder\n"
        "  --deadline SEC                end every process started and fail after SEC seconds\n"
        "compare: --reps R (7) --sizes 16,1000 --msgs N (20000, long run minus short run)\n"
        "         --short N (1000 lines) --lib-msgs N (20000) --rss-msgs N (100000, 0: skip)\n"
        "loss:    --losses 0,1,2,5,...,40 --loss-msgs N (300, at least per point) --repeats N (100 expected\n"
        "         repetitions per point, up to 20 x --loss-msgs) --timeout MS (20) --size B (1000) --csv FILE\n"
        "instr:   --sizes S --instr-short N (200) --instr-long N (2200): callgrind files in DIR");
}

Options parse(int argc, char** argv) {
    Options o;
    int i = 1;
    if (i < argc && argv[i][0] != '-') o.mode = argv[i++];
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "--server") o.server = next();
        else if (a == "--client") o.client = next();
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
        else if (a == "-h" || a == "--help") {
            usage();
            std::exit(0);
        } else {
            usage();
            fail("unknown option " + a);
        }
    }
    for (int s : o.sizes)
        if (s < 2 || s > 1000) fail("message sizes go from 2 to 1000 bytes (a line, its newline and its NUL)");
    if (o.loss_size < 2 || o.loss_size > 1000) fail("--size goes from 2 to 1000");
    if (o.reps < 1 || o.msgs < 1 || o.short_msgs < 1 || o.lib_msgs < 2 || o.loss_msgs < 2 || o.loss_repeats < 1)
        fail("counts must be positive");
    return o;
}

// --- raw UDP and TCP ping-pong -------------------------------------------------

struct PingPong {
    double rate = 0;  // messages per second
    double p50_us = 0, p99_us = 0;
};

PingPong summarise(const std::vector<double>& lat_us, int64_t total_ns) {
    PingPong r;
    r.rate = static_cast<double>(lat_us.size()) / (static_cast<double>(total_ns) / 1e9);
    r.p50_us = percentile(lat_us, 0.50);
    r.p99_us = percentile(lat_us, 0.99);
    return r;
}

int warmup_of(int n) { return std::min(100, n / 10); }

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int bound_udp(unsigned short port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) die("socket");
    sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind a fixed UDP port (is another run in this namespace?)");
    return fd;
}

// One datagram of `size` bytes each way out, one byte back: the least a
// stop-and-wait exchange can do. The answering side runs in a process of its
// own on the server role's port, the measuring one on the client role's.
PingPong udp_pingpong(int size, int n) {
    int echo_fd = bound_udp(kServerPort);
    pid_t echo = fork_child();
    if (echo == 0) {
        char buf[2048];
        char one = 1;
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t got = recvfrom(echo_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got < 0) continue;
            if (got == 0) _exit(0);  // the end mark
            sendto(echo_fd, &one, 1, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    close(echo_fd);
    int fd = bound_udp(kClientPort);
    sockaddr_in peer = loopback(kServerPort);
    std::string msg(static_cast<size_t>(size), 'u');
    char back[16];
    const int warm = warmup_of(n);
    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(n));
    int64_t start = 0;
    for (int i = 0; i < warm + n; ++i) {
        if (i == warm) start = now_ns();
        int64_t t0 = now_ns();
        if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) die("udp send");
        if (recvfrom(fd, back, sizeof back, 0, nullptr, nullptr) < 0) die("udp receive");
        if (i >= warm) lat.push_back(static_cast<double>(now_ns() - t0) / 1e3);
    }
    int64_t total = now_ns() - start;
    sendto(fd, msg.data(), 0, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    wait_child(echo);
    close(fd);
    return summarise(lat, total);
}

bool read_exact(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Kernel TCP on loopback: the message, then a one-byte application
// acknowledgement, Nagle off on both ends.
PingPong tcp_pingpong(int size, int n) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(kServerPort);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0) die("tcp listen");
    pid_t srv = fork_child();
    if (srv == 0) {
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0) _exit(1);
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> buf(static_cast<size_t>(size));
        char ack = 1;
        while (read_exact(c, buf.data(), buf.size())) {
            if (write(c, &ack, 1) != 1) _exit(1);
        }
        _exit(0);
    }
    close(lfd);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("tcp connect");
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string msg(static_cast<size_t>(size), 't');
    const int warm = warmup_of(n);
    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(n));
    int64_t start = 0;
    char ack;
    for (int i = 0; i < warm + n; ++i) {
        if (i == warm) start = now_ns();
        int64_t t0 = now_ns();
        if (write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) die("tcp send");
        if (!read_exact(fd, &ack, 1)) die("tcp receive");
        if (i >= warm) lat.push_back(static_cast<double>(now_ns() - t0) / 1e3);
    }
    int64_t total = now_ns() - start;
    close(fd);
    wait_child(srv);
    return summarise(lat, total);
}

// --- VYR-TCP through the programs ------------------------------------------------

struct Scratch {
    std::string dir;
    bool keep = false;
    explicit Scratch(const Options& o) : keep(o.keep) {
        if (!o.dir.empty()) {
            dir = o.dir;
            mkdir(dir.c_str(), 0755);
        } else {
            char tmpl[] = "/tmp/vyrtcp-bench-XXXXXX";
            if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
            dir = tmpl;
        }
    }
    ~Scratch() {
        if (keep) return;
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "vyrtcp_bench: could not remove %s\n", dir.c_str());
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // The client's standard input: `lines` lines of `size` bytes each once sent.
    std::string input(int size, int lines) const {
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
};

struct ProgramRun {
    double seconds = 0;       // client start to client end
    long server_rss_kb = 0;   // peak resident set, when asked for
    long client_rss_kb = 0;
};

// Feeds `path` to the client through a pipe, and once the client has taken
// every line and gone quiet, notes its peak memory before letting it see the
// end of its input.
long feed_and_measure(int wfd, const std::string& path, pid_t cli) {
    const std::string lines = read_file(path);
    for (size_t off = 0; off < lines.size();) {
        ssize_t n = write(wfd, lines.data() + off, lines.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("feed the client");
        off += static_cast<size_t>(n);
    }
    for (int left = 1; left > 0;) {
        if (ioctl(wfd, FIONREAD, &left) != 0) die("FIONREAD");
        sleep_ms(1);
    }
    sleep_ms(50);  // the last lines it buffered
    long kb = peak_rss_kb(cli);
    close(wfd);
    return kb;
}

// Server, then (once its port is bound and it can accept) the client with
// `lines` lines on its standard input; both traces go to files. A run whose
// first SYN met a server not yet accepting is repeated, since its set-up
// lasted two time-outs more than the others'.
ProgramRun run_programs(const Options& o, const Scratch& sc, int size, int lines, bool memory = false,
                        const std::vector<std::string>& server_wrap = {},
                        const std::vector<std::string>& client_wrap = {}, const std::string& tag = "") {
    const std::string in = sc.input(size, lines);
    const std::string strace = sc.path("server" + tag + ".trace"), ctrace = sc.path("client" + tag + ".trace");
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<std::string> sargv = server_wrap, cargv = client_wrap;
        sargv.push_back(o.server);
        cargv.push_back(o.client);
        pid_t srv = spawn(sargv, "/dev/null", strace);
        wait_port(kServerPort, srv, server_wrap.empty() ? 5000 : 60000);
        // Bound is not yet accepting: the server binds its protocol port and
        // enters accept right after; a short pause covers that.
        sleep_ms(server_wrap.empty() ? 20 : 1500);
        int64_t t0 = now_ns();
        int feed[2] = {-1, -1};
        if (memory && pipe2(feed, O_CLOEXEC) != 0) die("pipe");
        pid_t cli = spawn(cargv, in, ctrace, -1, feed[0]);
        long client_kb = 0;
        if (memory) {
            close(feed[0]);
            client_kb = feed_and_measure(feed[1], in, cli);
        }
        int cstatus = wait_child(cli);
        int64_t t1 = now_ns();
        // The last message is acknowledged before it is queued: let the
        // server print it before it is stopped.
        wait_idle(srv, server_wrap.empty() ? 3000 : 30000);
        const long server_kb = memory ? peak_rss_kb(srv) : 0;
        stop_child(srv);
        if (!WIFEXITED(cstatus) || WEXITSTATUS(cstatus) != 0) fail("the client failed (see " + ctrace + ")");
        const std::string ct = read_file(ctrace);
        if (count_of(ct, "j'envoie un doublon du syn") > 0) continue;  // set-up took longer: again
        const size_t sent = count_of(ct, "[WREXO] Appel de vyr_send valeur de retour : ");
        const std::string st = read_file(strace);
        const size_t got = count_of(st, "[WREXO] Reception d'un message de taille : ");
        if (sent != static_cast<size_t>(lines) || got != static_cast<size_t>(lines))
            fail("messages went missing: " + std::to_string(lines) + " lines, " + std::to_string(sent) + " sent, " +
                 std::to_string(got) + " printed by the server");
        ProgramRun r;
        r.seconds = static_cast<double>(t1 - t0) / 1e9;
        r.server_rss_kb = server_kb;
        r.client_rss_kb = client_kb;
        if (!sc.keep) {
            unlink(strace.c_str());
            unlink(ctrace.c_str());
        }
        return r;
    }
    fail("the connection set-up kept missing the server's accept");
}

// --- VYR-TCP through the library -------------------------------------------------

struct LibRun {
    PingPong pp;
    double mean_us = 0;
    double realised_loss = 0;  // share of DATA and ACK datagrams dropped, from the traces
};

// A client-role process of our own that sends `n` messages with vyr_tcp_send
// and reports each call's duration through `result_fd`. A `seed` other than 0
// seeds the loss emulator's generator.
int child_lib_client(int size, int n, int fd, int loss, int tmo, unsigned seed) {
    if (loss > 0) set_loss_rate(static_cast<unsigned short>(loss));
    if (tmo > 0) timeout = tmo;
    if (seed != 0) std::srand(seed);
    vyr_tcp_sock_addr addr{};
    addr.ip_addr = loopback_text;
    addr.ip_addr_size = static_cast<int>(sizeof loopback_text);
    addr.port = kProtocolPort;
    int s = vyr_tcp_socket(CLIENT);
    if (s < 0 || vyr_tcp_connect(s, addr) != 0) return 1;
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

// The server program's loop, in a process of our own so that the loss rate,
// the time-out and the generator's seed can be set: the model counts the two
// directions' losses as independent, and two unseeded generators would draw
// the same sequence (as would every point of a sweep).
int child_lib_server(int loss, int tmo, unsigned seed) {
    flush_stdout_on_signal();
    set_loss_rate(static_cast<unsigned short>(loss));
    if (tmo > 0) timeout = tmo;
    std::srand(seed);
    vyr_tcp_sock_addr addr{};
    addr.ip_addr = loopback_text;
    addr.ip_addr_size = static_cast<int>(sizeof loopback_text);
    addr.port = kProtocolPort;
    vyr_tcp_sock_addr remote{};
    int s = vyr_tcp_socket(SERVER);
    if (s < 0 || vyr_tcp_bind(s, addr) != 0 || vyr_tcp_accept(s, &remote) != 0) return 1;
    static char chaine[1000];
    for (;;) {
        int n = vyr_tcp_recv(s, chaine, sizeof chaine);
        std::printf("[WREXO] Reception d'un message de taille : %d\n", n);
        std::printf("[WREXO] Message Recu : %.*s", n > 0 ? n : 0, chaine);
    }
}

// Runs the library client against `server_argv` (whose first datagram port
// must come up first); the first `skip` calls are left out of the figures.
LibRun run_lib(const Scratch& sc, const std::vector<std::string>& server_argv, int size, int n, int skip,
               int loss = 0, int tmo = 0, unsigned seed = 0) {
    const std::string strace = sc.path("lib-server.trace"), ctrace = sc.path("lib-client.trace");
    pid_t srv = spawn(server_argv, "/dev/null", strace);
    wait_port(kServerPort, srv, 5000);
    sleep_ms(20);
    int p[2];
    if (pipe(p) != 0) die("pipe");
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    pid_t cli = spawn({self_exe(), "child-lib-client", std::to_string(size), std::to_string(n), std::to_string(p[1]),
                       std::to_string(loss), std::to_string(tmo), std::to_string(seed)},
                      "/dev/null", ctrace, p[1]);
    close(p[1]);
    int bad = 0;
    std::vector<int64_t> lat(static_cast<size_t>(n));
    read_all(p[0], &bad, sizeof bad);
    read_all(p[0], lat.data(), lat.size() * sizeof lat[0]);
    close(p[0]);
    int cstatus = wait_child(cli);
    stop_child(srv);
    if (!WIFEXITED(cstatus) || WEXITSTATUS(cstatus) != 0) fail("the library client failed (see " + ctrace + ")");
    if (bad != 0) fail(std::to_string(bad) + " sends did not report the message size");
    double realised = 0;
    if (loss > 0) {
        // Every DATA sent is a message or a repetition, every ACK is traced
        // as sent; a drop prints its line (the few of the set-up count too).
        const std::string ct = read_file(ctrace), st = read_file(strace);
        const double sent = n + count_of(ct, "j'envoie un doublon\n") + count_of(st, "pdu ack envoy");
        realised = static_cast<double>(count_of(ct, "Perte du paquet") + count_of(st, "Perte du paquet")) / sent;
    }
    if (!sc.keep) {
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
    r.mean_us = static_cast<double>(total) / 1e3 / static_cast<double>(us.size());
    r.realised_loss = realised;
    return r;
}

// --- compare -----------------------------------------------------------------------

struct Series {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
};

void row(const char* name, const Series& s, const char* unit, int prec) {
    std::printf("  %-34s %12.*f %12.*f %12.*f  %s\n", name, prec, median(s.v), prec,
                *std::min_element(s.v.begin(), s.v.end()), prec, *std::max_element(s.v.begin(), s.v.end()), unit);
}

int cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

int compare(const Options& o) {
    Scratch sc(o);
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
            PingPong u = udp_pingpong(size, o.msgs);
            PingPong t = tcp_pingpong(size, o.msgs);
            ProgramRun a = run_programs(o, sc, size, short_n);
            ProgramRun b = run_programs(o, sc, size, long_n);
            const double prog = (long_n - short_n) / (b.seconds - a.seconds);
            LibRun l = run_lib(sc, {o.server}, size, o.lib_msgs, warmup_of(o.lib_msgs));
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
        for (int n : counts) runs.push_back(run_programs(o, sc, 1000, n, true));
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

// --- loss sweep ---------------------------------------------------------------------

// How long a receive with the socket time-out set to `ms` really waits: the
// kernel rounds it up to whole timer ticks, which the model must know.
double effective_timeout_ms(int ms) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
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
        LibRun l = run_lib(sc, srv, o.loss_size, n, skip, loss, o.loss_timeout, static_cast<unsigned>(1000 + loss));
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
            run_programs(keep, sc, size, lines, false, wrap("server"), wrap("client"), tag);
            std::printf("%s %d %d %s %s\n", "callgrind", size, lines, sc.path("server" + tag + ".callgrind").c_str(),
                        sc.path("client" + tag + ".callgrind").c_str());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "child-lib-client") == 0 && argc == 8)
        return child_lib_client(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                                std::atoi(argv[6]), static_cast<unsigned>(std::atoi(argv[7])));
    if (argc >= 2 && std::strcmp(argv[1], "child-lib-server") == 0 && argc == 5)
        return child_lib_server(std::atoi(argv[2]), std::atoi(argv[3]), static_cast<unsigned>(std::atoi(argv[4])));
    signal(SIGPIPE, SIG_IGN);
    driver_pid = getpid();
    Options o = parse(argc, argv);
    if (o.deadline > 0) {
        signal(SIGALRM, on_deadline);
        alarm(static_cast<unsigned>(o.deadline));
    }
    signal(SIGTERM, on_deadline);
    signal(SIGINT, on_deadline);
    // The fixed ports are everyone's on the machine's own network: say so
    // when the run is not in a namespace of its own.
    char own[64] = {}, init[64] = {};
    if (readlink("/proc/self/ns/net", own, sizeof own - 1) > 0 && readlink("/proc/1/ns/net", init, sizeof init - 1) > 0 &&
        std::strcmp(own, init) == 0)
        std::fprintf(stderr, "vyrtcp_bench: not in a private network namespace; tests/netns-run gives one\n");
    if (o.mode == "compare") return compare(o);
    if (o.mode == "loss") return loss_sweep(o);
    if (o.mode == "instr") return instr(o);
    usage();
    return 2;
}
