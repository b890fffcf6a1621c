// SPDX-License-Identifier: MIT
// What the programs tell a person on standard error, which carries nothing
// else: why they could not start, and that a wait goes on. Standard output,
// the protocol's trace, is never touched.
#ifndef VYRTCP_NOTICES_H
#define VYRTCP_NOTICES_H

#include <atomic>
#include <cstdint>

#include "vyrtcp.h"

// One line saying why vyr_tcp_socket() could not open the channel, from the
// errno it left: "<program>: UDP port 13484 on 127.0.0.1 is already in use
// (is another server running?)" and the like.
void report_open_failure(const char* program, start_mode role);

// The client's waits for the server. After kFirstNoticeMs of one wait a line
// says it goes on, then again after twice as long each time. The waiting
// thread pays one atomic store per wait; a thread of its own looks at it.
class WaitNotices {
public:
    enum Wait : uint64_t { NONE = 0, ANSWER = 1, ACKNOWLEDGEMENT = 2 };
    static constexpr long kFirstNoticeMs = 3000;

    // Starts the looking thread; without it nothing is ever said. Call once
    // the signals are set up: the thread must inherit their mask.
    void start();
    // From now until the next call, the client waits for `what`.
    void waiting(Wait what) {
        ++count_;
        state_.store(count_ << 2 | what, std::memory_order_relaxed);
    }

private:
    static void* watch(void* self);

    // The count of waits so far and the kind of the latest: a wait that ends
    // and another that starts between two looks are told apart.
    std::atomic<uint64_t> state_{NONE};
    uint64_t count_ = 0;  // the waiting thread's alone
};

#endif
