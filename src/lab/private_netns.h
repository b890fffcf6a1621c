// SPDX-License-Identifier: MIT
// A network namespace of the calling process's own, its loopback up, so that
// the two fixed UDP ports are this process's and its children's alone.
#ifndef VYRTCP_PRIVATE_NETNS_H
#define VYRTCP_PRIVATE_NETNS_H

#include <string>

namespace vyrtcp_lab {

// Moves the process into a new network namespace: directly with the right to
// make one (root), else inside a new user namespace where the caller's ids
// map to root. The process must hold no other thread yet: a user namespace is
// only made by a process with one thread. False, with the cause in `*why`,
// when neither works or the loopback cannot be brought up.
bool enter_private_netns(std::string* why);

}  // namespace vyrtcp_lab

#endif
