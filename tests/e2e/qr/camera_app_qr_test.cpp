// The whole program with a QR code in front of the simulated lens: a click of
// the button opens the scan window, the code is read and the network and
// token it carries end up in the settings file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Util/logger.h"
#include "app_in_process.h"
#include "event/notice_center.h"
#include "qr_test_support.h"
#include "test_timing.h"
#include "vkt_config.h"

int camera_app_main(int argc, char** argv);

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(CameraAppQr, ClickAndACodeInFrontOfTheLensProvisionTheCamera) {
    char tmpl[] = "/tmp/qr_app_XXXXXX";
    fs::path root = mkdtemp(tmpl);
    setenv("CAMERA_BOARD_ROOT", root.c_str(), 1);
    fs::create_directories(root / "data");
    fs::create_directories(root / "sim");
    const std::string code = R"({"token":"tok-4711","ssid":"PrinterNet","pwd":"s3cret-pass"})";
    qr_test::Frame().draw(code, 180, 100, 6).writePgm((root / "sim/scene.pgm").string());
    // The board's Wi-Fi set-up script, first on PATH: records the networks it is asked to join.
    fs::create_directories(root / "bin");
    const fs::path joins = root / "wifi_setup.args";
    std::ofstream(root / "bin/wifi_setup.sh") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << joins.string() << "'\n";
    fs::permissions(root / "bin/wifi_setup.sh", fs::perms::owner_all);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", ((root / "bin").string() + ":" + oldPath).c_str(), 1);
    auto channel = std::make_shared<test_support::LogRecorder>();
    toolkit::Logger::getInstance().add(channel);

    test_support::AppInProcess app(camera_app_main);
    ASSERT_TRUE(test_support::waitUntil(camera_test::bound(30s), [&] { return channel->has("qr recognize service waits for the button"); }));
    EXPECT_EQ(1, NS_ZToolKit::QmNoticeCenter::getInstance()->emit("VKT_BT_CLICK"));
    // Read, applied, stored by the settings saver within about 2 s.
    const fs::path ini = root / "data/vkt_config.ini";
    EXPECT_TRUE(test_support::waitUntil(std::chrono::milliseconds(camera_test::bound(15000)),
                          [&] { return readFile(ini).find("PrinterNet") != std::string::npos; }))
        << readFile(ini);
    EXPECT_EQ("tok-4711", RURaDizo::NSQmTools::QmVktConfig::getInstance().getHttpToken());
    // ... and the camera joins it.
    EXPECT_TRUE(test_support::waitUntil(std::chrono::milliseconds(camera_test::bound(5000)), [&] {
        return readFile(joins).find("sta\nnl80211\nPrinterNet\ns3cret-pass\n") != std::string::npos;
    })) << readFile(joins);

    EXPECT_EQ(0, app.stop());
    EXPECT_TRUE(test_support::waitUntil(camera_test::bound(5s), [&] { return channel->has("qr recognize service stopped"); }));
    // The token and the password never reached the log.
    std::string log = channel->all();
    EXPECT_EQ(std::string::npos, log.find("tok-4711"));
    EXPECT_EQ(std::string::npos, log.find("s3cret-pass"));
    setenv("PATH", oldPath.c_str(), 1);
    fs::remove_all(root);
}
