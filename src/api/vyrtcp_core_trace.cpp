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

// The calling thread's lines, while it holds them.
thread_local TraceLines* lines_here = nullptr;

// How many buffers hold lines not yet written or passed on, and whether the
// process is ending (kEnding): then no thread starts holding, and the end waits
// for the lines held already, so that the last flush finds them in the
// stream. One word for both: a holder that counts itself and the end that
// marks it are ordered one way or the other, and each sees the other's mark.
constexpr int kEnding = 1 << 30;
std::atomic<int> holding{0};

// Commits wait here for the stream's lock: a writer that holds it is usually
// done within microseconds, sooner than a sleep on the lock and the wake-up.
poll_site stream_lock_waits;

void lock_stream(FILE* out) {
    lock_after_polling(stream_lock_waits, [out] { return ftrylockfile(out) == 0; }, [out] { flockfile(out); });
}

// Lines passed on and not yet taken, in the order they were passed, under
// passed_mutex. The reception thread appends to them there; a writer takes
// them all at once by swapping the buffer for an empty one, so that neither
// holds that lock for longer than a copy of one PDU's lines: a reception
// thread that met the lock held slept for a wake-up, several round trips.
// Never destroyed: the reception thread may still pass lines while the
// process exits.
std::mutex passed_mutex;
std::string& passed = *new std::string;
std::atomic<bool> any_passed{false};
// Bytes ever passed on: the place of a line among all those passed, which a
// message queued marks. Written under passed_mutex, read without it as a mark.
std::atomic<unsigned long long> passed_end{0};
// The reception thread polls for passed_mutex before it sleeps on it.
poll_site pass_lock_waits;
// Past this many bytes a thread that passes lines writes them itself: nobody
// may be taking messages to write them. A getter that naps while messages
// keep coming leaves the lines of several dozen of them, up to 3 KB each.
constexpr size_t kPassedMax = 1 << 20;

// Lines taken from `passed` and not yet all written, under taken_mutex, which
// only writers take (before passed_mutex, never after): those up to a
// message's place go out as the message is taken, the rest wait for the
// messages after it. `taken_from` is where the unwritten ones begin;
// `taken_end` counts the bytes ever taken. `incoming` is the empty buffer
// swapped for `passed`, its room kept from one swap to the next.
std::mutex taken_mutex;
std::string& taken = *new std::string;
std::string& incoming = *new std::string;
size_t taken_from = 0;
unsigned long long taken_end = 0;

// With the stream locked by the caller: the lines passed on up to the mark
// `upto`, or all of them.
void write_passed(FILE* out, unsigned long long upto = ~0ULL) {
    if (!any_passed.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> t(taken_mutex);
    if (upto > taken_end) {
        {
            std::lock_guard<std::mutex> g(passed_mutex);
            incoming.swap(passed);
            taken_end = passed_end.load(std::memory_order_relaxed);
            // Everything passed is in hand and goes out below: none is left.
            if (upto >= taken_end) any_passed.store(false, std::memory_order_relaxed);
        }
        if (taken_from == taken.size()) {
            taken.swap(incoming);
            taken_from = 0;
        } else {
            taken.append(incoming);
        }
        incoming.clear();
    }
    const size_t unwritten = taken.size() - taken_from;
    const unsigned long long first = taken_end - unwritten;
    const size_t n = upto >= taken_end ? unwritten : upto > first ? static_cast<size_t>(upto - first) : 0;
    if (out != nullptr && n != 0) std::fwrite(taken.data() + taken_from, 1, n, out);
    taken_from += n;
    if (taken_from == taken.size()) {
        taken.clear();
        taken_from = 0;
    } else if (taken_from > taken.size() / 2) {
        // What is written goes once it is most of the buffer: what is moved
        // then is less than what was written since the last time.
        taken.erase(0, taken_from);
        taken_from = 0;
    }
}

}  // namespace

TraceLines::TraceLines() : outer_(lines_here) { lines_here = this; }

TraceLines::~TraceLines() {
    commit();
    lines_here = outer_;
}

TraceLines* TraceLines::of_this_thread() { return lines_here; }

