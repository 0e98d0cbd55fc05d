#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Util/logger.h"
#include "event/notice_center.h"
#include "log_capture.h"

namespace test_support {

// Keeps every log line the process writes, for tests that wait for one.
class LogRecorder : public LogCapture {
public:
    LogRecorder() : LogCapture("ZZ test recorder") {}
};

template <typename Pred>
bool waitUntil(std::chrono::milliseconds limit, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The program's main (built into the test as camera_app_main) on a thread of
// the test process, so the test can raise events the way any service does.
// However the test ends, the program is shut down before the thread goes.
class AppInProcess {
public:
    using Main = int (*)(int, char**);
    explicit AppInProcess(Main main) {
        auto result = std::make_shared<std::promise<int>>();
        exit_ = result->get_future();
        thread_ = std::thread([main, result] {
            char name[] = "camera_app";
            char* argv[] = {name, nullptr};
            result->set_value(main(1, argv));
        });
    }
    ~AppInProcess() {
        if (!thread_.joinable()) return;
        if (exit_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            NS_ZToolKit::QmNoticeCenter::getInstance()->emit("qm_app_exit");
        thread_.join();
    }
    AppInProcess(const AppInProcess&) = delete;
    AppInProcess& operator=(const AppInProcess&) = delete;

    // Raises "qm_app_exit" and waits for main to return; its result, or -1
    // when it did not return within the limit.
    int stop(std::chrono::seconds limit = std::chrono::seconds(60)) {
        NS_ZToolKit::QmNoticeCenter::getInstance()->emit("qm_app_exit");
        if (exit_.wait_for(limit) != std::future_status::ready) return -1;
        thread_.join();
        return exit_.get();
    }

private:
    std::future<int> exit_;
    std::thread thread_;
};

}  // namespace test_support
