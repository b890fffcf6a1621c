#include "core_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Never destroyed: the reception thread may still be dispatching while the
// process exits.
struct DispatchLog {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<core_test::Dispatched> queue;
    int total = 0;
};
DispatchLog& dispatch_log = *new DispatchLog;

int count_dir_entries(const char* path) {
    DIR* d = opendir(path);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    }
    closedir(d);
    return n - (std::strcmp(path, "/proc/self/fd") == 0 ? 1 : 0);  // the directory's own descriptor
}

}  // namespace

// Stands in for the protocol layer: keeps a copy of everything it is handed
// and prints one line, so that tests can place the call among the core's
// own lines.
void process_received_PDU(vyr_tcp_pdu pdu, vyr_tcp_sock_addr addr) {
    core_test::Dispatched d;
    d.header = pdu.header;
    d.payload_size = pdu.payload.size;
    if (pdu.payload.size > 0) d.payload.assign(pdu.payload.data, pdu.payload.data + pdu.payload.size);
    if (addr.ip_addr != nullptr) d.addr_text = addr.ip_addr;
    d.addr_size = addr.ip_addr_size;
    d.addr_port = addr.port;
    std::printf("dispatched %d\n", pdu.payload.size);
    {
        std::lock_guard<std::mutex> g(dispatch_log.mutex);
        dispatch_log.queue.push_back(std::move(d));
        ++dispatch_log.total;
    }
    dispatch_log.cond.notify_all();
}

namespace core_test {

std::optional<Dispatched> next_dispatched(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> g(dispatch_log.mutex);
    if (!dispatch_log.cond.wait_for(g, within, [] { return !dispatch_log.queue.empty(); })) return std::nullopt;
    Dispatched d = std::move(dispatch_log.queue.front());
    dispatch_log.queue.pop_front();
    return d;
}

int dispatched_count() {
    std::lock_guard<std::mutex> g(dispatch_log.mutex);
    return dispatch_log.total;
}

UdpEndpoint::UdpEndpoint(unsigned short port, const char* ip) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        errno_ = errno;
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        errno_ = errno;
        close(fd);
        return;
    }
    fd_ = fd;
}

UdpEndpoint::~UdpEndpoint() {
    if (fd_ >= 0) close(fd_);
}

unsigned short UdpEndpoint::port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void UdpEndpoint::send_to(unsigned short port, const Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n != static_cast<ssize_t>(bytes.size())) {
        std::fprintf(stderr, "test endpoint: sendto failed: %s\n", std::strerror(errno));
        std::abort();
    }
}

std::optional<Datagram> UdpEndpoint::recv(std::chrono::milliseconds within) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    std::vector<unsigned char> buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    return Datagram{std::move(buf), ip, ntohs(from.sin_port)};
}

std::vector<Datagram> UdpEndpoint::drain(std::chrono::milliseconds quiet) const {
    std::vector<Datagram> out;
    while (auto d = recv(quiet)) out.push_back(std::move(*d));
    return out;
}

bool port_is_free(unsigned short port) { return UdpEndpoint(port).ok(); }

Bytes wire(const vyr_tcp_header& h, const Bytes& payload) {
    Bytes out(15 + payload.size());
    std::memcpy(&out[0], &h.source_port, 2);
    std::memcpy(&out[2], &h.dest_port, 2);
    std::memcpy(&out[4], &h.seq_num, 4);
    std::memcpy(&out[8], &h.ack_num, 4);
    out[12] = h.syn;
    out[13] = h.ack;
    out[14] = h.fin;
    std::copy(payload.begin(), payload.end(), out.begin() + 15);
    return out;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(int n, unsigned char seed) {
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<unsigned char>(seed + i * 7 + i / 251);
    return b;
}

vyr_tcp_header make_header(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack, uint8_t syn, uint8_t ackf,
                           uint8_t fin) {
    vyr_tcp_header h{};
    h.source_port = sp;
    h.dest_port = dp;
    h.seq_num = seq;
    h.ack_num = ack;
    h.syn = syn;
    h.ack = ackf;
    h.fin = fin;
    return h;
}

bool same_header(const vyr_tcp_header& a, const vyr_tcp_header& b) {
    return a.source_port == b.source_port && a.dest_port == b.dest_port && a.seq_num == b.seq_num &&
           a.ack_num == b.ack_num && a.syn == b.syn && a.ack == b.ack && a.fin == b.fin;
}

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    char path[] = "/tmp/core_test_stdout_XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0) std::abort();
    unlink(path);
    saved_ = dup(1);
    dup2(file_, 1);
}

StdoutCapture::~StdoutCapture() {
    if (saved_ >= 0) stop();
    if (file_ >= 0) close(file_);
}

std::string StdoutCapture::text() {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(file_, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

std::string StdoutCapture::stop() {
    std::string out = text();
    if (saved_ >= 0) {
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        // Failures reported meanwhile went into the file too.
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- captured output ---\n%s--- end ---\n", out.c_str());
    }
    return out;
}

bool StdoutCapture::wait_for(const std::string& needle, int times, std::chrono::milliseconds within) {
    auto end = Clock::now() + within;
    for (;;) {
        if (count_of(text(), needle) >= times) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

int thread_count() { return count_dir_entries("/proc/self/task"); }
int open_fd_count() { return count_dir_entries("/proc/self/fd"); }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace core_test
