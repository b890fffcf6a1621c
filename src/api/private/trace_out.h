// SPDX-License-Identifier: MIT
// Where the trace goes. Standard output unless the application chose another
// stream, or none, with vyr_tcp_trace_to(); every line of the trace, core and
// protocol alike, is written through these.
#ifndef VYRTCP_TRACE_OUT_H
#define VYRTCP_TRACE_OUT_H

#include <cstdio>
#include <string>

namespace vyrtcp::detail {

// The stream the trace goes to now; null when it is silenced.
FILE* trace_stream();

// The line and a newline, as puts() writes them, in one locked write.
void trace_puts(const char* line);

void trace_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A thread may hold its lines back from the stream for a while: they collect
// in a buffer of its own and go out in one locked write when it commits them.
// Each thread's lines keep their order; among threads, held lines reach the
// stream as they would from a thread that ran a little later, so a thread
// commits, or passes its lines on (trace_pass_on), before anything another
// thread can see (a queued message, a state another thread waits for, a
// thread it starts) and before it waits. The reception thread holds its lines
// from one read to the next, so that the stream's lock and the write(2) of a
// full stream buffer never delay the acknowledgement.
class TraceHold {
public:
    // Holding on or off until the end of the scope; turned off, it commits
    // first, so that the scope's lines go straight to the stream. At the end
    // of the scope, a thread that held nothing before commits.
    explicit TraceHold(bool on);
    ~TraceHold();
    TraceHold(const TraceHold&) = delete;
    TraceHold& operator=(const TraceHold&) = delete;

private:
    const bool was_;
};

// The calling thread's held lines, when it holds them; null when its lines go
// straight to the stream.
std::string* trace_held();

// Where the calling thread's held lines end now, for a TraceBefore; npos when
// its lines go straight to the stream.
size_t trace_held_mark();

// Lines held within its scope go in at `mark`, ahead of those held since: a
// thread may act first and lay out afterwards the lines that tell of what
// led to the act, off the act's path, and the stream still reads in the order
// things happened. With no mark (npos) lines stay where they fall.
class TraceBefore {
public:
    explicit TraceBefore(size_t mark);
    ~TraceBefore();
    TraceBefore(const TraceBefore&) = delete;
    TraceBefore& operator=(const TraceBefore&) = delete;

private:
    const size_t mark_;
    const size_t from_;
};

// Writes the lines passed on (below), then the calling thread's held lines,
// to the stream, in one locked write.
void trace_commit();

// Hands the calling thread's held lines on, to be written by whichever thread
// next writes passed lines: the application thread when it takes a message
// from the receive queue, or the thread that passed them when it commits or
// before it blocks. The reception thread passes its lines on after an
// acknowledgement: the stream's lock and the write(2) of a full buffer then
// fall to the application thread, which has the time for them, and not on the
// path of the next message. Passed lines keep their order among themselves
// and reach the stream before anything their thread commits later.
void trace_pass_on();

// Writes the lines passed on, if any, in one locked write: before a thread
// blocks, and before a message taken from the queue is handed over, so that
// its lines are on the stream before the application can print it.
void trace_write_passed();

// The protocol's dispatcher prints only through these functions, and says so
// before the reception thread starts: that thread then keeps the lines of a
// read held into the dispatcher's own. Any other dispatcher may print through
// stdio directly, so the lines of the read it is handed are written first.
void trace_dispatcher_prints_held();
bool trace_dispatcher_holds();

// Takes `stream`'s lock for the end of the process and keeps it. From then on
// no thread starts holding lines, and the lines that threads hold when it is
// called reach the streams first: a flush at exit or at a signal, under this
// lock, leaves none of them behind. The calling thread's own go first.
void trace_lock_for_exit(FILE* stream);

// Says why the process ends, then ends it with status 1. The line goes to the
// trace's stream, or to standard error when the trace is silenced, so that the
// cause never vanishes. Standard output is flushed under its lock, which is
// kept through exit(): the flush at exit takes no lock, and a thread of the
// application flushing the same buffer meanwhile would write it twice.
[[noreturn]] void fatal_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vyrtcp::detail

#endif
