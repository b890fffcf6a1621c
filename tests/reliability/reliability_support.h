// SPDX-License-Identifier: MIT
// Support code for the reliability tests: the two library ends run as child
// processes whose trace goes to files, and framed records that the children
// send back to the test through a pipe. The raw UDP endpoints that play a
// scripted peer or a stranger, and the wire form, are the shared ones.
#ifndef RELIABILITY_SUPPORT_H
#define RELIABILITY_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "vyrtcp.h"

namespace rel {

using namespace vyrtest;

// The i-th message of a run: its number in text, then a filler whose length
// changes from one message to the next, so that a lost, repeated or swapped
// message can never pass for its neighbour.
std::string numbered_message(int i);

// --- child processes ------------------------------------------------------------

// A record sent from a child to the test: a kind letter and bytes.
struct Record {
    char kind = 0;
    std::string bytes;
};

// A pipe of records. Each record goes out in one write, so records written by
// two threads of a child never mix.
class RecordPipe {
public:
    RecordPipe();
    ~RecordPipe();
    RecordPipe(const RecordPipe&) = delete;
    RecordPipe& operator=(const RecordPipe&) = delete;

    void send(char kind, const std::string& bytes = {}) const;  // child side
    // The test closes its copy of the writing end once the child is started,
    // so that a child's end reads as end of file.
    void close_write();
    // The next record within `within`; nothing on time-out or end of file.
    std::optional<Record> next(Clock::duration within);
    // Records already waiting, without blocking.
    std::vector<Record> waiting();

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

// A child process running `body`, its standard output sent to the file
// `trace_path` (to /dev/null when empty). The child ends with the body's
// result; stop() sends SIGTERM first, on which a library end flushes its
// trace.
class ChildProcess : public Process {
public:
    ChildProcess(const std::string& trace_path, const std::function<int()>& body);
};

// --- the library ends -------------------------------------------------------------

struct EndOptions {
    int timeout_ms = 1000;
    unsigned short loss_rate = 0;
    unsigned seed = 1;                  // for the loss emulator's generator
    std::function<void()> before_start;  // runs in the child before any socket call
};

// Server role on protocol port 1234. Sends 'R' once its socket is ACCEPTING,
// then 'D' with every message vyr_tcp_recv() delivers, until it is stopped.
int run_library_server(const EndOptions& o, const RecordPipe& out);

// Client role: connects to protocol port 1234, sends messages 0 to count - 1
// and sends 'S' with each vyr_tcp_send() result (as decimal text).
int run_library_client(const EndOptions& o, int count, const RecordPipe& out);

// Both ends at once: the server started first and ACCEPTING before the
// client starts. Every delivered message and every send result is collected
// until the client ends and all its messages are delivered, or `limit`; or
// until the exchange stalls: the server not ready, no message delivered, or
// the client not ended, within `stall` of the step before.
struct PairOptions {
    int messages = 100;
    EndOptions server;
    EndOptions client;
    Clock::duration limit = 60s;
    Clock::duration stall = 10s;
};

struct PairRun {
    std::vector<std::string> delivered;  // in order of delivery, extra ones included
    std::vector<std::string> send_results;
    std::string client_status;           // describe() once it ended or the limit passed
    std::string server_status;           // describe() just before it was stopped
    bool completed = false;              // the client ended with 0 within the limit
    std::string stalled;                 // what did not come in time, when the exchange stalled
    double seconds = 0;
    std::string server_trace, client_trace;  // paths
};

PairRun run_pair(const PairOptions& o, const std::string& dir);

// Every message delivered once and in order, the client's status 0 and the
// server still up, and each vyr_tcp_send() result the message's length.
void expect_each_message_once_in_order(const PairRun& run, int messages);

// --- traces --------------------------------------------------------------------

// How many lines of the file are exactly `line`.
int count_lines(const std::string& path, const std::string& line);

}  // namespace rel

#endif
