#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Util/logger.h"
#include "app_in_process.h"

namespace test_support {

// A LogRecorder installed for the lifetime of the object.
class ScopedLogCapture {
public:
    ScopedLogCapture() : recorder_(std::make_shared<LogRecorder>()) { toolkit::Logger::getInstance().add(recorder_); }
    ~ScopedLogCapture() { toolkit::Logger::getInstance().del(recorder_->name()); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::vector<std::string> lines() { return recorder_->lines(); }
    // Lines holding the text.
    int count(const std::string& text) {
        auto all = lines();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    // Logs a marker and waits for it: every earlier record has then arrived,
    // also where records reach the channels on the logger's writer thread.
    void sync() {
        std::string marker = "log capture marker " + std::to_string(++markers_);
        PrintI("%s", marker.c_str());
        waitUntil(std::chrono::seconds(5), [&] { return recorder_->has(marker); });
    }

private:
    std::shared_ptr<LogRecorder> recorder_;
    int markers_ = 0;
};

}  // namespace test_support
