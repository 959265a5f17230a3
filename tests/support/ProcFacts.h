#pragma once

// What /proc says of a process, for tests and benchmarks that watch another
// process's memory, CPU time, threads and descriptors. Each is -1 when the
// process or the field is not there.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <utils/ParseInt.h>

namespace camres::procfacts {

// The number at the start of `text` after blanks ("\t123 kB" -> 123).
inline long leadingNumber(std::string_view text) {
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    return android::parseInt<long>(text.substr(0, text.find_first_not_of("0123456789"))).value_or(-1);
}

// A "Key:" line of /proc/<pid>/status, e.g. "VmRSS:" (in KiB) or "Threads:".
inline long statusField(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const size_t keyLength = std::strlen(key);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, keyLength, key) == 0) return leadingNumber(std::string_view(line).substr(keyLength));
    }
    return -1;
}

inline long residentKiB(pid_t pid) { return statusField(pid, "VmRSS:"); }
inline long threadCount(pid_t pid) { return statusField(pid, "Threads:"); }

// utime + stime in clock ticks: the 14th and 15th fields of /proc/<pid>/stat,
// counted after the command name, which may hold spaces and parentheses.
inline long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = stat.rfind(')');
    if (name == std::string::npos) return -1;
    std::string_view rest = std::string_view(stat).substr(name + 1);
    long ticks = 0;
    // Field 3 (the state) comes first after the name; utime is field 14.
    for (int field = 3; field <= 15; ++field) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const std::string_view value = rest.substr(0, rest.find(' '));
        if (value.empty()) return -1;
        if (field >= 14) {
            const long n = android::parseInt<long>(value).value_or(-1);
            if (n < 0) return -1;
            ticks += n;
        }
        rest.remove_prefix(value.size());
    }
    return ticks;
}

// CPU time of every thread of the process, in nanoseconds: the first field
// of each /proc/<pid>/task/<tid>/schedstat (time run on a CPU, kept by the
// scheduler to the nanosecond, where utime and stime come in clock ticks).
// Threads that ended are not counted.
inline long long cpuNanos(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (d == nullptr) return -1;
    long long total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
        std::string first;
        if (!(in >> first)) continue;
        total += android::parseInt<long long>(first).value_or(0);
    }
    closedir(d);
    return total;
}

inline long descriptorCount(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    long n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

// What the descriptors of the process are, by kind ("socket 150, /dev/null
// 3, pipe 2, ..."), for failure messages that must say what was counted.
inline std::string descriptorKinds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return "(cannot read " + dir + ")";
    std::vector<std::pair<std::string, int>> kinds;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        std::string kind = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        // "socket:[1234]" and "pipe:[5678]" are kinds; a path is its own.
        if (const size_t inode = kind.find(":["); inode != std::string::npos && kind.front() != '/') kind.resize(inode);
        auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind; });
        if (it == kinds.end()) {
            kinds.emplace_back(kind, 1);
        } else {
            ++it->second;
        }
    }
    closedir(d);
    std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out;
    for (const auto& [kind, count] : kinds) out += (out.empty() ? "" : ", ") + kind + " " + std::to_string(count);
    return out;
}

}  // namespace camres::procfacts
