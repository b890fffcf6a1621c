// SPDX-License-Identifier: MIT
// Output is not lost at an interruption, nor can a stalled reader keep the
// program alive: SIGINT and SIGTERM are taken by a thread of their own, which
// flushes standard output, waiting for it at most kFlushWaitMs, and then lets
// the signal end the process as it would have (a shell sees 128 + its number).
// A signal the program started with ignored stays ignored. When the thread
// cannot be started, both signals keep their default action.
#ifndef VYRTCP_FLUSH_ON_SIGNAL_H
#define VYRTCP_FLUSH_ON_SIGNAL_H

// Long enough for a reader that is slow but reads; short enough that a user
// pressing CTRL+C sees the program go at once.
constexpr long kFlushWaitMs = 1000;

// Call first thing in main(), before any other thread exists: the threads
// started later inherit the blocked signals.
void flush_stdout_on_signal();

// The way out of main(): `return end_main(status);`. Standard output is
// flushed under its lock, which stays held while the process ends. The flush
// at exit takes no lock: left with bytes to write, it could be writing them
// into a stalled pipe when a signal's flush writes the same bytes again.
int end_main(int status);

#endif
