// SPDX-License-Identifier: MIT
// The marks' record: one array for the whole process, each record claimed
// with one atomic step, so that threads never wait for each other; written to
// VYRTCP_MARKS_DIR/marks-PID.bin as the process ends.
#include "marks.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "clock_read.h"

#ifndef VYRTCP_MARKS_DIR
#define VYRTCP_MARKS_DIR "."
#endif

namespace vyrtcp::detail {

namespace {

// The layout bench/segments.py reads: native order, 16 bytes.
struct Record {
    int32_t point;
    int32_t thread;
    int64_t ns;
};
static_assert(sizeof(Record) == 16);

// Four million records: 64 MB of address space, touched as it fills; a run of
// half a million messages fits. Past it, marks are left out.
constexpr long kCapacity = 1L << 22;

Record* records() {
    static Record* r = static_cast<Record*>(std::calloc(kCapacity, sizeof(Record)));
    return r;
}
std::atomic<long> claimed{0};
std::atomic<bool> written{false};

}  // namespace

void mark_record(mark_point point) {
    const int64_t ns = vyrtcp::clock_read_ns(CLOCK_MONOTONIC);
    Record* all = records();
    const long i = claimed.fetch_add(1, std::memory_order_relaxed);
    if (all == nullptr || i >= kCapacity) return;
    thread_local const int32_t tid = static_cast<int32_t>(gettid());
    all[i].thread = tid;
    all[i].ns = ns;
    // The point last, published: the writer leaves out a record not yet whole.
    std::atomic_ref<int32_t>(all[i].point).store(point, std::memory_order_release);
}

void marks_write() {
    if (!marks_on || written.exchange(true)) return;
    Record* all = records();
    if (all == nullptr) return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/marks-%d.bin", VYRTCP_MARKS_DIR, static_cast<int>(getpid()));
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::perror(path);
        return;
    }
    const long all_claimed = claimed.load(std::memory_order_relaxed);
    const long n = std::min(all_claimed, kCapacity);
    if (all_claimed > kCapacity)
        std::fprintf(stderr, "%s: the record was full: %ld points left out\n", path, all_claimed - kCapacity);
    for (long i = 0; i < n; ++i)
        if (std::atomic_ref<int32_t>(all[i].point).load(std::memory_order_acquire) != 0)
            std::fwrite(&all[i], sizeof all[i], 1, f);
    std::fclose(f);
}

}  // namespace vyrtcp::detail
