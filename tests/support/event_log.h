#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event/notice_center.h"
#include "test_timing.h"

namespace test_support {

// Counts deliveries of argument-less events (and "play_voice" paths) through
// the notice center, and waits for them.
class EventLog {
public:
    explicit EventLog(const std::vector<std::string>& events) {
        auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
        for (const auto& name : events) {
            center->addListener(this, name, [this, name]() { record(name); });
        }
        center->addListener(this, "play_voice",
                            [this](const std::string& path) { record("play_voice:" + path); });
    }
    ~EventLog() {
        NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
        // Tasks already queued still run: let them finish before this goes away.
        waitIdle();
    }

    int count(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = counts_.find(name);
        return it == counts_.end() ? 0 : it->second;
    }
    int total() {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (auto& c : counts_) n += c.second;
        return n;
    }
    bool waitFor(const std::string& name, int n, std::chrono::milliseconds timeout = camera_test::bound(std::chrono::seconds(5))) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return counts_[name] >= n; });
    }
    // Returns once every task queued on the notice center before the call has
    // run: one barrier task per worker, all of them waiting for each other,
    // can only run together once both workers are past the earlier tasks.
    static void waitIdle() {
        auto* queue = NS_ZToolKit::QmNoticeCenter::getWorkQueue()->getWorkQueue();
        struct Barrier {
            std::mutex m;
            std::condition_variable cv;
            int arrived = 0;
        };
        auto b = std::make_shared<Barrier>();
        const int workers = 2;
        std::vector<std::future<void>> done;
        for (int i = 0; i < workers; ++i) {
            done.push_back(queue->enqueue([b] {
                std::unique_lock<std::mutex> lock(b->m);
                ++b->arrived;
                b->cv.notify_all();
                b->cv.wait(lock, [&] { return b->arrived == workers; });
            }));
        }
        for (auto& f : done) f.wait();
    }

private:
    void record(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[name];
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, int> counts_;
};

}  // namespace test_support
