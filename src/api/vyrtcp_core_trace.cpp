// SPDX-License-Identifier: MIT
// The trace's stream. Until vyr_tcp_trace_to() is called it is stdout itself,
// looked up at each line, so the programs' output is exactly what plain stdio
// calls would make of it.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "trace_out.h"
#include "vyrtcp.h"

using namespace vyrtcp::detail;

static std::atomic<bool> trace_redirected{false};
static std::atomic<FILE*> trace_chosen{nullptr};

void vyr_tcp_trace_to(FILE* stream) {
    trace_chosen.store(stream, std::memory_order_relaxed);
    trace_redirected.store(true, std::memory_order_release);
}

FILE* vyrtcp::detail::trace_stream() {
    if (!trace_redirected.load(std::memory_order_acquire)) return stdout;
    return trace_chosen.load(std::memory_order_relaxed);
}

void vyrtcp::detail::trace_puts(const char* line) {
    FILE* out = trace_stream();
    if (out == stdout) {
        std::puts(line);
    } else if (out != nullptr) {
        flockfile(out);
        std::fputs(line, out);
        std::fputc('\n', out);
        funlockfile(out);
    }
}

void vyrtcp::detail::trace_printf(const char* format, ...) {
    FILE* out = trace_stream();
    if (out == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
}

void vyrtcp::detail::fatal_exit(const char* format, ...) {
    FILE* out = trace_stream();
    if (out == nullptr) out = stderr;
    // Always standard output first, then the trace's stream: no other thread
    // takes two stream locks, so this order cannot meet its reverse.
    flockfile(stdout);
    if (out != stdout) flockfile(out);
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fflush(out);
    std::fflush(stdout);
    std::exit(1);
}
