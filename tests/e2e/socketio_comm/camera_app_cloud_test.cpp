// The whole program with the cloud link pointed at the Node peer through the
// "siosrv" override on the simulated microSD card. The program's main runs in
// a thread of this process, which stands in for the Wi-Fi module by raising
// the connected state, and ends it with "qm_app_exit".
#include <gtest/gtest.h>

#include "app_in_process.h"
#include "board_root.h"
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
    auto log = std::make_shared<test_support::LogRecorder>();
    toolkit::Logger::getInstance().add(log);

    test_support::AppInProcess app(camera_app_main);
    ASSERT_TRUE(test_support::waitUntil(camera_test::bound(seconds(30)), [&] { return log->has("camera application started"); }));
    EXPECT_TRUE(log->has("Sio server address: localhost:" + std::to_string(peer.port())));

    auto event = [](const char* name) {
        return [name](const json& j) { return j.value("ev", "") == "event" && j.value("name", "") == name; };
    };
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("MEVENT_WIFI_CONNECTED", true);
    json auth;
    ASSERT_TRUE(peer.waitFor(event("camera_authentication"), milliseconds(camera_test::bound(10000)), &auth))
        << log->all();
    EXPECT_EQ(auth["decoded"]["token"], token);
    EXPECT_EQ(auth["decoded"]["fingerprint"].get<std::string>().size(), 32u);

    // A status request is answered from the real device and timelapse services.
    peer.send({{"cmd", "emit_proto"}, {"name", "trigger"}, {"type", "Trigger"},
               {"value", {{"send_status", 1}, {"request_id", "app-req"}}}, {"ack", true}, {"id", "s1"}});
    json status;
    ASSERT_TRUE(peer.waitFor(event("status"), milliseconds(camera_test::bound(10000)), &status));
    EXPECT_EQ(status["decoded"]["request_id"], "app-req");
    EXPECT_EQ(status["decoded"]["device"]["hardware_version"].get<std::string>().substr(0, 3), "ZR.");
    EXPECT_EQ(status["decoded"]["timelapse"]["interval"], 10);
    EXPECT_EQ(status["decoded"]["timelapse"]["enabled"], 2);
    json ack;
    ASSERT_TRUE(peer.waitFor([](const json& j) { return j.value("ev", "") == "ack"; }, camera_test::bound(seconds(5)), &ack, true));
    EXPECT_EQ(ack["args"], json::array({0}));

    peer.mark();
    std::thread stopper([&] { EXPECT_EQ(0, app.stop()); });
    // The stop step closes the connection at once.
    EXPECT_TRUE(peer.waitEv("conn_close", milliseconds(camera_test::bound(5000))));
    stopper.join();
    toolkit::Logger::getInstance().del(log->name());
}
