// The whole program with a viewer request coming through the cloud link: the
// Node socket.io peer sends a "webrtc" request, and the camera answers it with
// its offer (trickled: no candidate lines), then stops cleanly. Also with DNS
// that never answers: the candidates follow the offer at once all the same.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app_in_process.h"
#include "board_root.h"
#include "node_peer.h"
#include "test_timing.h"
#include "vkt_config.h"

// The program's main is built into this test binary; AppInProcess runs it on a thread here, so the
// notice-center emits below reach the running program.
int camera_app_main(int argc, char** argv);

using namespace std::chrono;
using json = nlohmann::json;

TEST(CameraAppWebRtc, ARequestFromTheCloudIsAnsweredWithAnOffer) {
    test_support::BoardRoot root;
    NodePeer peer;
    ASSERT_TRUE(peer.start("localhost"));
    // The siosrv file names a custom cloud-link server at the Node peer's port on localhost, so
    // the program's socket.io connection lands on this peer.
    root.write("/mnt/sdcard/siosrv", "SIO_SRV=custom\nURL=localhost:" + std::to_string(peer.port()) + "\n");
    RURaDizo::NSQmTools::QmVktConfig::getInstance().setHttpToken("webrtc-token-00112233445566778899aabbcc");
    auto log = std::make_shared<test_support::LogRecorder>();
    toolkit::Logger::getInstance().add(log);

    test_support::AppInProcess app(camera_app_main);
    ASSERT_TRUE(test_support::waitUntil(camera_test::bound(seconds(30)), [&] { return log->has("WebRTC server started"); }))
        << log->all();
    // The expected count of 3 depends on how many default STUN servers the build has; changing
    // that list changes this number.
    EXPECT_EQ(log->count("Adding STUN server: stun:"), 3) << "the build's default STUN servers, once";
    // The host gives no network event, so the test raises MEVENT_WIFI_CONNECTED itself and only
    // then waits for the camera to authenticate with the peer.
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("MEVENT_WIFI_CONNECTED", true);
    // event(name) builds a matcher for socket.io events of that name; value() with a default makes
    // records that lack "ev" or "name" fail the match instead of throwing.
    auto event = [](const char* name) {
        return [name](const json& j) { return j.value("ev", "") == "event" && j.value("name", "") == name; };
    };
    ASSERT_TRUE(peer.waitFor(event("camera_authentication"), milliseconds(camera_test::bound(10000))));

    peer.mark();
    // The request is a WebRtcMessage of type 1 with request_id viewer-1; the reply awaited next
    // must have type 3 and carry the same request_id.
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

    // stop() raises qm_app_exit and returns main's result, or -1 when main does not return within
    // 60 s; the shutdown lines checked next are logged during this call.
    EXPECT_EQ(0, app.stop());
    EXPECT_TRUE(log->has("All clients stopped and cleared safely"));
    EXPECT_TRUE(log->has("WebRTC server stopped"));
    EXPECT_TRUE(log->has("KorvaWebRTC::Run thread exiting"));
    toolkit::Logger::getInstance().del(log->name());
}

namespace {

// Waits up to limit for a decoded "webrtc" event of the given type; *found reports whether it
// came, and the returned message means something only when it did.
json webrtcMessageOfType(NodePeer& peer, int type, milliseconds limit, bool* found) {
    json message;
    *found = peer.waitFor(
        [type](const json& j) {
            return j.value("ev", "") == "event" && j.value("name", "") == "webrtc" && j.contains("decoded") &&
                   j["decoded"].value("type", 0) == type;
        },
        limit, &message);
    return message;
}

}  // namespace

TEST(CameraAppWebRtc, WithDnsThatNeverAnswersTheFirstCandidateFollowsTheOfferAtOnce) {
    // Without CAMERA_DNS_SILENT this process reruns its own executable through the blackhole
    // script, filtered to this one test, and passes when that run exits with 0; the gathering path
    // below runs only where the variable is set.
    if (!getenv("CAMERA_DNS_SILENT")) {
        // This test again, in a mount namespace whose name server never answers.
        const std::string command = std::string(getenv("CAMERA_SOURCE_DIR")) + "/tests/dns-blackhole-run.sh " +
                                    "/proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
        EXPECT_EQ(std::system(command.c_str()), 0);
        return;
    }
    // ICE leaves loopback out: the namespace gets an interface to gather on.
    ASSERT_EQ(std::system("ip link add cam0 type veth peer name cam1 && ip addr add 10.201.0.1/24 dev cam0 && "
                          "ip link set cam0 up && ip link set cam1 up"),
              0);
    test_support::BoardRoot root;
    NodePeer peer;
    ASSERT_TRUE(peer.start("localhost"));
    root.write("/mnt/sdcard/siosrv", "SIO_SRV=custom\nURL=localhost:" + std::to_string(peer.port()) + "\n");
    RURaDizo::NSQmTools::QmVktConfig::getInstance().setHttpToken("webrtc-token-00112233445566778899aabbcc");
    auto log = std::make_shared<test_support::LogRecorder>();
    toolkit::Logger::getInstance().add(log);

    test_support::AppInProcess app(camera_app_main);
    ASSERT_TRUE(test_support::waitUntil(seconds(30), [&] { return log->has("WebRTC server started"); }))
        << log->all();
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("MEVENT_WIFI_CONNECTED", true);
    ASSERT_TRUE(peer.waitFor(
        [](const json& j) { return j.value("ev", "") == "event" && j.value("name", "") == "camera_authentication"; },
        milliseconds(camera_test::bound(10000))));

    // The build's default STUN names are being looked up (and never answered)
    // when the viewer asks.
    peer.mark();
    peer.send({{"cmd", "emit_proto"}, {"name", "webrtc"}, {"type", "WebRtcMessage"},
               {"value", {{"request_id", "viewer-1"}, {"type", 1}}}});
    bool found = false;
    // The offer (type 3) is awaited first and the clock starts only once it is seen, so the gap
    // covers just the wait for the first candidate (type 4).
    webrtcMessageOfType(peer, 3, milliseconds(camera_test::bound(10000)), &found);
    ASSERT_TRUE(found) << log->all();
    const auto offerSeen = steady_clock::now();
    // The 30 s bound is far above the 1 s limit checked below, so a candidate delayed by a
    // resolver time-out is still caught and its delay printed, instead of the wait failing with no
    // number.
    const json candidate = webrtcMessageOfType(peer, 4, milliseconds(camera_test::bound(30000)), &found);
    const auto gap = duration_cast<milliseconds>(steady_clock::now() - offerSeen);
    ASSERT_TRUE(found) << log->all();
    std::printf("first candidate %lld ms after the offer\n", static_cast<long long>(gap.count()));
    EXPECT_EQ(candidate["decoded"]["request_id"], "viewer-1");
    // " typ host" marks a candidate gathered from a local interface, such as the cam0 veth added
    // above, rather than one learned through STUN.
    EXPECT_NE(candidate["decoded"]["sdp"]["sdp"].get<std::string>().find(" typ host"), std::string::npos);
    // Waiting for the names took seconds: the resolver's time-out.
    EXPECT_LT(gap.count(), camera_test::bound(1000));

    EXPECT_EQ(0, app.stop());
    EXPECT_TRUE(log->has("WebRTC server stopped"));
    toolkit::Logger::getInstance().del(log->name());
}
