// SPDX-License-Identifier: MIT
// The real `server` and `client` programs, run as a user would: lines into the
// client's standard input, the server's output into a file, CTRL+C (SIGINT) to
// stop the server.
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "flush_on_signal.h"
#include "vyrtcp.h"

using namespace e2e;

namespace {

// Generous bounds: a connection takes about one time-out (1 s) to set up,
// two more when the first SYN finds no server.
constexpr auto kStart = 10s;
constexpr auto kRun = 30s;

const std::string kWaiting = "[WREXO] Attente d'une donnee, appel de vyr_recv ...";
const std::string kNoSocket = "[WREXO] Erreur a la creation du socket VYRTCP!";

struct Expected {
    const char* what;
    int size;
    std::string text;
};

// "0123456789..." from position `from`, `n` characters.
std::string digits(size_t from, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + (from + i) % 10);
    return s;
}

// A server started and ready: its channel open and accept waiting.
Process start_server(const std::string& out) {
    Process server = Process::start(server_path(), out);
    EXPECT_TRUE(wait_server_idle(server.pid(), kStart)) << "the server never came to wait for a client";
    return server;
}

// Stops the server as CTRL+C would, once it has printed all it received, and
// returns everything it wrote.
// Into a file the flush at a signal reports at once: the program ends before
// the flush's bound, which a program that waited for it would have spent whole
// (a busy machine may slow the ending itself by much of that).
std::string interrupt(Process& server, const std::string& out) {
    EXPECT_TRUE(wait_server_idle(server.pid(), kStart)) << "the server never came to rest";
    const auto sent = Clock::now();
    server.signal(SIGINT);
    server.wait_for(kStart);
    EXPECT_TRUE(server.killed_by(SIGINT)) << "server: " << server.describe();
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(kFlushWaitMs)) << "the exit waited for the flush's bound";
    return read_file(out);
}

void expect_messages(const std::string& server_output, const std::vector<Expected>& want) {
    std::vector<Received> got = received_messages(server_output);
    ASSERT_EQ(got.size(), want.size()) << "messages printed by the server";
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].what);
        EXPECT_EQ(got[i].size, want[i].size);
        std::string why;
        EXPECT_TRUE(printed_exactly(got[i].rest, want[i].text, &why)) << why;
    }
}

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
}

class Programs : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(tmp.path().empty()) << "no directory for the outputs"; }
    // The files stay for a look when the test failed.
    void TearDown() override {
        // A sanitizer's report in any program's output fails the test.
        for (const auto& f : std::filesystem::directory_iterator(dir)) {
            EXPECT_EQ(read_file(f.path()).find("Sanitizer"), std::string::npos) << "report in " << f.path();
        }
        if (HasFailure()) tmp.keep();
    }

    TempDir tmp;
    std::string dir = tmp.path();
    std::string server_out = dir + "/server.out";
    std::string client_out = dir + "/client.out";
    std::string client_in = dir + "/client.in";
};

