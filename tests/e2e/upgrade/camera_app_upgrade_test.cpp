// The whole program with its update server at the TLS test peer: a requested
// firmware update (as the event the cloud link raises) queries the server,
// downloads and verifies the package, writes the recovery flag into the
// emulated misc partition and asks for the reboot. The server's reply also
// carries 100 KB of release notes, which the camera has no use for.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_in_process.h"
#include "board_root.h"
#include "event_log.h"
#include "event/notice_center.h"
#include "https_peer.h"
#include "peer_request.h"
#include "test_timing.h"

int camera_app_main(int argc, char** argv);

using namespace std::chrono_literals;
using nlohmann::json;

TEST(CameraAppUpgrade, RequestedUpdateEndsInTheRecoveryFlagAndAReboot) {
    testpeer::trustTestCa();
    test_support::BoardRoot root;
    const std::string package(300000, 'p');
    root.write("/peer/files/fw.tar", package);
    json query = {{"status", "200 OK"},
                  {"json",
                   {{"last_version", "3.1.5"},
                    {"file", "https://localhost:{port}/files/fw.tar"},
                    {"sha1sum", test_support::hexDigest(EVP_sha1(), package)},
                    {"release_notes", std::string(100000, 'n')}}}};
    root.write("/peer/script.json", json({{"GET /api/veltrix/v1/camera", {query}}}).dump());
    testpeer::HttpsPeer peer("localhost", {"--script", root.path("/peer/script.json"), "--files",
                                           root.path("/peer/files")});
    root.write("/mnt/sdcard/ota", "OTA=custom\nURL=" + peer.server() + "\n");
    root.write("/data/vkt_http_token.conf", "upgrade-e2e-token");
    root.write("/dev/mtd3", std::string(0x40000, '\0'));
    root.mkdir("/userdata");

    auto channel = std::make_shared<test_support::LogRecorder>();
    toolkit::Logger::getInstance().add(channel);
    test_support::AppInProcess app(camera_app_main);
    ASSERT_TRUE(test_support::waitUntil(camera_test::bound(30s), [&] { return channel->has("camera application started"); }));

    test_support::EventLog events({"ota_fw_download_start", "ota_fw_download_failed", "ota_fw_upgrade_start"});
    EXPECT_EQ(1, NS_ZToolKit::QmNoticeCenter::getInstance()->emit("start_fw_update"));
    // The next tick queries and downloads; the one after it hands over.
    ASSERT_TRUE(test_support::waitUntil(std::chrono::milliseconds(camera_test::bound(40000)), [&] {
        return root.read("/host/requests").find("reboot") != std::string::npos;
    })) << channel->all();

    auto requests = peer.stats()["log"];
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/veltrix/v1/camera");
    EXPECT_EQ(test_support::requestHeader(requests[0], "X-Camera-Token"), "upgrade-e2e-token");
    EXPECT_EQ(requests[1]["path"], "/files/fw.tar");
    EXPECT_EQ(root.read("/userdata/update_ota.tar"), package);
    std::string misc = root.read("/dev/mtd3");
    ASSERT_EQ(misc.size(), 0x40000u);
    EXPECT_EQ(misc.substr(0x4000, 16), std::string("boot-recovery\0\xff\xff", 16));
    EXPECT_EQ(misc.find_first_not_of('\xff', 0x4000 + 14), std::string::npos);
    EXPECT_EQ(misc.find_first_not_of('\xff'), 0x4000u);
    test_support::EventLog::waitIdle();
    EXPECT_EQ(events.count("ota_fw_download_start"), 1);
    EXPECT_EQ(events.count("ota_fw_download_failed"), 0);
    EXPECT_GE(events.count("ota_fw_upgrade_start"), 1);
    EXPECT_GE(events.count("play_voice:/oem/usr/etc/upgrading.wav"), 1);

    EXPECT_EQ(0, app.stop());
    EXPECT_TRUE(channel->has("upgrade service stopped"));
    EXPECT_FALSE(channel->all().find("upgrade-e2e-token") != std::string::npos);
    toolkit::Logger::getInstance().del(channel->name());
}
