#include "flush_on_signal.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

static sigset_t handled;

static void* wait_for_signal(void*) {
    int sig = 0;
    while (sigwait(&handled, &sig) != 0) {
    }
    // Holding the stream's lock keeps other threads from adding lines after
    // the flush; the process ends before it is released.
    flockfile(stdout);
    std::fflush(stdout);
    signal(sig, SIG_DFL);
    raise(sig);  // pending: this thread blocks it
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    return nullptr;
}

void flush_stdout_on_signal() {
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    pthread_t th;
    if (pthread_create(&th, nullptr, wait_for_signal, nullptr) == 0) pthread_detach(th);
}
