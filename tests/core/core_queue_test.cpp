// SPDX-License-Identifier: MIT
// The application receive queue: order, blocking, cutting to the capacity,
// and several getters at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core_test_support.h"

using namespace core_test;

namespace {

void put(const Bytes& b) {
    Bytes copy = b;  // the queue must keep its own copy
    app_buffer_put({reinterpret_cast<char*>(copy.data()), static_cast<int>(copy.size())});
    // Wiping the source right after the put means an entry kept only by pointer would come out as
    // zeros and fail the caller's comparison.
    std::fill(copy.begin(), copy.end(), 0);
}

// Waits while the queue is empty. The buffer is fixed at 1024 bytes, so capacity must not exceed
// that. A count outside 0 to capacity comes back as a marker text, which fails the caller's
// comparison instead of reaching resize as a negative size.
Bytes get(int capacity = 1024) {
    Bytes buf(1024);
    int n = app_buffer_get({reinterpret_cast<char*>(buf.data()), capacity});
    if (n < 0 || n > capacity) return bytes_of("<bad count>");
    buf.resize(static_cast<size_t>(n));
    return buf;
}

}  // namespace

// The put and get calls name no queue, so tests in one process share it: each test has to take out
// as many entries as it puts, or the next one starts with leftovers.
TEST(Queue, EntriesLeaveInTheOrderTheyWerePut) {
    put(bytes_of("A"));
    put(bytes_of("BB"));
    put(bytes_of("CCC"));
    EXPECT_EQ(get(), bytes_of("A"));
    // Put while BB and CCC still wait, so it must line up behind them.
    put(bytes_of("DDDD"));
    EXPECT_EQ(get(), bytes_of("BB"));
    EXPECT_EQ(get(), bytes_of("CCC"));
    EXPECT_EQ(get(), bytes_of("DDDD"));
}

TEST(Queue, EachGetTakesOneEntryAndCopiesAtMostItsCapacity) {
    struct Case {
        const char* what;
        int entry;
        int capacity;
        int expected;
    };
    const Case cases[] = {
        {"cut to the capacity; the rest is dropped", 20, 8, 8},
        {"an empty entry", 0, 10, 0},
        {"capacity 0 takes the entry and writes nothing", 7, 0, 0},
        {"shorter than the capacity: no terminator added", 5, 1000, 5},
        {"negative capacity takes the entry and writes nothing", 9, -1, 0},
        {"exactly the capacity", 6, 6, 6},
    };
    for (size_t i = 0; i < std::size(cases); ++i) put(pattern(cases[i].entry, static_cast<unsigned char>(i + 1)));
    // Shows that the six gets took six whole entries. If the 12 bytes cut from the first entry
    // stayed queued, or capacity 0 or -1 left its entry behind, something else would come out at
    // the end.
    put(bytes_of("last"));

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // The filler exposes stray writes: with 20 bytes cut to 8, dest[8] onwards must still be
        // 0xAA, and a terminator after the 5-byte entry would show at dest[5].
        Bytes dest(1024, 0xAA);
        int n = app_buffer_get({reinterpret_cast<char*>(dest.data()), c.capacity});
        ASSERT_EQ(n, c.expected);
        Bytes want(1024, 0xAA);
        Bytes entry = pattern(c.entry, static_cast<unsigned char>(i + 1));
        std::copy(entry.begin(), entry.begin() + c.expected, want.begin());
        EXPECT_EQ(dest, want);
    }
    EXPECT_EQ(get(), bytes_of("last"));
}

// Taken entries are kept for the next puts: each message comes out whole,
// whether it is larger or smaller than the one whose room it might reuse.
TEST(Queue, EveryEntryHoldsItsMessageWholeWhateverSizeCameBefore) {
    // The sizes grow, shrink, drop to zero and repeat, and each message is taken before the next
    // is put.
    const int sizes[] = {1, 1000, 16, 65000, 0, 2000, 2000, 3};
    // Larger than the biggest message, 65000, so no get here is cut.
    std::vector<char> dest(65536);
    for (size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        const Bytes message = pattern(sizes[i], static_cast<unsigned char>(i + 1));
        put(message);
        const int n = app_buffer_get({dest.data(), static_cast<int>(dest.size())});
        ASSERT_EQ(n, sizes[i]);
        EXPECT_EQ(Bytes(dest.begin(), dest.begin() + n), message);
    }
}

