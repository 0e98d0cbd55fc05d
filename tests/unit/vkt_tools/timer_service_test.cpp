/*
 * Exercises TimerService's dispatcher through its two calls. addTimer takes a callback, a mode, an
 * absolute deadline in dispatcher nanoseconds and a period, which these tests pass in
 * microseconds, and returns an id or -1. The modes are 0 for one-shot, 1 for a period counted from
 * the end of each run, and 2 for fixed rate. cancelTimer returns a future that yields 0 once the
 * timer is gone, or -1 for an id it does not know. Each test waits on promises, condition
 * variables or short polling loops, with limits passed through camera_test::bound.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "event/timer_service.h"
#include "test_timing.h"

using NS_ZToolKit::TimerService;
using NS_ZToolKit::NS_Timer::TimerDispatcher;
using namespace std::chrono;

namespace {

// Turns a relative delay into the absolute deadline addTimer expects: the dispatcher's own clock
// plus the delay in nanoseconds, so 50 ms adds 50,000,000.
int64_t in(milliseconds d) { return TimerDispatcher::nowNs() + duration_cast<nanoseconds>(d).count(); }

// Each test gets its own service so ids and schedules do not mix.
std::unique_ptr<TimerService> makeService() { return std::make_unique<TimerService>(2, "test"); }

}  // namespace

TEST(Timer, OneShotRunsOnceWithItsIdThenCancelGivesMinusOne) {
    auto svc = makeService();
    std::promise<int> calledWith;
    std::atomic<int> calls{0};
    int64_t deadline = in(milliseconds(50));
    uint64_t period = 0;
    auto start = steady_clock::now();
    int id = svc->getTimer()->addTimer(
        [&](int i) {
            if (calls++ == 0) calledWith.set_value(i);
        },
        0, deadline, period);
    ASSERT_GE(id, 0);
    auto f = calledWith.get_future();
    // The future carries the id the callback was given, which must equal the id addTimer returned.
    ASSERT_EQ(std::future_status::ready, f.wait_for(camera_test::bound(seconds(5))));
    EXPECT_EQ(id, f.get());
    EXPECT_GE(steady_clock::now() - start, milliseconds(45));
    // Waits past the first run so that a second, wrong firing of the one-shot timer would show up
    // in calls.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(1, calls.load());
    // A one-shot timer that has already fired is gone, so cancelling it finds nothing.
    EXPECT_EQ(-1, svc->getTimer()->cancelTimer(id).get());
}

TEST(Timer, PeriodicModesWithPeriodZeroAreRefusedWithoutUsingAnId) {
    auto svc = makeService();
    int64_t deadline = in(seconds(60));
    uint64_t zero = 0;
    // Modes 1 and 2 need a non-zero period; the refused calls use up no id, which is why the next
    // accepted timer still gets 0.
    EXPECT_EQ(-1, svc->getTimer()->addTimer([](int) {}, 1, deadline, zero));
    EXPECT_EQ(-1, svc->getTimer()->addTimer([](int) {}, 2, deadline, zero));
    EXPECT_EQ(0, svc->getTimer()->addTimer([](int) {}, 0, deadline, zero));
}

TEST(Timer, CancelOfWaitingTimerIsImmediateAndFreesTheId) {
    auto svc = makeService();
    int64_t deadline = in(seconds(60));
    uint64_t period = 1000;
    int id = svc->getTimer()->addTimer([](int) {}, 1, deadline, period);
    auto f = svc->getTimer()->cancelTimer(id);
    // A timer that is only waiting is cancelled at once, so the future is ready without any wait.
    ASSERT_EQ(std::future_status::ready, f.wait_for(milliseconds(0)));
    EXPECT_EQ(0, f.get());
    // The freed id is handed out again to the next timer.
    EXPECT_EQ(id, svc->getTimer()->addTimer([](int) {}, 0, deadline, period));
    EXPECT_EQ(-1, svc->getTimer()->cancelTimer(-5).get());
    EXPECT_EQ(-1, svc->getTimer()->cancelTimer(99).get());
}

TEST(Timer, PeriodFromEndVersusFixedRate) {
    // Each callback takes as long as the period. Mode 1 counts the period from
    // the end of each run, so starts are never less than two periods apart.
    // Mode 2 keeps to its deadlines: start k is never before the first
    // deadline plus k periods, and a late start does not push the later
    // deadlines back, so the last start comes well before mode 1's earliest
    // (six periods); the period is stretched with the rest of the bounds.
    constexpr int kStarts = 4;
    const milliseconds periodMs(camera_test::bound(100));
    for (unsigned mode : {1u, 2u}) {
        auto svc = makeService();
        std::mutex m;
        std::condition_variable cv;
        std::vector<steady_clock::time_point> starts;
        int64_t deadline = in(milliseconds(0));
        // Rebuilds the deadline as a steady_clock time point; the mode 2 checks rely on the
        // dispatcher clock and steady_clock counting from the same origin.
        const steady_clock::time_point first{duration_cast<steady_clock::duration>(nanoseconds(deadline))};
        // The period is in microseconds: a 100 ms period becomes 100000.
        uint64_t period = static_cast<uint64_t>(periodMs.count()) * 1000;
        int id = svc->getTimer()->addTimer(
            [&](int) {
                {
                    std::lock_guard<std::mutex> l(m);
                    starts.push_back(steady_clock::now());
                }
                cv.notify_all();
                // Sleeping a full period makes each run as long as the period, which is what tells
                // the two modes apart.
                std::this_thread::sleep_for(periodMs);
            },
            mode, deadline, period);
        {
            std::unique_lock<std::mutex> l(m);
            // The predicate covers starts recorded before the wait began, and it guards against
            // spurious wakeups.
            ASSERT_TRUE(cv.wait_for(l, kStarts * 2 * periodMs + camera_test::bound(seconds(5)),
                                    [&] { return starts.size() >= kStarts; }))
                << "mode " << mode;
        }
        // get() blocks until cancellation completes, so no callback can touch starts, m or cv
        // after this iteration's scope ends.
        svc->getTimer()->cancelTimer(id).get();
        std::lock_guard<std::mutex> l(m);
        for (std::size_t k = 1; k < starts.size(); ++k) {
            if (mode == 1) {
                // In mode 1 a run of one period is followed by a wait of one period, so starts are
                // at least two periods apart.
                EXPECT_GE(starts[k] - starts[k - 1], 2 * periodMs) << "mode 1, start " << k;
            } else {
                EXPECT_GE(starts[k] - first, static_cast<int>(k) * periodMs) << "mode 2, start " << k;
            }
        }
        // With four starts the last must come before 2 × 3 = 6 periods after the first deadline, a
        // point mode 1 cannot reach.
        if (mode == 2) EXPECT_LT(starts[kStarts - 1] - first, 2 * (kStarts - 1) * periodMs) << "mode 2";
    }
}

TEST(Timer, CancelWhileRunningCompletesWhenCallbackReturns) {
    auto svc = makeService();
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseF = release.get_future().share();
    std::atomic<int> calls{0};
    int64_t deadline = in(milliseconds(0));
    uint64_t period = 1000;
    int id = svc->getTimer()->addTimer(
        [&](int) {
            if (calls++ == 0) {
                entered.set_value();
                releaseF.wait();
            }
        },
        2, deadline, period);
    entered.get_future().wait();
    // The cancel stays pending while the callback is blocked, for the 30 ms checked next, and
    // completes with 0 only once the callback returns.
    auto f = svc->getTimer()->cancelTimer(id);
    EXPECT_EQ(std::future_status::timeout, f.wait_for(milliseconds(30)));
    release.set_value();
    EXPECT_EQ(0, f.get());
    // The period is 1 ms in mode 2, so any run started after the cancel would have raised calls
    // within these 20 ms.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(1, calls.load());
}

TEST(Timer, EqualDeadlinesStartInTheOrderAdded) {
    auto svc = std::make_unique<TimerService>(1, "ordered");
    std::mutex m;
    std::vector<int> order;
    // Five timers share one deadline, so ties must be broken by the order in which they were
    // added.
    int64_t deadline = in(milliseconds(30));
    uint64_t period = 0;
    for (int i = 0; i < 5; ++i) {
        svc->getTimer()->addTimer(
            [&, i](int) {
                std::lock_guard<std::mutex> l(m);
                order.push_back(i);
            },
            0, deadline, period);
    }
    for (int i = 0; i < camera_test::bound(200); ++i) {
        {
            std::lock_guard<std::mutex> l(m);
            if (order.size() >= 5) break;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
}

TEST(Timer, ThrowingCallbackIsCaughtAndThePeriodicTimerGoesOn) {
    auto svc = makeService();
    std::atomic<int> calls{0};
    int64_t deadline = in(milliseconds(0));
    uint64_t period = 10000;
    int id = svc->getTimer()->addTimer(
        [&](int) {
            ++calls;
            // The exception must stay inside the service, and the mode 1 timer keeps firing every
            // 10 ms after each throw.
            throw std::runtime_error("callback failed");
        },
        1, deadline, period);
    for (int i = 0; i < camera_test::bound(200) && calls < 3; ++i) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_GE(calls.load(), 3);
    EXPECT_EQ(0, svc->getTimer()->cancelTimer(id).get());
}

TEST(Timer, DefaultServiceIsSharedByName) {
    // Asking for the name default_timer returns the same service whatever the second argument is.
    EXPECT_EQ(TimerService::getDefaultTimerService(), TimerService::getTimerService("default_timer", 7));
}