TEST_F(Programs, EachInputLineIsPrintedByTheServerAsSent) {
    const std::string a998(998, 'a');
    const std::string long_line = digits(0, 2100);
    const std::string input = "hello\n"
                              "\n" +
                              a998 + "\n" + long_line + "\n" + std::string("12\0ab\n", 6) +
                              "a much longer line than the next one\n"
                              "hi\n"
                              "2024";
    const std::vector<Expected> want = {
        {"ordinary line", 7, "hello\n"},
        {"empty line: its newline and NUL", 2, "\n"},
        {"998 characters and newline: one 1000-byte message", 1000, a998 + "\n"},
        {"long line: first 999 characters", 1000, long_line.substr(0, 999)},
        {"long line: next 999 characters", 1000, long_line.substr(999, 999)},
        {"long line: the rest and its newline", 104, long_line.substr(1998) + "\n"},
        {"line holding a NUL: sent up to it", 3, "12"},
        {"longer line", 38, "a much longer line than the next one\n"},
        {"shorter line after a longer one", 4, "hi\n"},
        {"last line without newline", 5, "2024"},
    };
    write_file(client_in, input);

    Process server = start_server(server_out);
    Process client = Process::start(client_path(), client_out, client_in);
    client.wait_for(kRun);
    EXPECT_TRUE(client.exited_with(0)) << "client: " << client.describe();

    // The client reports each message's size and what the send returned.
    const auto client_lines = wrexo_lines(read_file(client_out));
    std::vector<std::string> sizes;
    for (const auto& w : want) sizes.push_back(std::to_string(w.size));
    EXPECT_EQ(lines_with(client_lines, "[WREXO] Appel de vyr_send avec un message de taille : "), sizes);
    EXPECT_EQ(lines_with(client_lines, "[WREXO] Appel de vyr_send valeur de retour : "), sizes);

    const std::string out = interrupt(server, server_out);
    expect_messages(out, want);

    // Nothing printed before CTRL+C is lost, though the output went to a file:
    // the server's last line says it waits for the next message.
    const auto server_lines = wrexo_lines(out);
    ASSERT_FALSE(server_lines.empty());
    EXPECT_EQ(server_lines.back(), kWaiting);
    EXPECT_EQ(lines_with(server_lines, kWaiting).size(), want.size() + 1);
    EXPECT_EQ(out.back(), '\n') << "the output ends in the middle of a line";
}

TEST_F(Programs, ClientStartedBeforeTheServerStillConnects) {
    write_file(client_in, "early\n");
    Process client = Process::start(client_path(), client_out, client_in);
    // Long enough for the first SYN to have met no server.
    EXPECT_FALSE(client.wait_for(1500ms).has_value()) << "the client ended with no server to talk to";

    Process server = Process::start(server_path(), server_out);
    client.wait_for(kRun);
    EXPECT_TRUE(client.exited_with(0)) << "client: " << client.describe();
    EXPECT_NE(read_file(client_out).find("j'envoie un doublon du syn"), std::string::npos)
        << "the client never had to repeat its SYN";

    expect_messages(interrupt(server, server_out), {{"the line typed before the server ran", 7, "early\n"}});
}

TEST_F(Programs, ClientWithNoInputEndsWithStatusZero) {
    Process server = start_server(server_out);
    Process client = Process::start(client_path(), client_out, "/dev/null");
    client.wait_for(kRun);
    EXPECT_TRUE(client.exited_with(0)) << "client: " << client.describe();
    const std::vector<std::string> want = {
        "[WREXO] Creation du socket VYRTCP: OK",
        "[WREXO] Connexion du socket VYRTCP: OK",
        "[WREXO] Entrez vos message a envoyer, CTRL+D pour quitter",
    };
    EXPECT_EQ(wrexo_lines(read_file(client_out)), want);

    const std::string out = interrupt(server, server_out);
    const std::vector<std::string> server_want = {
        "[WREXO] Creation du socket VYRTCP: OK",
        "[WREXO] Bind du socket VYRTCP: OK",
        "[WREXO] Accept sur le socket VYRTCP: OK",
        "[WREXO] Appuyez sur CTRL+C pour quitter ...",
        kWaiting,
    };
    EXPECT_EQ(wrexo_lines(out), server_want);
}

TEST_F(Programs, SecondServerEndsWithStatusOne) {
    Process first = start_server(server_out);
    Process second = Process::start(server_path(), dir + "/second.out");
    second.wait_for(kStart);
    EXPECT_TRUE(second.exited_with(1)) << "second server: " << second.describe();
    EXPECT_EQ(wrexo_lines(read_file(dir + "/second.out")), std::vector<std::string>{kNoSocket});
    EXPECT_TRUE(first.running()) << "the first server did not survive the second";
}

TEST_F(Programs, ClientWhosePortIsTakenEndsWithStatusOne) {
    UdpEndpoint squatter(kClientUdpPort);
    ASSERT_TRUE(squatter.ok());
    write_file(client_in, "never sent\n");
    Process client = Process::start(client_path(), client_out, client_in);
    client.wait_for(kStart);
    EXPECT_TRUE(client.exited_with(1)) << "client: " << client.describe();
    EXPECT_EQ(wrexo_lines(read_file(client_out)), std::vector<std::string>{kNoSocket});
}

