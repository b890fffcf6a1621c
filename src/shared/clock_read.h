// SPDX-License-Identifier: MIT
// A clock's reading, in nanoseconds since its epoch: microseconds and
// milliseconds are whole divisions of it, as the clock's own seconds and
// nanoseconds would give them.
#ifndef VYRTCP_CLOCK_READ_H
#define VYRTCP_CLOCK_READ_H

#include <cstdint>
#include <ctime>

namespace vyrtcp {

inline int64_t clock_read_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace vyrtcp

#endif
