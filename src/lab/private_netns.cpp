// SPDX-License-Identifier: MIT
// The same two steps as tests/netns-run, without the `unshare` and `ip`
// programs: a program may be installed where they are not.
#include "private_netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vyrtcp_lab {

namespace {

bool write_text(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t n = std::strlen(text);
    const bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
    close(fd);
    return ok;
}

// Inside a new user namespace the process holds every capability, and the
// maps say who it is: root there, its own ids outside.
bool enter_user_and_net_namespace(std::string* why) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        *why = std::string("cannot make a user namespace: ") + std::strerror(errno);
        return false;
    }
    char map[64];
    std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
    if (!write_text("/proc/self/uid_map", map)) {
        *why = std::string("cannot write the user namespace's uid map: ") + std::strerror(errno);
        return false;
    }
    // A gid map needs setgroups(2) refused first, when not root outside.
    write_text("/proc/self/setgroups", "deny");
    std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
    if (!write_text("/proc/self/gid_map", map)) {
        *why = std::string("cannot write the user namespace's gid map: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool loopback_up(std::string* why) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("cannot open a socket to bring the loopback up: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) *why = std::string("cannot bring the namespace's loopback up: ") + std::strerror(errno);
    close(fd);
    return ok;
}

}  // namespace

bool enter_private_netns(std::string* why) {
    if (unshare(CLONE_NEWNET) != 0) {
        const int direct = errno;
        if (!enter_user_and_net_namespace(why)) {
            *why += std::string(" (and a network namespace alone: ") + std::strerror(direct) + ")";
            return false;
        }
    }
    return loopback_up(why);
}

}  // namespace vyrtcp_lab
