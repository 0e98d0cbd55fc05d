#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Util/logger.h"

namespace test_support {

// Collects the text of every log record ("<level letter> <message>") while it
// is installed; records may arrive on the logger's writer thread.
class LogCapture : public toolkit::LogChannel {
public:
    LogCapture() : toolkit::LogChannel("test_log_capture") {}
    void write(const toolkit::Logger&, const toolkit::LogContextPtr& ctx) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::string(1, "TDIWE"[ctx->level]) + " " + ctx->content());
        cv_.notify_all();
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    int count(const std::string& text) {
        auto all = lines();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    // Waits until a line holding the text arrived.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            return std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
        });
    }
    // Logs a marker and waits for it, so every earlier record has arrived.
    void sync() {
        std::string marker = "log capture marker " + std::to_string(++markers_);
        PrintI("%s", marker.c_str());
        waitFor(marker);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    int markers_ = 0;
};

// Installs a capture for the lifetime of the object.
class ScopedLogCapture {
public:
    ScopedLogCapture() : capture_(std::make_shared<LogCapture>()) { toolkit::Logger::getInstance().add(capture_); }
    ~ScopedLogCapture() { toolkit::Logger::getInstance().del(capture_->name()); }
    LogCapture* operator->() { return capture_.get(); }

private:
    std::shared_ptr<LogCapture> capture_;
};

}  // namespace test_support
