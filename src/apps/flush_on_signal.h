// Output is never lost at an interruption: SIGINT and SIGTERM are taken by a
// thread of their own, which flushes standard output and then lets the signal
// end the process as it would have (a shell sees 128 + its number).
#ifndef VYRTCP_FLUSH_ON_SIGNAL_H
#define VYRTCP_FLUSH_ON_SIGNAL_H

// Call first thing in main(), before any other thread exists: the threads
// started later inherit the blocked signals.
void flush_stdout_on_signal();

#endif
