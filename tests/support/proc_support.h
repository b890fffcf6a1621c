// SPDX-License-Identifier: MIT
// What the tests and the benchmark both need around processes, with no test
// framework: reading a file, counting a text in another, a registry of child
// processes that a failure or a signal can end at once, and one answer to
// "has the server taken in everything it was sent".
#ifndef VYRTCP_PROC_SUPPORT_H
#define VYRTCP_PROC_SUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vyrproc {

std::string read_file(const std::string& path);
int count_of(const std::string& text, const std::string& needle);

// Thread ids of process `pid`, as the kernel lists them.
std::vector<pid_t> thread_ids(pid_t pid);

// The system call that thread `tid` of `pid` is blocked in, or -1 while it
// runs (or when it cannot be told).
long blocked_syscall(pid_t pid, pid_t tid);

// Whether the server is idle right now: its reception thread blocked in
// recvfrom and its main thread in a futex wait (accept's or the queue's).
bool server_idle_now(pid_t server);

// Waits until the server has been idle at two looks a few milliseconds apart,
// so that a thread that was just woken has no room left. Once the client has
// had its last acknowledgement, this means the server has printed everything
// it received. False after `within_ms` without it.
bool wait_server_idle(pid_t server, int within_ms);

void sleep_ms(int ms);

// --- a registry of child processes --------------------------------------------------
// Plain storage that a signal handler may read: end_children() is
// async-signal-safe, so a deadline's handler can leave no child behind.
// Only the process that made the first record ends anything: a forked child
// that calls it does nothing.

// False when the registry is full (it holds a few dozen).
bool track_child(pid_t pid);
void untrack_child(pid_t pid);
// SIGKILL to every tracked child, then reaps them all.
void end_children();

}  // namespace vyrproc

#endif
