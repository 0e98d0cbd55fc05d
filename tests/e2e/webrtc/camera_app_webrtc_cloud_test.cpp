// The whole program with a viewer request coming through the cloud link: the
// Node socket.io peer sends a "webrtc" request, and the camera answers it with
// its offer (trickled: no candidate lines), then stops cleanly.
#include <gtest/gtest.h>

#include "app_in_process.h"
#include "board_root.h"
#include "node_peer.h"
#include "test_timing.h"
#include "vkt_config.h"

int camera_app_main(int argc, char** argv);

using namespace std::chrono;
using json = nlohmann::json;

TEST(CameraAppWebRtc, ARequestFromTheCloudIsAnsweredWithAnOffer) {
    test_support::BoardRoot root;
    NodePeer peer;
    ASSERT_TRUE(peer.start("localhost"));
    root.write("/mnt/sdcard/siosrv", "SIO_SRV=custom\nURL=localhost:" + std::to_string(peer.port()) + "\n");
    RURaDizo::NSQmTools::QmVktConfig::getInstance().setHttpToken("webrtc-token-00112233445566778899aabbcc");
    auto log = std::make_shared<test_support::LogRecorder>();
    toolkit::Logger::getInstance().add(log);

    test_support::AppInProcess app(camera_app_main);
    ASSERT_TRUE(test_support::waitUntil(camera_test::bound(seconds(30)), [&] { return log->has("WebRTC server started"); }))
        << log->all();
    EXPECT_EQ(log->count("Adding STUN server: stun:"), 3) << "the build's default STUN servers, once";
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("MEVENT_WIFI_CONNECTED", true);
    auto event = [](const char* name) {
        return [name](const json& j) { return j.value("ev", "") == "event" && j.value("name", "") == name; };
    };
    ASSERT_TRUE(peer.waitFor(event("camera_authentication"), milliseconds(camera_test::bound(10000))));

    peer.mark();
    peer.send({{"cmd", "emit_proto"}, {"name", "webrtc"}, {"type", "WebRtcMessage"},
               {"value", {{"request_id", "viewer-1"}, {"type", 1}}}});
    json offer;
    ASSERT_TRUE(peer.waitFor(
        [](const json& j) {
            return j.value("ev", "") == "event" && j.value("name", "") == "webrtc" && j.contains("decoded") &&
                   j["decoded"].value("type", 0) == 3;
        },
        milliseconds(camera_test::bound(10000)), &offer))
        << log->all();
    const json& decoded = offer["decoded"];
    EXPECT_EQ(decoded["request_id"], "viewer-1");
    const std::string sdp = decoded["sdp"]["sdp"];
    EXPECT_NE(sdp.find("m=video"), std::string::npos);
    EXPECT_NE(sdp.find("H264/90000"), std::string::npos);
    EXPECT_NE(sdp.find("webrtc-datachannel"), std::string::npos);
    EXPECT_EQ(sdp.find("a=candidate:"), std::string::npos);
    EXPECT_TRUE(log->has("Creating new PeerConnection for id=viewer-1"));

    EXPECT_EQ(0, app.stop());
    EXPECT_TRUE(log->has("All clients stopped and cleared safely"));
    EXPECT_TRUE(log->has("WebRTC server stopped"));
    EXPECT_TRUE(log->has("KorvaWebRTC::Run thread exiting"));
    toolkit::Logger::getInstance().del(log->name());
}
