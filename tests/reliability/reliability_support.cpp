#include "reliability_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/vyrtcp_core.h"
#include "flush_on_signal.h"
#include "vyrtcp_internal.h"

// Under the thread sanitizer a report must end the process that makes it: the
// library ends leave by _exit() or a signal, and a report kept for the end of
// the process would never reach their status.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }

namespace rel {

std::string numbered_message(int i) {
    char head[32];
    std::snprintf(head, sizeof head, "message %d|", i);
    std::string m(head);
    m.append(static_cast<size_t>((i * 7) % 23), static_cast<char>('a' + i % 26));
    return m;
}

// --- records ----------------------------------------------------------------------

RecordPipe::RecordPipe() {
    int fds[2];
    if (pipe(fds) == 0) {
        read_fd_ = fds[0];
        write_fd_ = fds[1];
    }
}

RecordPipe::~RecordPipe() {
    if (read_fd_ >= 0) close(read_fd_);
    close_write();
}

void RecordPipe::close_write() {
    if (write_fd_ >= 0) close(write_fd_);
    write_fd_ = -1;
}

void RecordPipe::send(char kind, const std::string& bytes) const {
    std::string rec(1, kind);
    uint32_t n = static_cast<uint32_t>(bytes.size());
    rec.append(reinterpret_cast<const char*>(&n), sizeof n);
    rec += bytes;
    // Records stay below PIPE_BUF, so one write puts each one in whole.
    ssize_t done = 0;
    while (done < static_cast<ssize_t>(rec.size())) {
        ssize_t w = write(write_fd_, rec.data() + done, rec.size() - static_cast<size_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += w;
    }
}

static bool read_exactly(int fd, char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, out + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

std::optional<Record> RecordPipe::next(Clock::duration within) {
    const auto deadline = Clock::now() + within;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{read_fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        Record rec;
        uint32_t n = 0;
        if (!read_exactly(read_fd_, &rec.kind, 1) || !read_exactly(read_fd_, reinterpret_cast<char*>(&n), sizeof n))
            return std::nullopt;
        rec.bytes.resize(n);
        if (n > 0 && !read_exactly(read_fd_, rec.bytes.data(), n)) return std::nullopt;
        return rec;
    }
}

std::vector<Record> RecordPipe::waiting() {
    std::vector<Record> out;
    while (auto r = next(0ms)) out.push_back(*r);
    return out;
}

// --- child processes ------------------------------------------------------------

ChildProcess::ChildProcess(const std::string& trace_path, const std::function<int()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ != 0) return;
    int out = open(trace_path.empty() ? "/dev/null" : trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(120);
    dup2(out, 1);
    close(out);
    int code = body();
    std::fflush(stdout);
    _exit(code);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

bool ChildProcess::running() {
    if (pid_ <= 0 || ended_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
}

bool ChildProcess::wait_for_exit(Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (running()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return pid_ > 0;
}

void ChildProcess::stop(Clock::duration grace) {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!wait_for_exit(grace)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        ended_ = true;
    }
}

bool ChildProcess::exited_with(int code) const {
    return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code;
}

std::string ChildProcess::describe() {
    if (pid_ <= 0) return "never started";
    if (running()) return "running";
    if (WIFEXITED(status_)) return "exited with " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "ended";
}

// --- the library ends -------------------------------------------------------------

static char loopback_text[] = "127.0.0.1";

static vyr_tcp_sock_addr protocol_addr() {
    vyr_tcp_sock_addr a{};
    a.ip_addr = loopback_text;
    a.ip_addr_size = static_cast<int>(sizeof loopback_text);
    a.port = kProtocolPort;
    return a;
}

static void apply(const EndOptions& o) {
    std::atomic_ref<int>(timeout).store(o.timeout_ms);
    set_loss_rate(o.loss_rate);
    std::srand(o.seed);
    if (o.before_start) o.before_start();
}

int run_library_server(const EndOptions& o, const RecordPipe& out) {
    // The test stops a server with SIGTERM; its trace is flushed first.
    flush_stdout_on_signal();
    apply(o);
    int s = vyr_tcp_socket(SERVER);
    if (s < 0) return 2;
    if (vyr_tcp_bind(s, protocol_addr()) != 0) return 3;
    // The peer may start only once a SYN cannot meet a socket that is not
    // accepting yet (such a SYN would be forgotten, like a lost one).
    std::thread([s, &out] {
        while (get_state(s) == WAITING) std::this_thread::sleep_for(1ms);
        out.send('R');
    }).detach();
    if (vyr_tcp_accept(s, nullptr) != 0) return 4;
    static char buf[2048];
    for (;;) {
        int n = vyr_tcp_recv(s, buf, sizeof buf);
        out.send('D', std::string(buf, static_cast<size_t>(n > 0 ? n : 0)));
    }
}

int run_library_client(const EndOptions& o, int count, const RecordPipe& out) {
    apply(o);
    int s = vyr_tcp_socket(CLIENT);
    if (s < 0) return 2;
    if (vyr_tcp_connect(s, protocol_addr()) != 0) return 3;
    for (int i = 0; i < count; ++i) {
        std::string m = numbered_message(i);
        int r = vyr_tcp_send(s, m.data(), static_cast<int>(m.size()));
        out.send('S', std::to_string(r));
    }
    vyr_tcp_close(s);
    return 0;
}

PairRun run_pair(const PairOptions& o, const std::string& dir) {
    PairRun run;
    run.server_trace = dir + "/server.trace";
    run.client_trace = dir + "/client.trace";
    const auto t0 = Clock::now();
    const auto deadline = t0 + o.limit;
    auto left = [&] { return deadline - Clock::now(); };

    RecordPipe from_server, from_client;
    ChildProcess server(run.server_trace, [&] { return run_library_server(o.server, from_server); });
    from_server.close_write();
    auto ready = from_server.next(left());
    if (!ready || ready->kind != 'R') {
        run.server_status = server.describe();
        run.client_status = "never started";
        return run;
    }

    ChildProcess client(run.client_trace, [&] { return run_library_client(o.client, o.messages, from_client); });
    from_client.close_write();

    while (static_cast<int>(run.delivered.size()) < o.messages) {
        auto r = from_server.next(left());
        if (!r) break;
        run.delivered.push_back(r->bytes);
    }
    client.wait_for_exit(left());
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.client_status = client.describe();
    run.completed = client.exited_with(0);
    client.stop();
    for (auto& r : from_client.waiting()) run.send_results.push_back(r.bytes);

    // Whatever the server delivers beyond the messages sent is a fault too;
    // the client has ended, so nothing more can come once the server stops.
    run.server_status = server.describe();
    server.stop();
    for (auto& r : from_server.waiting()) run.delivered.push_back(r.bytes);
    return run;
}

// --- traces --------------------------------------------------------------------

int count_lines(const std::string& path, const std::string& line) {
    std::ifstream in(path, std::ios::binary);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/vyrtcp-reliability-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    if (keep_) {
        std::printf("traces kept in %s\n", path_.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// --- raw UDP endpoints and the wire form ------------------------------------------

std::string wire(const vyr_tcp_header& h, const std::string& payload) {
    std::string out(VYR_TCP_HEADER_SIZE, '\0');
    std::memcpy(&out[0], &h.source_port, 2);
    std::memcpy(&out[2], &h.dest_port, 2);
    std::memcpy(&out[4], &h.seq_num, 4);
    std::memcpy(&out[8], &h.ack_num, 4);
    out[12] = static_cast<char>(h.syn);
    out[13] = static_cast<char>(h.ack);
    out[14] = static_cast<char>(h.fin);
    return out + payload;
}

vyr_tcp_header make_header(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack, uint8_t syn, uint8_t ackf) {
    vyr_tcp_header h{};
    h.source_port = sp;
    h.dest_port = dp;
    h.seq_num = seq;
    h.ack_num = ack;
    h.syn = syn;
    h.ack = ackf;
    return h;
}

std::optional<vyr_tcp_header> header_of(const std::string& d) {
    if (d.size() < VYR_TCP_HEADER_SIZE) return std::nullopt;
    vyr_tcp_header h{};
    std::memcpy(&h.source_port, &d[0], 2);
    std::memcpy(&h.dest_port, &d[2], 2);
    std::memcpy(&h.seq_num, &d[4], 4);
    std::memcpy(&h.ack_num, &d[8], 4);
    h.syn = static_cast<uint8_t>(d[12]);
    h.ack = static_cast<uint8_t>(d[13]);
    h.fin = static_cast<uint8_t>(d[14]);
    return h;
}

UdpEndpoint::UdpEndpoint(unsigned short port, const char* ip) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

UdpEndpoint::~UdpEndpoint() {
    if (fd_ >= 0) close(fd_);
}

bool UdpEndpoint::send_to(unsigned short port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpEndpoint::recv(Clock::duration within) const {
    const auto deadline = Clock::now() + within;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        static thread_local char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            // A reply that found nobody on the other side: not a datagram.
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            return std::nullopt;
        }
        return Datagram{std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port)};
    }
}

}  // namespace rel
