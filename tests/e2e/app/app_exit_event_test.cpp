// Runs the program's main in a thread of this process and ends it by emitting
// "qm_app_exit", the way any service could.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Util/logger.h"
#include "event/notice_center.h"

// The program's entry point, linked into this test binary and called directly instead of through a
// process.
int camera_app_main(int argc, char** argv);

namespace {

// Records the content of every log record so the test can wait for lines and check their order;
// the mutex is needed because records arrive from the logger's writer thread.
class RecordingChannel : public toolkit::LogChannel {
public:
    RecordingChannel() : toolkit::LogChannel("ZZ recording", toolkit::LTrace) {}
    void write(const toolkit::Logger&, const toolkit::LogContextPtr& ctx) override {
        std::lock_guard<std::mutex> l(mutex);
        lines.push_back(ctx->content());
    }
    // Matches whole lines only, not substrings.
    bool has(const std::string& text) {
        std::lock_guard<std::mutex> l(mutex);
        for (auto& line : lines)
            if (line == text) return true;
        return false;
    }
    // Returns a copy, so callers can scan it without holding the lock while records keep arriving.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> l(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

}  // namespace

TEST(AppExitEvent, EmittedQmAppExitShutsDownInOrderWithStatusZero) {
    // A per-process directory, so parallel runs do not share board files.
    auto root = std::filesystem::temp_directory_path() / ("app_exit_" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    // Set before main starts, so the program run below sees it.
    setenv("CAMERA_BOARD_ROOT", root.c_str(), 1);
    auto channel = std::make_shared<RecordingChannel>();
    toolkit::Logger::getInstance().add(channel);

    std::promise<int> result;
    std::thread app([&] {
        char name[] = "camera_app";
        char* argv[] = {name, nullptr};
        result.set_value(camera_app_main(1, argv));
    });
    auto done = result.get_future();
    // Polls for at most 600 x 50 ms, about 30 s, for start-up to finish.
    for (int i = 0; i < 600 && !channel->has("camera application started"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(channel->has("camera application started"));
    // An emit before the listener exists reaches nobody; after start-up it does.
    EXPECT_EQ(1, NS_ZToolKit::QmNoticeCenter::getInstance()->emit("qm_app_exit"));
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(60)));
    app.join();
    EXPECT_EQ(0, done.get());

    const std::vector<std::string> order = {
        "VktPlatformDeviceService::stopService", "VktUploadService::stopService",
        "VktQRRecognizeService::stopService",    "VKTUpgradeService::stopService",
        "KorvaCommunicationService::stopService", "KorvaTimelapsService::stopService",
        "KorvaRTSP::stopService",                "SystemTimeManager::stopService",
        "KorvaWebRTC::StopService",              "VktPlatformDeviceService::stopSdMonitor",
        "UartCommunication::stopService"};
    // Records reach channels through the asynchronous writer; give it a moment.
    std::vector<std::string> stops;
    // Up to 100 x 20 ms, about 2 s. Only lines equal to one of the expected names are kept, in log
    // order; the loop stops once as many have arrived as expected. The comparison below then
    // checks both order and completeness, and an extra or repeated stop line makes it fail.
    for (int i = 0; i < 100; ++i) {
        stops.clear();
        for (auto& line : channel->snapshot())
            for (auto& o : order)
                if (line == o) stops.push_back(line);
        if (stops.size() >= order.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(order, stops);
    std::filesystem::remove_all(root);
}