TEST(Queue, AGetOnAnEmptyQueueWaitsForTheNextPut) {
    std::atomic<int> done{0};
    Bytes got;
    BoundedThread getter([&] {
        got = get();
        // Set only after get() returns, so 0 means the getter has not come back. The plain
        // variable got is read only after the join.
        done = 1;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(done.load(), 0) << "returned from an empty queue";
    put(bytes_of("wake"));
    ASSERT_TRUE(getter.join_within(2000ms)) << "the put did not wake the waiting getter within 2 s";
    EXPECT_EQ(got, bytes_of("wake"));
}

TEST(Queue, OnePutReleasesOneOfTwoWaitingGetters) {
    std::atomic<int> done{0};
    Bytes got[2];
    auto body = [&](int i) {
        got[i] = get();
        ++done;
    };
    BoundedThread a([&] { body(0); }), b([&] { body(1); });
    std::this_thread::sleep_for(300ms);
    put(bytes_of("one"));
    ASSERT_TRUE(eventually([&] { return done.load() == 1; }, 2000ms)) << "the put woke no getter within 2 s";
    // The wait above ends as soon as the count is 1; this pause gives a wrongly released second
    // getter time to show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(done.load(), 1) << "one entry went to two getters";
    put(bytes_of("two"));
    ASSERT_TRUE(a.join_within(2000ms) && b.join_within(2000ms)) << "the second put did not wake the other getter within 2 s";
    // Either getter may win the first entry, so both pairings pass.
    EXPECT_TRUE((got[0] == bytes_of("one") && got[1] == bytes_of("two")) ||
                (got[0] == bytes_of("two") && got[1] == bytes_of("one")));
}

TEST(Queue, UnderContentionEveryEntryGoesToExactlyOneGetterInOrder) {
    constexpr int kEntries = 20000, kGetters = 4;
    std::vector<std::vector<int>> seen(kGetters);
    std::vector<std::unique_ptr<BoundedThread>> getters;
    for (int g = 0; g < kGetters; ++g) {
        getters.push_back(std::make_unique<BoundedThread>([&, g] {
            for (;;) {
                int v = 0;
                int n = app_buffer_get({reinterpret_cast<char*>(&v), sizeof v});
                if (n != sizeof v || v < 0) break;
                // Each getter appends to its own vector, and the outer one is sized beforehand, so
                // no lock is needed; the vectors are read after the joins.
                seen[static_cast<size_t>(g)].push_back(v);
            }
        }));
    }
    for (int i = 0; i < kEntries; ++i) app_buffer_put({reinterpret_cast<char*>(&i), sizeof i});
    // One end mark per getter, since each stops at its first negative value. They are put after
    // all the entries, so in a first-in, first-out queue no mark overtakes an entry.
    for (int g = 0; g < kGetters; ++g) {
        int stop = -1;
        app_buffer_put({reinterpret_cast<char*>(&stop), sizeof stop});
    }
    // Quick when nothing is lost: a getter left waiting missed a wake-up.
    for (auto& t : getters) ASSERT_TRUE(t->join_within(20s)) << "a getter never took its end mark within 20 s";

    std::vector<int> times(kEntries, 0);
    for (const auto& s : seen) {
        for (size_t k = 0; k < s.size(); ++k) {
            ++times[static_cast<size_t>(s[k])];
            // A single thread puts rising numbers, so one getter's share must rise too, with gaps
            // allowed, such as 0, 3, 4. Order between getters is not compared.
            if (k > 0) {
                EXPECT_LT(s[k - 1], s[k]) << "a getter saw entries out of order";
            }
        }
    }
    // A count of 0 is a lost entry, 2 one delivered twice.
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(times[static_cast<size_t>(i)], 1) << "entry " << i;
}

TEST(Clock, ReadsTheWallClockInMicroAndMilliseconds) {
    using namespace std::chrono;
    auto before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    uint64_t us = get_now_time_usec();
    uint64_t ms = get_now_time_msec();
    auto after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(us, static_cast<uint64_t>(before));
    EXPECT_LE(us, static_cast<uint64_t>(after));
    // The bounds are cut to whole milliseconds as well: with before at 5400 microseconds, a
    // reading of 5 passes.
    EXPECT_GE(ms, static_cast<uint64_t>(before) / 1000);
    EXPECT_LE(ms, static_cast<uint64_t>(after) / 1000);
}
