/*
 * Runs queued std::function tasks on a fixed set of worker threads that share one mutex, one
 * condition variable and one deque. dispatch appends a task and wakes one worker. Each worker
 * takes the front task and runs it with the lock released, so a task can call dispatch on the same
 * queue. The destructor sets quit_, wakes every worker and joins them all.
 */
#include "dispatch_queue.h"

#include <cassert>
#include <exception>

#include "Util/logger.h"
#include "Util/util.h"

namespace RURaDizo {
namespace NSQmService {

DispatchQueue::DispatchQueue(std::string name, size_t threadCount, std::string threadName)
    : name_(std::move(name)), threadName_(std::move(threadName)) {
    assert(threadName_.size() <= 15);
    for (size_t i = 0; i < threadCount; ++i) workers_.emplace_back([this] { workerLoop(); });
}

DispatchQueue::~DispatchQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wakeUp_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    // The tasks still waiting are destroyed unrun with the list.
}

void DispatchQueue::dispatch(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wakeUp_.notify_one();
}

void DispatchQueue::clearPending() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    // dropped is declared before the lock, so the swapped-out tasks are destroyed after mutex_ is
    // released; a destructor among their captures may then call dispatch without deadlock.
    tasks_.swap(dropped);
}

size_t DispatchQueue::pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

void DispatchQueue::workerLoop() {
    toolkit::setThreadName(threadName_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wakeUp_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
        // quit_ is tested before the list, so a worker stops even with tasks still waiting.
        if (quit_) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        // Tasks catch their own errors; this keeps one that does not from
        // ending the process with the whole queue.
        try {
            task();
        } catch (const std::exception& e) {
            PrintE("Task on queue %s failed: %s", name_.c_str(), e.what());
        } catch (...) {
            PrintE("Task on queue %s failed with an unknown error", name_.c_str());
        }
        // The finished task's captures are destroyed here, before the lock is taken again.
        task = nullptr;
        lock.lock();
    }
}

}  // namespace NSQmService
}  // namespace RURaDizo
