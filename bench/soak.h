// SPDX-License-Identifier: MIT
// A long run through the library under heavy loss: every message must arrive
// exactly once and in order, and both processes' memory must stay flat.
#ifndef VYRTCP_BENCH_SOAK_H
#define VYRTCP_BENCH_SOAK_H

#include "children.h"
#include "options.h"

namespace bench {

int soak(const Options& o);

// The two processes, started by the benchmark's own executable. Each writes a
// progress record at every milestone of the run.
int child_soak_client(const SoakArgs& a);
int child_soak_server(const SoakArgs& a);

}  // namespace bench

#endif
