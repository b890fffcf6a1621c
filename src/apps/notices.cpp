// SPDX-License-Identifier: MIT
#include "notices.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/vyrtcp_core.h"

void report_open_failure(const char* program, start_mode role) {
    const int cause = errno;
    const bool server = role == SERVER;
    const unsigned port = server ? VYR_TCP_SERVER_UDP_PORT : VYR_TCP_CLIENT_UDP_PORT;
    switch (cause) {
    case EADDRINUSE:
        std::fprintf(stderr, "%s: UDP port %u on 127.0.0.1 is already in use (is another %s running?)\n", program,
                     port, program);
        break;
    case EADDRNOTAVAIL:
        std::fprintf(stderr, "%s: cannot bind UDP port %u on 127.0.0.1 (is the loopback interface up?)\n", program,
                     port);
        break;
    case ENXIO:
        std::fprintf(stderr, "%s: the loopback name localhost does not resolve (see /etc/hosts)\n", program);
        break;
    case EAGAIN:
        std::fprintf(stderr, "%s: the reception thread cannot start: %s\n", program, std::strerror(cause));
        break;
    default:
        std::fprintf(stderr, "%s: cannot open UDP port %u on 127.0.0.1: %s\n", program, port, std::strerror(cause));
    }
}

void WaitNotices::start() {
    pthread_t th;
    if (pthread_create(&th, nullptr, watch, this) == 0) pthread_detach(th);
}

void* WaitNotices::watch(void* self) {
    auto* notices = static_cast<WaitNotices*>(self);
    // A look every quarter of a second puts each line at most that late.
    constexpr long kLookMs = 250;
    uint64_t seen = NONE;
    long waited_ms = 0, interval_ms = kFirstNoticeMs, next_ms = kFirstNoticeMs;
    for (;;) {
        const timespec pause{0, kLookMs * 1000000L};
        nanosleep(&pause, nullptr);
        const uint64_t now = notices->state_.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            waited_ms = 0;
            interval_ms = next_ms = kFirstNoticeMs;
            continue;
        }
        waited_ms += kLookMs;
        if ((now & 3) == NONE || waited_ms < next_ms) continue;
        if ((now & 3) == ANSWER) {
            std::fprintf(stderr, "client: no answer from a server on 127.0.0.1:%u yet; still trying\n",
                         unsigned{VYR_TCP_SERVER_UDP_PORT});
        } else {
            std::fprintf(stderr,
                         "client: no acknowledgement from the server on 127.0.0.1:%u yet (has it stopped?); "
                         "still trying\n",
                         unsigned{VYR_TCP_SERVER_UDP_PORT});
        }
        interval_ms *= 2;
        next_ms = waited_ms + interval_ms;
    }
}
