// SPDX-License-Identifier: MIT
// Names of a C program's own that are the library's short ones: a global
// `timeout`, a function `listening` and an enumerator IDLE, in a file that
// includes the headers with the prefixed names alone. Linked with
// consumer.c, which uses the short names: both files reach one library, and
// the library none of these. Checked as the process ends; a fault is printed.
#define VYRTCP_NO_SHORT_NAMES
#include <stdio.h>

#include "api/vyrtcp_core.h"
#include "vyrtcp.h"

enum color { IDLE, RUNNING };

int timeout = 5;
static enum color listened = IDLE;

void* listening(void* arg) {
    listened = RUNNING;
    return arg;
}

__attribute__((destructor)) static void check_own_names(void) {
    // consumer.c set the library's time-out through the short name; the
    // server role's reception thread ran the library's listening().
    if (timeout != 5 || listened != IDLE || vyr_tcp_timeout != 20 || VYR_TCP_IDLE != 0)
        fputs("own_names: the library and the program's own names met\n", stderr);
}
