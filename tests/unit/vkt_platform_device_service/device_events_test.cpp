// The device service's own listeners: reboot and the Wi-Fi failure prompt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_test_support.h"
#include "event/notice_center.h"
#include "platform/clock.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::VktPlatformDeviceService;
using namespace std::chrono_literals;

namespace {

const std::string kFailedPrompt = "play_voice:/oem/usr/etc/wifi_failed.wav";

// The board's files, without the settings folder: the settings saver writes
// there on its own schedule after start-up.
std::vector<std::string> filesUnder(const std::string& root) {
    std::vector<std::string> files;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
        std::string path = e.path().string().substr(root.size());
        if (e.is_regular_file() && path.rfind("/data/", 0) != 0) files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(DeviceEvents, RebootLeavesOnlyTheRebootRequest) {
    device_test::BoardRoot board;
    auto clock = std::make_shared<platform::ManualClock>();
    clock->setAutoAdvance(true);  // the 1 s pause before the reboot passes at once
    platform::setClock(clock);
    {
        VktPlatformDeviceService service;
        service.startService();
        auto before = filesUnder(board.path(""));
        auto start = clock->steadyNow();
        EXPECT_EQ(NS_ZToolKit::QmNoticeCenter::getInstance()->emit("reboot_device"), 1);
        device_test::EventLog::waitIdle();
        EXPECT_GE(clock->steadyNow() - start, 1s);
        EXPECT_EQ(board.read("/host/requests"), "reboot\n");
        auto after = filesUnder(board.path(""));
        before.push_back("/host/requests");
        std::sort(before.begin(), before.end());
        EXPECT_EQ(after, before);
    }
    platform::setClock(nullptr);
}

TEST(DeviceEvents, WifiFailurePromptPlaysOnceAfterTheLastStart) {
    device_test::BoardRoot board;
    device_test::EventLog events({});
    VktPlatformDeviceService service;
    service.armWifiFailPrompt(600ms);
    std::this_thread::sleep_for(50ms);
    auto secondStart = std::chrono::steady_clock::now();
    service.armWifiFailPrompt(600ms);
    EXPECT_TRUE(service.hasPendingWifiFailPrompt());
    ASSERT_TRUE(events.waitFor(kFailedPrompt, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - secondStart, 590ms);
    EXPECT_FALSE(service.hasPendingWifiFailPrompt());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events.count(kFailedPrompt), 1);
}

TEST(DeviceEvents, ConnectedCancelsThePendingPrompt) {
    device_test::BoardRoot board;
    device_test::EventLog events({});
    VktPlatformDeviceService service;
    {
        // The media device's one-second waits pass at once.
        auto clock = std::make_shared<platform::ManualClock>();
        clock->setAutoAdvance(true);
        platform::setClock(clock);
        service.startService();
        platform::setClock(nullptr);
    }
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    // The Wi-Fi module's own start report arms the prompt too: let it arrive
    // and clear it, so the steps below are the only ones in play.
    for (int i = 0; i < 100 && !service.hasPendingWifiFailPrompt(); ++i) std::this_thread::sleep_for(50ms);
    center->emit("MEVENT_WIFI_CONNECTED", true);
    device_test::EventLog::waitIdle();

    service.armWifiFailPrompt(800ms);
    center->emit("MEVENT_WIFI_CONNECTED", false);
    device_test::EventLog::waitIdle();
    EXPECT_TRUE(service.hasPendingWifiFailPrompt());
    center->emit("MEVENT_WIFI_CONNECTED", true);
    device_test::EventLog::waitIdle();
    EXPECT_FALSE(service.hasPendingWifiFailPrompt());
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(events.count(kFailedPrompt), 0);

    // Connected with nothing pending changes nothing.
    center->emit("MEVENT_WIFI_CONNECTED", true);
    device_test::EventLog::waitIdle();
    EXPECT_FALSE(service.hasPendingWifiFailPrompt());
}

// Starts and connections racing with expiring prompts: a prompt that lost the
// race never clears a newer one, and nothing plays after the last cancel.
TEST(DeviceEvents, PromptTimerRacesLeaveNoStrayPrompt) {
    device_test::BoardRoot board;
    device_test::EventLog events({});
    VktPlatformDeviceService service;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if ((i + t) % 3 == 0) {
                    service.cancelWifiFailPrompt();
                } else {
                    service.armWifiFailPrompt(std::chrono::milliseconds(i % 3));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    service.cancelWifiFailPrompt();
    device_test::EventLog::waitIdle();
    std::this_thread::sleep_for(50ms);
    device_test::EventLog::waitIdle();
    int settled = events.count(kFailedPrompt);
    EXPECT_FALSE(service.hasPendingWifiFailPrompt());
    std::this_thread::sleep_for(50ms);
    device_test::EventLog::waitIdle();
    EXPECT_EQ(events.count(kFailedPrompt), settled);
}
