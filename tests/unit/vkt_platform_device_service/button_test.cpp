// The button from key records written into a FIFO standing in for event0,
// on a manual clock: click, double click and the 10 s press.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "button/vkt_input_module.h"
#include "device_test_support.h"
#include "peripheral_test_support.h"
#include "platform/clock.h"
#include "qm_peripheral_input/qm_peri_input.h"
#include "test_timing.h"

using RURaDizo::NSQmModule::VktInputModule;
using namespace std::chrono_literals;
using device_test::waitUntil;

namespace {

const char* const kClick = "VKT_BT_CLICK";
const char* const kDouble = "VKT_BT_DOUBLE_CLICK";
const char* const kLong = "VKT_BT_PRESS_10S";


// One step of a script: 'd' key down, 'c' key up that opens a click window,
// 'u' key up that opens none (double click or long press), 's' a
// synchronisation record, 'a' the clock moves on by `ms`.
struct Step {
    char op;
    int ms = 0;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
    int clicks;
    int doubles;
    int longPresses;
};

class ButtonTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setClock(clock); }
    void TearDown() override { platform::setClock(nullptr); }

    void run(const Script& script) {
        device_test::BoardRoot board;
        board.mkdir("/dev/input");
        const std::string fifo = board.path("/dev/input/event0");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        device_test::EventLog events({kClick, kDouble, kLong});
        {
            VktInputModule button;
            button.start();
            std::vector<std::chrono::steady_clock::time_point> windowEnds;
            int sent = 0;
            auto send = [&](uint16_t type, int32_t value) {
                RURaDizo::NSQmTools::sQmInputEvent e;
                e.type = type;
                e.code = 0x94;
                e.value = value;
                uint8_t bytes[16];
                RURaDizo::NSQmTools::encodeInputEvent(e, bytes);
                ASSERT_EQ(::write(fd, bytes, sizeof(bytes)), 16);
                ++sent;
                ASSERT_TRUE(waitUntil([&] { return button.recordsHandled() == sent; }));
            };
            // Windows whose second has passed have had their say before the
            // script goes on.
            auto settle = [&] {
                const auto now = clock->steadyNow();
                int open = 0;
                for (auto end : windowEnds) open += end > now ? 1 : 0;
                ASSERT_TRUE(waitUntil([&] { return button.openClickWindows() == open; }));
            };
            for (const Step& s : script.steps) {
                switch (s.op) {
                case 'd':
                    send(1, 1);
                    break;
                case 'c':
                    send(1, 0);
                    windowEnds.push_back(clock->steadyNow() + 1s);
                    break;
                case 'u':
                    send(1, 0);
                    break;
                case 's':
                    send(0, 0);
                    break;
                case 'a':
                    clock->advance(std::chrono::milliseconds(s.ms));
                    break;
                }
                settle();
            }
            // Let every window close.
            clock->advance(2s);
            ASSERT_TRUE(waitUntil([&] { return button.openClickWindows() == 0; }));
        }
        ::close(fd);
        device_test::EventLog::waitIdle();
        EXPECT_EQ(events.count(kClick), script.clicks);
        EXPECT_EQ(events.count(kDouble), script.doubles);
        EXPECT_EQ(events.count(kLong), script.longPresses);
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

// Time set by the test; a sleeper spins, so a click window's thread acts the
// moment its second is up, and while held it does not wake at all, as a busy
// machine may keep it from running.
class RaceClock : public platform::Clock {
public:
    steady_time steadyNow() override { return steady_time(std::chrono::nanoseconds(now_.load())); }
    system_time systemNow() override {
        return system_time(std::chrono::duration_cast<system_time::duration>(std::chrono::nanoseconds(now_.load())));
    }
    void sleepUntil(steady_time deadline) override {
        while (held_.load() || steadyNow() < deadline) std::this_thread::yield();
    }
    void advance(std::chrono::nanoseconds d) { now_ += d.count(); }
    void hold(bool on) { held_ = on; }

private:
    std::atomic<int64_t> now_{std::chrono::nanoseconds(1000s).count()};
    std::atomic<bool> held_{false};
};

void keyRecord(VktInputModule& button, int32_t value) {
    RURaDizo::NSQmTools::sQmInputEvent e;
    e.type = 1;
    e.code = 0x94;
    e.value = value;
    button.sensor_data_handler(&e);
}

// The releases the events so far stand for: one per click, two per double
// click. Two short presses must come to 2, whatever their timing.
int releasesTaken(device_test::EventLog& events) {
    device_test::EventLog::waitIdle();
    return events.count(kClick) + 2 * events.count(kDouble);
}

class ButtonBoundary : public ::testing::Test {
protected:
    void SetUp() override { platform::setClock(clock); }
    void TearDown() override { platform::setClock(nullptr); }

    std::shared_ptr<RaceClock> clock = std::make_shared<RaceClock>();
};

}  // namespace

