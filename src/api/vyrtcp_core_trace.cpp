// SPDX-License-Identifier: MIT
// The trace's stream. Until vyr_tcp_trace_to() is called it is stdout itself,
// looked up at each line, so the programs' output is exactly what plain stdio
// calls would make of it.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "core_poll.h"
#include "marks.h"
#include "trace_out.h"
#include "vyrtcp.h"

using namespace vyrtcp::detail;

namespace {

struct HeldLines {
    bool on = false;
    bool counted = false;  // in `holding`, from its first line to its commit or pass
    std::string lines;
};

thread_local HeldLines held;

// Threads with lines held and not yet written or passed on, and whether the
// process is ending: then no thread starts holding, and the end waits for
// those that do, so that the last flush finds their lines in the stream. A
// thread counts itself before it looks at `ending`, and the end sets `ending`
// before it counts: one of the two always sees the other (sequentially
// consistent).
std::atomic<int> holding{0};
std::atomic<bool> ending{false};

// Commits wait here for the stream's lock: a writer that holds it is usually
// done within microseconds, sooner than a sleep on the lock and the wake-up.
poll_site stream_lock_waits;

void lock_stream(FILE* out) {
    poll_wait wait(stream_lock_waits);
    if (!wait.spin([out] { return ftrylockfile(out) == 0; })) flockfile(out);
}

// Lines passed on and not yet on the stream, in the order they were passed.
// They are written only under the stream's lock, and taken out of here under
// that lock too, so that they reach the stream ahead of anything the thread
// that passed them writes afterwards.
// Never destroyed: the reception thread may still pass lines while the
// process exits.
std::mutex passed_mutex;
std::string& passed = *new std::string;
std::atomic<bool> any_passed{false};
// Past this many bytes a thread that passes lines writes them itself: nobody
// may be taking messages to write them.
constexpr size_t kPassedMax = 16384;
// What a thread writes passed lines from: the buffers change hands, so that
// neither side allocates once both have grown.
thread_local std::string passed_out;

// With the stream locked by the caller.
void write_passed(FILE* out) {
    if (!any_passed.load(std::memory_order_acquire)) return;
    {
        std::lock_guard<std::mutex> g(passed_mutex);
        passed_out.swap(passed);
        any_passed.store(false, std::memory_order_relaxed);
    }
    if (out != nullptr) std::fwrite(passed_out.data(), 1, passed_out.size(), out);
    passed_out.clear();
}

void uncount() {
    if (held.counted) {
        held.counted = false;
        holding.fetch_sub(1);
    }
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
    if (!held.counted) {
        holding.fetch_add(1);
        if (ending.load()) {
            // Straight to the stream, as a thread that never held would.
            holding.fetch_sub(1);
            return nullptr;
        }
        held.counted = true;
    }
    return &held.lines;
}

size_t vyrtcp::detail::trace_held_mark() {
    const std::string* h = trace_held();
    return h != nullptr ? h->size() : std::string::npos;
}

TraceBefore::TraceBefore(size_t mark) : mark_(mark), from_(mark == std::string::npos ? mark : held.lines.size()) {}

TraceBefore::~TraceBefore() {
    // Nothing held between the mark and the scope, or a commit or a pass
    // within the scope: the lines stay where they are.
    if (mark_ == std::string::npos || mark_ >= from_ || !held.on || held.lines.size() < from_) return;
    std::rotate(held.lines.begin() + static_cast<std::ptrdiff_t>(mark_),
                held.lines.begin() + static_cast<std::ptrdiff_t>(from_), held.lines.end());
}

void vyrtcp::detail::trace_commit() {
    FILE* out = held.lines.empty() && !any_passed.load(std::memory_order_acquire) ? nullptr : trace_stream();
    if (out != nullptr) {
        lock_stream(out);
        write_passed(out);
        std::fwrite(held.lines.data(), 1, held.lines.size(), out);
    }
    held.lines.clear();
    // Uncounted under the stream's lock: the end of the process, once it has
    // that lock and finds no holder, can flush knowing every line is in.
    uncount();
    if (out != nullptr) funlockfile(out);
}

void vyrtcp::detail::trace_pass_on() {
    if (!held.lines.empty()) {
        bool full;
        {
            std::lock_guard<std::mutex> g(passed_mutex);
            passed.append(held.lines);
            full = passed.size() > kPassedMax;
            any_passed.store(true, std::memory_order_release);
        }
        held.lines.clear();
        if (full) trace_write_passed();
    }
    // The lines are in `passed` before the count drops: an end that finds no
    // holder finds them there.
    uncount();
}

void vyrtcp::detail::trace_write_passed() {
    if (!any_passed.load(std::memory_order_acquire)) return;
    FILE* out = trace_stream();
    if (out == nullptr) {
        write_passed(nullptr);
        return;
    }
    lock_stream(out);
    write_passed(out);
    funlockfile(out);
}

void vyrtcp::detail::trace_lock_for_exit(FILE* stream) {
    // The process is ending: its marks, if it keeps any, are complete.
    marks_write();
    trace_commit();
    ending.store(true);
    for (;;) {
        flockfile(stream);
        if (holding.load() == 0) break;
        // A holder writes within microseconds once it has the lock.
        funlockfile(stream);
        timespec pause{0, 50000};
        nanosleep(&pause, nullptr);
    }
    // Lines passed on for a taker who will not come.
    FILE* out = trace_stream();
    if (out != stream && out != nullptr) flockfile(out);
    write_passed(out);
    if (out != stream && out != nullptr) funlockfile(out);
}

static std::atomic<bool> dispatcher_holds{false};

void vyrtcp::detail::trace_dispatcher_prints_held() { dispatcher_holds.store(true, std::memory_order_relaxed); }
bool vyrtcp::detail::trace_dispatcher_holds() { return dispatcher_holds.load(std::memory_order_relaxed); }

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
    // What this thread held goes before the line that ends the process, and
    // so does what other threads hold.
    trace_lock_for_exit(stdout);
    FILE* out = trace_stream();
    if (out == nullptr) out = stderr;
    // Always standard output first, then the trace's stream: no other thread
    // takes two stream locks, so this order cannot meet its reverse.
    if (out != stdout) flockfile(out);
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fflush(out);
    std::fflush(stdout);
    std::exit(1);
}
