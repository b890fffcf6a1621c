// SPDX-License-Identifier: MIT
// The lab's own channel faults, beyond loss: a late copy of a DATA, and a DATA
// held back behind the next one. They live in the client's process, on the
// loss emulator's channel hook; the programs never have them.
#ifndef VYRTCP_LAB_FAULTS_H
#define VYRTCP_LAB_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyrtcp_lab {

struct Faults {
    // A copy of message `duplicate`'s DATA goes out again just after message
    // `duplicate_after` was acknowledged; 0: none.
    unsigned long duplicate = 0, duplicate_after = 0;
    // Message `reorder`'s first DATA is held back until the next DATA with
    // the other number has gone; 0: none.
    unsigned long reorder = 0;
};

// "M[:K]" into `f`; an empty text, or why it is refused.
std::string parse_duplicate(const std::string& text, Faults& f);
// Whether the faults fit a run of `messages` messages: an empty text, or why not.
std::string check_faults(const Faults& f, size_t messages);

// The client's side, from its first socket call to its end: the hook set, and
// told which message goes (from 1) and which was acknowledged. `tell` hears
// of the channel's own doings: "held" with the datagram it keeps back, as the
// client sends it; then, just before each datagram the channel sends on its
// own goes, "released" for the held one, "copy" for a copy sent again.
using CopyTeller = void (*)(const char* what, const char* datagram, int size);
void start_channel(const Faults& f, CopyTeller tell);
void channel_sending(unsigned long message);
void channel_acknowledged(unsigned long message);
// Sends every copy still held: the client lingers until they have gone.
void channel_flush();

}  // namespace vyrtcp_lab

#endif
