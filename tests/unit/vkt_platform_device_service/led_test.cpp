// The status LED's patterns and holds, stepped through a fake timer service on
// a manual clock: each step is a timer firing after the delay it was armed with.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "device_test_support.h"
#include "led/led_blinker.h"
#include "led/vkt_led_indicate.h"
#include "peripheral_test_support.h"
#include "platform/clock.h"
#include "test_timing.h"

using namespace RURaDizo::NSQmTools;
using namespace std::chrono_literals;

namespace {

using Blinks = std::vector<std::pair<long, int>>;  // (ms since the test began, level)

class LedTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setClock(clock);
        start = clock->steadyNow();
        LedBlinker::Environment env;
        env.setLevel = [this](int level) { blinks.emplace_back(nowMs(), level); };
        env.schedule = [this](std::chrono::milliseconds delay, std::function<void(int)> step) {
            armed.push_back(Timer{nextId, delay, std::move(step)});
            return nextId++;
        };
        env.cancel = [this](int id) { cancelled.push_back(id); };
        led = std::make_unique<LedBlinker>(env);
    }
    void TearDown() override {
        led.reset();
        platform::setClock(nullptr);
    }

    long nowMs() {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock->steadyNow() - start).count());
    }
    // Fires the one armed timer after its delay.
    void step() {
        ASSERT_EQ(armed.size(), 1u);
        Timer t = std::move(armed.front());
        armed.pop_front();
        clock->advance(t.delay);
        t.step(t.id);
    }
    void steps(int n) {
        for (int i = 0; i < n; ++i) step();
    }
    // Runs the chain until the clock reaches `ms`.
    void runUntil(long ms) {
        while (!armed.empty() && nowMs() + armed.front().delay.count() <= ms) step();
    }
    Blinks takeBlinks() { return std::exchange(blinks, {}); }

    struct Timer {
        int id;
        std::chrono::milliseconds delay;
        std::function<void(int)> step;
    };
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::Clock::steady_time start;
    std::deque<Timer> armed;
    int nextId = 1;
    std::vector<int> cancelled;
    Blinks blinks;
    std::unique_ptr<LedBlinker> led;
};

}  // namespace

