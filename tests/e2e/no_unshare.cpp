// SPDX-License-Identifier: MIT
// Preloaded into a program, stands in front of the C library's unshare(): no
// namespace can be made there, as where they are turned off.
#include <cerrno>

extern "C" int unshare(int) {
    errno = EPERM;
    return -1;
}
