#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace platform {

// Sleeps on the process clock until the duration has passed or the flag is
// cleared, looking at the flag every 100 ms so a stop gets through promptly.
// True when the whole duration passed with the flag still set.
inline bool sleepWhile(const std::atomic<bool>& flag, std::chrono::nanoseconds duration) {
    constexpr auto kSlice = std::chrono::milliseconds(100);
    Clock& c = clock();
    const auto deadline = c.steadyNow() + duration;
    while (flag) {
        const auto now = c.steadyNow();
        if (now >= deadline) return true;
        c.sleepUntil(std::min<Clock::steady_time>(deadline, now + kSlice));
    }
    return false;
}

}  // namespace platform
