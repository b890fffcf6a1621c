// SPDX-License-Identifier: MIT
#include "flush_on_signal.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "vyrtcp.h"

static sigset_t handled;
static sem_t flushed;

static void* flush_and_hold(void*) {
    // Holding the stream's lock keeps other threads from adding lines after
    // the flush; the process ends before it is released. Lines the library's
    // threads hold back get in before it.
    vyr_tcp_trace_end(stdout);
    std::fflush(stdout);
    sem_post(&flushed);
    for (;;) pause();  // every handled signal is blocked here: sleeps for good
}

[[noreturn]] static void end_by(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);  // pending: this thread blocks it
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + sig);  // not reached: the default action ends the process
}

static void* wait_for_signal(void*) {
    int sig = 0;
    while (sigwait(&handled, &sig) != 0) {
    }
    // The flush may wait for ever, for the stream's lock held by a thread
    // stuck in write(2) or in write(2) itself: it runs on a thread of its own
    // and this one waits for it a bounded time only. Without that thread
    // nothing can be flushed safely, so the process ends at once.
    pthread_t th;
    if (pthread_create(&th, nullptr, flush_and_hold, nullptr) == 0) {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += kFlushWaitMs / 1000;
        until.tv_nsec += (kFlushWaitMs % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        while (sem_clockwait(&flushed, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
        }
    }
    end_by(sig);
}

void flush_stdout_on_signal() {
    // A signal ignored from the start stays ignored, as it would without this
    // (a background job of a non-interactive shell starts with SIGINT so).
    sigemptyset(&handled);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction was{};
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) sigaddset(&handled, sig);
    }
    if (sigisemptyset(&handled)) return;
    sem_init(&flushed, 0, 0);

    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &handled, &before);
    pthread_t th;
    if (pthread_create(&th, nullptr, wait_for_signal, nullptr) == 0) {
        pthread_detach(th);
    } else {
        // Nobody would take the signals: they keep their default action.
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

int end_main(int status) {
    vyr_tcp_trace_end(stdout);
    std::fflush(stdout);
    return status;
}
