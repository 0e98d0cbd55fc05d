#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NS_ZToolKit {

namespace NS_WorkQueue {

// One FIFO of tasks; the stop state belongs to each worker, not to the queue.
class WorkQueue {
public:
    template <typename F, typename... Args>
    auto enqueue(F&& f, Args&&... args) -> std::future<decltype(f(args...))> {
        using R = decltype(f(args...));
        auto task = std::make_shared<std::packaged_task<R()>>(
            std::bind(std::forward<F>(f), std::forward<Args>(args)...));
        std::future<R> result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.emplace_back([task] { (*task)(); });
            cv_.notify_one();
        }
        return result;
    }

    // Runs tasks until the flag is set and the queue is empty.
    void run(const std::shared_ptr<std::atomic<bool>>& stopFlag);
    void stop(const std::shared_ptr<std::atomic<bool>>& stopFlag);
    std::size_t size();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace NS_WorkQueue

// A named pool of workers over one WorkQueue, shared by name across the process.
class WorkQueueService {
public:
    static std::shared_ptr<WorkQueueService> getWorkQueueService(const std::string& name, std::size_t threads);

    WorkQueueService(std::size_t threads, const std::string& name);
    ~WorkQueueService();
    WorkQueueService(const WorkQueueService&) = delete;
    WorkQueueService& operator=(const WorkQueueService&) = delete;

    NS_WorkQueue::WorkQueue* getWorkQueue() { return &queue_; }
    // Drains the queue, then ends and joins every worker. Not from a worker.
    void stop();

    // "%s_%02lu" from the first 12 characters of the name and the worker index.
    static std::string workerName(const std::string& serviceName, std::size_t index);

private:
    std::mutex stopMutex_;
    NS_WorkQueue::WorkQueue queue_;
    std::vector<std::shared_ptr<std::thread>> workers_;
    std::vector<std::shared_ptr<std::atomic<bool>>> stopFlags_;
};

}  // namespace NS_ZToolKit
