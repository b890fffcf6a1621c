// SPDX-License-Identifier: MIT
// What the test folders share: the wire form of a PDU laid out field by field,
// a raw UDP endpoint that plays the peer or a stranger, a capture of standard
// output, waits with a deadline, and child processes that are always ended.
//
// It plays the other side of the wire, so it includes nothing of the library:
// the wire layout here is written independently of the library's own encoder
// and serves the tests as their oracle.
#ifndef VYRTCP_TEST_SUPPORT_H
#define VYRTCP_TEST_SUPPORT_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proc_support.h"

namespace vyrtest {

using vyrproc::count_of;
using vyrproc::fork_child;
using vyrproc::read_file;
using vyrproc::TempDir;
using vyrproc::thread_ids;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kServerUdpPort = 13484;
constexpr uint16_t kClientUdpPort = 13485;
constexpr uint16_t kServerProtocolPort = 1234;
constexpr uint32_t kNoNumber = 0xFFFFFFFFu;  // a header number the PDU does not carry

// --- waiting ----------------------------------------------------------------------

// Polls `done` every `step` until it holds; false once `within` has passed
// without it.
bool eventually(const std::function<bool()>& done, Clock::duration within, Clock::duration step = 2ms);

// Runs `call` on a thread of its own and waits at most `within` for it to
// return: false when it is still running then, left to the end of the
// process. For a call that a fault could keep from ever returning.
bool returns_within(std::function<void()> call, Clock::duration within);

// A thread whose end is waited for with a bound: for a body that a fault
// could keep blocked for ever. One still running when the object goes (its
// wait failed) is left to the end of the process.
class BoundedThread {
public:
    template <class F>
    explicit BoundedThread(F body) : ended_(std::make_shared<std::atomic<bool>>(false)) {
        thread_ = std::thread([body = std::move(body), ended = ended_]() mutable {
            body();
            ended->store(true);
        });
    }
    ~BoundedThread() {
        if (!thread_.joinable()) return;
        if (ended_->load())
            thread_.join();
        else
            thread_.detach();
    }
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;

    bool ended() const { return ended_->load(); }
    // Joins the thread once its body returned, waiting at most `within`:
    // false when it is still running then.
    bool join_within(Clock::duration within) {
        if (!eventually([this] { return ended(); }, within, 1ms)) return false;
        thread_.join();
        return true;
    }

private:
    std::shared_ptr<std::atomic<bool>> ended_;
    std::thread thread_;
};

// Whether `fd` has something to read (or its end) before `deadline`.
bool wait_readable(int fd, Clock::time_point deadline);

// --- the wire form ------------------------------------------------------------------

constexpr size_t kHeaderSize = 15;

// A PDU as it travels: the 15 header bytes in host order, then the payload.
struct Pdu {
    uint16_t source_port = 0;
    uint16_t dest_port = 0;
    uint32_t seq_num = 0;
    uint32_t ack_num = 0;
    uint8_t syn = 0;
    uint8_t ack = 0;
    uint8_t fin = 0;
    std::string payload;
    bool operator==(const Pdu&) const = default;
};

void PrintTo(const Pdu& p, std::ostream* os);

Pdu syn_pdu(uint16_t sp, uint16_t dp, uint32_t seq);
Pdu synack_pdu(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack_num);
Pdu ack_pdu(uint16_t sp, uint16_t dp, uint32_t ack_num);
Pdu data_pdu(uint16_t sp, uint16_t dp, uint32_t seq, std::string payload);

std::string encode(const Pdu& p);
// Nothing when the datagram is shorter than a header.
std::optional<Pdu> decode(std::string_view datagram);

// --- a raw UDP endpoint ---------------------------------------------------------------

struct Datagram {
    std::string bytes;
    std::string from_ip;
    uint16_t from_port = 0;
};

// A plain UDP socket bound on `ip`:`port` (port 0: any free port).
class UdpEndpoint {
public:
    explicit UdpEndpoint(uint16_t port, const char* ip = "127.0.0.1");
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    bool ok() const { return fd_ >= 0; }
    int error() const { return errno_; }  // errno of a failed bind
    uint16_t port() const;

    // Sends one datagram to 127.0.0.1:`port`. A datagram the socket refuses
    // fails the running test as well: no test means to send one.
    bool send_to(uint16_t port, const void* data, size_t size) const;
    template <class Buffer>
    bool send_to(uint16_t port, const Buffer& bytes) const {
        return send_to(port, bytes.data(), bytes.size());
    }

    // The next datagram from anyone within `within`. The refusal a datagram
    // sent to nobody may draw is not one.
    std::optional<Datagram> recv(Clock::duration within) const;
    // Every datagram that arrives until the line has been quiet for `quiet`.
    std::vector<Datagram> drain(Clock::duration quiet) const;

private:
    int fd_ = -1;
    int errno_ = 0;
};

// Whether a UDP socket could bind 127.0.0.1:`port` right now.
bool port_is_free(uint16_t port);

// --- standard output and text ------------------------------------------------------------

// Sends file descriptor 1 to an unlinked temporary file while it lives.
// Whatever any thread has printed is readable once stdout is flushed, which
// text() does.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();  // stop()
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text() const;
    size_t count(const std::string& needle) const;
    // Waits up to `within` until the text holds `needle` `times` times.
    bool wait_for(const std::string& needle, size_t times, Clock::duration within) const;

    // Gives fd 1 back and returns everything written; the text stays
    // readable. A test that has failed by then shows it on stderr, with the
    // test framework's own messages that went to the same file.
    std::string stop();

private:
    int file_ = -1;
    int saved_ = -1;
};

// The lines of `text`, without their newlines; a last line without one too.
std::vector<std::string> lines_of(const std::string& text);

// --- processes -----------------------------------------------------------------------

// A child process of the test. A child still there when the object goes is
// killed (SIGKILL) and reaped, so that a failed assertion never leaves one
// behind.
class Process {
public:
    explicit Process(pid_t pid = -1) : pid_(pid) {}
    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    bool running();
    // Waits at most `within` for the end: the waitpid status, or nothing
    // while the child still runs.
    std::optional<int> wait_for(Clock::duration within);
    void signal(int sig);
    // SIGTERM, then SIGKILL after `grace`.
    void stop(Clock::duration grace = 10s);

    bool exited_with(int code) const;
    bool killed_by(int sig) const;
    std::string describe();  // "running", "exited with 0", "killed by signal 6", ...

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// How a child that ran to its end went: its waitpid status (nothing when it
// could not be started or reaped) and all it wrote to standard output.
struct ChildRun {
    std::optional<int> status;
    std::string output;
};
// Runs `body` in a child whose standard output comes back through a pipe,
// and waits for its end. After `body` the child exits with 0.
ChildRun run_in_child(const std::function<void()>& body);

int thread_count();   // threads of this process
int open_fd_count();  // open file descriptors of this process

}  // namespace vyrtest

#endif
