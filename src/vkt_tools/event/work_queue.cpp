/*
 * Provides a task queue served by a fixed set of worker threads, plus a registry that hands out
 * one shared service per name. Each worker has its own stop flag. stop sets the flags one at a
 * time and joins each worker, and a worker exits only once its flag is set and the queue is empty,
 * so tasks queued before stop still run.
 */
#include "event/work_queue.h"

#include <cstdio>
#include <unordered_map>

#include "Util/util.h"

namespace NS_ZToolKit {

namespace NS_WorkQueue {

void WorkQueue::run(const std::shared_ptr<std::atomic<bool>>& stopFlag) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return !tasks_.empty() || stopFlag->load(); });
            // Emptiness is checked instead of the flag, so a stopped worker keeps taking tasks
            // until none is left.
            if (tasks_.empty()) return;  // stop flag set and nothing left
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs outside the lock so a task may enqueue more work without blocking the other
        // workers.
        task();
    }
}

void WorkQueue::stop(const std::shared_ptr<std::atomic<bool>>& stopFlag) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopFlag->store(true);
    cv_.notify_all();
}

std::size_t WorkQueue::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

}  // namespace NS_WorkQueue

std::shared_ptr<WorkQueueService> WorkQueueService::getWorkQueueService(const std::string& name,
                                                                        std::size_t threads) {
    static std::mutex registryMutex;
    static std::unordered_map<std::string, std::shared_ptr<WorkQueueService>> registry;
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry.find(name);
    // A repeated name returns the existing service, and the thread count of later calls is
    // ignored.
    if (it != registry.end()) return it->second;
    auto service = std::make_shared<WorkQueueService>(threads, name);
    registry.emplace(name, service);
    return service;
}

std::string WorkQueueService::workerName(const std::string& serviceName, std::size_t index) {
    char buf[16];
    // The kernel keeps 15 characters of a thread name, so the service name is cut to 12 and
    // followed by "_" and a two-digit index. For example, worker 1 of "NOTICECENTER_WORKQUEUE"
    // becomes "NOTICECENTER_01".
    snprintf(buf, sizeof buf, "%s_%02lu", serviceName.substr(0, 12).c_str(), static_cast<unsigned long>(index));
    return buf;
}

WorkQueueService::WorkQueueService(std::size_t threads, const std::string& name) {
    for (std::size_t i = 0; i < threads; ++i) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        stopFlags_.push_back(flag);
        std::string threadName = workerName(name, i);
        // threadName is captured by value because the local string ends with this loop iteration.
        workers_.push_back(std::make_shared<std::thread>([this, flag, threadName] {
            toolkit::setThreadName(threadName);
            queue_.run(flag);
        }));
    }
}

WorkQueueService::~WorkQueueService() { stop(); }

void WorkQueueService::stop() {
    std::lock_guard<std::mutex> lock(stopMutex_);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        queue_.stop(stopFlags_[i]);
        if (workers_[i]->joinable()) workers_[i]->join();
    }
    workers_.clear();
    stopFlags_.clear();
}

}  // namespace NS_ZToolKit