TEST_F(LedTest, PatternsFromTheirFirstRequest) {
    struct Case {
        const char* name;
        int state;
        Blinks expected;
    };
    const Case cases[] = {
        {"scanning", LED_STATE_SCANNING, {{1000, 1}, {1200, 0}, {1400, 1}, {1600, 0}, {2600, 1}, {2800, 0}}},
        {"wifi disconnected", LED_STATE_WIFI_DISCONNECTED, {{200, 1}, {400, 0}, {600, 1}, {800, 0}, {1000, 1}, {1200, 0}}},
        {"wifi connected", LED_STATE_WIFI_CONNECTED, {{1000, 1}, {2000, 0}, {3000, 1}, {4000, 0}, {5000, 1}, {6000, 0}}},
        {"normal", LED_STATE_NORMAL, {{3000, 0}, {6000, 1}, {9000, 0}, {12000, 1}, {15000, 0}, {18000, 1}}},
        {"unknown is normal", 9, {{3000, 0}, {6000, 1}, {9000, 0}, {12000, 1}, {15000, 0}, {18000, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        armed.clear();
        blinks.clear();
        SetUp();
        EXPECT_TRUE(armed.empty());  // nothing blinks before the first request
        led->set_state(c.state, 0);
        steps(6);
        EXPECT_EQ(takeBlinks(), c.expected);
    }
}

// Scanning asked for with a 20 s hold while connected blinks: it starts at
// connected's next step and runs 20 s although "connected" keeps coming.
TEST_F(LedTest, HoldKeepsScanningAgainstLaterRequests) {
    led->set_state(LED_STATE_WIFI_CONNECTED, 0);
    steps(2);                                     // 1 s: on, 2 s: off
    led->set_state(LED_STATE_SCANNING, 20);       // at 2 s
    step();                                       // 3 s: connected's step enters scanning instead of blinking
    EXPECT_EQ(led->currentState(), LED_STATE_SCANNING);
    EXPECT_EQ(takeBlinks(), (Blinks{{1000, 1}, {2000, 0}}));
    for (long t = 5000; t <= 20000; t += 5000) {
        runUntil(t);
        led->set_state(LED_STATE_WIFI_CONNECTED, 0);  // the upload service's report every 5 s
    }
    runUntil(22999);
    EXPECT_EQ(led->currentState(), LED_STATE_SCANNING);
    // The first scanning step at or after 23 s (20 s from entering) switches.
    Blinks scanning = takeBlinks();
    ASSERT_FALSE(scanning.empty());
    EXPECT_EQ(scanning.front(), (std::pair<long, int>{4000, 1}));
    runUntil(24200);
    EXPECT_EQ(led->currentState(), LED_STATE_WIFI_CONNECTED);
    Blinks after = takeBlinks();
    ASSERT_FALSE(after.empty());
    // Connected's first level, 1 s after the switch (its phase went on from where it stopped: on).
    EXPECT_EQ(after.back().second, 1);
}

TEST_F(LedTest, NormalAfterAScanWaitsForTheScansHold) {
    led->set_state(LED_STATE_SCANNING, 20);
    runUntil(10000);
    led->set_state(LED_STATE_NORMAL, 0);  // the scan ended early
    runUntil(19999);
    EXPECT_EQ(led->currentState(), LED_STATE_SCANNING);
    runUntil(21000);
    EXPECT_EQ(led->currentState(), LED_STATE_NORMAL);
}

TEST_F(LedTest, RepeatedRequestKeepsThePatternGoing) {
    led->set_state(LED_STATE_WIFI_CONNECTED, 0);
    for (long t = 5000; t <= 15000; t += 5000) {
        runUntil(t - 500);
        led->set_state(LED_STATE_WIFI_CONNECTED, 0);
    }
    runUntil(15000);
    Blinks expected;
    for (long t = 1000, level = 1; t <= 15000; t += 1000, level ^= 1) expected.emplace_back(t, static_cast<int>(level));
    EXPECT_EQ(takeBlinks(), expected);
}

TEST_F(LedTest, ScanningContinuesItsPhaseWhenEnteredAgain) {
    led->set_state(LED_STATE_SCANNING, 0);
    steps(2);  // levels 1, 0: phase 2 next
    led->set_state(LED_STATE_WIFI_DISCONNECTED, 0);
    step();    // switch
    steps(1);
    led->set_state(LED_STATE_SCANNING, 0);
    step();    // switch back
    takeBlinks();
    step();
    // Phase 2 writes level 1, then phase 3 writes 0 and waits 1 s.
    step();
    Blinks b = takeBlinks();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].second, 1);
    EXPECT_EQ(b[1].second, 0);
    EXPECT_EQ(armed.front().delay, 1000ms);
}

TEST_F(LedTest, StopCancelsTheArmedTimer) {
    led->set_state(LED_STATE_WIFI_DISCONNECTED, 0);
    steps(3);
    const int id = armed.front().id;
    led.reset();
    EXPECT_EQ(cancelled, (std::vector<int>{id}));
}

// The process's LED on the real timer service writes GPIO 56.
TEST(LedIndicate, BlinksGpio56) {
    device_test::BoardRoot board;
    device_test::fakeGpioLine(board, 56, "x");
    VKTLedIndicate::set_state(LED_STATE_WIFI_DISCONNECTED, 0);
    bool sawOn = false;
    EXPECT_TRUE(device_test::waitUntil([&] {
        const std::string v = board.read("/sys/class/gpio/gpio56/value");
        sawOn = sawOn || v == "1";
        return sawOn && v == "0";
    }));
    EXPECT_EQ(board.read("/sys/class/gpio/gpio56/direction"), "out");
}
