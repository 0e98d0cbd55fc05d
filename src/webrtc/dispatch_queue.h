#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RURaDizo {
namespace NSQmService {

// A named first-in-first-out task list served by a fixed set of worker
// threads. With one worker, tasks run one at a time in the order queued. A
// task may queue further tasks on its own queue, but must not destroy it.
class DispatchQueue {
public:
    // threadName (at most 15 characters) is what the workers call themselves.
    DispatchQueue(std::string name, size_t threadCount = 1, std::string threadName = "dispatch");
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    void dispatch(std::function<void()> task);
    // Drops every task that has not started; a running task is not affected.
    void clearPending();

    const std::string& name() const { return name_; }
    // For tests: tasks waiting.
    size_t pending();

private:
    void workerLoop();

    const std::string name_;
    const std::string threadName_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::deque<std::function<void()>> tasks_;
    std::condition_variable wakeUp_;
    bool quit_ = false;
};

}  // namespace NSQmService
}  // namespace RURaDizo
