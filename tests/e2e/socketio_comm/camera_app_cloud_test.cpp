// The whole program with the cloud link pointed at the Node peer through the
// "siosrv" override on the simulated microSD card. The program's main runs in
// a thread of this process, which stands in for the Wi-Fi module by raising
// the connected state, and ends it with "qm_app_exit".
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "board_root.h"
#include "event/notice_center.h"
#include "log_capture.h"
#include "node_peer.h"
#include "test_timing.h"
#include "vkt_config.h"

int camera_app_main(int argc, char** argv);

using namespace std::chrono;
using json = nlohmann::json;

TEST(CameraAppCloud, ConnectsAuthenticatesAnswersAndClosesOnExit) {
    test_support::BoardRoot root;
    NodePeer peer;
    ASSERT_TRUE(peer.start("localhost"));
    root.write("/mnt/sdcard/siosrv", "SIO_SRV=custom\nURL=localhost:" + std::to_string(peer.port()) + "\n");
    const std::string token = "app-token-00112233445566778899aabbccddeeff";
    RURaDizo::NSQmTools::QmVktConfig::getInstance().setHttpToken(token);
    auto log = std::make_shared<test_support::LogCapture>();
    toolkit::Logger::getInstance().add(log);

    std::promise<int> result;
    std::thread app([&] {
        char name[] = "camera_app";
        char* argv[] = {name, nullptr};
        result.set_value(camera_app_main(1, argv));
    });
    auto done = result.get_future();
    for (int i = 0; i < 600 && log->count("camera application started") == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(log->count("camera application started"), 1);
    EXPECT_EQ(log->count("Sio server address: localhost:" + std::to_string(peer.port())), 1);

    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("MEVENT_WIFI_CONNECTED", true);
    json auth;
    ASSERT_TRUE(peer.waitFor(
        [](const json& j) { return j.value("ev", "") == "event" && j.value("name", "") == "camera_authentication"; },
        milliseconds(camera_test::bound(10000)), &auth))
        << log->all();
    EXPECT_EQ(auth["decoded"]["token"], token);
    EXPECT_EQ(auth["decoded"]["fingerprint"].get<std::string>().size(), 32u);

    // A status request is answered from the real device service.
    peer.send({{"cmd", "emit_proto"}, {"name", "trigger"}, {"type", "Trigger"},
               {"value", {{"send_status", 1}, {"request_id", "app-req"}}}, {"ack", true}, {"id", "s1"}});
    json status;
    ASSERT_TRUE(peer.waitFor(
        [](const json& j) { return j.value("ev", "") == "event" && j.value("name", "") == "status"; },
        milliseconds(camera_test::bound(10000)), &status));
    EXPECT_EQ(status["decoded"]["request_id"], "app-req");
    EXPECT_EQ(status["decoded"]["device"]["hardware_version"].get<std::string>().substr(0, 3), "ZR.");
    json ack;
    ASSERT_TRUE(peer.waitFor([](const json& j) { return j.value("ev", "") == "ack"; }, seconds(5), &ack, true));
    EXPECT_EQ(ack["args"], json::array({0}));

    peer.mark();
    EXPECT_EQ(1, NS_ZToolKit::QmNoticeCenter::getInstance()->emit("qm_app_exit"));
    // The stop step closes the connection at once.
    EXPECT_TRUE(peer.waitEv("conn_close", milliseconds(camera_test::bound(5000))));
    ASSERT_EQ(std::future_status::ready, done.wait_for(seconds(60)));
    app.join();
    EXPECT_EQ(0, done.get());
    toolkit::Logger::getInstance().del(log->name());
}
