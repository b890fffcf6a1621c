// SPDX-License-Identifier: MIT
// Marks: when each thread passed the points of a message's path, kept in
// memory and written out as the process ends, in a build made to time that
// path (the VYRTCP_MARKS CMake option; bench/segments.sh reads them). A mark
// is a clock read and a store, where a system call recorder adds its cost to
// the entry and the exit of every call: with their marks the programs run at
// nearly their own speed.
// In every other build a mark is nothing at all, yet still compiled, so that
// the marks build cannot fall behind the code.
#ifndef VYRTCP_MARKS_H
#define VYRTCP_MARKS_H

#include <cstdint>

#ifndef VYRTCP_MARKS
#define VYRTCP_MARKS 0
#endif

namespace vyrtcp::detail {

// The numbers are the record's format: bench/segments.py reads them.
enum mark_point : int32_t {
    MARK_DATA_SEND = 1,    // the sender: a message's DATA about to go out
    MARK_DATA_SENT = 2,    // the sender: the socket took it
    MARK_ACK_READ = 3,     // the sender: a datagram read while it waits for the ACK
    MARK_SEND_DONE = 4,    // the sender: the send returns, acknowledged
    MARK_READ_START = 10,  // the receiver: a read begins
    MARK_READ_DONE = 11,   // the receiver: the read returned
    MARK_ACK_SENT = 12,    // the receiver: the socket took the ACK of a DATA
    MARK_HANDLED = 13,     // the receiver: done with what it read
    MARK_QUEUED = 20,      // the receiver: the message is in the receive queue
    MARK_TAKEN = 21,       // the application: the message left the queue
};

inline constexpr bool marks_on = VYRTCP_MARKS != 0;

void mark_record(mark_point point);

// Writes the process's marks, once: further calls do nothing.
void marks_write();

inline void mark(mark_point point) {
    if constexpr (marks_on) mark_record(point);
}

}  // namespace vyrtcp::detail

#endif
