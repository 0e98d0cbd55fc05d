// The whole program with its update server at the TLS test peer and its cloud
// at the Node socket.io peer. The server's reply carries a digest that is not
// 40 hex digits, so every download fails at once, right after it started: round
// after round, the cloud hears each start before its failure. The process
// clock runs thirty times faster, so a 15 s tick passes in half a second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app_in_process.h"
#include "board_root.h"
#include "event_log.h"
#include "event/notice_center.h"
#include "https_peer.h"
#include "node_peer.h"
#include "scaled_clock.h"
#include "test_timing.h"
#include "vkt_config.h"

int camera_app_main(int argc, char** argv);

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int kSpeed = 30;
constexpr int kRounds = 40;
constexpr int kTickMs = 15000 / kSpeed;

bool isUpgradeReport(const json& j) {
    return j.value("ev", "") == "event" && j.value("name", "") == "client_trigger" && j.contains("decoded") &&
           j["decoded"].contains("upgrade_process");
}

}  // namespace

TEST(CameraAppUpgradeReports, CloudHearsEachDownloadStartBeforeItsFailure) {
    platform::setClock(std::make_shared<test_support::ScaledClock>(kSpeed));
    testpeer::trustTestCa();
    test_support::BoardRoot root;
    json query = {{"status", "200 OK"},
                  {"json",
                   {{"last_version", "3.1.5"},
                    {"file", "https://localhost:{port}/files/fw.tar"},
                    {"sha1sum", "not-a-digest"}}}};
    root.write("/peer/script.json", json({{"GET /api/veltrix/v1/camera", {query}}}).dump());
    testpeer::HttpsPeer update("localhost", {"--script", root.path("/peer/script.json")});
    root.write("/mnt/sdcard/ota", "OTA=custom\nURL=" + update.server() + "\n");
    NodePeer cloud;
    ASSERT_TRUE(cloud.start("localhost"));
    root.write("/mnt/sdcard/siosrv", "SIO_SRV=custom\nURL=localhost:" + std::to_string(cloud.port()) + "\n");
    RURaDizo::NSQmTools::QmVktConfig::getInstance().setHttpToken("reports-token-00112233445566778899aabbcc");

    auto channel = std::make_shared<test_support::LogRecorder>();
    toolkit::Logger::getInstance().add(channel);
    test_support::AppInProcess app(camera_app_main);
    ASSERT_TRUE(test_support::waitUntil(30s, [&] { return channel->has("camera application started"); }));
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    center->emit("MEVENT_WIFI_CONNECTED", true);
    ASSERT_TRUE(cloud.waitFor(
        [](const json& j) { return j.value("ev", "") == "event" && j.value("name", "") == "camera_authentication"; },
        std::chrono::milliseconds(camera_test::bound(10000))))
        << channel->all();

    // In the order the cloud heard them: 2 download started, 5 download failed.
    auto heard = [&] {
        std::string codes;
        for (const auto& report : cloud.all("event"))
            if (isUpgradeReport(report)) codes += std::to_string(report["decoded"]["upgrade_process"].get<int>());
        return codes;
    };
    // Other reports in flight meanwhile, as when the cloud asks for the status
    // often: the two workers then contend for the link.
    std::atomic<bool> busy{true};
    std::thread statusRequests([&] {
        while (busy) {
            center->emit("send_sio_info");
            std::this_thread::sleep_for(std::chrono::milliseconds(camera_test::bound(5)));
        }
    });
    test_support::EventLog events({"ota_fw_download_failed"});
    EXPECT_EQ(1, center->emit("start_fw_update"));
    const auto bound = std::chrono::milliseconds(camera_test::bound(4 * kTickMs * kRounds));
    bool rounds = events.waitFor("ota_fw_download_failed", kRounds, bound) &&
                  test_support::waitUntil(bound, [&] { return heard().size() >= 2 * kRounds; });
    busy = false;
    statusRequests.join();
    ASSERT_TRUE(rounds) << heard() << "\n" << channel->all();
    EXPECT_EQ(0, app.stop());

    std::string expected;
    for (int i = 0; i < kRounds; ++i) expected += "25";
    EXPECT_EQ(heard().substr(0, 2 * kRounds), expected);
    toolkit::Logger::getInstance().del(channel->name());
}
