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

// --- programs of this build -----------------------------------------------------------
// A cross build runs its tests through an emulator (CMAKE_CROSSCOMPILING_EMULATOR),
// and every program of the build that a test starts must go through it too:
// the machine cannot run it otherwise.

// Whether this build's programs run through an emulator.
bool emulated();
// The command that runs `command` (a program of this build and its
// arguments) on this machine: the emulator's words first, where there is one.
std::vector<std::string> program_command(const std::vector<std::string>& command);

// Thread ids of process `pid`, as the kernel lists them. Under an emulator
// they include the emulator's own threads.
std::vector<pid_t> thread_ids(pid_t pid);

// The system call that thread `tid` of `pid` is blocked in, as this build
// numbers it (SYS_read...), or -1 while it runs (or when it cannot be told).
// `first_arg`, when given, gets the call's first argument. Under an emulator
// the kernel sees the host's calls the emulator makes for the program's, and
// only those the tests look for can be told.
long blocked_syscall(pid_t pid, pid_t tid, unsigned long* first_arg = nullptr);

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
