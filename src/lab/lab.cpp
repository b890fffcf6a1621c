// SPDX-License-Identifier: MIT
// vyrtcp-lab: runs a server and a client of the library as two processes of
// its own, in a network namespace of its own, with the loss and time-out it is
// given, and shows every PDU as it goes: a live ladder, a summary, an SVG.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/vyrtcp_core.h"
#include "lab_faults.h"
#include "lab_page.h"
#include "lab_run.h"
#include "private_netns.h"
#include "server_address.h"
#include "vyrtcp.h"
#include "vyrtcp_internal.h"

using namespace vyrtcp_lab;

namespace {

const char kName[] = "vyrtcp-lab";
constexpr size_t kLongestMessage = 1024;
// Reports reach the lab a little out of their order (two processes, one
// pipe); a report is shown once it is this old, in the order of the times.
constexpr uint64_t kReorderUsec = 40000;

struct Options {
    Settings run;
    std::vector<unsigned long> drops[2];  // client, server: places among the datagrams each sends
    Faults faults;
    bool messages_given = false;
    bool seed_given = false;
    std::string svg;
    FILE* svg_file = nullptr;  // opened before the run, so that a bad name costs no run
    std::string html;
    FILE* html_file = nullptr;
    std::string command;  // as given, for the page
};

[[noreturn]] void bad_usage(const std::string& text) {
    std::fprintf(stderr, "%s: %s; try '%s --help'\n", kName, text.c_str(), kName);
    std::exit(2);
}

void print_help() {
    std::printf(
        "Usage: %s [OPTION]...\n"
        "Runs a VYR-TCP server and client in a private network namespace, with the\n"
        "loss and time-out asked, and shows every PDU: a live ladder, then a summary.\n"
        "\n"
        "Options:\n"
        "  --loss P             drop P %% of the datagrams of both ends (0 to 99; default 0)\n"
        "  --loss-client P      the client's rate, over --loss\n"
        "  --loss-server P      the server's rate, over --loss\n"
        "  --timeout MS         retransmission time-out in ms (1 to 60000; default 100)\n"
        "  --messages N         send N numbered messages (1 to 100000; default 5, or\n"
        "                       the lines of standard input when it is not a terminal)\n"
        "  --seed S             seed of the loss draws: client S, server S + 1\n"
        "                       (default: from the clock, and printed)\n"
        "  --drop SIDE:N[,...]  lose exactly the Nth datagram that SIDE (client or\n"
        "                       server) sends\n"
        "  --duplicate M[:K]    send a copy of message M's DATA again just after\n"
        "                       message K was acknowledged (K > M; default M + 1)\n"
        "  --reorder M          hold message M's first DATA back until the next DATA\n"
        "                       with the other number has gone\n"
        "  --svg FILE           draw the run to time scale in FILE\n"
        "  --html FILE          write a page to step through the run in FILE\n"
        "  --help               print this help and exit\n"
        "  --version            print the version and exit\n"
        "\n"
        "Exit status: 0 when every message was delivered exactly once and in order,\n"
        "1 otherwise, 2 for a bad option, 3 when no network namespace can be made.\n"
        "See vyrtcp-lab(1).\n",
        kName);
}

unsigned long whole_number(const std::string& option, const std::string& text, unsigned long low,
                           unsigned long high) {
    errno = 0;
    char* end = nullptr;
    const unsigned long v = text.empty() || text[0] == '-' || text[0] == '+' ? 0 : std::strtoul(text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || errno != 0 || v < low || v > high)
        bad_usage(option + ": '" + text + "' is not a whole number from " + std::to_string(low) + " to " +
                  std::to_string(high));
    return v;
}

void parse_drops(Options& o, const std::string& text) {
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t colon = item.find(':');
        const std::string side = item.substr(0, colon);
        if (colon == std::string::npos || (side != "client" && side != "server"))
            bad_usage("--drop: '" + item + "' is not SIDE:N with SIDE client or server");
        auto& list = o.drops[side == "client" ? 0 : 1];
        list.push_back(whole_number("--drop", item.substr(colon + 1), 1, 1000000000));
        if (list.size() > 64) bad_usage("--drop: at most 64 datagrams a side");
        if (comma == std::string::npos) return;
        start = comma + 1;
    }
}

