// SPDX-License-Identifier: MIT
#include "reliability_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/vyrtcp_core.h"
#include "flush_on_signal.h"
#include "server_address.h"
#include "vyrtcp_internal.h"

// Under the thread sanitizer a report must end the process that makes it: the
// library ends leave by _exit() or a signal, and a report kept for the end of
// the process would never reach their status.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }

namespace rel {

using namespace vyrtcp::detail;

std::string numbered_message(int i) {
    char head[32];
    std::snprintf(head, sizeof head, "message %d|", i);
    std::string m(head);
    // The filler is 0 to 22 characters long, and neighbours differ in both its length and its
    // letter. Message 5 is "message 5|" plus (5 * 7) % 23 = 12 times 'f', 22 bytes in total.
    m.append(static_cast<size_t>((i * 7) % 23), static_cast<char>('a' + i % 26));
    return m;
}

// --- records ----------------------------------------------------------------------

RecordPipe::RecordPipe() {
    int fds[2];
    // If pipe() fails, both descriptors stay -1: send() then writes nothing, and next() times out
    // because poll() ignores a negative descriptor.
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
    // Back to -1, so that a second call or the destructor does not close a number the process has
    // since reused.
    write_fd_ = -1;
}

void RecordPipe::send(char kind, const std::string& bytes) const {
    std::string rec(1, kind);
    // The length travels as four bytes in host order, which is enough between processes forked
    // from one program. The send result "22" makes a record of 1 + 4 + 2 = 7 bytes.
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
        // End of file or an error gives false even part-way through, so a record cut short is
        // dropped rather than returned incomplete.
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

std::optional<Record> RecordPipe::next(Clock::duration within) {
    // The time limit covers the arrival of the first byte; the reads below block until the record
    // is complete, and rely on send() writing it whole. At end of file poll() reports at once and
    // the first read then fails, so a dead writer gives nothing without a wait.
    if (!wait_readable(read_fd_, Clock::now() + within)) return std::nullopt;
    Record rec;
    uint32_t n = 0;
    if (!read_exactly(read_fd_, &rec.kind, 1) || !read_exactly(read_fd_, reinterpret_cast<char*>(&n), sizeof n))
        return std::nullopt;
    rec.bytes.resize(n);
    if (n > 0 && !read_exactly(read_fd_, rec.bytes.data(), n)) return std::nullopt;
    return rec;
}

std::vector<Record> RecordPipe::waiting() {
    std::vector<Record> out;
    while (auto r = next(0ms)) out.push_back(*r);
    return out;
}

// --- child processes ------------------------------------------------------------

ChildProcess::ChildProcess(const std::string& trace_path, const std::function<int()>& body)
    : Process(fork_child([&] {
          // An earlier trace at this path is emptied, or its lines would add to what count_lines()
          // finds.
          int out = open(trace_path.empty() ? "/dev/null" : trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (out < 0) return 120;
          dup2(out, 1);
          close(out);
          return body();
      })) {}

// --- the library ends -------------------------------------------------------------

static void apply(const EndOptions& o) {
    std::atomic_ref<int>(timeout).store(o.timeout_ms);
    set_loss_rate(o.loss_rate);
    std::srand(o.seed);
    // The hook runs after the settings above, so it can still replace them.
    if (o.before_start) o.before_start();
}

int run_library_server(const EndOptions& o, const RecordPipe& out) {
    // The test stops a server with SIGTERM; its trace is flushed first.
    flush_stdout_on_signal();
    apply(o);
    // The results 2, 3 and 4 tell which call failed, so a refused bind reads "exited with 3" in
    // the server's status. Past the accept the loop has no way out, and a signal has to end the
    // process.
    int s = vyr_tcp_socket(SERVER);
    if (s < 0) return 2;
    if (vyr_tcp_bind(s, server_address()) != 0) return 3;
    // The peer may start only once a SYN cannot meet a socket that is not
    // accepting yet (such a SYN would be forgotten, like a lost one).
    std::thread([s, &out] {
        while (get_state(s) == WAITING) std::this_thread::sleep_for(1ms);
        // This has to come from a second thread, since the main one goes straight on into
        // vyr_tcp_accept(). Without this record run_pair() does not start the client.
        out.send('R');
    }).detach();
    if (vyr_tcp_accept(s, nullptr) != 0) return 4;
    static char buf[2048];
    for (;;) {
        int n = vyr_tcp_recv(s, buf, sizeof buf);
        // A result of 0 or less is recorded as an empty message. No numbered message is empty, so
        // it shows as a mismatch in the delivered list.
        out.send('D', std::string(buf, static_cast<size_t>(n > 0 ? n : 0)));
    }
}

int run_library_client(const EndOptions& o, int count, const RecordPipe& out) {
    apply(o);
    int s = vyr_tcp_socket(CLIENT);
    if (s < 0) return 2;
    if (vyr_tcp_connect(s, server_address()) != 0) return 3;
    for (int i = 0; i < count; ++i) {
        std::string m = numbered_message(i);
        int r = vyr_tcp_send(s, m.data(), static_cast<int>(m.size()));
        // The result is passed on unjudged, a negative one included, and the loop goes on; the
        // test compares it with the message's length afterwards.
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
    // The limit counts from before the server starts. With a limit of 90 s and a stall of 10 s, a
    // wait begun at 85 s gets 5 s; past the limit the remainder is negative and a wait becomes a
    // single look.
    const auto deadline = t0 + o.limit;
    // Each step within `stall` of the one before, and all within the limit.
    auto left = [&] { return std::min<Clock::duration>(deadline - Clock::now(), o.stall); };
    const long long stall_s = std::chrono::duration_cast<std::chrono::seconds>(o.stall).count();

    RecordPipe from_server, from_client;
    ChildProcess server(run.server_trace, [&] { return run_library_server(o.server, from_server); });
    // Closed before the client is forked, so that the client inherits no copy: if the server dies,
    // next() sees end of file at once instead of waiting out the stall time.
    from_server.close_write();
    auto ready = from_server.next(left());
    if (!ready || ready->kind != 'R') {
        run.server_status = server.describe();
        run.client_status = "never started";
        run.stalled = "the server was not accepting within " + std::to_string(stall_s) + " s";
        return run;
    }

    ChildProcess client(run.client_trace, [&] { return run_library_client(o.client, o.messages, from_client); });
    from_client.close_write();

    // This counts deliveries without comparing them. A repeated message therefore ends the loop
    // one record early, and the last waiting() below picks up the rest.
    while (static_cast<int>(run.delivered.size()) < o.messages) {
        auto r = from_server.next(left());
        if (!r) {
            run.stalled = "message " + std::to_string(run.delivered.size()) + " was not delivered within " +
                          std::to_string(stall_s) + " s of the one before";
            break;
        }
        run.delivered.push_back(r->bytes);
    }
    // After a stall the client gets one look, not another full wait.
    if (!client.wait_for(run.stalled.empty() ? left() : Clock::duration::zero()) && run.stalled.empty())
        run.stalled = "the client had not ended " + std::to_string(stall_s) + " s after the last delivery";
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Status and outcome are taken before stop(), whose SIGTERM could otherwise be recorded as the
    // client's end.
    run.client_status = client.describe();
    run.completed = client.exited_with(0);
    client.stop();
    // Nothing reads this pipe earlier, so it must hold all the results or the client would block
    // in send(). For 300 messages that is 300 * 7 = 2100 bytes; a much larger run would need
    // reading along the way.
    for (auto& r : from_client.waiting()) run.send_results.push_back(r.bytes);

    // Whatever the server delivers beyond the messages sent is a fault too;
    // the client has ended, so nothing more can come once the server stops.
    run.server_status = server.describe();
    server.stop();
    for (auto& r : from_server.waiting()) run.delivered.push_back(r.bytes);
    return run;
}

void expect_each_message_once_in_order(const PairRun& run, int messages) {
    std::vector<std::string> expected;
    for (int i = 0; i < messages; ++i) expected.push_back(numbered_message(i));
    EXPECT_EQ(run.stalled, "") << "the exchange stalled";
    EXPECT_TRUE(run.completed) << "client " << run.client_status << " after " << run.seconds << " s";
    EXPECT_EQ(run.server_status, "running");
    EXPECT_EQ(run.delivered, expected);
    // Fatal, because the loop below indexes send_results by message number. The checks above are
    // not, so one failure still lets the others report.
    ASSERT_EQ(run.send_results.size(), static_cast<size_t>(messages));
    for (int i = 0; i < messages; ++i) EXPECT_EQ(run.send_results[i], std::to_string(expected[i].size())) << i;
}

// --- traces --------------------------------------------------------------------

int count_lines(const std::string& path, const std::string& line) {
    // Whole lines are compared, so "j'envoie un doublon" does not also count "j'envoie un doublon
    // du syn", as a substring search would.
    return static_cast<int>(std::ranges::count(lines_of(read_file(path)), line));
}

}  // namespace rel
