// SPDX-License-Identifier: MIT
// A property that must hold for every input: a report and an abort, which
// libFuzzer takes as a crash and keeps the input of.
#ifndef VYRTCP_FUZZ_CHECK_H
#define VYRTCP_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

#endif
