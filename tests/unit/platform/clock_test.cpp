/*
 * Tests ManualClock, whose time moves only when a test advances it: a sleeper stays blocked until
 * the advances add up to its deadline, and with auto-advance a sleep itself moves time to its
 * deadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"

using namespace std::chrono;

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsAdvancedPastTheirDeadline) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::setClock(clock);
    std::atomic<bool> woke{false};
    auto t0 = platform::clock().steadyNow();
    std::thread sleeper([&] {
        platform::clock().sleepFor(seconds(10));
        woke = true;
    });
    while (clock->sleepers() == 0) std::this_thread::yield();
    clock->advance(seconds(9));
    // Gives a wrongly woken sleeper time to set the flag; 9 s of a 10 s sleep must not wake it.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(woke.load());
    clock->advance(seconds(1));
    sleeper.join();
    EXPECT_TRUE(woke.load());
    // The two advances, 9 s then 1 s, move steady time by exactly 10 s.
    EXPECT_EQ(seconds(10), platform::clock().steadyNow() - t0);
    // Uninstalls the manual clock so later tests do not read it.
    platform::setClock(nullptr);
}

TEST(ManualClock, AutoAdvanceJumpsToTheDeadline) {
    auto clock = std::make_shared<platform::ManualClock>();
    // No one advances this clock, so the 12 h sleep returns at once, having moved system time by
    // the full 12 h.
    clock->setAutoAdvance(true);
    auto s0 = clock->systemNow();
    clock->sleepFor(hours(12));
    EXPECT_EQ(hours(12), duration_cast<hours>(clock->systemNow() - s0));
}
