// SPDX-License-Identifier: MIT
#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace e2e {

namespace {

// VYRTCP_PROGRAMS holds "<server path>|<client path>", set by the build.
const std::pair<std::string, std::string>& programs() {
    // The variable is read and split once, on the first call. If the lambda throws, the static
    // stays uninitialised and the next call tries again.
    static const std::pair<std::string, std::string> paths = [] {
        const char* v = std::getenv("VYRTCP_PROGRAMS");
        if (v == nullptr) throw std::runtime_error("VYRTCP_PROGRAMS is not set");
        std::string s = v;
        // The split is at the first bar: "/a/server|/a/client" gives "/a/server" and "/a/client",
        // and a further bar would stay in the client's path.
        size_t bar = s.find('|');
        if (bar == std::string::npos) throw std::runtime_error("VYRTCP_PROGRAMS: expected <server>|<client>");
        return std::make_pair(s.substr(0, bar), s.substr(bar + 1));
    }();
    return paths;
}

// Callers give either a descriptor with a null stdin_path, or -1 with a path. An empty stderr_path
// sends standard error to the same place as standard output. A failed start throws, so a pid that
// is returned belongs to a started program.
pid_t spawn(const std::vector<std::string>& args, const std::string& stdout_path, const std::string& stderr_path,
            int stdin_fd, const char* stdin_path) {
    vyrproc::Streams streams = vyrproc::Streams().read_fd(stdin_fd).write(stdout_path).errors(stderr_path);
    if (stdin_path != nullptr) streams.read(stdin_path);
    if (stderr_path.empty()) streams.errors_with_output();
    pid_t pid = vyrproc::spawn(args, streams);
    if (pid < 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(errno));
    return pid;
}

}  // namespace

const std::string& server_path() { return programs().first; }
const std::string& client_path() { return programs().second; }

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// --- Process -------------------------------------------------------------------

Process Process::start(const std::string& program, const std::string& stdout_path, const std::string& stdin_path,
                       const std::string& stderr_path, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The -1 says that there is no pipe, which makes close_stdin() do nothing for this object.
    return Process(spawn(argv, stdout_path, stderr_path, -1, stdin_path.c_str()), -1);
}

Process Process::start_in_shell(const std::string& setup, const std::string& program, const std::string& stdout_path,
                                const std::string& stderr_path, const std::vector<std::string>& args) {
    // The shell gives its place to the program: the process is the same.
    std::vector<std::string> command = {program};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<std::string> words = {"/bin/sh", "-c", setup + "; exec \"$@\"", "sh"};
    for (auto& word : vyrproc::program_command(command)) words.push_back(std::move(word));
    return Process(spawn(words, stdout_path, stderr_path, -1, "/dev/null"), -1);
}

bool runs_with_dev_null_on(pid_t pid, int fd, Clock::duration within, std::string* why) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto shell = std::filesystem::canonical("/bin/sh");
    std::error_code ec;
    auto target = [&] { return std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd), ec).string(); };
    if (!vyrtest::eventually([&] { return std::filesystem::read_symlink(proc + "/exe", ec) != shell; }, within, 5ms)) {
        *why = "the shell never started the program";
        return false;
    }
    // Open the way the stream goes: input for reading, output for writing
    // (a write to a descriptor open for reading alone fails, unseen). The
    // kernel says the open's flags in octal. A program that is still setting
    // its streams up may hold the descriptor closed for a moment: both are
    // read again until they hold together, or the time is out.
    const int want = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    std::string seen;
    int mode = -1;
    auto settled = [&] {
        seen = target();
        std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
        std::string word, flags;
        while (info >> word && word != "flags:") {
        }
        mode = info >> flags ? static_cast<int>(std::stol(flags, nullptr, 8)) & O_ACCMODE : -1;
        return seen == "/dev/null" && (mode == want || (fd != STDIN_FILENO && mode == O_RDWR));
    };
    if (vyrtest::eventually(settled, within, 10ms)) return true;
    if (seen != "/dev/null") {
        *why = "descriptor " + std::to_string(fd) + " is '" + seen + "'";
    } else if (mode < 0) {
        *why = "no flags for descriptor " + std::to_string(fd) + " in " + proc + "/fdinfo";
    } else {
        *why = "descriptor " + std::to_string(fd) + " is /dev/null open " +
               (mode == O_RDONLY ? "for reading alone" : mode == O_WRONLY ? "for writing alone" : "for both");
    }
    return false;
}

