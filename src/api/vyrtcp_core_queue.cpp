// SPDX-License-Identifier: MIT
// The application receive queue: one FIFO of byte strings per process, filled
// by the dispatcher on the reception thread and emptied by vyr_tcp_recv().
#include <pthread.h>
#include <sys/queue.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/vyrtcp_core.h"
#include "core_internal.h"
#include "core_poll.h"
#include "marks.h"
#include "trace_out.h"

using namespace vyrtcp::detail;

// This file's own: an inline member of a type outside any namespace is a
// weak symbol that a program's type of the same name would share.
namespace {

struct app_buffer_entry {
    vyr_tcp_payload bf;
    TAILQ_ENTRY(app_buffer_entry) entries;
    // Where the lines passed on before the message ended as it was queued.
    unsigned long long lines_mark;
    // Bytes the block holds past the entry, whatever the message's size.
    size_t room;
    // The queue's own copy, in the same block, just past the entry.
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

TAILQ_HEAD(tailhead, app_buffer_entry);

}  // namespace

static tailhead app_buffer_head = TAILQ_HEAD_INITIALIZER(app_buffer_head);
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t buffer_empty_cond = PTHREAD_COND_INITIALIZER;
// The entries' count, kept under `lock` and read without it by a getter that
// polls before it takes the lock: only a hint, the list decides.
static std::atomic<int> queued{0};
static poll_site getters;
// Whether the last get found its entry without sleeping on the condition:
// messages are coming one after the other. A getter then naps when the queue
// is empty, instead of polling it, and takes the entries that came meanwhile
// one get after the other: the reception thread queues them as fast as the
// peer sends, and needs no getter at hand to do so. Only the getters read and
// write it.
static std::atomic<bool> flowing{false};
// The nap, as the system's timer slack for an ordinary thread lengthens it:
// some 400 to 450 µs, in which several dozen messages come. Each wake-up
// costs the application thread some 18 µs of CPU on a virtual machine, and
// may take a CPU from a thread on the message's path for a moment: the
// fewer, the fewer messages delayed. The lines passed on meanwhile stay well
// within what the reception thread keeps for a getter (1 MB).
constexpr long kNapNs = 400000;

int vyrtcp::detail::app_buffer_queued() { return queued.load(std::memory_order_relaxed); }
poll_site& vyrtcp::detail::app_buffer_getters() { return getters; }

int min_size(int s1, int s2) { return s1 > s2 ? s2 : s1; }

// Entries taken, kept for the next puts under `lock`: the reception thread
// allocates every entry and the application thread frees it, and a free in
// one thread of memory from the other's arena takes that arena's lock, which
// then kept the reception thread asleep for a wake-up now and then. At most
// kSpareBytes of them, newest first.
static app_buffer_entry* spares = nullptr;
static size_t spare_bytes = 0;
constexpr size_t kSpareBytes = 1 << 20;

// Where the putter polls for the queue's lock: a getter holds it for a copy
// of one entry, far less than a sleep and a wake-up.
static poll_site put_lock_waits;

// One entry kept, under `lock`; false: the caller frees it.
static bool keep_spare(app_buffer_entry* e) {
    if (spare_bytes + e->room > kSpareBytes) return false;
    spare_bytes += e->room;
    e->entries.tqe_next = spares;
    spares = e;
    return true;
}

// With `lock` held: lets it go, the entry a getter has copied kept for a put
// or freed.
static void unlock_keeping(app_buffer_entry* e) {
    const bool kept = keep_spare(e);
    pthread_mutex_unlock(&lock);
    if (!kept) std::free(e);
}

// The newest entry kept, under `lock`, or null.
static app_buffer_entry* take_spare() {
    app_buffer_entry* e = spares;
    if (e != nullptr) {
        spares = e->entries.tqe_next;
        spare_bytes -= e->room;
    }
    return e;
}

// A putter's next entry, taken from the spares as it queued the one before,
// so that each put takes the lock once. The reception thread puts for ever;
// any other thread's is freed as it ends.
namespace {
struct NextEntry {
    app_buffer_entry* e = nullptr;
    NextEntry() = default;
    NextEntry(const NextEntry&) = delete;
    NextEntry& operator=(const NextEntry&) = delete;
    ~NextEntry() { std::free(e); }
};
thread_local NextEntry next_entry;
}  // namespace

void app_buffer_put(vyr_tcp_payload bf) {
    int size = bf.size > 0 && bf.data != nullptr ? bf.size : 0;
    app_buffer_entry* e = next_entry.e;
    next_entry.e = nullptr;
    if (e == nullptr || e->room < static_cast<size_t>(size)) {
        std::free(e);
        e = static_cast<app_buffer_entry*>(std::malloc(sizeof(app_buffer_entry) + static_cast<size_t>(size)));
        e->room = static_cast<size_t>(size);
    }
    if (size > 0) std::memcpy(e->bytes(), bf.data, static_cast<size_t>(size));
    e->bf.data = e->bytes();
    e->bf.size = size;
    e->lines_mark = trace_passed_mark();

    lock_after_polling(
        put_lock_waits, [] { return pthread_mutex_trylock(&lock) == 0; }, [] { pthread_mutex_lock(&lock); });
    TAILQ_INSERT_TAIL(&app_buffer_head, e, entries);
    queued.fetch_add(1, std::memory_order_relaxed);
    next_entry.e = take_spare();
    pthread_mutex_unlock(&lock);
    pthread_cond_broadcast(&buffer_empty_cond);
    mark(MARK_QUEUED);
}

// What a getter does before it takes the lock: a nap while messages keep
// coming, then the poll of its site.
static void wait_before_taking(poll_wait& poll) {
    const auto any = [] { return queued.load(std::memory_order_relaxed) > 0; };
    if (!any() && flowing.load(std::memory_order_relaxed) && poll.may_poll()) {
        timespec nap{0, kNapNs};
        nanosleep(&nap, nullptr);
    }
    poll.spin(any);
}

int app_buffer_get(vyr_tcp_payload app_buff) {
    poll_wait poll(getters);
    wait_before_taking(poll);
    pthread_mutex_lock(&lock);
    bool slept = false;
    while (TAILQ_EMPTY(&app_buffer_head)) {
        slept = true;
        pthread_cond_wait(&buffer_empty_cond, &lock);
    }
    flowing.store(!slept, std::memory_order_relaxed);
    app_buffer_entry* e = TAILQ_FIRST(&app_buffer_head);
    int n = min_size(e->bf.size, app_buff.size);
    if (n < 0) n = 0;  // a negative capacity takes the entry and copies nothing
    if (n > 0) std::memcpy(app_buff.data, e->bf.data, static_cast<size_t>(n));
    TAILQ_REMOVE(&app_buffer_head, e, entries);
    queued.fetch_sub(1, std::memory_order_relaxed);
    const unsigned long long lines_mark = e->lines_mark;
    unlock_keeping(e);
    // The reception thread passed the message's lines on before queueing it;
    // those of the messages queued after it go out with them.
    trace_write_passed_upto(lines_mark);
    mark(MARK_TAKEN);
    return n;
}

// The getter of a caller that may give up. The same wait as
// app_buffer_get()'s, but the queue's lock is taken with the condition
// `stop` tested under it, so that one who makes it true and then calls
// app_buffer_wake_getters() is never missed.
int vyrtcp::detail::app_buffer_take(vyr_tcp_payload app_buff, long long deadline_usec, bool (*stop)(int), int arg,
                                    int* full_size) {
    poll_wait poll(getters);
    // A deadline is far off beside the nap.
    wait_before_taking(poll);
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadline_usec / 1000000);
    until.tv_nsec = static_cast<long>(deadline_usec % 1000000) * 1000;
    pthread_mutex_lock(&lock);
    bool slept = false;
    for (;;) {
        if (stop != nullptr && stop(arg)) {
            pthread_mutex_unlock(&lock);
            return APP_BUFFER_STOPPED;
        }
        if (!TAILQ_EMPTY(&app_buffer_head)) break;
        slept = true;
        if (deadline_usec == 0) {
            pthread_cond_wait(&buffer_empty_cond, &lock);
        } else if (pthread_cond_clockwait(&buffer_empty_cond, &lock, CLOCK_MONOTONIC, &until) == ETIMEDOUT &&
                   TAILQ_EMPTY(&app_buffer_head)) {
            pthread_mutex_unlock(&lock);
            return APP_BUFFER_TIMED_OUT;
        }
    }
    app_buffer_entry* e = TAILQ_FIRST(&app_buffer_head);
    int n = min_size(e->bf.size, app_buff.size);
    if (n < 0) n = 0;
    if (n > 0) std::memcpy(app_buff.data, e->bf.data, static_cast<size_t>(n));
    if (full_size != nullptr) *full_size = e->bf.size;
    TAILQ_REMOVE(&app_buffer_head, e, entries);
    queued.fetch_sub(1, std::memory_order_relaxed);
    flowing.store(!slept, std::memory_order_relaxed);
    const unsigned long long lines_mark = e->lines_mark;
    unlock_keeping(e);
    // As in app_buffer_get(): the lines passed on before this message was
    // queued, and none of the messages after it.
    trace_write_passed_upto(lines_mark);
    mark(MARK_TAKEN);
    return n;
}

void vyrtcp::detail::app_buffer_wake_getters() {
    pthread_mutex_lock(&lock);
    pthread_mutex_unlock(&lock);
    pthread_cond_broadcast(&buffer_empty_cond);
}
