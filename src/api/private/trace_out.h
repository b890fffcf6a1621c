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

// The lines a thread lays out while it holds them back from the stream: the
// reception loop owns one, from one read to the next, so that the stream's
// lock and the write(2) of a full stream buffer never delay the
// acknowledgement, and hands it to the dispatcher. While it exists, every
// line its thread prints collects in it, and goes out in one locked write
// when it is committed.
//
// Each thread's lines keep their order; among threads, held lines reach the
// stream as they would from a thread that ran a little later, so the owner
// commits, or passes its lines on, before anything another thread can see (a
// queued message, a state another thread waits for, a thread it starts) and
// before it waits.
class TraceLines {
public:
    TraceLines();
    // Commits what is left.
    ~TraceLines();
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;

    // The calling thread's lines, or null when they go straight to the stream.
    static TraceLines* of_this_thread();

    // Writes the lines passed on (below), then these, in one locked write.
    void commit();

    // Hands the lines on, to be written by whichever thread next writes
    // passed lines: the application thread when it takes a message from the
    // receive queue, or this thread when it commits or before it blocks. The
    // reception loop passes its lines on after an acknowledgement: the
    // stream's lock and the write(2) of a full buffer then fall to the
    // application thread, which has the time for them, and not on the path of
    // the next message. Passed lines keep their order among themselves and
    // reach the stream before anything their thread commits later.
    void pass_on();

    // Does `act`, then lays out with `tell` the lines that go in ahead of
    // those `act` printed: the owner may act first and lay out afterwards the
    // lines that tell of what led to the act, off the act's path, and the
    // stream still reads in the order things happened.
    template <class Act, class Tell>
    void act_then_tell(Act act, Tell tell) {
        // Lines that go straight to the stream cannot be put back in order.
        if (held() == nullptr) {
            tell();
            act();
            return;
        }
        const size_t at = text_.size();
        act();
        const size_t from = text_.size();
        tell();
        move_to(at, from);
    }

    // Within its scope the lines go straight to the stream, after a commit:
    // for the rules that change what another thread waits for, or start one,
    // and print as they act.
    class Straight {
    public:
        explicit Straight(TraceLines& lines);
        ~Straight();
        Straight(const Straight&) = delete;
        Straight& operator=(const Straight&) = delete;

    private:
        TraceLines& lines_;
    };

    // Where the calling thread's next line goes: its lines' text, or null for
    // the stream.
    static std::string* held();

private:
    void move_to(size_t at, size_t from);
    void uncount();

    TraceLines* const outer_;
    bool straight_ = false;
    bool counted_ = false;  // in the holders' count, from its first line to its commit or pass
    std::string text_;
};

// Writes the lines passed on, if any, in one locked write: before a thread
// blocks, and before a message taken from the queue is handed over, so that
// its lines are on the stream before the application can print it.
void trace_write_passed();

// Where the lines passed on so far end: a message queued now carries this
// mark, and its getter writes the passed lines up to it alone, those that
// came before the message; the lines passed after it wait for the message
// they lead to, or for the next write of them all.
unsigned long long trace_passed_mark();
void trace_write_passed_upto(unsigned long long mark);

// Says why the process ends, then ends it with status 1. The line goes to the
// trace's stream, or to standard error when the trace is silenced, so that the
// cause never vanishes. Standard output is flushed under its lock, which is
// kept through exit(): the flush at exit takes no lock, and a thread of the
// application flushing the same buffer meanwhile would write it twice.
[[noreturn]] void fatal_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vyrtcp::detail

#endif
