// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vyrtest {

// --- waiting ----------------------------------------------------------------------

bool eventually(const std::function<bool()>& done, Clock::duration within, Clock::duration step) {
    // The condition is tested before the clock, so it gets at least one look even when `within` is
    // zero or negative, and one more after the final sleep. With 5 ms and steps of 2 ms the looks
    // fall at about 0, 2, 4 and 6 ms.
    const auto deadline = Clock::now() + within;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

bool returns_within(std::function<void()> call, Clock::duration within) {
    // On a time-out the destructor detaches the thread, and `call` may go on after this function
    // has returned. It must not refer to locals of the caller that could be gone by then.
    BoundedThread t(std::move(call));
    return t.join_within(within);
}

bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        // The remainder is worked out afresh on each turn, so a signal that interrupts poll() does
        // not lengthen the wait. It is cut to whole milliseconds: with 0.9 ms left, poll() just
        // looks and returns.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative time-out would make poll() wait without end.
        if (left < 0) left = 0;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // End of file and socket errors count as readable too; the read that follows tells them
        // apart.
        return r > 0;
    }
}

// --- the wire form ------------------------------------------------------------------

void PrintTo(const Pdu& p, std::ostream* os) {
    *os << "{sp " << p.source_port << ", dp " << p.dest_port << ", seq " << p.seq_num << ", ack_num " << p.ack_num
        << ", syn " << int(p.syn) << ", ack " << int(p.ack) << ", fin " << int(p.fin) << ", payload "
        << p.payload.size() << " bytes}";
}

// These lists fill Pdu by position (ports, seq_num, ack_num, syn, ack, fin, payload), so
// reordering its fields would change the PDUs built here without a compile error in most cases.
Pdu syn_pdu(uint16_t sp, uint16_t dp, uint32_t seq) { return {sp, dp, seq, kNoNumber, 1, 0, 0, {}}; }
Pdu synack_pdu(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack_num) { return {sp, dp, seq, ack_num, 1, 1, 0, {}}; }
Pdu ack_pdu(uint16_t sp, uint16_t dp, uint32_t ack_num) { return {sp, dp, kNoNumber, ack_num, 0, 1, 0, {}}; }
Pdu data_pdu(uint16_t sp, uint16_t dp, uint32_t seq, std::string payload) {
    return {sp, dp, seq, kNoNumber, 0, 0, 0, std::move(payload)};
}

std::string encode(const Pdu& p) {
    // Fields are copied one by one because the header is packed: ports at 0 and 2, numbers at 4
    // and 8, flags at 12, 13 and 14. On a little-endian machine port 1234 (0x04D2) travels as D2
    // 04.
    std::string b(kHeaderSize, '\0');
    std::memcpy(&b[0], &p.source_port, 2);
    std::memcpy(&b[2], &p.dest_port, 2);
    std::memcpy(&b[4], &p.seq_num, 4);
    std::memcpy(&b[8], &p.ack_num, 4);
    b[12] = static_cast<char>(p.syn);
    b[13] = static_cast<char>(p.ack);
    b[14] = static_cast<char>(p.fin);
    return b + p.payload;
}

std::optional<Pdu> decode(std::string_view d) {
    // Exactly 15 bytes is a valid PDU with an empty payload. The field values are not checked, so
    // a flag byte of 2 comes out as 2.
    if (d.size() < kHeaderSize) return std::nullopt;
    Pdu p;
    std::memcpy(&p.source_port, d.data() + 0, 2);
    std::memcpy(&p.dest_port, d.data() + 2, 2);
    std::memcpy(&p.seq_num, d.data() + 4, 4);
    std::memcpy(&p.ack_num, d.data() + 8, 4);
    p.syn = static_cast<uint8_t>(d[12]);
    p.ack = static_cast<uint8_t>(d[13]);
    p.fin = static_cast<uint8_t>(d[14]);
    p.payload = d.substr(kHeaderSize);
    return p;
}

// --- a raw UDP endpoint ---------------------------------------------------------------

UdpEndpoint::UdpEndpoint(uint16_t port, const char* ip) {
    // Close-on-exec: a program started by a test must not hold the port.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        errno_ = errno;
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Saved before close(), which may change errno.
        errno_ = errno;
        close(fd);
        return;
    }
    // Set once the bind has succeeded, so ok() means bound and not merely opened.
    fd_ = fd;
}

UdpEndpoint::~UdpEndpoint() {
    if (fd_ >= 0) close(fd_);
}

uint16_t UdpEndpoint::port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The kernel is asked because an endpoint made with port 0 learns its number at the bind. If
    // the call fails, the zeroed address gives 0.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool UdpEndpoint::send_to(uint16_t port, const void* data, size_t size) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(size))
        return true;
    // A non-fatal failure: the test is marked as failed but runs on, and the caller gets false.
    ADD_FAILURE() << "a datagram of " << size << " bytes to UDP " << port << " was refused: " << std::strerror(errno);
    return false;
}

std::optional<Datagram> UdpEndpoint::recv(Clock::duration within) const {
    const auto deadline = Clock::now() + within;
    for (;;) {
        if (!wait_readable(fd_, deadline)) return std::nullopt;
        // No UDP payload over IPv4 exceeds 65507 bytes, so nothing is truncated here. One buffer
        // per thread lets several threads receive at once and keeps 64 KiB off the stack.
        static thread_local char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            // Both cases go back to waiting under the same deadline. A result of 0 is not an error
            // or an end but an empty datagram, and is returned as one.
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            return std::nullopt;
        }
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        return Datagram{std::string(buf, static_cast<size_t>(n)), ip, ntohs(from.sin_port)};
    }
}