std::string* TraceLines::held() {
    TraceLines* l = lines_here;
    if (l == nullptr || l->straight_ || trace_stream() == nullptr) return nullptr;
    if (!l->counted_) {
        if ((holding.fetch_add(1) & kEnding) != 0) {
            // Straight to the stream, as a thread that never held would.
            holding.fetch_sub(1);
            return nullptr;
        }
        l->counted_ = true;
    }
    return &l->text_;
}

void TraceLines::uncount() {
    if (counted_) {
        counted_ = false;
        holding.fetch_sub(1);
    }
}

void TraceLines::move_to(size_t at, size_t from) {
    // Nothing laid out before the act, or a commit or a pass since: the lines
    // stay where they are.
    if (at >= from || straight_ || text_.size() < from) return;
    std::rotate(text_.begin() + static_cast<std::ptrdiff_t>(at), text_.begin() + static_cast<std::ptrdiff_t>(from),
                text_.end());
}

void TraceLines::commit() {
    FILE* out = text_.empty() && !any_passed.load(std::memory_order_acquire) ? nullptr : trace_stream();
    if (out != nullptr) {
        lock_stream(out);
        write_passed(out);
        std::fwrite(text_.data(), 1, text_.size(), out);
    }
    text_.clear();
    // Uncounted under the stream's lock: the end of the process, once it has
    // that lock and finds no holder, can flush knowing every line is in.
    uncount();
    if (out != nullptr) funlockfile(out);
}

void TraceLines::pass_on() {
    if (!text_.empty()) {
        bool full;
        {
            lock_after_polling(pass_lock_waits, [] { return passed_mutex.try_lock(); }, [] { passed_mutex.lock(); });
            std::lock_guard<std::mutex> g(passed_mutex, std::adopt_lock);
            passed.append(text_);
            passed_end.store(passed_end.load(std::memory_order_relaxed) + text_.size(), std::memory_order_relaxed);
            full = passed.size() > kPassedMax;
            any_passed.store(true, std::memory_order_release);
        }
        text_.clear();
        if (full) trace_write_passed();
    }
    // The lines are in `passed` before the count drops: an end that finds no
    // holder finds them there.
    uncount();
}

TraceLines::Straight::Straight(TraceLines& lines) : lines_(lines) {
    lines_.commit();
    lines_.straight_ = true;
}

TraceLines::Straight::~Straight() { lines_.straight_ = false; }

void vyrtcp::detail::trace_write_passed() { trace_write_passed_upto(~0ULL); }

unsigned long long vyrtcp::detail::trace_passed_mark() { return passed_end.load(std::memory_order_relaxed); }

void vyrtcp::detail::trace_write_passed_upto(unsigned long long mark) {
    if (!any_passed.load(std::memory_order_acquire)) return;
    FILE* out = trace_stream();
    if (out == nullptr) {
        write_passed(nullptr, mark);
        return;
    }
    lock_stream(out);
    write_passed(out, mark);
    funlockfile(out);
}

void vyr_tcp_trace_end(FILE* stream) {
    // The process is ending: its marks, if it keeps any, are complete.
    marks_write();
    if (TraceLines* l = lines_here) l->commit();
    else trace_write_passed();
    holding.fetch_or(kEnding);
    for (;;) {
        flockfile(stream);
        if (holding.load() == kEnding) break;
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

// The stream chosen by vyr_tcp_trace_to(), or `follow_stdout` until then:
// standard output, looked up at each line.
static char follow_stdout_mark;
static FILE* const follow_stdout = reinterpret_cast<FILE*>(&follow_stdout_mark);
static std::atomic<FILE*> trace_chosen{follow_stdout};

void vyr_tcp_trace_to(FILE* stream) { trace_chosen.store(stream, std::memory_order_release); }

FILE* vyrtcp::detail::trace_stream() {
    FILE* chosen = trace_chosen.load(std::memory_order_acquire);
    return chosen == follow_stdout ? stdout : chosen;
}

void vyrtcp::detail::trace_puts(const char* line) {
    if (std::string* h = TraceLines::held()) {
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
    if (std::string* h = TraceLines::held()) {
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
    vyr_tcp_trace_end(stdout);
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
