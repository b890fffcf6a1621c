// SPDX-License-Identifier: MIT
// A long run through the library under heavy loss: every message must arrive
// exactly once and in order, and both processes' memory must stay flat.
#ifndef VYRTCP_BENCH_SOAK_H
#define VYRTCP_BENCH_SOAK_H

#include "options.h"

namespace bench {

int soak(const Options& o);

// The two processes, started by the benchmark's own executable. Each writes a
// progress record to `fd` at every milestone of a run of `n` messages.
int child_soak_client(int n, int loss, int tmo, unsigned seed, int fd);
int child_soak_server(int n, int loss, int tmo, unsigned seed, int fd);

}  // namespace bench

#endif