TEST_F(Programs, ClientEndedBySigtermKeepsItsOutput) {
    Process server = start_server(server_out);
    Process client = Process::start_with_pipe(client_path(), client_out);
    client.feed("first\n");
    // Back to reading its input: the first message is sent and reported.
    ASSERT_TRUE(wait_client_reading(client.pid(), kRun)) << "the client never came back to its input";
    const auto sent = Clock::now();
    client.signal(SIGTERM);
    client.wait_for(kStart);
    EXPECT_TRUE(client.killed_by(SIGTERM)) << "client: " << client.describe();
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(kFlushWaitMs)) << "the exit waited for the flush's bound";

    const auto lines = wrexo_lines(read_file(client_out));
    const std::vector<std::string> want = {
        "[WREXO] Creation du socket VYRTCP: OK",
        "[WREXO] Connexion du socket VYRTCP: OK",
        "[WREXO] Entrez vos message a envoyer, CTRL+D pour quitter",
        "[WREXO] Appel de vyr_send avec un message de taille : 7",
        "[WREXO] Appel de vyr_send valeur de retour : 7",
    };
    EXPECT_EQ(lines, want);

    expect_messages(interrupt(server, server_out), {{"the line sent before SIGTERM", 7, "first\n"}});
}

// A peer of our own can send what the client never does: an empty message,
// and messages without a NUL byte.
TEST_F(Programs, ServerPrintsExactlyTheBytesItReceived) {
    Process server = start_server(server_out);
    ScriptedClient peer;
    ASSERT_TRUE(peer.bound());
    ASSERT_TRUE(peer.connect(kStart)) << "no SYN-ACK from the server";

    const std::string d1200 = digits(0, 1200);
    const std::vector<std::pair<std::string, Expected>> cases = {
        {std::string("98765\0", 6), {"text and NUL", 6, "98765"}},
        {"", {"empty message: nothing after the label, not the previous text", 0, ""}},
        {"43", {"no NUL: only the bytes received, not the rest of the buffer", 2, "43"}},
        {d1200.substr(0, 1000), {"1000 bytes without NUL: not read past the buffer", 1000, d1200.substr(0, 1000)}},
        {d1200, {"1200 bytes: cut at the buffer's 1000", 1000, d1200.substr(0, 1000)}},
    };
    std::vector<Expected> want;
    for (const auto& [message, expected] : cases) {
        ASSERT_TRUE(peer.send(message, kStart)) << "no acknowledgement for: " << expected.what;
        want.push_back(expected);
    }
    expect_messages(interrupt(server, server_out), want);
}

// The client's own lines for messages of these sizes, each acknowledged.
const std::vector<std::string> kClientStart = {
    "[WREXO] Creation du socket VYRTCP: OK",
    "[WREXO] Connexion du socket VYRTCP: OK",
    "[WREXO] Entrez vos message a envoyer, CTRL+D pour quitter",
};

std::vector<std::string> client_lines_for(const std::vector<int>& sizes) {
    std::vector<std::string> lines = kClientStart;
    for (int n : sizes) {
        lines.push_back("[WREXO] Appel de vyr_send avec un message de taille : " + std::to_string(n));
        lines.push_back("[WREXO] Appel de vyr_send valeur de retour : " + std::to_string(n));
    }
    return lines;
}

// --- a standard stream closed from the start ---------------------------------------

struct ClosedStreamCase {
    bool server;
    int fd;
};

class ClosedStream : public Programs, public ::testing::WithParamInterface<ClosedStreamCase> {
protected:
    void expect_dev_null(pid_t pid, int fd) {
        std::string why;
        EXPECT_TRUE(runs_with_dev_null_on(pid, fd, kStart, &why)) << why;
    }
};

