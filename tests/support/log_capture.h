#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "Util/logger.h"
#include "test_timing.h"

namespace test_support {

// Collects every record that reaches the process logger while it is attached
// (level letter, a blank, the text).
class LogCapture : public toolkit::LogChannel {
public:
    explicit LogCapture(const std::string& name = "test_log_capture") : toolkit::LogChannel(name) {}
    void write(const toolkit::Logger&, const toolkit::LogContextPtr& ctx) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::string(1, "TDIWE"[ctx->level]) + " " + ctx->content());
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Some line holds `text`.
    bool has(const std::string& text) { return count(text) > 0; }
    // Lines holding `text`.
    int count(const std::string& text) {
        int n = 0;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    std::string all() {
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A LogCapture attached to the process logger for the lifetime of the object.
class ScopedLogCapture {
public:
    ScopedLogCapture() : capture_(std::make_shared<LogCapture>()) { toolkit::Logger::getInstance().add(capture_); }
    ~ScopedLogCapture() { toolkit::Logger::getInstance().del(capture_->name()); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::vector<std::string> lines() { return capture_->lines(); }
    int count(const std::string& text) { return capture_->count(text); }
    // Logs a marker and waits for it: every earlier record has then arrived,
    // also where records reach the channels on the logger's writer thread.
    void sync() {
        std::string marker = "log capture marker " + std::to_string(++markers_);
        PrintI("%s", marker.c_str());
        auto deadline = std::chrono::steady_clock::now() + camera_test::bound(std::chrono::seconds(5));
        while (!capture_->has(marker) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

private:
    std::shared_ptr<LogCapture> capture_;
    int markers_ = 0;
};

}  // namespace test_support
