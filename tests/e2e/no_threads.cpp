// SPDX-License-Identifier: MIT
// Preloaded into a program, stands in front of the C library's
// pthread_create(): no thread can start there, as when a process has reached
// its limit.
#include <pthread.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }
