#pragma once

// What this process holds right now, for tests that show that repeated work
// leaves nothing behind: its threads and its resident memory.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace test_support {

// Entries of /proc/self/task.
inline int threadCount() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int n = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// Resident set size in KiB (/proc/self/statm).
inline long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The fewest threads seen while sampling for `window`: threads that come and
// go (a lookup's resolver thread) are left out of a baseline taken this way.
inline int quietThreadCount(std::chrono::milliseconds window) {
    int fewest = threadCount();
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fewest = std::min(fewest, threadCount());
    }
    return fewest;
}

// Waits until the process has at most `limit` threads; the count last seen.
inline int waitForThreadsAtMost(int limit, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int n = threadCount();
    while (n > limit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = threadCount();
    }
    return n;
}

}  // namespace test_support
