// What the end-to-end tests need around the two programs: running them with
// their standard streams redirected (and always ending them), telling when a
// program sits idle, reading what the server printed, and a peer of our own
// that speaks the wire format over a raw UDP socket.
#ifndef VYRTCP_E2E_SUPPORT_H
#define VYRTCP_E2E_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Paths of the two programs, handed over by the build.
const std::string& server_path();
const std::string& client_path();

// A fresh directory for one test's files.
std::string make_temp_dir();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// A started program. The destructor kills (SIGKILL) and reaps it if it still
// runs, so a failed assertion never leaves a process behind.
class Process {
public:
    // Standard input from `stdin_path` (a file, or /dev/null), or from a pipe
    // whose write end this object keeps (`stdin_pipe`); standard output and
    // standard error into `stdout_path`.
    static Process start(const std::string& program, const std::string& stdout_path,
                         const std::string& stdin_path = "/dev/null");
    static Process start_with_pipe(const std::string& program, const std::string& stdout_path);

    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    // Writes to the program's standard input (pipe mode only).
    void feed(const std::string& bytes);
    void close_stdin();
    // Sends a signal.
    void signal(int sig);
    // Waits at most `ms` for the end; the waitpid status, or nullopt while it
    // still runs.
    std::optional<int> wait_for(int ms);
    bool running();

private:
    explicit Process(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// The system call that thread `tid` of `pid` is blocked in, or -1 while it
// runs (or when it cannot be told).
long blocked_syscall(pid_t pid, pid_t tid);

// Waits until the server is idle: its reception thread blocked in recvfrom
// and its main thread in a futex wait (accept's or the queue's). Once the
// client has had its last acknowledgement this means the server has printed
// everything it received. False after `ms` without it.
bool wait_server_idle(pid_t server, int ms);

// Waits until the client's main thread is blocked reading its standard input.
bool wait_client_reading(pid_t client, int ms);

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

// --- a peer of our own, over a raw UDP socket --------------------------------

struct Pdu {
    uint16_t source_port = 0;
    uint16_t dest_port = 0;
    uint32_t seq_num = 0;
    uint32_t ack_num = 0;
    uint8_t syn = 0;
    uint8_t ack = 0;
    uint8_t fin = 0;
    std::string payload;
};

// Wire form: 15 header bytes in host order, then the payload.
std::string encode(const Pdu& pdu);
std::optional<Pdu> decode(const std::string& datagram);

constexpr uint16_t kServerUdpPort = 13484;
constexpr uint16_t kClientUdpPort = 13485;
constexpr uint16_t kServerProtocolPort = 1234;
constexpr uint32_t kNoNumber = 0xFFFFFFFFu;

// A UDP socket bound on 127.0.0.1:`own_port`, sending to 127.0.0.1:`peer_port`.
class UdpEndpoint {
public:
    UdpEndpoint(uint16_t own_port, uint16_t peer_port);
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    bool ok() const { return fd_ >= 0; }
    void send(const Pdu& pdu);
    // The next PDU within `ms`, or nullopt.
    std::optional<Pdu> receive(int ms);

private:
    int fd_ = -1;
    uint16_t peer_port_;
};

// The client's side of the protocol, scripted: handshake, then DATA PDUs with
// the alternating number, each repeated until its acknowledgement comes.
class ScriptedClient {
public:
    ScriptedClient() : udp_(kClientUdpPort, kServerUdpPort) {}
    bool bound() const { return udp_.ok(); }
    // Repeats the SYN until the SYN-ACK comes, then answers it. False after
    // `ms` without a SYN-ACK.
    bool connect(int ms);
    // False when no acknowledgement came within `ms`.
    bool send(const std::string& message, int ms);

private:
    UdpEndpoint udp_;
    uint32_t server_seq_ = 0;
    uint32_t next_seq_ = 0;
};

}  // namespace e2e

#endif
