// Support for the core's tests: a stand-in dispatcher that records what the
// reception thread hands on, a raw UDP endpoint that plays the peer (or a
// stranger), a wire-form builder independent of the core's own encoder, and
// a capture of standard output.
#ifndef CORE_TEST_SUPPORT_H
#define CORE_TEST_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/vyrtcp_core.h"

namespace core_test {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kServerPort = 13484;
constexpr unsigned short kClientPort = 13485;

// One call of process_received_PDU, copied while the call lasted.
struct Dispatched {
    vyr_tcp_header header{};
    int payload_size = 0;
    Bytes payload;
    std::string addr_text;  // the text addr.ip_addr points to
    int addr_size = 0;
    unsigned short addr_port = 0;
};

// The oldest PDU the dispatcher has seen and not yet handed out, waiting up to
// `within` for one.
std::optional<Dispatched> next_dispatched(std::chrono::milliseconds within);
// How many PDUs the dispatcher has seen in all.
int dispatched_count();

// What a raw endpoint read.
struct Datagram {
    Bytes bytes;
    std::string from_ip;
    unsigned short from_port = 0;
};

// A plain UDP socket bound on `ip`:`port` (port 0: any free port).
class UdpEndpoint {
public:
    explicit UdpEndpoint(unsigned short port, const char* ip = "127.0.0.1");
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    bool ok() const { return fd_ >= 0; }
    int error() const { return errno_; }  // errno of a failed bind
    unsigned short port() const;

    // Sends `bytes` as one datagram to 127.0.0.1:`port`.
    void send_to(unsigned short port, const Bytes& bytes) const;
    std::optional<Datagram> recv(std::chrono::milliseconds within) const;
    // Every datagram that arrives until the line has been quiet for `quiet`.
    std::vector<Datagram> drain(std::chrono::milliseconds quiet) const;

private:
    int fd_ = -1;
    int errno_ = 0;
};

// Whether a UDP socket could bind 127.0.0.1:`port` right now.
bool port_is_free(unsigned short port);

// The wire form of a header and payload, laid out field by field.
Bytes wire(const vyr_tcp_header& h, const Bytes& payload = {});
Bytes bytes_of(const std::string& s);
// `n` bytes of a pattern that differs from one position to the next.
Bytes pattern(int n, unsigned char seed = 1);

vyr_tcp_header make_header(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack, uint8_t syn = 0, uint8_t ackf = 0,
                           uint8_t fin = 0);
bool same_header(const vyr_tcp_header& a, const vyr_tcp_header& b);

// Redirects file descriptor 1 into a temporary file while it lives.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written so far (stdout is flushed first).
    std::string text();
    // Restores fd 1 and returns everything written.
    std::string stop();
    // Waits up to `within` until the text holds `needle` `times` times.
    bool wait_for(const std::string& needle, int times, std::chrono::milliseconds within);

private:
    int saved_ = -1;
    int file_ = -1;
};

int count_of(const std::string& text, const std::string& needle);
std::vector<std::string> lines_of(const std::string& text);

int thread_count();  // threads of this process
int open_fd_count();  // open file descriptors of this process

double seconds_since(Clock::time_point t0);

}  // namespace core_test

#endif
