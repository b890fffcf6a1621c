// SPDX-License-Identifier: MIT
// What the programs say on standard error, as a unit: when the client's
// watcher speaks during a wait, followed look by look with a clock of the
// test's own, and the line each cause of a failed start gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "notices.h"

namespace {

using S = NoticeSchedule;

// A plain function with no captures is what look() is handed, so the state of the loopback for
// each step travels through this variable.
bool loopback_down_now = false;
bool loopback_down() { return loopback_down_now; }

// Packs a wait into one word, the count above the two low bits and the kind in them: a count of 3
// gives 12 with the kind or'ed in. The kind has to fit in two bits, or it would run into the
// count.
uint64_t wait_word(uint64_t count, S::Wait what) { return count << 2 | what; }

// One look at the schedule: the first three fields go in, the last two are what must come out.
// next_look_in_ms is a delay counted from now_ms, not a point in time.
struct Step {
    long now_ms;
    uint64_t state;
    bool loopback_down;
    S::Say say;
    long next_look_in_ms;
};

struct ScheduleCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

const uint64_t A1 = wait_word(1, S::ANSWER);
const uint64_t K2 = wait_word(2, S::ACKNOWLEDGEMENT);
const uint64_t K4 = wait_word(4, S::ACKNOWLEDGEMENT);
const uint64_t N3 = wait_word(3, S::NONE);

// A case's steps share one schedule, so their order matters. In the first case the delays 3000,
// 6000, 12000 and 24000 add up to lines at 3, 9, 21 and 45 s. An early look gets only what is
// left: at 8000, with the line due at 9000, it is told 1000.
const ScheduleCase kScheduleCases[] = {
    {"ToldAfterThreeSecondsThenSixTwelveAndTwentyFourMore",
     {{0, A1, false, S::NOTHING, 3000},
      {3000, A1, false, S::STILL_WAITING, 6000},
      {9000, A1, false, S::STILL_WAITING, 12000},
      {21000, A1, false, S::STILL_WAITING, 24000},
      {45000, A1, false, S::STILL_WAITING, 48000}}},
    {"AnEarlyLookSaysNothingBeforeItsTime",
     {{0, K2, false, S::NOTHING, 3000},
      {1000, K2, false, S::NOTHING, 2000},
      {2999, K2, false, S::NOTHING, 1},
      {3000, K2, false, S::STILL_WAITING, 6000},
      {8000, K2, false, S::NOTHING, 1000},
      {9000, K2, false, S::STILL_WAITING, 12000}}},
    // Same kind, next count: another wait, timed afresh.
    {"ANewWaitStartsOver",
     {{0, K2, false, S::NOTHING, 3000},
      {3000, K2, false, S::STILL_WAITING, 6000},
      {9000, K4, false, S::NOTHING, 3000},
      {11000, K4, false, S::NOTHING, 1000},
      {12000, K4, false, S::STILL_WAITING, 6000}}},
    {"SilentWhileWaitingForNothing",
     {{0, N3, false, S::NOTHING, 3000},
      {3000, N3, false, S::NOTHING, 3000},
      {60000, N3, true, S::NOTHING, 3000}}},
    // Once for the whole run; the waiting lines come back with the loopback.
    {"LoopbackDownToldOnceInsteadOfTheWaitingLine",
     {{0, A1, true, S::NOTHING, 3000},
      {3000, A1, true, S::LOOPBACK_DOWN, 6000},
      {9000, A1, true, S::NOTHING, 12000},
      {21000, A1, false, S::STILL_WAITING, 24000},
      {22000, K2, true, S::NOTHING, 3000},
      {25000, K2, true, S::NOTHING, 6000}}},
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, FollowsItsLooks) {
    // Made once per case and kept across its steps, since what a look answers depends on the looks
    // before it.
    S schedule;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("look at " + std::to_string(step.now_ms) + " ms");
        loopback_down_now = step.loopback_down;
        const S::Look look = schedule.look(step.state, step.now_ms, loopback_down);
        EXPECT_EQ(look.say, step.say);
        EXPECT_EQ(look.next_look_in_ms, step.next_look_in_ms);
    }
}

// The case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Schedule, ::testing::ValuesIn(kScheduleCases),
                         [](const ::testing::TestParamInfo<ScheduleCase>& i) { return std::string(i.param.name); });

// What `run` writes on standard error.
template <class Run>
std::string stderr_of(Run run) {
    std::fflush(stderr);
    FILE* into = std::tmpfile();
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(into), STDERR_FILENO);
    run();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::rewind(into);
    std::string line;
    for (int c; (c = std::fgetc(into)) != EOF;) line += static_cast<char>(c);
    std::fclose(into);
    return line;
}

// What report_open_failure() writes on standard error for the errno it finds.
std::string open_failure_line(const char* program, start_mode role, int cause) {
    return stderr_of([&] {
        errno = cause;
        report_open_failure(program, role);
    });
}

TEST(OpenFailure, EachCauseHasItsOwnLine) {
    const struct {
        const char* program;
        start_mode role;
        int cause;
        const char* line;
    } cases[] = {
        {"server", SERVER, EADDRINUSE,
         "server: UDP port 13484 on 127.0.0.1 is already in use (is another server running?)\n"},
        {"client", CLIENT, EADDRNOTAVAIL,
         "client: cannot bind UDP port 13485 on 127.0.0.1 (is the loopback interface up?)\n"},
        {"client", CLIENT, ENXIO, "client: the loopback name localhost does not resolve (see /etc/hosts)\n"},
        {"server", SERVER, EAGAIN, "server: the reception thread cannot start: Resource temporarily unavailable\n"},
        {"server", SERVER, EACCES, "server: cannot open UDP port 13484 on 127.0.0.1: Permission denied\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(open_failure_line(c.program, c.role, c.cause), c.line);
}

// Two waits of one kind, each shorter than the first notice's delay, that
// together last longer: the watcher tells them apart, and says nothing.
TEST(WaitNotices, TwoShortWaitsOfOneKindAreTwoWaits) {
    static WaitNotices notices;
    const std::string said = stderr_of([] {
        notices.waiting(WaitNotices::ACKNOWLEDGEMENT);
        notices.start();
        const long half = S::kFirstNoticeMs * 2 / 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(half));
        notices.waiting(WaitNotices::NONE);
        notices.waiting(WaitNotices::ACKNOWLEDGEMENT);
        // Past the first wait's notice, well before the second's.
        std::this_thread::sleep_for(std::chrono::milliseconds(half));
        notices.waiting(WaitNotices::NONE);
    });
    EXPECT_EQ(said, "");
}

}  // namespace
