// SPDX-License-Identifier: MIT
// A program with a name of its own among the headers' short ones, one per
// macro: OWN_TIMEOUT (`int timeout = 5;`), OWN_STATIC_TIMEOUT (the same,
// static) and OWN_LISTENING (a function listening() of its own); compiled
// as C, and as C++ with OWN_ERROR (an error(const char*, int) of its own).
// OWN_SAME_LISTENING is a listening() with the library's parameters, which
// C cannot refuse: it defines the library's symbol, and must stay the
// program's own function all the same, the library's reception thread its
// own (the server role is opened to see it).
// Without VYRTCP_NO_SHORT_NAMES each is refused where the compiler can tell,
// its message naming that macro; with it (the prefixed target or pkg-config
// module) each links and runs with its names and the library's apart. It
// prints nothing unless they met.
#include <stdio.h>
#include <string.h>

#include "api/vyrtcp_core.h"
#include "vyrtcp.h"

#if defined(OWN_TIMEOUT)
int timeout = 5;
#elif defined(OWN_STATIC_TIMEOUT)
static int timeout = 5;
#endif
#if defined(OWN_TIMEOUT) || defined(OWN_STATIC_TIMEOUT)
static int own_name(void) { return timeout; }
#endif

#if defined(OWN_LISTENING)
int listening(void);
int listening(void) { return 5; }
static int own_name(void) { return listening(); }
#endif

#if defined(OWN_SAME_LISTENING)
#include <time.h>

static int own_ran;
void* listening(void* arg) {
    own_ran = 1;
    return arg;
}
static int own_name(void) {
    struct timespec pause = {0, 200 * 1000 * 1000};
    vyr_tcp_trace_to(NULL);
    if (vyr_tcp_socket(SERVER) != 0) return fputs("own_short_names: no server socket\n", stderr);
    nanosleep(&pause, NULL);
    if (own_ran) return fputs("own_short_names: the library ran the program's listening()\n", stderr);
    listening(NULL);
    return own_ran ? 5 : 0;
}
#endif

#if defined(OWN_ERROR)
static int reported;
void error(const char* message, int line);
void error(const char* message, int line) { reported = message != NULL ? line : 0; }
static int own_name(void) {
    error("own", 5);
    return reported;
}
#endif

#ifdef OWN_NAMES_ONLY
// A file of a program whose main() is another's: checked as it ends.
__attribute__((destructor)) static void check_own_name(void) {
    if (own_name() != 5) fputs("own_short_names: the program lost its own name\n", stderr);
}
#else
int main(void) {
    int failed = 0;
    vyr_tcp_timeout = 30;
    if (own_name() != 5) failed = fputs("own_short_names: the program lost its own name\n", stderr) + 1;
    if (vyr_tcp_timeout != 30 || strcmp(vyr_tcp_version(), "") == 0 || vyr_tcp_state(1000) != VYR_TCP_CLOSED)
        failed = fputs("own_short_names: the library's names are not its own\n", stderr) + 1;
    return failed ? 1 : 0;
}
#endif
