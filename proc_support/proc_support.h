// SPDX-License-Identifier: MIT
// What the tests and the benchmark both need around processes, with no test
// framework: starting a program or a forked body, a folder of their files,
// reading a file, counting a text in another, a registry of child processes
// that a failure or a signal can end at once, and one answer to "has the
// server taken in everything it was sent".
#ifndef VYRTCP_PROC_SUPPORT_H
#define VYRTCP_PROC_SUPPORT_H

#include <sys/types.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace vyrproc {

std::string read_file(const std::string& path);
int count_of(const std::string& text, const std::string& needle);

// --- programs of this build -----------------------------------------------------------
// A cross build runs its tests through an emulator (CMAKE_CROSSCOMPILING_EMULATOR),
// and every program of the build that a test starts must go through it too:
// the machine cannot run it otherwise. spawn() sees to it.

// Whether this build's programs run through an emulator.
bool emulated();
// The command that runs `command` here: under the emulator, when its first
// word is the path of a program built for the emulated machine, the
// emulator's words and then `command`; otherwise `command` itself.
std::vector<std::string> program_command(const std::vector<std::string>& command);

// Thread ids of process `pid`, as the kernel lists them. Under an emulator
// they include the emulator's own threads.
std::vector<pid_t> thread_ids(pid_t pid);

// The system call that thread `tid` of `pid` is blocked in, as this build
// numbers it (SYS_read...), or -1 while it runs (or when it cannot be told).
// `args`, when given, gets the call's arguments. Under an emulator the
// kernel sees the host's calls the emulator makes for the program's, and
// only those a test may look for can be told. An i386 program's socket calls
// go through socketcall: their arguments are socketcall's own (the call,
// then the address of the call's arguments).
long blocked_syscall(pid_t pid, pid_t tid, std::array<unsigned long, 6>* args = nullptr);

// Whether the server is idle right now: its reception thread blocked in
// recvfrom and its main thread in a futex wait (accept's or the queue's).
bool server_idle_now(pid_t server);

// Waits until the server has been idle at two looks a few milliseconds apart,
// so that a thread that was just woken has no room left. Once the client has
// had its last acknowledgement, this means the server has printed everything
// it received. False after `within_ms` without it.
bool wait_server_idle(pid_t server, int within_ms);

void sleep_ms(int ms);

// --- starting children ------------------------------------------------------------

// Where a started program's standard streams go: by default stdin from
// /dev/null, stdout to /dev/null, stderr this process's own.
struct Streams {
    std::string in = "/dev/null";
    int in_fd = -1;  // this descriptor instead of `in`, when >= 0
    std::string out = "/dev/null";
    std::string err;  // empty: this process's own stderr, unless err_with_out
    bool err_with_out = false;
    int keep_fd = -1;  // stays open in the program under its number

    Streams& read(const std::string& path) { in = path; return *this; }
    Streams& read_fd(int fd) { in_fd = fd; return *this; }
    Streams& write(const std::string& path) { out = path; return *this; }
    Streams& errors(const std::string& path) { err = path; return *this; }
    Streams& errors_with_output() { err_with_out = true; return *this; }
    Streams& keep(int fd) { keep_fd = fd; return *this; }
};

// Starts `argv` (its first word looked up in PATH when it has no slash;
// through the emulator when it is a program of this build, see
// program_command()) with
// `streams`, and with the signal handling a shell would give it: nothing
// blocked, SIGINT, SIGTERM and SIGPIPE at their defaults, whatever this
// process set for itself. Every other descriptor marked close-on-exec stays
// out. The pid, or -1 with errno set.
pid_t spawn(const std::vector<std::string>& argv, const Streams& streams);

// Forks a child that runs `body` and leaves with its result, stdout flushed
// and without the exit handlers of this process; every stream is flushed
// before the fork so that nothing buffered is written twice. The pid, or -1.
pid_t fork_child(const std::function<int()>& body);

// --- a folder of files -------------------------------------------------------------

// A directory of its own under $TMPDIR (or /tmp), or the folder `at` (made if
// missing), removed with all it holds at the end unless kept. The path is
// empty when it could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vyrtcp-test", const std::string& at = "");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool kept() const { return keep_; }
    // Leaves the directory for a look, and says where it is on stderr.
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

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
