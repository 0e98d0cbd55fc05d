#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace NS_ZToolKit {

extern const std::string kDefaultTimerName;  // "default_timer"

namespace NS_Timer {

namespace detail {

struct TimerDispatchee {
    int id = 0;
    unsigned mode = 0;        // 0 once, 1 periodic from the end of the callback, 2 fixed rate
    bool active = true;
    int64_t deadline = 0;     // steady-clock nanoseconds
    uint64_t period = 0;      // microseconds
    std::function<void(int)> callback;
    std::promise<int> completion;
};

}  // namespace detail

class TimerDispatcher {
public:
    TimerDispatcher() = default;
    ~TimerDispatcher();

    // Returns the timer's id, or -1 for a periodic mode with period 0.
    int addTimer(std::function<void(int)> callback, unsigned mode, const int64_t& deadlineNs,
                 const uint64_t& periodUs);
    // 0 once the timer can no longer run; -1 at once for an id of no active timer.
    std::future<int> cancelTimer(int id);

    void run(const std::shared_ptr<std::atomic<bool>>& stopFlag);
    void stop(const std::shared_ptr<std::atomic<bool>>& stopFlag);

    // The steady clock in nanoseconds, as addTimer expects deadlines.
    static int64_t nowNs();

private:
    struct Entry {
        int id;
        int64_t deadline;
        bool operator<(const Entry& o) const { return deadline < o.deadline; }
    };
    void retire_l(const std::shared_ptr<detail::TimerDispatchee>& t);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<detail::TimerDispatchee>> timers_;
    std::multiset<Entry> schedule_;  // equal deadlines keep insertion order
    std::deque<int> freeIds_;
};

}  // namespace NS_Timer

class TimerService {
public:
    static TimerService* getTimerService(const std::string& name, std::size_t threads);
    static TimerService* getDefaultTimerService();

    TimerService(std::size_t threads, const std::string& name);
    ~TimerService();
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    NS_Timer::TimerDispatcher* getTimer() { return &dispatcher_; }
    void stop();

private:
    std::mutex mutex_;
    NS_Timer::TimerDispatcher dispatcher_;
    std::vector<std::shared_ptr<std::thread>> workers_;
    std::vector<std::shared_ptr<std::atomic<bool>>> stopFlags_;
};

}  // namespace NS_ZToolKit