// Started with a standard stream closed, a program finds it open on /dev/null:
// the channel's socket never takes its place, the client ends at the end of its
// input as always, and nothing but PDUs goes out on the wire.
TEST_P(ClosedStream, IsOpenOnDevNullAndOnlyPdusGoOnTheWire) {
    const auto [is_server, fd] = GetParam();
    const std::string closing = "exec " + std::to_string(fd) + ">&-";
    const std::string message("closed\n\0", 8);
    if (is_server) {
        Process server = Process::start_in_shell(closing, server_path(), server_out, dir + "/server.err");
        expect_dev_null(server.pid(), fd);
        ScriptedClient peer;
        ASSERT_TRUE(peer.bound());
        ASSERT_TRUE(peer.connect(kStart)) << "no SYN-ACK from the server";
        ASSERT_TRUE(peer.send(message, kStart)) << "no acknowledgement";
        const std::string out = interrupt(server, server_out);
        EXPECT_EQ(peer.strays(), 0) << "the server sent datagrams that are no PDU";
        if (fd != 1) {
            expect_messages(out, {{"the message", 8, "closed\n"}});
        }
        return;
    }
    Process server = start_server(server_out);
    write_file(client_in, "closed\n");
    Process client =
        Process::start_in_shell("exec <'" + client_in + "'; " + closing, client_path(), client_out, dir + "/client.err");
    expect_dev_null(client.pid(), fd);
    client.wait_for(kRun);
    EXPECT_TRUE(client.exited_with(0)) << "client: " << client.describe();
    if (fd != 1) {
        const std::vector<int> sizes = fd == 0 ? std::vector<int>{} : std::vector<int>{8};
        EXPECT_EQ(wrexo_lines(read_file(client_out)), client_lines_for(sizes));
    }
    std::vector<Expected> want;
    if (fd != 0) want.push_back({"the line of its input", 8, "closed\n"});
    expect_messages(interrupt(server, server_out), want);
}

const ClosedStreamCase kClosedStreamCases[] = {{true, 0}, {true, 1}, {true, 2}, {false, 0}, {false, 1}, {false, 2}};

void PrintTo(const ClosedStreamCase& c, std::ostream* os) { *os << (c.server ? "server" : "client") << " fd " << c.fd; }

std::string closed_stream_name(const ::testing::TestParamInfo<ClosedStreamCase>& i) {
    static const char* const streams[] = {"Stdin", "Stdout", "Stderr"};
    return std::string(i.param.server ? "Server" : "Client") + streams[i.param.fd];
}

INSTANTIATE_TEST_SUITE_P(Programs, ClosedStream, ::testing::ValuesIn(kClosedStreamCases), closed_stream_name);

// --- ending on a signal whatever standard output does -------------------------------

