// SPDX-License-Identifier: MIT
// The programs' ways out, in a child of the test's own: lines that the
// library's threads hold back, or have passed on for another thread to
// write, reach standard output whether main() returns through end_main() or
// a signal ends the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "flush_on_signal.h"
#include "test_support.h"
#include "trace_out.h"

namespace {

using namespace std::chrono_literals;
using vyrtcp::detail::trace_pass_on;
using vyrtcp::detail::trace_puts;
using vyrtcp::detail::TraceHold;

struct Ending {
    const char* name;
    int signal;  // 0: main() returns through end_main()
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

// In the child: one thread passes a line on and never writes it itself; another
// holds one, and writes it a little after the end has begun. Then the end.
[[noreturn]] void child(const Ending& e, int ready_fd) {
    flush_stdout_on_signal();
    std::atomic<bool> passed{false}, held{false};
    std::thread passer([&] {
        TraceHold hold(true);
        trace_puts("a line passed on");
        trace_pass_on();
        passed.store(true);
        for (;;) pause();
    });
    std::thread holder([&] {
        {
            TraceHold hold(true);
            trace_puts("a line held");
            held.store(true);
            std::this_thread::sleep_for(200ms);
        }
        for (;;) pause();
    });
    while (!passed.load() || !held.load()) std::this_thread::sleep_for(1ms);
    if (e.signal == 0) std::exit(end_main(0));
    const char ready = 'r';
    if (write(ready_fd, &ready, 1) != 1) _exit(3);
    for (;;) pause();
}

class ExitPaths : public ::testing::TestWithParam<Ending> {};

TEST_P(ExitPaths, LinesHeldOrPassedOnAreOnStandardOutput) {
    const Ending& e = GetParam();
    vyrtest::TempDir dir("vyrtcp-exit");
    const std::string out = dir.file("out.txt");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(stdout);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) _exit(3);
        child(e, ready[1]);
    }
    close(ready[1]);
    if (e.signal != 0) {
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1) << "the child never came to wait for the signal";
        kill(pid, e.signal);
    }
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (e.signal == 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == e.signal) << status;
    }
    const std::string text = vyrtest::read_file(out);
    EXPECT_NE(text.find("a line passed on\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a line held\n"), std::string::npos) << text;
}

const Ending kEndings[] = {{"EndMain", 0}, {"Sigterm", SIGTERM}, {"Sigint", SIGINT}};

INSTANTIATE_TEST_SUITE_P(Endings, ExitPaths, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending>& i) { return std::string(i.param.name); });

}  // namespace
