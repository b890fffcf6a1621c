#include "e2e_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_in(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// VYRTCP_PROGRAMS holds "<server path>|<client path>", set by the build.
const std::pair<std::string, std::string>& programs() {
    static const std::pair<std::string, std::string> paths = [] {
        const char* v = std::getenv("VYRTCP_PROGRAMS");
        if (v == nullptr) throw std::runtime_error("VYRTCP_PROGRAMS is not set");
        std::string s = v;
        size_t bar = s.find('|');
        if (bar == std::string::npos) throw std::runtime_error("VYRTCP_PROGRAMS: expected <server>|<client>");
        return std::make_pair(s.substr(0, bar), s.substr(bar + 1));
    }();
    return paths;
}

pid_t spawn(const std::string& program, const std::string& stdout_path, int stdin_fd, const char* stdin_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, stdin_path, O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);

    // The programs get the signal handling a shell would give them, whatever
    // this process inherited.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

const std::string& server_path() { return programs().first; }
const std::string& client_path() { return programs().second; }

std::string make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vyrtcp-e2e-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// --- Process -------------------------------------------------------------------

Process Process::start(const std::string& program, const std::string& stdout_path, const std::string& stdin_path) {
    return Process(spawn(program, stdout_path, -1, stdin_path.c_str()), -1);
}

Process Process::start_with_pipe(const std::string& program, const std::string& stdout_path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid;
    try {
        pid = spawn(program, stdout_path, fds[0], nullptr);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    close(fds[0]);
    return Process(pid, fds[1]);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), stdin_fd_(other.stdin_fd_), reaped_(other.reaped_), status_(other.status_) {
    other.pid_ = -1;
    other.stdin_fd_ = -1;
}

Process::~Process() {
    close_stdin();
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
    }
}

void Process::feed(const std::string& bytes) {
    // A program that is gone must fail the test, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(stdin_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("write to the program's input failed");
        }
        done += static_cast<size_t>(n);
    }
}

void Process::close_stdin() {
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

void Process::signal(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::optional<int> Process::wait_for(int ms) {
    if (reaped_) return status_;
    const auto end = deadline_in(ms);
    for (;;) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return status_;
        }
        if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (Clock::now() >= end) return std::nullopt;
        sleep_ms(5);
    }
}

bool Process::running() { return !wait_for(0).has_value(); }

// --- telling what a program waits for ----------------------------------------------

long blocked_syscall(pid_t pid, pid_t tid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    if (s.empty() || s.compare(0, 7, "running") == 0) return -1;
    char* end = nullptr;
    long nr = std::strtol(s.c_str(), &end, 10);
    return end == s.c_str() ? -1 : nr;
}

static std::vector<pid_t> threads_of(pid_t pid) {
    std::vector<pid_t> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
        }
        closedir(d);
    }
    return tids;
}

static bool server_idle_now(pid_t server) {
    // The reception thread is looked at first: once it waits in recvfrom it
    // has queued the last payload and woken the main thread, so a main thread
    // seen in a futex wait after that has printed it and waits for the next.
    bool receiving = false;
    for (pid_t tid : threads_of(server)) {
        if (tid != server && blocked_syscall(server, tid) == SYS_recvfrom) receiving = true;
    }
    return receiving && blocked_syscall(server, server) == SYS_futex;
}

bool wait_server_idle(pid_t server, int ms) {
    const auto end = deadline_in(ms);
    int seen = 0;
    while (Clock::now() < end) {
        // Twice in a row, a few milliseconds apart, to leave a thread that was
        // just woken no room.
        seen = server_idle_now(server) ? seen + 1 : 0;
        if (seen == 2) return true;
        sleep_ms(5);
    }
    return false;
}

bool wait_client_reading(pid_t client, int ms) {
    const auto end = deadline_in(ms);
    while (Clock::now() < end) {
        std::string s = read_file("/proc/" + std::to_string(client) + "/task/" + std::to_string(client) + "/syscall");
        // "<nr> <fd> ...": read on descriptor 0.
        std::istringstream in(s);
        long nr = -1;
        std::string fd;
        if (in >> nr >> fd && nr == SYS_read && fd == "0x0") return true;
        sleep_ms(5);
    }
    return false;
}

// --- reading the output ----------------------------------------------------------

std::vector<Received> received_messages(const std::string& out) {
    static const std::string size_label = "[WREXO] Reception d'un message de taille : ";
    static const std::string text_label = "[WREXO] Message Recu : ";
    std::vector<Received> got;
    size_t at = 0;
    while ((at = out.find(size_label, at)) != std::string::npos) {
        at += size_label.size();
        int size = std::atoi(out.c_str() + at);
        size_t text = out.find(text_label, at);
        if (text == std::string::npos) break;
        at = text + text_label.size();
        got.push_back({size, out.substr(at)});
    }
    return got;
}