Process Process::start_with_pipe(const std::string& program, const std::string& stdout_path,
                                 const std::string& stderr_path) {
    int fds[2];
    // O_CLOEXEC keeps the pipe's own descriptors from surviving an exec. A program that inherited
    // the write end would hold its own input open and could wait forever for an end of file after
    // close_stdin().
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid;
    try {
        pid = spawn({program}, stdout_path, stderr_path, fds[0], nullptr);
    } catch (...) {
        // No Process object owns the descriptors yet when spawn() throws, so both ends are closed
        // here before the exception goes on.
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    // Only the program should hold the read end. If this process kept it too, writing to a program
    // that has ended would fill the pipe and block instead of failing.
    close(fds[0]);
    return Process(pid, fds[1]);
}

// Moving the base takes over only the base's part of other, so its stdin_fd_ can still be read
// afterwards. It is then set to -1, or the destructor of the moved-from object would close the
// pipe that now belongs to this one.
Process::Process(Process&& other) noexcept : vyrtest::Process(std::move(other)), stdin_fd_(other.stdin_fd_) {
    other.stdin_fd_ = -1;
}

// The base then ends the program if it still runs.
Process::~Process() { close_stdin(); }

void Process::feed(const std::string& bytes) {
    // A program that is gone must fail the test, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
    // One write may take only part of the bytes, so the loop goes on from what has been accepted.
    // An interrupted call is repeated, and any other error, such as EPIPE from a program that has
    // ended, becomes an exception.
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
    // The descriptor is set to -1 after closing, so a test may close the input early, to give the
    // program its end of file, and the destructor can call this again without effect.
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

std::string preload_setup(const std::string& library) {
    // The emulator is a program of this machine: the variable is for the one
    // it runs, through the emulator's own setting.
    // The address sanitizer's run-time must come first, unless told otherwise.
    return (vyrproc::emulated() ? "export QEMU_SET_ENV=LD_PRELOAD=" : "export LD_PRELOAD=") + library +
           " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"";
}

// --- telling what a program waits for ----------------------------------------------

bool wait_server_idle(pid_t server, Clock::duration within) {
    // The cast drops fractions of a millisecond: a duration of 1500 microseconds is passed on as
    // 1.
    return vyrproc::wait_server_idle(server,
                                     static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(within).count()));
}

bool wait_client_reading(pid_t client, Clock::duration within) {
    // Looks every 5 ms at the system call in which the thread sits. The main thread's id equals
    // the process id, hence client twice. Checking the first argument tells a read of standard
    // input from a read on another descriptor.
    return vyrtest::eventually(
        [client] {
            std::array<unsigned long, 6> args{};
            return blocked_syscall(client, client, &args) == SYS_read && args[0] == STDIN_FILENO;
        },
        within, 5ms);
}

// --- reading the output ----------------------------------------------------------

std::vector<Received> received_messages(const std::string& out) {
    static const std::string size_label = "[WREXO] Reception d'un message de taille : ";
    static const std::string text_label = "[WREXO] Message Recu : ";
    std::vector<Received> got;
    // The position moves from a size label to the text label after it, and the next search starts
    // right behind that. atoi stops at the first character that is not a digit, so whatever
    // follows the size does no harm.
    size_t at = 0;
    while ((at = out.find(size_label, at)) != std::string::npos) {
        at += size_label.size();
        int size = std::atoi(out.c_str() + at);
        size_t text = out.find(text_label, at);
        // A size whose text label has not been printed yet is left out, which can happen when the
        // output is read while the server is still writing.
        if (text == std::string::npos) break;
        at = text + text_label.size();
        // The text's end cannot be told here, so the entry keeps everything to the end of the
        // output, later messages included. printed_exactly() is what judges where the text stops.
        got.push_back({size, out.substr(at)});
    }
    return got;
}

bool printed_exactly(const std::string& rest, const std::string& text, std::string* why) {
    auto shown = [&] {
        // Shows up to 40 characters beyond the expected length, enough to see what came after the
        // text.
        std::string s = rest.substr(0, std::min<size_t>(rest.size(), text.size() + 40));
        for (char& c : s) {
            if (c == '\0') c = '@';
        }
        return "printed \"" + s + "...\" (NUL shown as @)";
    };
    // A rest shorter than the text also compares unequal, so a truncated message fails here.
    if (rest.compare(0, text.size(), text) != 0) {
        *why = shown();
        return false;
    }
    if (!text.empty() && text.back() == '\n') return true;
    for (char c : text) {
        // With other characters, text that runs on could not be told from another thread's line
        // printed right behind it. Such a call is a mistake in the test, so it throws instead of
        // returning false.
        if (c < '0' || c > '9') throw std::logic_error("a text without newline must be digits only");
    }
    if (rest.size() > text.size()) {
        char next = rest[text.size()];
        // For the text "42", a rest of "42" or "42[WREXO] ..." passes, while "427" or "42"
        // followed by a NUL byte fails.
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
        // A tag in the middle of a line starts a new entry, since a message without newline leaves
        // the next output on the same line: "[WREXO] a[WREXO] b" gives two entries.
        if (next != std::string::npos && next < end) end = next;
        lines.push_back(out.substr(at, end - at));
        at = end;
    }
    return lines;
}

// --- a client of our own ---------------------------------------------------------

void ScriptedClient::send_pdu(const vyrtest::Pdu& pdu) { udp_.send_to(kServerUdpPort, vyrtest::encode(pdu)); }

void ScriptedClient::send_handshake_ack() {
    // Uses the number that connect() stored from the SYN-ACK, so it is meaningful only after that.
    send_pdu(vyrtest::ack_pdu(0, vyrtest::kServerProtocolPort, server_seq_));
}

std::optional<vyrtest::Pdu> ScriptedClient::receive(Clock::duration within) {
    const auto end = Clock::now() + within;
    while (auto d = udp_.recv(end - Clock::now())) {
        // The server's flags are each 0 or 1: text is no PDU.
        auto pdu = vyrtest::decode(d->bytes);
        if (pdu && pdu->syn <= 1 && pdu->ack <= 1 && pdu->fin <= 1) return pdu;
        ++strays_;
    }
    return std::nullopt;
}

bool ScriptedClient::connect(Clock::duration within) {
    const auto end = Clock::now() + within;
    // The time is checked only before each attempt, so the call can outlast `within` by up to
    // about 300 ms. A reply other than a SYN-ACK leads straight to another SYN.
    while (Clock::now() < end) {
        send_pdu(vyrtest::syn_pdu(0, vyrtest::kServerProtocolPort, 0));
        // The server drops a SYN that comes before it accepts: try again.
        auto r = receive(300ms);
        if (!r || r->syn != 1 || r->ack != 1) continue;
        // Stored before the answer goes out, because send_handshake_ack() reads it.
        server_seq_ = r->seq_num;
        send_handshake_ack();
        return true;
    }
    return false;
}

bool ScriptedClient::send(const std::string& message, Clock::duration within) {
    const auto end = Clock::now() + within;
    // Built once, so that every repetition carries the same number and the server can recognise it
    // as a repeat.
    const vyrtest::Pdu data = vyrtest::data_pdu(0, vyrtest::kServerProtocolPort, next_seq_, message);
    while (Clock::now() < end) {
        send_pdu(data);
        // Replies are read until 500 ms pass without one, and only then is the DATA sent again.
        // The check inside the loop keeps a steady stream of other PDUs from holding the call past
        // its deadline.
        while (auto r = receive(500ms)) {
            if (Clock::now() >= end) return false;
            // The SYN test sets a data acknowledgement apart from a repeated SYN-ACK, and the
            // number rules out a late acknowledgement of the previous message. Only a match flips
            // the number between 0 and 1, so after a failure the next call uses the same one.
            if (r->ack == 1 && r->syn == 0 && r->ack_num == data.seq_num) {
                next_seq_ ^= 1u;
                return true;
            }
            // Our handshake ACK went missing: answer the repetition.
            if (r->ack == 1 && r->syn == 1) send_handshake_ack();
        }
    }
    return false;
}

}  // namespace e2e
