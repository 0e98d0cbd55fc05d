// The whole program with its update server at the TLS test peer and /userdata
// a tmpfs of 64 KiB, too small for the package: a requested update tries again
// on every tick, and each download ends on the full file system. Round after
// round, the downloads leave no thread and no memory behind. The process clock
// runs ten times faster, so a 15 s tick passes in 1.5 s.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>

#include "app_in_process.h"
#include "board_root.h"
#include "event/notice_center.h"
#include "event_log.h"
#include "https_peer.h"
#include "peer_request.h"
#include "process_usage.h"
#include "scaled_clock.h"
#include "small_tmpfs.h"
#include "test_timing.h"

int camera_app_main(int argc, char** argv);

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr int kSpeed = 10;
constexpr int kRounds = 10;
// One tick of the update loop in real time.
constexpr int kTickMs = 15000 / kSpeed;

}  // namespace

TEST(CameraAppUpgradeFullUserdata, DownloadsEndedByAFullUserdataLeaveNothingBehind) {
    platform::setClock(std::make_shared<test_support::ScaledClock>(kSpeed));

    testpeer::trustTestCa();
    test_support::BoardRoot root;
    const std::string package(300000, 'p');
    root.write("/peer/files/fw.tar", package);
    json query = {{"status", "200 OK"},
                  {"json",
                   {{"last_version", "3.1.5"},
                    {"file", "https://localhost:{port}/files/fw.tar"},
                    {"sha1sum", test_support::hexDigest(EVP_sha1(), package)}}}};
    root.write("/peer/script.json", json({{"GET /api/veltrix/v1/camera", {query}}}).dump());
    testpeer::HttpsPeer peer("localhost", {"--script", root.path("/peer/script.json"), "--files",
                                           root.path("/peer/files")});
    root.write("/mnt/sdcard/ota", "OTA=custom\nURL=" + peer.server() + "\n");
    root.mkdir("/userdata");
    test_support::SmallTmpfs userdata(root.path("/userdata"), "64k");
    ASSERT_TRUE(userdata.mounted()) << userdata.error();

    auto channel = std::make_shared<test_support::LogRecorder>();
    toolkit::Logger::getInstance().add(channel);
    test_support::AppInProcess app(camera_app_main);
    ASSERT_TRUE(test_support::waitUntil(30s, [&] { return channel->has("camera application started"); }));

    test_support::EventLog events({"ota_fw_download_start", "ota_fw_download_failed", "ota_fw_upgrade_start"});
    EXPECT_EQ(1, NS_ZToolKit::QmNoticeCenter::getInstance()->emit("start_fw_update"));
    const auto perRound = std::chrono::milliseconds(camera_test::bound(4 * kTickMs));
    // The first round warms up what stays for the process's life.
    ASSERT_TRUE(events.waitFor("ota_fw_download_failed", 1, perRound)) << channel->all();
    // The log's writer thread may still be on its way.
    ASSERT_TRUE(test_support::waitUntil(std::chrono::milliseconds(camera_test::bound(5000)), [&] {
        return channel->has("write to /userdata/update_ota.tar failed: No space left on device");
    })) << channel->all();
    const int threads = test_support::quietThreadCount(std::chrono::milliseconds(kTickMs));
    const long resident = test_support::residentKiB();

    ASSERT_TRUE(events.waitFor("ota_fw_download_failed", 1 + kRounds, perRound * kRounds)) << channel->all();
    // Every thread a download made has gone again.
    EXPECT_LE(test_support::waitForThreadsAtMost(threads, std::chrono::milliseconds(camera_test::bound(5000))),
              threads);
    // Each leaked download held its TLS session, buffers and a resolver
    // thread's stack: some 260 KiB. Sanitizers keep freed memory for a while.
    if (!camera_test::kSanitized && !camera_test::kEmulated)
        EXPECT_LT(test_support::residentKiB() - resident, 1024) << "KiB";

    EXPECT_EQ(events.count("ota_fw_upgrade_start"), 0);
    int downloads = 0;
    json requests = peer.stats()["log"];
    for (const auto& request : requests) downloads += request["path"] == "/files/fw.tar";
    EXPECT_GE(downloads, 1 + kRounds);

    EXPECT_EQ(0, app.stop());
    EXPECT_TRUE(channel->has("upgrade service stopped"));
    // No round, not even one the stop cut short, leaves a piece of the package.
    EXPECT_FALSE(root.exists("/userdata/update_ota.tar"));
    toolkit::Logger::getInstance().del(channel->name());
}
