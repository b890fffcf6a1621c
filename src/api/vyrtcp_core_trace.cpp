// SPDX-License-Identifier: MIT
// The trace's stream. Until vyr_tcp_trace_to() is called it is stdout itself,
// looked up at each line, so the programs' output is exactly what plain stdio
// calls would make of it.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core_poll.h"
#include "trace_out.h"
#include "vyrtcp.h"

using namespace vyrtcp::detail;

namespace {

struct HeldLines {
    bool on = false;
    std::string lines;
};

thread_local HeldLines held;

// Commits wait here for the stream's lock: a writer that holds it is usually
// done within microseconds, sooner than a sleep on the lock and the wake-up.
poll_site stream_lock_waits;

void lock_stream(FILE* out) {
    poll_wait wait(stream_lock_waits);
    if (!wait.spin([out] { return ftrylockfile(out) == 0; })) flockfile(out);
}

}  // namespace

TraceHold::TraceHold(bool on) : was_(held.on) {
    if (!on) trace_commit();
    held.on = on;
}

// A scope within one that holds leaves its lines to the outer one's commit.
TraceHold::~TraceHold() {
    if (!was_) trace_commit();
    held.on = was_;
}

std::string* vyrtcp::detail::trace_held() {
    if (!held.on || trace_stream() == nullptr) return nullptr;
    return &held.lines;
}

void vyrtcp::detail::trace_commit() {
    if (held.lines.empty()) return;
    FILE* out = trace_stream();
    if (out != nullptr) {
        lock_stream(out);
        std::fwrite(held.lines.data(), 1, held.lines.size(), out);
        funlockfile(out);
    }
    held.lines.clear();
}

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
    if (std::string* h = trace_held()) {
        h->append(line);
        h->push_back('\n');
        return;
    }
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
    if (std::string* h = trace_held()) {
        va_list again;
        va_copy(again, args);
        const int n = std::vsnprintf(nullptr, 0, format, again);
        va_end(again);
        if (n > 0) {
            const size_t at = h->size();
            h->resize(at + static_cast<size_t>(n) + 1);
            std::vsnprintf(h->data() + at, static_cast<size_t>(n) + 1, format, args);
            h->resize(at + static_cast<size_t>(n));
        }
    } else {
        std::vfprintf(out, format, args);
    }
    va_end(args);
}

void vyrtcp::detail::fatal_exit(const char* format, ...) {
    // What this thread held goes before the line that ends the process.
    trace_commit();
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
