// SPDX-License-Identifier: MIT
// The benchmark's modes, each a table on standard output:
//
//   compare  UDP and TCP ping-pong, the real server and client programs (their
//            steady rate, the connection set-up cancelled out by timing two
//            runs of different lengths), the library's vyr_tcp_send latency
//            against the real server, and the programs' peak memory; with a
//            second build (polling off), its programs and library beside.
//   idle     the CPU a server uses while it waits with no client, and a
//            connected pair with no messages, for each build.
//   loss     time per message through the library at 0..40 % loss with a
//            lowered time-out, beside the stop-and-wait model; writes a CSV.
//   waits    the library's client repeating a DATA that is never acknowledged:
//            how late each repeat comes after its time-out, and the CPU the
//            client uses meanwhile.
//   instr    the programs under callgrind, a short and a long run each, so
//            that a script can subtract the two (see bench/report.py).
//   soak     a long run through the library under heavy loss: every message
//            exactly once and in order, and both processes' memory at
//            milestones (declared in soak.h).
#ifndef VYRTCP_BENCH_MODES_H
#define VYRTCP_BENCH_MODES_H

#include "options.h"

namespace bench {

int compare(const Options& o);
int idle(const Options& o);
int loss_sweep(const Options& o);
int waits(const Options& o);
int instr(const Options& o);

}  // namespace bench

#endif
