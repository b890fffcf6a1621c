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

long blocked_syscall(pid_t pid, pid_t tid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    if (s.empty() || s.compare(0, 7, "running") == 0) return -1;
    char* end = nullptr;
    long nr = std::strtol(s.c_str(), &end, 10);
    return end == s.c_str() ? -1 : nr;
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

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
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