bool printed_exactly(const std::string& rest, const std::string& text, std::string* why) {
    auto shown = [&] {
        std::string s = rest.substr(0, std::min<size_t>(rest.size(), text.size() + 40));
        for (char& c : s) {
            if (c == '\0') c = '@';
        }
        return "printed \"" + s + "...\" (NUL shown as @)";
    };
    if (rest.compare(0, text.size(), text) != 0) {
        *why = shown();
        return false;
    }
    if (!text.empty() && text.back() == '\n') return true;
    for (char c : text) {
        if (c < '0' || c > '9') throw std::logic_error("a text without newline must be digits only");
    }
    if (rest.size() > text.size()) {
        char next = rest[text.size()];
        if (next == '\0' || (next >= '0' && next <= '9')) {
            *why = shown() + ": the text goes on past its end";
            return false;
        }
    }
    return true;
}

std::vector<std::string> wrexo_lines(const std::string& out) {
    static const std::string tag = "[WREXO]";
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = out.find(tag, at)) != std::string::npos) {
        size_t end = out.find('\n', at);
        size_t next = out.find(tag, at + tag.size());
        if (end == std::string::npos) end = out.size();
        if (next != std::string::npos && next < end) end = next;
        lines.push_back(out.substr(at, end - at));
        at = end;
    }
    return lines;
}

// --- wire format ------------------------------------------------------------------

std::string encode(const Pdu& p) {
    char h[15];
    std::memcpy(h + 0, &p.source_port, 2);
    std::memcpy(h + 2, &p.dest_port, 2);
    std::memcpy(h + 4, &p.seq_num, 4);
    std::memcpy(h + 8, &p.ack_num, 4);
    h[12] = static_cast<char>(p.syn);
    h[13] = static_cast<char>(p.ack);
    h[14] = static_cast<char>(p.fin);
    return std::string(h, sizeof h) + p.payload;
}

std::optional<Pdu> decode(const std::string& d) {
    if (d.size() < 15) return std::nullopt;
    Pdu p;
    std::memcpy(&p.source_port, d.data() + 0, 2);
    std::memcpy(&p.dest_port, d.data() + 2, 2);
    std::memcpy(&p.seq_num, d.data() + 4, 4);
    std::memcpy(&p.ack_num, d.data() + 8, 4);
    p.syn = static_cast<uint8_t>(d[12]);
    p.ack = static_cast<uint8_t>(d[13]);
    p.fin = static_cast<uint8_t>(d[14]);
    p.payload = d.substr(15);
    return p;
}

UdpEndpoint::UdpEndpoint(uint16_t own_port, uint16_t peer_port) : peer_port_(peer_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(own_port);
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

UdpEndpoint::~UdpEndpoint() {
    if (fd_ >= 0) close(fd_);
}

void UdpEndpoint::send(const Pdu& pdu) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(peer_port_);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string d = encode(pdu);
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
}

std::optional<Pdu> UdpEndpoint::receive(int ms) {
    const auto end = deadline_in(ms);
    char buf[65536];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // A datagram sent before the peer was there comes back as a refusal.
        if (n < 0) continue;
        if (auto pdu = decode(std::string(buf, static_cast<size_t>(n)))) return pdu;
    }
}

bool ScriptedClient::connect(int ms) {
    const auto end = deadline_in(ms);
    Pdu syn;
    syn.dest_port = kServerProtocolPort;
    syn.seq_num = 0;
    syn.ack_num = kNoNumber;
    syn.syn = 1;
    while (Clock::now() < end) {
        udp_.send(syn);
        // The server drops a SYN that comes before it accepts: try again.
        auto r = udp_.receive(300);
        if (!r || r->syn != 1 || r->ack != 1) continue;
        server_seq_ = r->seq_num;
        Pdu ack;
        ack.dest_port = kServerProtocolPort;
        ack.seq_num = kNoNumber;
        ack.ack_num = server_seq_;
        ack.ack = 1;
        udp_.send(ack);
        return true;
    }
    return false;
}

bool ScriptedClient::send(const std::string& message, int ms) {
    const auto end = deadline_in(ms);
    Pdu data;
    data.dest_port = kServerProtocolPort;
    data.seq_num = next_seq_;
    data.ack_num = kNoNumber;
    data.payload = message;
    while (Clock::now() < end) {
        udp_.send(data);
        while (auto r = udp_.receive(500)) {
            if (Clock::now() >= end) return false;
            if (r->ack == 1 && r->syn == 0 && r->ack_num == data.seq_num) {
                next_seq_ ^= 1u;
                return true;
            }
            if (r->ack == 1 && r->syn == 1) {
                // Our handshake ACK went missing: answer the repetition.
                Pdu ack;
                ack.dest_port = kServerProtocolPort;
                ack.seq_num = kNoNumber;
                ack.ack_num = server_seq_;
                ack.ack = 1;
                udp_.send(ack);
            }
        }
    }
    return false;
}

}  // namespace e2e
