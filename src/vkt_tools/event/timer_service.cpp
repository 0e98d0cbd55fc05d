/*
 * Runs timers on a small pool of worker threads. addTimer stores a callback under a reused or new
 * id and puts its deadline into a schedule ordered by steady-clock time. Each worker takes the
 * earliest due entry, runs the callback with the lock released, then reschedules or retires the
 * timer. Retiring or cancelling resolves the timer's completion promise, so a caller can wait
 * until the callback can no longer run. TimerService owns one dispatcher, starts its workers with
 * one stop flag each, and keeps services by name for the life of the process.
 */
#include "event/timer_service.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <unordered_map>

#include "Util/logger.h"

namespace NS_ZToolKit {

const std::string kDefaultTimerName = "default_timer";

namespace NS_Timer {

int64_t TimerDispatcher::nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TimerDispatcher::~TimerDispatcher() {
    printf("~Timer() called.\n");
    fflush(stdout);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : schedule_) {
        auto& t = timers_[static_cast<std::size_t>(e.id)];
        if (t && t->active) {
            t->active = false;
            t->completion.set_value(0);
        }
    }
    schedule_.clear();
    timers_.clear();
}

int TimerDispatcher::addTimer(std::function<void(int)> callback, unsigned mode, const int64_t& deadlineNs,
                              const uint64_t& periodUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With period 0, a periodic timer would come due again at once after every call, so these
    // modes are refused; mode 0 ignores the period.
    if ((mode == 1 || mode == 2) && periodUs == 0) return -1;
    int id;
    // Ids of retired timers are reused first, so timers_ grows only when more timers are live at
    // once than ever before.
    if (!freeIds_.empty()) {
        id = freeIds_.front();
        freeIds_.pop_front();
    } else {
        id = static_cast<int>(timers_.size());
        timers_.emplace_back();
    }
    auto t = std::make_shared<detail::TimerDispatchee>();
    t->id = id;
    t->mode = mode;
    t->deadline = deadlineNs;
    t->period = periodUs;
    t->callback = std::move(callback);
    timers_[static_cast<std::size_t>(id)] = t;
    schedule_.insert(Entry{id, deadlineNs});
    // Wakes workers so one sleeping until a later deadline sees an earlier new one.
    cv_.notify_all();
    return id;
}

void TimerDispatcher::retire_l(const std::shared_ptr<detail::TimerDispatchee>& t) {
    t->active = false;
    t->completion.set_value(0);
    freeIds_.push_back(t->id);
}

std::future<int> TimerDispatcher::cancelTimer(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id < 0 || static_cast<std::size_t>(id) >= timers_.size() || !timers_[static_cast<std::size_t>(id)] ||
        !timers_[static_cast<std::size_t>(id)]->active) {
        std::promise<int> p;
        p.set_value(-1);
        return p.get_future();
    }
    auto& t = timers_[static_cast<std::size_t>(id)];
    t->active = false;
    std::future<int> f = t->completion.get_future();
    // A linear search, since the schedule is ordered by deadline, not by id.
    for (auto it = schedule_.begin(); it != schedule_.end(); ++it) {
        // An entry still in the schedule means the callback is not running, so the timer is
        // retired here and the future is ready at once.
        if (it->id == id) {
            schedule_.erase(it);
            t->completion.set_value(0);
            freeIds_.push_back(id);
            break;
        }
    }
    // No entry: the callback is running; the worker retires the timer after it.
    cv_.notify_all();
    return f;
}

void TimerDispatcher::run(const std::shared_ptr<std::atomic<bool>>& stopFlag) {
    for (;;) {
        if (stopFlag->load()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !schedule_.empty() || stopFlag->load(); });
        if (stopFlag->load()) return;
        auto first = schedule_.begin();
        int64_t now = nowNs();
        // Not yet due: sleep until the deadline or until a notify, then start over, since the
        // earliest entry may have changed meanwhile.
        if (first->deadline > now) {
            cv_.wait_for(lock, std::chrono::nanoseconds(first->deadline - now));
            continue;
        }
        Entry entry = *first;
        schedule_.erase(first);
        // Copying the shared pointer keeps the timer alive while its callback runs unlocked.
        auto timer = timers_[static_cast<std::size_t>(entry.id)];
        // Released so the callback can add or cancel timers, including its own, without
        // deadlocking on the non-recursive mutex.
        lock.unlock();
        try {
            if (timer->callback) timer->callback(entry.id);
        } catch (const std::exception& e) {
            PrintE("timer %d callback threw: %s", entry.id, e.what());
        } catch (...) {
            PrintE("timer %d callback threw", entry.id);
        }
        lock.lock();
        if (!timer->active) {
            // Cancelled while running.
            timer->completion.set_value(0);
            freeIds_.push_back(timer->id);
            continue;
        }
        if (timer->mode == 1) {
            // Counts the period from the end of the callback. With period 500 and a callback
            // ending at t, the next deadline is t + 500000 ns, so callback time adds drift.
            timer->deadline = nowNs() + static_cast<int64_t>(timer->period * 1000);
            schedule_.insert(Entry{timer->id, timer->deadline});
        } else if (timer->mode == 2) {
            // Adds the period to the previous deadline to hold a fixed rate. A callback that ran
            // late leaves deadlines already past, and those calls run back to back until it
            // catches up.
            timer->deadline += static_cast<int64_t>(timer->period * 1000);
            schedule_.insert(Entry{timer->id, timer->deadline});
        } else {
            retire_l(timer);
        }
    }
}

void TimerDispatcher::stop(const std::shared_ptr<std::atomic<bool>>& stopFlag) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so a worker between its predicate check and its wait cannot miss the
    // notify.
    stopFlag->store(true);
    cv_.notify_all();
}

}  // namespace NS_Timer

TimerService* TimerService::getTimerService(const std::string& name, std::size_t threads) {
    static std::mutex registryMutex;
    static std::unordered_map<std::string, std::shared_ptr<TimerService>> registry;
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = registry.find(name);
    // A later call with the same name returns the existing service and ignores its thread count.
    if (it != registry.end()) return it->second.get();
    auto service = std::make_shared<TimerService>(threads, name);
    registry.emplace(name, service);
    return service.get();
}

TimerService* TimerService::getDefaultTimerService() { return getTimerService(kDefaultTimerName, 2); }

TimerService::TimerService(std::size_t threads, const std::string& name) {
    for (std::size_t i = 0; i < threads; ++i) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        stopFlags_.push_back(flag);
        workers_.push_back(std::make_shared<std::thread>([this, flag] { dispatcher_.run(flag); }));
    }
}

TimerService::~TimerService() { stop(); }

void TimerService::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        dispatcher_.stop(stopFlags_[i]);
        // Workers are stopped and joined one at a time. The notify wakes every waiter, but only
        // the worker owning this flag leaves; the others recheck and wait again.
        if (workers_[i]->joinable()) workers_[i]->join();
    }
    workers_.clear();
    stopFlags_.clear();
}

}  // namespace NS_ZToolKit
