// SPDX-License-Identifier: MIT
// Preloaded into a program, changes what it reads from its sockets, as a
// faulty channel might: every datagram whose bytes past the header are one of
// the payloads VYRTCP_REWRITE names ("from=to;from=to", each pair of one
// length) is read with its replacement there instead.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t kHeader = 15;

std::vector<std::pair<std::string, std::string>> rewrites() {
    std::vector<std::pair<std::string, std::string>> out;
    const char* v = std::getenv("VYRTCP_REWRITE");
    std::string text = v != nullptr ? v : "";
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.size() - eq - 1 == eq) out.push_back({pair.substr(0, eq), pair.substr(eq + 1)});
        start = end + 1;
    }
    return out;
}

void rewrite(void* buf, ssize_t n) {
    static const auto pairs = rewrites();
    if (n <= static_cast<ssize_t>(kHeader)) return;
    char* payload = static_cast<char*>(buf) + kHeader;
    const size_t size = static_cast<size_t>(n) - kHeader;
    for (const auto& [was, becomes] : pairs) {
        if (was.size() == size && std::memcmp(payload, was.data(), size) == 0) {
            std::memcpy(payload, becomes.data(), size);
            return;
        }
    }
}

}  // namespace

extern "C" ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* from_len) {
    using Real = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "recvfrom"));
    const ssize_t n = real(fd, buf, len, flags, from, from_len);
    rewrite(buf, n);
    return n;
}

// A read that takes the kernel's time stamps comes through recvmsg, into one
// buffer.
extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    using Real = ssize_t (*)(int, msghdr*, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "recvmsg"));
    const ssize_t n = real(fd, msg, flags);
    if (n > 0 && msg->msg_iovlen >= 1 && msg->msg_iov[0].iov_len >= static_cast<size_t>(n))
        rewrite(msg->msg_iov[0].iov_base, n);
    return n;
}
