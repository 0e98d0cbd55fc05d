// The task queue of the WebRTC side: order, dropping what waits, shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "dispatch_queue.h"
#include "test_timing.h"

using RURaDizo::NSQmService::DispatchQueue;

TEST(DispatchQueue, OneWorkerRunsTasksInOrderOneAtATime) {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlap{false};
    std::promise<void> done;
    {
        // The queue lives in this block so its destructor runs only after done is signalled. The
        // order and overlap checks then read vectors that no task still touches.
        DispatchQueue queue("Main");
        for (int i = 0; i < 3; ++i) {
            queue.dispatch([&, i] {
                // fetch_add returns the previous count, so any nonzero value means another task
                // was still running.
                if (running.fetch_add(1) != 0) overlap = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(i);
                }
                running.fetch_sub(1);
                // Task 2 is the last one dispatched, so its signal marks the end of the run once
                // the order check confirms 0, 1, 2.
                if (i == 2) done.set_value();
            });
        }
        done.get_future().wait();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(overlap);
}

TEST(DispatchQueue, ClearPendingDropsOnlyWaitingTasks) {
    DispatchQueue queue("StreamQueue");
    std::promise<void> started, release, successorRan;
    std::atomic<int> dropped{0};
    queue.dispatch([&] {
        started.set_value();
        // This task holds the single worker until release is set, so the five tasks dispatched
        // below stay pending rather than running.
        release.get_future().wait();
        // A running task may still queue its successor.
        queue.dispatch([&] { successorRan.set_value(); });
    });
    // Waiting for started ensures the first task has left the pending list, so pending() counts
    // exactly the five counting tasks.
    started.get_future().wait();
    for (int i = 0; i < 5; ++i) queue.dispatch([&] { ++dropped; });
    EXPECT_EQ(queue.pending(), 5u);
    queue.clearPending();
    EXPECT_EQ(queue.pending(), 0u);
    release.set_value();
    // The successor was queued after clearPending, so it must still run. dropped staying 0 then
    // proves that the five cleared tasks never ran.
    EXPECT_EQ(successorRan.get_future().wait_for(camera_test::bound(std::chrono::seconds(5))), std::future_status::ready);
    EXPECT_EQ(dropped, 0);
}

TEST(DispatchQueue, DestructionWaitsForTheRunningTaskAndDropsTheRest) {
    std::atomic<bool> finished{false};
    std::atomic<int> ran{0};
    {
        DispatchQueue queue("Main");
        std::promise<void> started;
        queue.dispatch([&] {
            started.set_value();
            // Long enough that the destructor starts while it runs, also when a
            // busy machine holds the test's thread back for a while.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            finished = true;
        });
        // These three wait behind the sleeping task; the destructor must discard them, so ran
        // stays 0.
        for (int i = 0; i < 3; ++i) queue.dispatch([&] { ++ran; });
        // The block can only end after the first task has begun, so the destructor always meets a
        // running task.
        started.get_future().wait();
    }
    // finished being true shows that the destructor waited for the 500 ms task rather than
    // abandoning it.
    EXPECT_TRUE(finished);
    EXPECT_EQ(ran, 0);
}

TEST(DispatchQueue, ATaskThatThrowsDoesNotEndTheQueue) {
    DispatchQueue queue("Main");
    std::promise<void> after;
    queue.dispatch([] { throw std::runtime_error("bad task"); });
    // This task can only run if the worker survived the exception thrown by the task before it.
    queue.dispatch([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(camera_test::bound(std::chrono::seconds(5))), std::future_status::ready);
}