std::vector<Datagram> UdpEndpoint::drain(Clock::duration quiet) const {
    // The quiet time starts again after each datagram, so it must be shorter than the interval at
    // which a peer repeats itself, or the loop does not end.
    std::vector<Datagram> out;
    while (auto d = recv(quiet)) out.push_back(std::move(*d));
    return out;
}

// The temporary endpoint is closed before the caller sees the answer, so the port is not held:
// another process may take it in between.
bool port_is_free(uint16_t port) { return UdpEndpoint(port).ok(); }

// --- standard output and text ------------------------------------------------------------

StdoutCapture::StdoutCapture() {
    // Text still buffered from before the capture goes to the real output; otherwise it would be
    // flushed into the file later.
    std::fflush(stdout);
    char path[] = "/tmp/vyrtest-stdout-XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0) std::abort();
    // The file lives on through its open descriptor and disappears with it, even if the test
    // crashes.
    unlink(path);
    saved_ = dup(1);
    dup2(file_, 1);
}

StdoutCapture::~StdoutCapture() {
    stop();
    // Closed after stop(), which still reads the file.
    close(file_);
}

std::string StdoutCapture::text() const {
    std::fflush(stdout);
    std::string all;
    char buf[65536];
    for (off_t at = 0;;) {
        // pread() leaves the file offset alone. file_ and descriptor 1 share one offset after
        // dup2(), so a seek and read here would move the place where the next print lands.
        ssize_t n = pread(file_, buf, sizeof buf, at);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return all;
}

size_t StdoutCapture::count(const std::string& needle) const { return static_cast<size_t>(count_of(text(), needle)); }

bool StdoutCapture::wait_for(const std::string& needle, size_t times, Clock::duration within) const {
    return eventually([&] { return count(needle) >= times; }, within);
}

std::string StdoutCapture::stop() {
    // Read while descriptor 1 still points to the file, so that the flush inside text() lands in
    // the capture.
    std::string all = text();
    // A second call, such as the destructor's after an explicit stop(), skips the restoring and
    // just returns the text.
    if (saved_ >= 0) {
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "--- standard output of the test ---\n%s--- end ---\n", all.c_str());
    }
    return all;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and an empty text gives no lines.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// --- processes -----------------------------------------------------------------------

Process::Process(Process&& other) noexcept : pid_(other.pid_), ended_(other.ended_), status_(other.status_) {
    // The moved-from object no longer owns the child, so its destructor neither kills nor reaps
    // it.
    other.pid_ = -1;
}

Process::~Process() {
    // A child already reaped is left alone, because its pid may belong to another process by now.
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Process::running() {
    if (pid_ <= 0 || ended_) return false;
    for (;;) {
        // Looking also reaps: the first look after the child's end stores its status and sets
        // ended_, and later calls return before waitpid(), which would fail for a reaped child.
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) ended_ = true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::runtime_error("waitpid failed: " + std::string(std::strerror(errno)));
        return !ended_;
    }
}

std::optional<int> Process::wait_for(Clock::duration within) {
    eventually([this] { return !running(); }, within);
    // A child that ended with 0 returns an optional holding 0, which still tests as true; callers
    // such as run_pair() rely on this to mean "ended".
    if (pid_ <= 0 || !ended_) return std::nullopt;
    return status_;
}

void Process::signal(int sig) {
    if (pid_ > 0 && !ended_) kill(pid_, sig);
}

void Process::stop(Clock::duration grace) {
    // A child that has already ended is reaped here and keeps its own status.
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!wait_for(grace)) {
        kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this wait needs no bound. The status then reads as killed
        // by SIGKILL, which tells a child that ignored SIGTERM from one that obeyed.
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        ended_ = true;
    }
}

// Both checks use the stored status and do not look at the child: they stay false until running(),
// wait_for(), stop() or describe() has noticed its end.
bool Process::exited_with(int code) const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }
bool Process::killed_by(int sig) const { return ended_ && WIFSIGNALED(status_) && WTERMSIG(status_) == sig; }

std::string Process::describe() {
    if (pid_ <= 0) return "never started";
    if (running()) return "running";
    if (WIFEXITED(status_)) return "exited with " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "ended with status " + std::to_string(status_);
}

ChildRun run_in_child(const std::function<void()>& body) {
    ChildRun run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    pid_t pid = fork_child([&] {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        body();
        return 0;
    });
    // The parent's copy of the writing end must go, or the read below would not meet end of file
    // once the child is gone.
    close(fds[1]);
    char buf[256];
    // The output is read to its end before waitpid(). The other way round, a child that filled the
    // pipe would block in its write while the parent waited for it.
    for (ssize_t n; pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) run.status = status;
    return run;
}

int thread_count() { return static_cast<int>(thread_ids(getpid()).size()); }

int open_fd_count() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        // Skips "." and "..". With descriptors 0, 1 and 2 open the count reaches 4, the one for
        // this listing included, and 3 is returned.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

}  // namespace vyrtest
