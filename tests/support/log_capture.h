#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Util/logger.h"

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

}  // namespace test_support