void open_output(const std::string& option, const std::string& value, std::string& name, FILE*& file) {
    if (value.empty()) bad_usage(option + " needs a file name");
    name = value;
    if (file != nullptr) std::fclose(file);
    file = std::fopen(value.c_str(), "w");
    if (file == nullptr) bad_usage(option + ": cannot write " + value + ": " + std::strerror(errno));
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 0; i < argc; ++i) o.command += (i ? " " : "") + std::string(argv[i]);
    long loss = -1, loss_client = -1, loss_server = -1;
    unsigned long messages = 5;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            print_help();
            std::exit(0);
        }
        if (arg == "--version") {
            std::printf("%s (VYR-TCP) %s\n", kName, vyr_tcp_version());
            std::exit(0);
        }
        std::string value;
        const size_t eq = arg.find('=');
        bool inline_value = false;
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        const bool takes_value = arg == "--loss" || arg == "--loss-client" || arg == "--loss-server" ||
                                 arg == "--timeout" || arg == "--messages" || arg == "--seed" || arg == "--drop" ||
                                 arg == "--svg" || arg == "--duplicate" || arg == "--reorder" ||
                                 arg == "--html";
        if (!takes_value) bad_usage((arg.rfind("-", 0) == 0 ? "unknown option '" : "unexpected argument '") + arg + "'");
        if (!inline_value) {
            if (i + 1 >= argc) bad_usage(arg + " needs a value");
            value = argv[++i];
        }
        if (arg == "--loss") loss = static_cast<long>(whole_number(arg, value, 0, 99));
        if (arg == "--loss-client") loss_client = static_cast<long>(whole_number(arg, value, 0, 99));
        if (arg == "--loss-server") loss_server = static_cast<long>(whole_number(arg, value, 0, 99));
        if (arg == "--timeout") o.run.timeout_ms = static_cast<int>(whole_number(arg, value, 1, 60000));
        if (arg == "--messages") {
            messages = whole_number(arg, value, 1, 100000);
            o.messages_given = true;
        }
        if (arg == "--seed") {
            o.run.seed = whole_number(arg, value, 0, 4294967295ul);
            o.seed_given = true;
        }
        if (arg == "--drop") parse_drops(o, value);
        if (arg == "--duplicate") {
            const std::string why = parse_duplicate(value, o.faults);
            if (!why.empty()) bad_usage("--duplicate: " + why);
        }
        if (arg == "--reorder") o.faults.reorder = whole_number(arg, value, 1, 100000);
        if (arg == "--svg") open_output(arg, value, o.svg, o.svg_file);
        if (arg == "--html") open_output(arg, value, o.html, o.html_file);
    }
    o.run.loss_client = static_cast<unsigned>(loss_client >= 0 ? loss_client : loss >= 0 ? loss : 0);
    o.run.loss_server = static_cast<unsigned>(loss_server >= 0 ? loss_server : loss >= 0 ? loss : 0);
    o.run.exact_losses = static_cast<int>(o.drops[0].size() + o.drops[1].size());
    if (!o.seed_given) o.run.seed = static_cast<unsigned long>(std::time(nullptr)) & 0xFFFFFFFFul;

    if (o.messages_given || isatty(0)) {
        for (unsigned long i = 1; i <= messages; ++i) o.run.messages.push_back("message " + std::to_string(i));
    } else {
        char* line = nullptr;
        size_t capacity = 0;
        for (ssize_t n; (n = getline(&line, &capacity, stdin)) >= 0;) {
            std::string text(line, static_cast<size_t>(n));
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.size() > kLongestMessage)
                bad_usage("an input line is longer than " + std::to_string(kLongestMessage) + " bytes");
            o.run.messages.push_back(text);
        }
        std::free(line);
    }
    const std::string misfit = check_faults(o.faults, o.run.messages.size());
    if (!misfit.empty()) bad_usage(misfit);
    return o;
}

// --- the two ends ----------------------------------------------------------------

int report_fd = -1;

void write_line(const std::string& line) {
    // One write per line: below PIPE_BUF, lines of two threads or two
    // processes never mix.
    for (;;) {
        if (write(report_fd, line.data(), line.size()) >= 0 || errno != EINTR) return;
    }
}

void observe_client(const vyr_tcp_datagram* d, void*) { write_line(report_line(Side::Client, *d)); }
void observe_server(const vyr_tcp_datagram* d, void*) { write_line(report_line(Side::Server, *d)); }
void client_step(const vyr_tcp_step* s, void*) { write_line(step_line(Side::Client, *s)); }
void server_step(const vyr_tcp_step* s, void*) { write_line(step_line(Side::Server, *s)); }
// The next datagram the client reports is the channel's own copy.
void tell_copy(const char* what, uint64_t held_usec) {
    write_line(std::string("X ") + what + " " + std::to_string(held_usec) + "\n");
}

