// SPDX-License-Identifier: MIT
// What the end-to-end tests need around the two programs: running them with
// their standard streams redirected (and always ending them), telling when a
// program sits idle, reading what the server printed, and a scripted client
// of our own on the shared raw UDP endpoint.
#ifndef VYRTCP_E2E_SUPPORT_H
#define VYRTCP_E2E_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace e2e {

using vyrtest::Clock;
using vyrtest::kClientUdpPort;
using vyrtest::kServerUdpPort;
using vyrtest::read_file;
using vyrtest::TempDir;
using vyrtest::UdpEndpoint;
using namespace std::chrono_literals;

// Paths of the two programs, handed over by the build.
const std::string& server_path();
const std::string& client_path();

void write_file(const std::string& path, const std::string& bytes);

// A started program, ended (SIGKILL) and reaped at the latest when the object
// goes.
class Process : public vyrtest::Process {
public:
    // Standard input from `stdin_path` (a file, or /dev/null), or from a pipe
    // whose write end this object keeps (`stdin_pipe`); standard output into
    // `stdout_path`, and standard error with it or into `stderr_path`; start()
    // hands the program `args` as its arguments.
    static Process start(const std::string& program, const std::string& stdout_path,
                         const std::string& stdin_path = "/dev/null", const std::string& stderr_path = "",
                         const std::vector<std::string>& args = {});
    static Process start_with_pipe(const std::string& program, const std::string& stdout_path,
                                   const std::string& stderr_path = "");
    // Like start(), with standard input from /dev/null, through a shell that
    // runs `setup` (a trap, variables to export, a stream to close) and then
    // becomes the program.
    static Process start_in_shell(const std::string& setup, const std::string& program,
                                  const std::string& stdout_path, const std::string& stderr_path = "",
                                  const std::vector<std::string>& args = {});

    Process(Process&& other) noexcept;
    ~Process();

    // Writes to the program's standard input (pipe mode only).
    void feed(const std::string& bytes);
    void close_stdin();

private:
    Process(pid_t pid, int stdin_fd) : vyrtest::Process(pid), stdin_fd_(stdin_fd) {}
    int stdin_fd_ = -1;
};

// The setup, for start_in_shell(), that preloads `library` into the program
// (and into nothing else), under the address sanitizer too.
std::string preload_setup(const std::string& library);

using vyrproc::blocked_syscall;

// Waits until the program that process `pid` executes (through a shell that
// may have had descriptor `fd` elsewhere) holds /dev/null on `fd`; false,
// with what `fd` is in `why`, when it does not within `within`.
bool runs_with_dev_null_on(pid_t pid, int fd, Clock::duration within, std::string* why);

// vyrproc::wait_server_idle, the benchmark's answer too, with a test's
// duration.
bool wait_server_idle(pid_t server, Clock::duration within);

// Waits until the client's main thread is blocked reading its standard input.
bool wait_client_reading(pid_t client, Clock::duration within);

// One "Reception d'un message de taille" line of the server and what follows
// its "Message Recu : " label, up to the end of the output (other threads'
// lines may follow the text, since it carries no newline of its own when the
// message had none).
struct Received {
    int size;
    std::string rest;
};
std::vector<Received> received_messages(const std::string& server_output);

// Whether `rest` begins with exactly `text`: text ending with a newline is
// delimited by it; any other text must be digits only, and then the printed
// text must not go on with a digit or a NUL byte (that is how a cut that came
// too late shows).
bool printed_exactly(const std::string& rest, const std::string& text, std::string* why);

// All "[WREXO] ..." lines of a program's output, in order.
std::vector<std::string> wrexo_lines(const std::string& output);

// --- a client of our own ---------------------------------------------------------

// The client's side of the protocol, scripted: handshake, then DATA PDUs with
// the alternating number, each repeated until its acknowledgement comes.
class ScriptedClient {
public:
    ScriptedClient() : udp_(kClientUdpPort) {}
    bool bound() const { return udp_.ok(); }
    // Repeats the SYN until the SYN-ACK comes, then answers it. False after
    // `within` without a SYN-ACK.
    bool connect(Clock::duration within);
    // False when no acknowledgement came within `within`.
    bool send(const std::string& message, Clock::duration within);
    // How many datagrams came that were no well-formed PDU.
    int strays() const { return strays_; }

private:
    void send_pdu(const vyrtest::Pdu& pdu);
    // The handshake ACK, for the SYN-ACK numbered server_seq_.
    void send_handshake_ack();
    // The next datagram that is a PDU, within `within`.
    std::optional<vyrtest::Pdu> receive(Clock::duration within);

    UdpEndpoint udp_;
    uint32_t server_seq_ = 0;
    uint32_t next_seq_ = 0;
    int strays_ = 0;
};

}  // namespace e2e

#endif
