// SPDX-License-Identifier: MIT
// The CPU quota of the process's cgroups, counted as CPUs.
#ifndef VYRTCP_CORE_QUOTA_H
#define VYRTCP_CORE_QUOTA_H

#include <string>
#include <vector>

namespace vyrtcp::detail {

// Whole CPUs the tightest CPU quota over the process's cgroup and its
// ancestors leaves it, rounded down and at least 1 (half a CPU counts as
// one); 0 when no quota is set or none can be read. cgroup v2 (cpu.max) and
// v1 (cpu.cfs_quota_us / cpu.cfs_period_us) alike, found through
// /proc/self/cgroup and /proc/self/mountinfo. Every path is read below
// `root`: "" for the machine's own files, a folder holding a copy of them
// for a test (the machine's mounts are read once, the rest at every call).
int cpu_quota_cpus(const std::string& root = "");

// The folders of the process's groups in every hierarchy that can hold a CPU
// quota, each group before its parent.
struct QuotaGroup {
    std::string dir;
    bool v2;  // cpu.max; else cpu.cfs_quota_us and cpu.cfs_period_us
};
std::vector<QuotaGroup> cpu_quota_groups(const std::string& root = "");

}  // namespace vyrtcp::detail

#endif