// The trace of an end, for the page: each piece stdio hands over goes to the
// lab with the time it was written.
template <char kSide>
ssize_t write_trace(void*, const char* buf, size_t size) {
    const std::string head = std::string("T ") + kSide + " " + std::to_string(monotonic_usec()) + " ";
    constexpr size_t kPiece = 1500;  // a line stays below PIPE_BUF
    for (size_t at = 0; at < size; at += kPiece)
        write_line(head + hex_of(buf + at, std::min(kPiece, size - at)) + "\n");
    return static_cast<ssize_t>(size);
}

FILE* trace_to_lab(Side side) {
    cookie_io_functions_t io{};
    io.write = side == Side::Client ? write_trace<'c'> : write_trace<'s'>;
    FILE* f = fopencookie(nullptr, "w", io);
    if (f != nullptr) setvbuf(f, nullptr, _IOLBF, 4096);
    return f;
}

// What both ends do before their first socket call. The trace is silenced
// (the reports say more, and the lab's standard output is the ladder's), or
// goes to the lab for the page.
void prepare_end(const Options& o, Side side) {
    std::signal(SIGINT, SIG_IGN);  // the lab ends both ends itself, after its summary
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    vyr_tcp_trace_to(o.html_file != nullptr ? trace_to_lab(side) : nullptr);
    const bool client = side == Side::Client;
    std::srand(static_cast<unsigned>(client ? o.run.seed : o.run.seed + 1));
    set_loss_rate(static_cast<unsigned short>(client ? o.run.loss_client : o.run.loss_server));
    timeout = o.run.timeout_ms;
    for (unsigned long nth : o.drops[client ? 0 : 1]) add_exact_loss(nth);
    if (client) start_channel(o.faults, tell_copy);
    vyr_tcp_observe_with_steps(client ? observe_client : observe_server, client ? client_step : server_step, nullptr);
}

[[noreturn]] void fail_end(const char* what) {
    write_line(std::string("F ") + what + ": " + std::strerror(errno) + "\n");
    _exit(4);
}

[[noreturn]] void run_server(const Options& o) {
    prepare_end(o, Side::Server);
    const int s = vyr_tcp_socket(SERVER);
    if (s < 0) fail_end("the server cannot open its channel");
    if (vyr_tcp_bind(s, server_address()) != 0) fail_end("the server cannot bind");
    // The client starts once a SYN meets an accepting socket: one sent
    // earlier would be forgotten, like a lost one, and the ladder would
    // depend on timing.
    std::thread([s] {
        while (vyrtcp::detail::get_state(s) == WAITING) std::this_thread::sleep_for(std::chrono::microseconds(200));
        write_line("R\n");
    }).detach();
    if (vyr_tcp_accept(s, nullptr) != 0) fail_end("the server cannot accept");
    static char buf[kLongestMessage + 1];
    for (;;) {
        const int n = vyr_tcp_recv(s, buf, sizeof buf);
        write_line("M " + hex_of(buf, n > 0 ? static_cast<size_t>(n) : 0) + "\n");
    }
}

[[noreturn]] void run_client(const Options& o) {
    prepare_end(o, Side::Client);
    const int s = vyr_tcp_socket(CLIENT);
    if (s < 0) fail_end("the client cannot open its channel");
    if (vyr_tcp_connect(s, server_address()) != 0) fail_end("the client cannot connect");
    unsigned long number = 0;
    for (const std::string& m : o.run.messages) {
        std::string copy = m;
        channel_sending(++number);
        if (vyr_tcp_send(s, copy.data(), static_cast<int>(copy.size())) < 0) fail_end("the client cannot send");
        channel_acknowledged(number);
    }
    channel_flush();
    vyr_tcp_close(s);
    _exit(0);
}

pid_t start_end(const Options& o, Side side, int read_fd, int write_fd) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    close(read_fd);
    report_fd = write_fd;
    if (side == Side::Client) run_client(o);
    run_server(o);
}

// --- the lab's side --------------------------------------------------------------

volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

uint64_t now_usec() { return monotonic_usec(); }


