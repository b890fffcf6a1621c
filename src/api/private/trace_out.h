// SPDX-License-Identifier: MIT
// Where the trace goes. Standard output unless the application chose another
// stream, or none, with vyr_tcp_trace_to(); every line of the trace, core and
// protocol alike, is written through these.
#ifndef VYRTCP_TRACE_OUT_H
#define VYRTCP_TRACE_OUT_H

#include <cstdio>

namespace vyrtcp::detail {

// The stream the trace goes to now; null when it is silenced.
FILE* trace_stream();

// The line and a newline, as puts() writes them, in one locked write.
void trace_puts(const char* line);

void trace_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Says why the process ends, then ends it with status 1. The line goes to the
// trace's stream, or to standard error when the trace is silenced, so that the
// cause never vanishes. Standard output is flushed under its lock, which is
// kept through exit(): the flush at exit takes no lock, and a thread of the
// application flushing the same buffer meanwhile would write it twice.
[[noreturn]] void fatal_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vyrtcp::detail

#endif
