// SPDX-License-Identifier: MIT
#include "proc_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

extern char** environ;

namespace vyrproc {

std::string read_file(const std::string& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return s;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

std::vector<pid_t> thread_ids(pid_t pid) {
    std::vector<pid_t> tids;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
        }
        closedir(d);
    }
    return tids;
}

#ifdef VYRTCP_TEST_EMULATOR
namespace {

// The emulator's words, one string separated by spaces, as the build gives them.
std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
    const std::string all = VYRTCP_TEST_EMULATOR;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(' ', at);
        if (end == std::string::npos) end = all.size();
        if (end > at) words.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// The emulator makes a host call for each call of the program that blocks;
// the kernel reports the host's number (an x86-64 host's, the one the build
// accepts). The calls a test may look for:
struct call_numbers {
    long own, host;
};
constexpr call_numbers kHostCalls[] = {
    {SYS_read, 0},        {SYS_write, 1},      {SYS_sendto, 44},  {SYS_recvfrom, 45},
    {SYS_sendmsg, 46},    {SYS_recvmsg, 47},   {SYS_wait4, 61},   {SYS_futex, 202},
    {SYS_clock_nanosleep, 230}, {SYS_pselect6, 270}, {SYS_ppoll, 271}, {SYS_epoll_pwait, 281},
};

long own_number(long host) {
    for (const auto& c : kHostCalls) {
        if (c.host == host) return c.own;
    }
    return -1;
}

// The machine field of an ELF file's header, empty for any other file.
std::string elf_machine(const std::string& path) {
    char head[20];
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (n < sizeof head || std::memcmp(head, "\x7f" "ELF", 4) != 0) return "";
    return std::string(head + 18, 2);
}

// Whether `path` is a program for the machine this build is for: that of
// the running program, which the emulator shows as its own.
bool for_this_build(const std::string& path) {
    static const std::string own = elf_machine("/proc/self/exe");
    // A bare name is looked up in PATH: one of this machine's own commands.
    return path.find('/') != std::string::npos && !own.empty() && elf_machine(path) == own;
}

}  // namespace

bool emulated() { return true; }

std::vector<std::string> program_command(const std::vector<std::string>& command) {
    if (command.empty() || !for_this_build(command[0])) return command;
    std::vector<std::string> all = emulator_words();
    all.insert(all.end(), command.begin(), command.end());
    return all;
}
#else
bool emulated() { return false; }

#if defined(__i386__)
namespace {

// An i386 program's own calls, as the kernel reports them, under the names
// a test looks for: the C library makes the socket calls through
// socketcall, whose first argument names the call, and its timed waits
// through the calls that take 64-bit times.
long own_number(long nr, const std::array<unsigned long, 6>& args) {
    constexpr long kSocketcall = 102;
    if (nr == kSocketcall) {
        switch (args[0]) {
        case 11: return SYS_sendto;
        case 12: return SYS_recvfrom;
        case 16: return SYS_sendmsg;
        case 17: return SYS_recvmsg;
        default: return nr;
        }
    }
    switch (nr) {
    case SYS_futex_time64: return SYS_futex;
    case SYS_clock_nanosleep_time64: return SYS_clock_nanosleep;
    case SYS_pselect6_time64: return SYS_pselect6;
    case SYS_ppoll_time64: return SYS_ppoll;
    default: return nr;
    }
}

}  // namespace
#endif

std::vector<std::string> program_command(const std::vector<std::string>& command) { return command; }
#endif

long blocked_syscall(pid_t pid, pid_t tid, std::array<unsigned long, 6>* args) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    if (s.empty() || s.compare(0, 7, "running") == 0) return -1;
    // "<nr> <six arguments in hexadecimal> <stack pointer> <program counter>"
    char* end = nullptr;
    long nr = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str()) return -1;
    std::array<unsigned long, 6> read_args{};
    for (auto& a : read_args) a = std::strtoul(end, &end, 16);
    if (args != nullptr) *args = read_args;
#ifdef VYRTCP_TEST_EMULATOR
    nr = own_number(nr);
#elif defined(__i386__)
    nr = own_number(nr, read_args);
#endif
    return nr;
}

bool server_idle_now(pid_t server) {
    // The reception thread is looked at first: once it waits in recvfrom it
    // has queued the last payload and woken the main thread, so a main thread
    // seen in a futex wait after that has printed it and waits for the next.
    bool receiving = false;
    for (pid_t tid : thread_ids(server)) {
        if (tid != server && blocked_syscall(server, tid) == SYS_recvfrom) receiving = true;
    }
    return receiving && blocked_syscall(server, server) == SYS_futex;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool wait_server_idle(pid_t server, int within_ms) {
    constexpr int kStepMs = 5;
    for (int waited = 0, seen = 0;; waited += kStepMs) {
        seen = server_idle_now(server) ? seen + 1 : 0;
        if (seen == 2) return true;
        if (waited >= within_ms) return false;
        sleep_ms(kStepMs);
    }
}

pid_t spawn(const std::vector<std::string>& argv, const Streams& streams) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (streams.in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, streams.in_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, streams.in.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, streams.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!streams.err.empty()) {
        posix_spawn_file_actions_addopen(&fa, 2, streams.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else if (streams.err_with_out) {
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    // A descriptor duplicated onto itself loses its close-on-exec mark.
    if (streams.keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, streams.keep_fd, streams.keep_fd);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::vector<std::string> command = program_command(argv);
    std::vector<char*> args;
    for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = args[0] == nullptr ? EINVAL : posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

pid_t fork_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    int code = body();
    std::fflush(stdout);
    _exit(code);
}

TempDir::TempDir(const std::string& prefix, const std::string& at) {
    if (!at.empty()) {
        if (mkdir(at.c_str(), 0755) == 0 || errno == EEXIST) path_ = at;
        return;
    }
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    if (keep_) {
        std::fprintf(stderr, "files kept in %s\n", path_.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {
pid_t registry_owner = 0;
pid_t children[64];
volatile sig_atomic_t child_count = 0;
}  // namespace

bool track_child(pid_t pid) {
    if (registry_owner == 0) registry_owner = getpid();
    if (child_count == static_cast<int>(sizeof children / sizeof children[0])) return false;
    children[child_count] = pid;
    child_count = child_count + 1;
    return true;
}

void untrack_child(pid_t pid) {
    for (int i = 0; i < child_count; ++i) {
        if (children[i] == pid) {
            children[i] = children[child_count - 1];
            child_count = child_count - 1;
            return;
        }
    }
}

void end_children() {
    if (getpid() != registry_owner) return;
    for (int i = 0; i < child_count; ++i) kill(children[i], SIGKILL);
    for (int i = 0; i < child_count; ++i) {
        while (waitpid(children[i], nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    child_count = 0;
}

}  // namespace vyrproc