class Screen {
public:
    Screen() {
        terminal_ = isatty(1) != 0;
        const char* no_color = std::getenv("NO_COLOR");
        colour_ = terminal_ && (no_color == nullptr || no_color[0] == '\0');
        winsize ws{};
        if (terminal_ && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) rows_ = ws.ws_row;
    }
    bool colour() const { return colour_; }

    void line(const std::string& text, const std::string& progress) {
        clear_progress();
        std::printf("%s\n", text.c_str());
        // Past a screen, a last line that stays says how far the run is.
        if (terminal_ && ++lines_ > rows_ - 2) {
            std::printf("%s%s%s", colour_ ? "\033[7m" : "", progress.c_str(), colour_ ? "\033[0m" : "");
            progress_shown_ = true;
        }
        std::fflush(stdout);
    }
    void clear_progress() {
        if (!progress_shown_) return;
        std::printf("\r\033[K");
        progress_shown_ = false;
    }

private:
    bool terminal_ = false, colour_ = false, progress_shown_ = false;
    int rows_ = 24, lines_ = 0;
};

class Lab {
    // A report or a step, waiting for its turn on the ladder.
    struct Pending {
        uint64_t time_usec;
        std::optional<Report> report;
        std::optional<Step> step;
    };

public:
    explicit Lab(const Options& o) : options_(o), run_(o.run) {}

    int main() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "%s: cannot make a pipe: %s\n", kName, std::strerror(errno));
            return 1;
        }
        read_fd_ = fds[0];
        // A child's O_CLOEXEC does not matter: the ends never exec.
        server_ = start_end(options_, Side::Server, fds[0], fds[1]);
        bool ok = wait_for_accept();
        if (ok) client_ = start_end(options_, Side::Client, fds[0], fds[1]);
        close(fds[1]);
        if (ok) follow();
        finish();
        for (const std::string& s : run_.summary()) std::printf("%s\n", s.c_str());
        std::fflush(stdout);
        if (options_.svg_file != nullptr && !write_out(options_.svg, options_.svg_file, run_.svg())) return 1;
        if (options_.html_file != nullptr &&
            !write_out(options_.html, options_.html_file, page(run_, options_.command, trace_)))
            return 1;
        if (!failure_.empty()) std::fprintf(stderr, "%s: %s\n", kName, failure_.c_str());
        if (interrupted) std::fprintf(stderr, "%s: interrupted\n", kName);
        return run_.exact() ? 0 : 1;
    }

