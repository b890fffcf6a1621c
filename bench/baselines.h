// SPDX-License-Identifier: MIT
// The round-trip limits beside which VYR-TCP is measured: a raw UDP ping-pong
// between two processes on the two fixed ports (blocking, and polling before
// it blocks, the limit of a polled design), and kernel TCP with a one-byte
// application acknowledgement, the transport a user would pick instead.
#ifndef VYRTCP_BENCH_BASELINES_H
#define VYRTCP_BENCH_BASELINES_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct PingPong {
    double rate = 0;  // messages per second
    double p50_us = 0, p99_us = 0;
    double cpu_us = 0;  // user + system time of both processes per message
};

// Rate and percentiles of `lat_us`, which took `total_ns` in all.
PingPong summarise(const std::vector<double>& lat_us, int64_t total_ns);

// The warm-up left out of the figures of a run of `n` messages.
int warmup_of(int n);

// How long a polled wait tries the socket before it blocks.
constexpr int kPollWindowUs = 20;

// What each side of a traced ping-pong writes per message, as a traced
// program would: that many bytes through stdio, with its default buffering,
// to a regular file of its own, right after its datagram has left.
struct PingPongTrace {
    double client_bytes = 0, echo_bytes = 0;  // per message
    std::string client_file, echo_file;
};

// With `run_ns` > 0, the run ends after that time, or after `n` messages if
// they come first.
PingPong udp_pingpong(int size, int n, bool polled, const PingPongTrace* trace = nullptr, int64_t run_ns = 0);
PingPong tcp_pingpong(int size, int n);

}  // namespace bench

#endif
