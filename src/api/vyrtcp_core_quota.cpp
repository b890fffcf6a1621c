// SPDX-License-Identifier: MIT
// CPUs a CPU quota leaves the process, as cgroups set it. A container limited
// to one CPU (docker run --cpus=1) still has every CPU in its affinity mask:
// only its cgroup's quota says that its threads share the time of one.
#include "core_quota.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vyrtcp::detail {

namespace {

std::string read_text(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(sep, from);
        parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

bool has_item(const std::string& list, const char* item) {
    for (const std::string& i : split(list, ','))
        if (i == item) return true;
    return false;
}

// Mount points and roots are written with octal escapes for blanks.
std::string unescaped(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string oct = s.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::strtol(oct.c_str(), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// One hierarchy that can hold a quota: where it is mounted and which of its
// groups the mount shows at that place.
struct Hierarchy {
    bool v2;
    std::string root, mount_point;
};

std::vector<Hierarchy> cpu_hierarchies(const std::string& mountinfo) {
    std::vector<Hierarchy> found;
    for (const std::string& line : split(mountinfo, '\n')) {
        // id parent dev root mount-point options [optional...] - type source super-options
        const std::vector<std::string> f = split(line, ' ');
        size_t dash = 0;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash < 5 || dash + 1 >= f.size()) continue;
        const std::string& type = f[dash + 1];
        const std::string super = dash + 3 < f.size() ? f[dash + 3] : "";
        if (type == "cgroup2") found.push_back({true, unescaped(f[3]), unescaped(f[4])});
        else if (type == "cgroup" && has_item(super, "cpu")) found.push_back({false, unescaped(f[3]), unescaped(f[4])});
    }
    return found;
}

// The process's group in each kind of hierarchy, from /proc/self/cgroup:
// "0::/path" for the unified one, "N:cpu,cpuacct:/path" for the cpu
// controller's.
bool group_of(const std::string& cgroups, bool v2, std::string* path) {
    for (const std::string& line : split(cgroups, '\n')) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        if (v2 ? line.compare(0, a, "0") == 0 && controllers.empty() : has_item(controllers, "cpu")) {
            *path = line.substr(b + 1);
            return true;
        }
    }
    return false;
}

long long number_in(const std::string& text, bool* ok) {
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    *ok = end != text.c_str();
    return v;
}

// Whole CPUs the quota of one group gives, at least 1; 0 for none set.
int quota_in(const std::string& dir, bool v2) {
    long long quota = 0, period = 0;
    bool ok_q = false, ok_p = false;
    if (v2) {
        // "max 100000", or "50000 100000"
        const std::string text = read_text(dir + "/cpu.max");
        if (text.compare(0, 3, "max") == 0) return 0;
        const size_t blank = text.find(' ');
        if (blank == std::string::npos) return 0;
        quota = number_in(text, &ok_q);
        period = number_in(text.substr(blank + 1), &ok_p);
    } else {
        quota = number_in(read_text(dir + "/cpu.cfs_quota_us"), &ok_q);
        period = number_in(read_text(dir + "/cpu.cfs_period_us"), &ok_p);
    }
    if (!ok_q || !ok_p || quota <= 0 || period <= 0) return 0;
    const long long cpus = quota / period;
    return cpus < 1 ? 1 : cpus > 1 << 20 ? 1 << 20 : static_cast<int>(cpus);
}

// The machine's own mounts, read once: the kernel takes tens of microseconds
// to list them, and the hierarchies stay where they are mounted while the
// process runs. Its group and the quotas are read again at every reading.
const std::vector<Hierarchy>& own_hierarchies() {
    static const std::vector<Hierarchy> mounted = cpu_hierarchies(read_text("/proc/self/mountinfo"));
    return mounted;
}

}  // namespace

std::vector<QuotaGroup> cpu_quota_groups(const std::string& root) {
    const std::string cgroups = read_text(root + "/proc/self/cgroup");
    std::vector<QuotaGroup> groups;
    const std::vector<Hierarchy> listed =
        root.empty() ? std::vector<Hierarchy>{} : cpu_hierarchies(read_text(root + "/proc/self/mountinfo"));
    for (const Hierarchy& h : root.empty() ? own_hierarchies() : listed) {
        std::string path;
        if (!group_of(cgroups, h.v2, &path)) continue;
        // The mount shows the groups below its root only.
        if (h.root != "/") {
            if (path.compare(0, h.root.size(), h.root) != 0 ||
                (path.size() > h.root.size() && path[h.root.size()] != '/'))
                continue;
            path = path.substr(h.root.size());
        }
        // From the process's group up to the top the mount shows.
        for (;;) {
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            groups.push_back({root + h.mount_point + (path == "/" ? "" : path), h.v2});
            if (path.empty() || path == "/") break;
            const size_t up = path.rfind('/');
            path = up == 0 || up == std::string::npos ? "/" : path.substr(0, up);
        }
    }
    return groups;
}

int cpu_quota_cpus(const std::string& root) {
    int least = 0;
    for (const QuotaGroup& g : cpu_quota_groups(root)) {
        const int cpus = quota_in(g.dir, g.v2);
        if (cpus > 0 && (least == 0 || cpus < least)) least = cpus;
    }
    return least;
}

}  // namespace vyrtcp::detail