private:
    // Reads what is there, within `wait_ms`; false at end of file.
    bool read_reports(int wait_ms) {
        pollfd p{read_fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return true;
        char buf[8192];
        const ssize_t n = read(read_fd_, buf, sizeof buf);
        if (n == 0) return false;
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        pending_text_.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending_text_.find('\n')) != std::string::npos;) {
            take(pending_text_.substr(0, nl));
            pending_text_.erase(0, nl + 1);
        }
        return true;
    }

    void take(const std::string& line) {
        if (line == "R") {
            accepting_ = true;
        } else if (line.rfind("M ", 0) == 0) {
            delivered_.push_back(bytes_of_hex(line.substr(2)));
            last_delivery_ = now_usec();
        } else if (line.rfind("F ", 0) == 0) {
            failure_ = line.substr(2);
        } else if (line.rfind("T ", 0) == 0 && line.size() > 4) {
            const size_t space = line.find(' ', 4);
            if (space != std::string::npos)
                trace_.push_back({line[2] == 'c' ? Side::Client : Side::Server,
                                  std::strtoull(line.c_str() + 4, nullptr, 10), bytes_of_hex(line.substr(space + 1))});
        } else if (line.rfind("X ", 0) == 0) {
            char what[8] = {};
            unsigned long long since = 0;
            if (std::sscanf(line.c_str(), "X %7s %llu", what, &since) == 2) channel_copies_.push_back({what, since});
        } else if (auto r = parse_report(line)) {
            // The client tells of a copy of its channel just before it goes.
            if (r->side == Side::Client && r->event == VYR_TCP_DATAGRAM_SENT && !channel_copies_.empty()) {
                r->channel = channel_copies_.front().first;
                r->held_usec = channel_copies_.front().second;
                channel_copies_.erase(channel_copies_.begin());
            }
            keep(Pending{r->time_usec, *r, std::nullopt});
        } else if (auto s = parse_step(line)) {
            keep(Pending{s->time_usec, std::nullopt, *s});
        }
    }

    // Kept in the order of their times.
    void keep(const Pending& p) {
        auto at = pending_.end();
        while (at != pending_.begin() && (at - 1)->time_usec > p.time_usec) --at;
        pending_.insert(at, p);
    }

    // Shows the reports older than `before`, in their order.
    void release(uint64_t before) {
        while (!pending_.empty() && pending_.front().time_usec < before) {
            const Pending e = pending_.front();
            pending_.erase(pending_.begin());
            if (e.report) {
                if (const Pdu* p = run_.add(*e.report))
                    screen_.line(run_.ladder_line(*p, screen_.colour()), run_.progress_line());
            } else if (auto text = run_.add(*e.step, screen_.colour())) {
                screen_.line(*text, run_.progress_line());
            }
        }
        for (; shown_delivered_ < delivered_.size(); ++shown_delivered_) run_.delivered(delivered_[shown_delivered_]);
    }

    bool ended(pid_t& pid, int* status = nullptr) {
        if (pid <= 0) return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid) return false;
        if (status != nullptr) *status = st;
        pid = -1;
        return true;
    }

    bool wait_for_accept() {
        while (!accepting_ && !interrupted) {
            if (ended(server_)) {
                read_reports(0);
                if (failure_.empty()) failure_ = "the server ended before it accepted";
                return false;
            }
            read_reports(20);
        }
        return accepting_;
    }

    void follow() {
        uint64_t client_end = 0;
        int status = 0;
        while (!interrupted) {
            read_reports(20);
            release(now_usec() - kReorderUsec);
            if (client_end == 0 && ended(client_, &status)) {
                client_end = now_usec();
                if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && failure_.empty())
                    failure_ = "the client ended early";
            }
            if (ended(server_)) {
                if (failure_.empty()) failure_ = "the server ended early";
                break;
            }
            // Every message was acknowledged: the server hands the last ones
            // on at once, or never. A late copy the lab's channel sent may
            // still be on its way then: with a fault asked, the lab waits
            // one time-out after the last delivery.
            if (client_end == 0) continue;
            const uint64_t now = now_usec();
            if (delivered_.size() < options_.run.messages.size()) {
                if (now - client_end > 2000000) break;
            } else if (!late_copies() || now - std::max(client_end, last_delivery_) > late_copy_wait_usec()) {
                break;
            }
        }
    }

    // Ends both ends, then shows every report they left.
    void finish() {
        for (pid_t* pid : {&client_, &server_}) {
            if (*pid <= 0) continue;
            kill(*pid, SIGKILL);
            waitpid(*pid, nullptr, 0);
            *pid = -1;
        }
        while (read_reports(1000)) {
        }
        release(UINT64_MAX);
        screen_.clear_progress();
        std::printf("\n");
    }

    bool late_copies() const { return options_.faults.duplicate != 0 || options_.faults.reorder != 0; }
    uint64_t late_copy_wait_usec() const {
        // Not shorter than the pipe from the server to the lab takes.
        return std::max<uint64_t>(static_cast<uint64_t>(options_.run.timeout_ms) * 1000, 20000);
    }

    static bool write_out(const std::string& name, FILE* f, const std::string& text) {
        if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "%s: %s: %s\n", kName, name.c_str(), std::strerror(errno));
            return false;
        }
        return true;
    }

    const Options& options_;
    Run run_;
    Screen screen_;
    int read_fd_ = -1;
    pid_t server_ = -1, client_ = -1;
    bool accepting_ = false;
    std::string pending_text_, failure_;
    std::vector<Pending> pending_;
    std::vector<std::pair<std::string, uint64_t>> channel_copies_;
    std::vector<TraceText> trace_;
    std::vector<std::string> delivered_;
    size_t shown_delivered_ = 0;
    uint64_t last_delivery_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);

    // Before any thread: a process with two cannot make a user namespace.
    std::string why;
    if (!vyrtcp_lab::enter_private_netns(&why)) {
        std::fprintf(stderr, "%s: no private network namespace: %s\n", kName, why.c_str());
        return 3;
    }
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const Settings& s = options.run;
    std::printf("%s: %zu messages, loss %u %% (client) and %u %% (server), time-out %d ms, seed %lu "
                "(client %lu, server %lu)\n\n",
                kName, s.messages.size(), s.loss_client, s.loss_server, s.timeout_ms, s.seed, s.seed,
                (s.seed + 1) & 0xFFFFFFFFul);
    Lab lab(options);
    return lab.main();
}
