/*
 * Tests cover four behaviours of the worker-queue service: how worker threads are named, the
 * per-name registry, draining on stop, and exceptions in tasks. Each test puts callables on
 * getWorkQueue() and checks the outcome through the futures that enqueue returns or through shared
 * atomics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "event/work_queue.h"

using NS_ZToolKit::WorkQueueService;

// Each expected name keeps at most the first twelve characters of the service name, then adds an
// underscore and the index padded to two digits. For example, "NOTICECENTER_WORKQUEUE" with index
// 1 gives "NOTICECENTER_01", while "short" with index 3 is kept whole as "short_03".
TEST(WorkQueue, WorkerNamesFromTheFirstTwelveCharacters) {
    struct Case {
        const char* service;
        std::size_t index;
        const char* expected;
    } cases[] = {
        {"NOTICECENTER_WORKQUEUE", 0, "NOTICECENTER_00"},
        {"NOTICECENTER_WORKQUEUE", 1, "NOTICECENTER_01"},
        {"short", 3, "short_03"},
        {"exactly12chr", 12, "exactly12chr_12"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, WorkQueueService::workerName(c.service, c.index));
}

TEST(WorkQueue, SameNameGivesTheSameServiceWithTheFirstThreadCount) {
    auto a = WorkQueueService::getWorkQueueService("wq_same_name", 1);
    // The second lookup asks for 4 threads, but the overlap check below requires the service to
    // keep the single worker from the first call.
    auto b = WorkQueueService::getWorkQueueService("wq_same_name", 4);
    EXPECT_EQ(a.get(), b.get());
    // One worker: tasks never overlap.
    std::atomic<int> inside{0}, overlap{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 20; ++i) {
        done.push_back(b->getWorkQueue()->enqueue([&] {
            // With only one worker, no task can find another one inside. The 200 µs sleep widens
            // the window in which a second worker would show up as overlap.
            if (++inside > 1) ++overlap;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --inside;
        }));
    }
    // Waiting on every future means all 20 tasks have finished before overlap is read.
    for (auto& f : done) f.get();
    EXPECT_EQ(0, overlap.load());
}

TEST(WorkQueue, StopRunsEveryQueuedTaskFirst) {
    auto service = std::make_shared<WorkQueueService>(2, "wq_drain");
    std::atomic<int> ran{0};
    std::promise<void> gate;
    auto open = gate.get_future().share();
    // Keep both workers busy so the ten tasks are still queued when stop begins.
    for (int i = 0; i < 2; ++i) service->getWorkQueue()->enqueue([open] { open.wait(); });
    for (int i = 0; i < 10; ++i) service->getWorkQueue()->enqueue([&] { ++ran; });
    // stop runs on its own thread because it blocks until the queue drains, and the queue cannot
    // drain until the gate opens below.
    std::thread stopper([&] { service->stop(); });
    // The pause lets stop begin while the ten counting tasks are still waiting behind the two
    // blocked workers.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.set_value();
    stopper.join();
    EXPECT_EQ(10, ran.load());
    // Queued after the workers ended: never runs.
    service->getWorkQueue()->enqueue([&] { ++ran; });
    EXPECT_EQ(10, ran.load());
}

TEST(WorkQueue, ThrowingTaskReachesOnlyItsFutureAndWorkerGoesOn) {
    // With one worker, bad runs before good, so good's result shows the same worker kept running
    // after the throw.
    auto service = WorkQueueService::getWorkQueueService("wq_throw", 1);
    auto bad = service->getWorkQueue()->enqueue([]() -> int { throw std::runtime_error("bad"); });
    // enqueue forwards the extra argument to the callable: 21 becomes x, so the future holds 42.
    auto good = service->getWorkQueue()->enqueue([](int x) { return x * 2; }, 21);
    EXPECT_THROW(bad.get(), std::runtime_error);
    EXPECT_EQ(42, good.get());
}