// A FIFO whose read end is held from the start, so that a program opens it
// for writing without waiting; the FIFO goes with the object.
class Fifo {
public:
    explicit Fifo(std::string path) : path_(std::move(path)) {
        if (mkfifo(path_.c_str(), 0600) == 0) fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Fifo() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

    // What can be read at once, up to `n` bytes.
    std::string read_now(size_t n) {
        std::string got(n, '\0');
        ssize_t r = read(fd_, got.data(), n);
        got.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return got;
    }

    // Reads `chunk` bytes at a time, pausing `pause` after each, until every
    // writer is gone. Call once a writer has it open.
    std::string read_slowly(size_t chunk, Clock::duration pause) {
        fcntl(fd_, F_SETFL, 0);
        std::string got;
        std::vector<char> buf(chunk);
        for (;;) {
            ssize_t n = read(fd_, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return got;
            got.append(buf.data(), static_cast<size_t>(n));
            std::this_thread::sleep_for(pause);
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The byte count of the write(2) that the main thread of `pid` is blocked
// in on its standard output, or nothing while it is anywhere else.
std::optional<unsigned long> stdout_write_waiting(pid_t pid) {
    std::array<unsigned long, 6> args{};
    if (blocked_syscall(pid, pid, &args) != SYS_write || args[0] != STDOUT_FILENO) return std::nullopt;
    return args[2];
}

std::string numbered_lines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "line " + std::to_string(i) + "\n";
    return lines;
}

TEST_F(Programs, ServerStuckWritingIntoAStalledFifoStillEndsBySigterm) {
    Fifo fifo(dir + "/never-read");
    ASSERT_TRUE(fifo.ok());
    Process server = start_server(fifo.path());
    Process client = Process::start_with_pipe(client_path(), client_out);
    client.feed(numbered_lines(300));
    // The FIFO fills up and a thread of the server stops in write(2), holding
    // the lock of its standard output.
    ASSERT_TRUE(vyrtest::eventually(
        [&] {
            for (pid_t tid : vyrtest::thread_ids(server.pid())) {
                if (blocked_syscall(server.pid(), tid) == SYS_write) return true;
            }
            return false;
        },
        kRun, 5ms))
        << "the server never came to wait in write(2)";

    const auto sent = Clock::now();
    server.signal(SIGTERM);
    server.wait_for(std::chrono::milliseconds(kFlushWaitMs) + 2s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    EXPECT_TRUE(server.killed_by(SIGTERM)) << "server: " << server.describe() << " " << took.count() << " ms after SIGTERM";
}

// The client's last block of output waits for a reader that does not read
// when the signal comes: whichever of the exit and the signal ends the
// client, no byte arrives twice. The FIFO holds one block, and a block is let
// through each time the client waits to write a whole one, so that the wait
// that is left is the last flush, which writes less.
TEST_F(Programs, SignalDuringTheClientsLastFlushWritesNothingTwice) {
    constexpr int kLines = 40;
    std::string input;
    for (int i = 0; i < kLines; ++i) input += "hello\n";
    write_file(client_in, input);
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Fifo fifo(dir + "/client-" + std::to_string(sig));
        ASSERT_TRUE(fifo.ok());
        struct stat st{};
        ASSERT_EQ(fstat(fifo.fd(), &st), 0);
        const auto block = static_cast<unsigned long>(st.st_blksize);
        ASSERT_GE(fcntl(fifo.fd(), F_SETPIPE_SZ, static_cast<int>(block)), static_cast<int>(block));

        Process server = start_server(server_out);
        Process client = Process::start(client_path(), fifo.path(), client_in);
        std::string out;
        std::optional<unsigned long> last;
        const bool stuck = vyrtest::eventually(
            [&] {
                last = stdout_write_waiting(client.pid());
                if (last && *last % block == 0) out += fifo.read_now(block);
                return last && *last % block != 0;
            },
            kRun, 1ms);
        ASSERT_TRUE(stuck) << "the client never came to wait in its last flush: " << client.describe();
        client.signal(sig);
        std::this_thread::sleep_for(300ms);
        std::thread reader([&] { out += fifo.read_slowly(65536, 0ms); });
        client.wait_for(kStart);
        if (client.running()) client.signal(SIGKILL);
        reader.join();

        EXPECT_LE(vyrtest::count_of(out, "[VYR-TCP] Appel de la fonction :  vyr_tcp_close"), 1);
        const auto lines = wrexo_lines(out);
        const auto want = client_lines_for(std::vector<int>(kLines, 7));
        if (client.exited_with(0)) {
            EXPECT_EQ(lines, want);
        } else {
            EXPECT_TRUE(client.killed_by(sig)) << "client: " << client.describe();
            ASSERT_LE(lines.size(), want.size());
            EXPECT_TRUE(std::equal(lines.begin(), lines.end(), want.begin())) << "lines out of order or repeated";
        }
    }
}

TEST_F(Programs, ServerOutputIntoASlowReaderArrivesWholeAfterSigterm) {
    Fifo fifo(dir + "/read-slowly");
    ASSERT_TRUE(fifo.ok());
    Process server = start_server(fifo.path());
    // About 100 KB/s, less than the server writes: at the signal the FIFO is
    // full and the flush has to wait for the reader.
    std::string out;
    std::thread reader([&] { out = fifo.read_slowly(1024, 10ms); });

    constexpr int kCount = 100;
    write_file(client_in, numbered_lines(kCount));
    Process client = Process::start(client_path(), client_out, client_in);
    client.wait_for(kRun);
    EXPECT_TRUE(client.exited_with(0)) << "client: " << client.describe();
    EXPECT_TRUE(wait_server_idle(server.pid(), kRun)) << "the server never came to rest";
    server.signal(SIGTERM);
    server.wait_for(kStart);
    EXPECT_TRUE(server.killed_by(SIGTERM)) << "server: " << server.describe();
    reader.join();

    std::vector<Expected> want;
    for (int i = 0; i < kCount; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        want.push_back({"numbered line", static_cast<int>(line.size()) + 1, line});
    }
    expect_messages(out, want);
    const auto lines = wrexo_lines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kWaiting);
    EXPECT_EQ(out.back(), '\n') << "the output ends in the middle of a line";
}

// A background job of a non-interactive shell starts with SIGINT ignored; it
// must not be stopped by it, as it would not be without the flush.
TEST_F(Programs, SignalIgnoredFromTheStartStaysIgnored) {
    const struct {
        int ignored, ends;
    } cases[] = {{SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ignored: ") + strsignal(c.ignored));
        Process server = Process::start_in_shell("trap '' " + std::to_string(c.ignored), server_path(), server_out);
        ASSERT_TRUE(wait_server_idle(server.pid(), kStart)) << "the server never came to wait for a client";
        server.signal(c.ignored);
        EXPECT_FALSE(server.wait_for(500ms).has_value()) << "server: " << server.describe();
        server.signal(c.ends);
        server.wait_for(kStart);
        EXPECT_TRUE(server.killed_by(c.ends)) << "server: " << server.describe();
    }
}

// Started so that no thread can start in it: pthread_create() always fails.
Process start_without_threads(const std::string& program, const std::string& out, const std::string& err) {
    return Process::start_in_shell(e2e::preload_setup(VYRTCP_NO_THREADS_LIBRARY), program, out, err);
}

TEST_F(Programs, SignalsEndTheProgramWhenTheirThreadCannotStart) {
    Process client = start_without_threads(client_path(), client_out, dir + "/client.err");
    // With no server it waits in connect for ever.
    EXPECT_FALSE(client.wait_for(500ms).has_value()) << "client: " << client.describe();
    client.signal(SIGTERM);
    client.wait_for(kStart);
    EXPECT_TRUE(client.killed_by(SIGTERM)) << "client: " << client.describe();
}

// --- the two arguments ----------------------------------------------------------------

// The number the programs give is the header's, whatever text the library
// builds from it.
const std::string kVersion = std::to_string(VYRTCP_VERSION_MAJOR) + "." + std::to_string(VYRTCP_VERSION_MINOR) + "." +
                             std::to_string(VYRTCP_VERSION_PATCH);

struct ArgumentCase {
    std::vector<std::string> args;
    int status;
    // With the program's file name for %s: all of standard output, or its
    // first line for --help; all of standard error.
    const char* out;
    const char* err;
};

std::string with_name(const char* format, const std::string& name) {
    std::string s = format;
    for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, name);
    return s;
}

TEST_F(Programs, HelpVersionAndAnyOtherArgument) {
    const ArgumentCase cases[] = {
        {{"--help"}, 0, "Usage: %s [--help | --version]\n", ""},
        {{"--version"}, 0, "%s (VYR-TCP) VERSION\n", ""},
        {{"-h"}, 2, "", "%s: unknown argument '-h'; try '%s --help'\n"},
        {{"--verbose", "--help"}, 2, "", "%s: unknown argument '--verbose'; try '%s --help'\n"},
        {{"--help", "x"}, 2, "", "%s: unexpected argument 'x'; try '%s --help'\n"},
        {{""}, 2, "", "%s: unknown argument ''; try '%s --help'\n"},
    };
    for (const std::string& program : {server_path(), client_path()}) {
        const std::string name = std::filesystem::path(program).filename();
        for (const auto& c : cases) {
            std::string line = name;
            for (const auto& a : c.args) line += " '" + a + "'";
            SCOPED_TRACE(line);
            // No server runs: a program that went on to open its channel
            // would print its trace, and a client would never end.
            Process p = Process::start(program, client_out, "/dev/null", dir + "/err", c.args);
            p.wait_for(kStart);
            EXPECT_TRUE(p.exited_with(c.status)) << p.describe();
            const std::string out = read_file(client_out);
            std::string want_out = with_name(c.out, name);
            if (size_t at = want_out.find("VERSION"); at != std::string::npos) want_out.replace(at, 7, kVersion);
            if (c.args == std::vector<std::string>{"--help"}) {
                EXPECT_EQ(out.substr(0, out.find('\n') + 1), want_out);
                EXPECT_NE(out.find("  --version  "), std::string::npos) << out;
                EXPECT_EQ(out.find("[WREXO]"), std::string::npos) << out;
            } else {
                EXPECT_EQ(out, want_out);
            }
            EXPECT_EQ(read_file(dir + "/err"), with_name(c.err, name));
        }
    }
}

// --- what the programs say on standard error ----------------------------------------

// Waits until the file holds something; how long that took.
std::optional<Clock::duration> time_until_written(const std::string& path, Clock::duration within) {
    const auto start = Clock::now();
    if (!vyrtest::eventually([&] { return !read_file(path).empty(); }, within, 20ms)) return std::nullopt;
    return Clock::now() - start;
}

// The program a case looks at writes into `out` and `err`, and has ended
// when `run` returns; the other programs write into `dir`.
struct NoticeCase {
    const char* name;
    const char* line;  // all its standard error holds, newline aside
    std::vector<std::string> wrexo;
    void (*run)(const std::string& dir, const std::string& out, const std::string& err);
};

void second_server(const std::string& dir, const std::string& out, const std::string& err) {
    Process first = start_server(dir + "/first.out");
    Process second = Process::start(server_path(), out, "/dev/null", err);
    second.wait_for(kStart);
    EXPECT_TRUE(second.exited_with(1)) << "second server: " << second.describe();
}

void second_client(const std::string& dir, const std::string& out, const std::string& err) {
    UdpEndpoint squatter(kClientUdpPort);
    ASSERT_TRUE(squatter.ok());
    write_file(dir + "/in", "never sent\n");
    Process client = Process::start(client_path(), out, dir + "/in", err);
    client.wait_for(kStart);
    EXPECT_TRUE(client.exited_with(1)) << "client: " << client.describe();
}

void no_reception_thread(const std::string&, const std::string& out, const std::string& err) {
    Process server = start_without_threads(server_path(), out, err);
    server.wait_for(kStart);
    EXPECT_TRUE(server.exited_with(1)) << "server: " << server.describe();
}

void no_server_at_first(const std::string& dir, const std::string& out, const std::string& err) {
    write_file(dir + "/in", "late\n");
    Process client = Process::start(client_path(), out, dir + "/in", err);
    const auto said = time_until_written(err, 10s);
    ASSERT_TRUE(said.has_value()) << "nothing said after 10 s without a server";
    EXPECT_GE(*said, 2500ms) << "said before a few seconds had passed";
    // It connects within a few seconds, before the next line is due (9 s).
    Process server = Process::start(server_path(), dir + "/server.out");
    client.wait_for(kRun);
    EXPECT_TRUE(client.exited_with(0)) << "client: " << client.describe();
}

void server_stopped(const std::string& dir, const std::string& out, const std::string& err) {
    Process server = start_server(dir + "/server.out");
    Process client = Process::start_with_pipe(client_path(), out, err);
    client.feed("first\n");
    ASSERT_TRUE(wait_client_reading(client.pid(), kRun)) << "the first message was never acknowledged";
    server.signal(SIGTERM);
    server.wait_for(kStart);
    ASSERT_FALSE(server.running());
    client.feed("second\n");
    const auto said = time_until_written(err, 10s);
    ASSERT_TRUE(said.has_value()) << "nothing said after 10 s without an acknowledgement";
    EXPECT_GE(*said, 2500ms) << "said before a few seconds had passed";
    client.signal(SIGTERM);
    client.wait_for(kStart);
    EXPECT_TRUE(client.killed_by(SIGTERM)) << "client: " << client.describe();
}

// In a network namespace of its own whose loopback was never brought up,
// both programs start and nothing the client sends can arrive.
void loopback_never_up(const std::string& dir, const std::string& out, const std::string& err) {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    Process server = Process::start(server_path(), dir + "/server.out");
    write_file(dir + "/in", "never sent\n");
    Process client = Process::start(client_path(), out, dir + "/in", err);
    const auto said = time_until_written(err, 10s);
    ASSERT_TRUE(said.has_value()) << "nothing said after 10 s";
    EXPECT_GE(*said, 2500ms) << "said before a few seconds had passed";
    EXPECT_TRUE(server.running()) << "server: " << server.describe();
    client.signal(SIGTERM);
    client.wait_for(kStart);
    EXPECT_TRUE(client.killed_by(SIGTERM)) << "client: " << client.describe();
}

// Another interface of the namespace is down, the loopback up: the client
// waits for a server as always, and the loopback is not said to be down.
void another_interface_down(const std::string& dir, const std::string& out, const std::string& err) {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    if (std::system("ip link set lo up && ip link add vyrtcp-a type veth peer name vyrtcp-b") != 0)
        GTEST_SKIP() << "cannot make a second interface in the namespace";
    no_server_at_first(dir, out, err);
}

void nul_in_input(const std::string& dir, const std::string& out, const std::string& err) {
    Process server = start_server(dir + "/server.out");
    write_file(dir + "/in", std::string("a\0b\nplain\nc\0d\n", 14));
    Process client = Process::start(client_path(), out, dir + "/in", err);
    client.wait_for(kRun);
    EXPECT_TRUE(client.exited_with(0)) << "client: " << client.describe();
}

const NoticeCase kNoticeCases[] = {
    {"SecondServer", "server: UDP port 13484 on 127.0.0.1 is already in use (is another server running?)",
     {kNoSocket}, second_server},
    {"SecondClient", "client: UDP port 13485 on 127.0.0.1 is already in use (is another client running?)",
     {kNoSocket}, second_client},
    {"NoThreadCanStart", "server: the reception thread cannot start: Resource temporarily unavailable", {kNoSocket},
     no_reception_thread},
    {"NoServerForAFewSeconds", "client: no answer from a server on 127.0.0.1:13484 yet; still trying",
     client_lines_for({6}), no_server_at_first},
    {"ServerStopped",
     "client: no acknowledgement from the server on 127.0.0.1:13484 yet; still trying (if the server stopped or "
     "restarted, this connection cannot go on: start the client again)",
     client_lines_for({7}), server_stopped},
    {"AnotherInterfaceDown", "client: no answer from a server on 127.0.0.1:13484 yet; still trying",
     client_lines_for({6}), another_interface_down},
    {"LoopbackNeverUp", "client: the loopback interface is down (ip link set lo up)",
     {"[WREXO] Creation du socket VYRTCP: OK"}, loopback_never_up},
    // Said once, though two lines hold a NUL.
    {"NulInTheInput", "client: an input line holds a NUL byte; such a line is sent only up to it",
     client_lines_for({2, 7, 2}), nul_in_input},
};

void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

class Notices : public Programs, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(Notices, OneLineOnStandardErrorAndStandardOutputAsAlways) {
    const NoticeCase& c = GetParam();
    const std::string out = dir + "/watched.out", err = dir + "/watched.err";
    c.run(dir, out, err);
    if (IsSkipped()) return;
    const std::string printed = read_file(out);
    EXPECT_EQ(read_file(err), std::string(c.line) + "\n");
    EXPECT_EQ(wrexo_lines(printed), c.wrexo);
    EXPECT_EQ(printed.find(c.line), std::string::npos) << "the notice went to standard output";
}

INSTANTIATE_TEST_SUITE_P(Programs, Notices, ::testing::ValuesIn(kNoticeCases),
                         [](const ::testing::TestParamInfo<NoticeCase>& i) { return std::string(i.param.name); });

}  // namespace