// The second release comes at the end of the first one's window, while that
// window's thread has not run yet.
TEST_F(ButtonBoundary, WindowThreadLateAtTheSecondRelease) {
    struct Case {
        const char* name;
        int gapMs;
        int clicks;
        int doubles;
    };
    const Case cases[] = {
        {"just inside the window", 999, 0, 1},
        {"at its end", 1000, 2, 0},
        {"well after it", 1500, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_test::EventLog events({kClick, kDouble});
        {
            VktInputModule button;
            clock->hold(true);
            keyRecord(button, 1);
            clock->advance(100ms);
            keyRecord(button, 0);
            clock->advance(std::chrono::milliseconds(c.gapMs - 100));
            keyRecord(button, 1);
            clock->advance(100ms);
            keyRecord(button, 0);
            clock->advance(5s);
            clock->hold(false);
            ASSERT_TRUE(waitUntil([&] { return button.openClickWindows() == 0; }));
        }
        device_test::EventLog::waitIdle();
        EXPECT_EQ(events.count(kClick), c.clicks);
        EXPECT_EQ(events.count(kDouble), c.doubles);
    }
}

// The second release and the first window's end at the same moment, on two
// threads: whichever comes first decides, and the other stands back.
TEST_F(ButtonBoundary, ReleaseRacingTheWindowsEnd) {
    device_test::EventLog events({kClick, kDouble});
    {
        VktInputModule button;
        for (int i = 0; i < 200; ++i) {
            SCOPED_TRACE(i);
            const int before = releasesTaken(events);
            keyRecord(button, 1);
            clock->advance(100ms);
            keyRecord(button, 0);
            keyRecord(button, 1);
            clock->advance(999ms);
            // The window ends as the release is handled, from 0 to 20 us
            // after it began.
            std::atomic<bool> ready{false};
            std::atomic<bool> go{false};
            std::thread windowEnd([&] {
                ready = true;
                while (!go.load()) {
                }
                const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds((i % 40) * 500);
                while (std::chrono::steady_clock::now() < until) {
                }
                clock->advance(1ms);
            });
            while (!ready.load()) std::this_thread::yield();
            go = true;
            keyRecord(button, 0);
            windowEnd.join();
            clock->advance(2s);
            ASSERT_TRUE(waitUntil([&] { return button.openClickWindows() == 0; }));
            // 3: a click and a double click for the two; 1: a click lost.
            ASSERT_EQ(releasesTaken(events) - before, 2);
        }
    }
}

TEST_F(ButtonTest, Scripts) {
    const Script scripts[] = {
        {"one click", {{'d'}, {'a', 100}, {'c'}}, 1, 0, 0},
        {"releases 0.6 s apart: double click", {{'d'}, {'a', 100}, {'c'}, {'a', 500}, {'d'}, {'a', 100}, {'u'}}, 0, 1, 0},
        {"releases 1.2 s apart: two clicks", {{'d'}, {'a', 100}, {'c'}, {'a', 1100}, {'d'}, {'a', 100}, {'c'}}, 2, 0, 0},
        {"held exactly 10 s", {{'d'}, {'a', 10000}, {'u'}}, 0, 0, 1},
        {"held 9.9 s is a click", {{'d'}, {'a', 9900}, {'c'}}, 1, 0, 0},
        {"key repeats restart the press", {{'d'}, {'a', 6000}, {'d'}, {'a', 5000}, {'c'}}, 1, 0, 0},
        {"click, then a 12 s press", {{'d'}, {'a', 100}, {'c'}, {'a', 500}, {'d'}, {'a', 12000}, {'u'}}, 1, 0, 1},
        // The first click's window finds the flag the third click set and
        // emits; the third click's own window then finds it clear.
        {"three clicks within 1 s",
         {{'d'}, {'a', 50}, {'c'}, {'a', 250}, {'d'}, {'a', 50}, {'u'}, {'a', 250}, {'d'}, {'a', 50}, {'c'}},
         1, 1, 0},
        {"synchronisation records are ignored", {{'d'}, {'s'}, {'a', 100}, {'c'}, {'s'}, {'s'}}, 1, 0, 0},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.name);
        run(s);
    }
}

TEST_F(ButtonTest, StartingAgainReplacesTheReader) {
    device_test::BoardRoot board;
    VktInputModule button;
    button.start();  // no device: the reader keeps trying
    button.start();
    EXPECT_EQ(button.recordsHandled(), 0);
}
