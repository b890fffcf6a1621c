// SPDX-License-Identifier: MIT
// A cgroup CPU quota counted as CPUs: read from small copies of the files a
// machine has, then once from a group of the test's own on this machine.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_poll.h"
#include "core_quota.h"
#include "test_support.h"

namespace {

using vyrtcp::detail::cpu_quota_cpus;
using vyrtcp::detail::cpu_quota_groups;

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// A folder laid out as / is: proc/self/{cgroup,mountinfo} and the groups'
// files below their mount points.
class Tree {
public:
    explicit Tree(const std::string& cgroup, const std::string& mountinfo) {
        dir("/proc/self");
        put("/proc/self/cgroup", cgroup);
        put("/proc/self/mountinfo", mountinfo);
    }
    void dir(const std::string& path) {
        std::string at;
        for (size_t from = 1; from <= path.size(); ++from) {
            if (from == path.size() || path[from] == '/') {
                at = path.substr(0, from);
                mkdir((tmp_.path() + at).c_str(), 0755);
            }
        }
    }
    void put(const std::string& path, const std::string& text) {
        dir(path.substr(0, path.rfind('/')));
        ASSERT_TRUE(write_file(tmp_.path() + path, text)) << path;
    }
    // A v1 group: quota and period; an empty quota leaves both files out.
    void v1(const std::string& group, const std::string& quota, const std::string& period = "100000") {
        if (quota.empty()) return dir(group);
        put(group + "/cpu.cfs_quota_us", quota + "\n");
        put(group + "/cpu.cfs_period_us", period + "\n");
    }
    void v2(const std::string& group, const std::string& max) {
        if (max.empty()) return dir(group);
        put(group + "/cpu.max", max + "\n");
    }
    const std::string& root() const { return tmp_.path(); }

private:
    vyrtest::TempDir tmp_{"vyrtcp-quota"};
};

const char* const kV1Mounts =
    "33 23 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "34 23 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "42 23 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
const char* const kV2Mounts = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";

// The process in /a/b; the quota of b and of its parent a, "" where the
// group has no such file.
struct Case {
    const char* name;
    const char* leaf;
    const char* parent;
    int cpus;
};

TEST(CpuQuota, Version1QuotaOverPeriodRoundedDownTightestAncestorWins) {
    const Case cases[] = {
        {"half a CPU counts as one", "50000", "-1", 1},
        {"one CPU", "100000", "-1", 1},
        {"one and a half count as one", "150000", "-1", 1},
        {"four CPUs", "400000", "-1", 4},
        {"no quota", "-1", "-1", 0},
        {"files missing", "", "", 0},
        {"a tighter ancestor", "400000", "200000", 2},
        {"an ancestor's quota alone", "", "100000", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t("4:memory:/x\n1:cpu:/a/b\n0::/\n", kV1Mounts);
        t.v1("/sys/fs/cgroup/cpu/a/b", c.leaf);
        t.v1("/sys/fs/cgroup/cpu/a", c.parent);
        t.v1("/sys/fs/cgroup/cpu", "-1");
        EXPECT_EQ(cpu_quota_cpus(t.root()), c.cpus);
    }
}

TEST(CpuQuota, Version2CpuMaxRoundedDownTightestAncestorWins) {
    const Case cases[] = {
        {"half a CPU counts as one", "50000 100000", "max 100000", 1},
        {"one CPU", "100000 100000", "max 100000", 1},
        {"one and a half count as one", "150000 100000", "max 100000", 1},
        {"four CPUs", "400000 100000", "max 100000", 4},
        {"max", "max 100000", "max 100000", 0},
        {"file missing", "", "", 0},
        {"a tighter ancestor", "400000 100000", "300000 100000", 3},
        {"another period", "100000 50000", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t("0::/a/b\n", kV2Mounts);
        t.v2("/sys/fs/cgroup/a/b", c.leaf);
        t.v2("/sys/fs/cgroup/a", c.parent);
        EXPECT_EQ(cpu_quota_cpus(t.root()), c.cpus);
    }
}

// A container's mount shows its own group as the top: the part of the path
// above the mount's root is not in the folder's path, and the quota is found
// there.
TEST(CpuQuota, MountRootBelowTheHierarchysTopAndCombinedControllers) {
    Tree t("3:cpu,cpuacct:/docker/abc/job\n",
           "50 40 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n");
    t.v1("/sys/fs/cgroup/cpu,cpuacct/job", "-1");
    t.v1("/sys/fs/cgroup/cpu,cpuacct", "150000");
    EXPECT_EQ(cpu_quota_cpus(t.root()), 1);
    const auto groups = cpu_quota_groups(t.root());
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].dir, t.root() + "/sys/fs/cgroup/cpu,cpuacct/job");
    EXPECT_EQ(groups[1].dir, t.root() + "/sys/fs/cgroup/cpu,cpuacct");

    // A group whose path only begins with the same letters is not below the
    // mount's root: this mount does not show it.
    Tree beside("3:cpu,cpuacct:/docker/abc2/job\n",
                "50 40 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n");
    beside.v1("/sys/fs/cgroup/cpu,cpuacct", "150000");
    EXPECT_TRUE(cpu_quota_groups(beside.root()).empty());
    EXPECT_EQ(cpu_quota_cpus(beside.root()), 0);
}

TEST(CpuQuota, NothingToReadIsNoQuota) {
    vyrtest::TempDir empty("vyrtcp-quota");
    EXPECT_EQ(cpu_quota_cpus(empty.path()), 0);
    Tree no_cpu_controller("2:memory:/a\n", "36 23 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n");
    EXPECT_EQ(cpu_quota_cpus(no_cpu_controller.root()), 0);
}

// The live reading: a child moved into a group of the test's own with a CPU
// quota, its affinity mask perhaps cut to one CPU, tells what it counts and
// whether its waits poll. The group is made below the process's own, its
// quota written, and it is removed at the end; nothing else on the machine is
// written.
struct LiveCase {
    const char* name;
    int quota_us;  // over a period of 100000
    bool one_cpu;  // the child pinned to one CPU
    int quota_cpus;
};

TEST(CpuQuota, LiveGroupsPollOnlyWithMoreThanOneCpuOfQuotaAndOfMask) {
    if (!vyrtcp::detail::poll_built()) GTEST_SKIP() << "polling is built off";
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const LiveCase cases[] = {
        {"half a CPU of quota", 50000, false, 1},
        // The mask leaves one CPU, whatever the quota would allow.
        {"two CPUs of quota on one CPU", 200000, true, 2},
    };
    for (const LiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string made;
        bool v2 = false;
        for (const auto& g : cpu_quota_groups()) {
            const std::string dir = g.dir + "/vyrtcp-quota-test-" + std::to_string(getpid());
            if (mkdir(dir.c_str(), 0755) != 0) continue;
            const bool has_quota = access((dir + (g.v2 ? "/cpu.max" : "/cpu.cfs_quota_us")).c_str(), W_OK) == 0;
            if (has_quota) {
                made = dir;
                v2 = g.v2;
                break;
            }
            rmdir(dir.c_str());
        }
        if (made.empty())
            GTEST_SKIP() << "no cgroup with a CPU quota can be made here (needs a writable cpu hierarchy; "
                            "the test never enables a controller in an existing group)";
        const std::string quota = std::to_string(c.quota_us);
        const bool quota_set =
            v2 ? write_file(made + "/cpu.max", quota + " 100000") : write_file(made + "/cpu.cfs_quota_us", quota);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t child = fork();
        if (child == 0) {
            close(p[0]);
            int seen[2] = {-1, -1};
            int cpu = 0;
            while (!CPU_ISSET(cpu, &allowed)) ++cpu;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (quota_set && write_file(made + "/cgroup.procs", std::to_string(getpid())) &&
                (!c.one_cpu || sched_setaffinity(0, sizeof one, &one) == 0)) {
                seen[0] = cpu_quota_cpus();
                seen[1] = vyrtcp::detail::poll_enabled() ? 1 : 0;
            }
            if (write(p[1], seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) _exit(1);
            _exit(0);
        }
        close(p[1]);
        int seen[2] = {-1, -1};
        const ssize_t got = read(p[0], seen, sizeof seen);
        close(p[0]);
        int status = 0;
        waitpid(child, &status, 0);
        // The child has ended: the group is empty and goes.
        const bool removed = rmdir(made.c_str()) == 0;
        ASSERT_TRUE(quota_set) << made;
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof seen));
        ASSERT_NE(seen[0], -1) << "the child could not join " << made;
        EXPECT_EQ(seen[0], c.quota_cpus);
        EXPECT_EQ(seen[1], 0) << "a wait polls with one CPU to run on";
        EXPECT_TRUE(removed) << made;
    }
}

}  // namespace
