// The whole program taking the cloud's commands from the Node peer, which
// pings every 300 ms and gives up on a pong after 1.5 s, so a network thread
// held for the acknowledgement's 2 s wait would cost the connection.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app_in_process.h"
#include "board_root.h"
#include "event_log.h"
#include "node_peer.h"
#include "test_timing.h"
#include "vkt_config.h"

int camera_app_main(int argc, char** argv);

using namespace std::chrono;
using json = nlohmann::json;

namespace {

milliseconds bound(int ms) { return milliseconds(camera_test::bound(ms)); }

// The camera names the cloud link raised, as the upload service hears them.
class NameLog {
public:
    NameLog() {
        NS_ZToolKit::QmNoticeCenter::getInstance()->addListener(this, "set_camera_name", [this](std::string name) {
            std::lock_guard<std::mutex> lock(mutex_);
            names_.insert(name);
        });
    }
    ~NameLog() {
        NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
        test_support::EventLog::waitIdle();
    }
    std::set<std::string> names() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }

private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

}  // namespace

TEST(CameraAppCloudCommands, EmptyPayloadsViewerRequestsAndABurstOfConfigurations) {
    test_support::BoardRoot root;
    NodePeer peer;
    ASSERT_TRUE(peer.start("localhost", 0, 300, camera_test::bound(1500)));
    root.write("/mnt/sdcard/siosrv", "SIO_SRV=custom\nURL=localhost:" + std::to_string(peer.port()) + "\n");
    RURaDizo::NSQmTools::QmVktConfig::getInstance().setHttpToken("app-token-00112233445566778899aabbccddeeff");
    auto log = std::make_shared<test_support::LogRecorder>();
    toolkit::Logger::getInstance().add(log);
    NameLog raised;

    test_support::AppInProcess app(camera_app_main);
    ASSERT_TRUE(test_support::waitUntil(bound(30000), [&] { return log->has("WebRTC server started"); }))
        << log->all();
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("MEVENT_WIFI_CONNECTED", true);
    auto event = [](const char* name) {
        return [name](const json& j) { return j.value("ev", "") == "event" && j.value("name", "") == name; };
    };
    ASSERT_TRUE(peer.waitFor(event("camera_authentication"), bound(10000))) << log->all();
    auto ackOf = [&](const std::string& id, milliseconds limit) {
        json found;
        EXPECT_TRUE(peer.waitFor([&](const json& j) { return j.value("ev", "") == "ack" && j.value("id", "") == id; },
                                 limit, &found, true))
            << id;
        return found;
    };

    // An empty payload carries no command.
    for (const char* name : {"trigger", "configuration", "webrtc"}) {
        SCOPED_TRACE(name);
        std::string id = std::string("empty-") + name;
        peer.send({{"cmd", "emit"}, {"name", name}, {"args", {{{"$bin", ""}}}}, {"ack", true}, {"id", id}});
        json ack = ackOf(id, bound(15000));
        EXPECT_EQ(ack["args"], json::array({101})) << ack;
    }

    // A viewer request is answered by the camera's offer, never by an
    // acknowledgement; the server gives up waiting for one after 3 s.
    peer.mark();
    peer.send({{"cmd", "emit_proto"}, {"name", "webrtc"}, {"type", "WebRtcMessage"},
               {"value", {{"request_id", "viewer-1"}, {"type", 1}}}, {"ack", true}, {"id", "viewer"},
               {"timeout", 3000}});
    EXPECT_TRUE(peer.waitFor(
        [](const json& j) {
            return j.value("ev", "") == "event" && j.value("name", "") == "webrtc" && j.contains("decoded") &&
                   j["decoded"].value("type", 0) == 3 && j["decoded"].value("request_id", "") == "viewer-1";
        },
        bound(10000)))
        << log->all();
    json viewerAck = ackOf("viewer", bound(15000));
    EXPECT_FALSE(viewerAck["error"].is_null()) << viewerAck;

    // Thirty configurations at once: every one is applied and acknowledged,
    // each 2 s after its command, and the link keeps answering pings.
    constexpr int kBurst = 30;
    std::set<std::string> sent;
    auto burstStart = steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
        std::string name = "burst-" + std::to_string(100 + i);
        sent.insert(name);
        peer.send({{"cmd", "emit_proto"}, {"name", "configuration"}, {"type", "Configuration"},
                   {"value", {{"camera_name", {{"camera_name", name}}}}}, {"ack", true},
                   {"id", name}, {"timeout", camera_test::bound(20000)}});
    }
    for (const auto& name : sent) {
        SCOPED_TRACE(name);
        json ack = ackOf(name, bound(30000));
        EXPECT_TRUE(ack["error"].is_null()) << ack;
        EXPECT_EQ(ack["args"], json::array({0}));
        if (name == *sent.begin()) EXPECT_GE(steady_clock::now() - burstStart, milliseconds(2000));
    }
    EXPECT_TRUE(test_support::waitUntil(bound(5000), [&] { return raised.names() == sent; }));
    const std::regex stored(R"(camera_name\s*=\s*burst-1[0-2][0-9])");
    EXPECT_TRUE(test_support::waitUntil(bound(5000), [&] {
        return std::regex_search(root.read("/data/vkt_config.ini"), stored);
    })) << root.read("/data/vkt_config.ini");
    EXPECT_TRUE(peer.all("disconnect").empty()) << log->all();
    EXPECT_EQ(peer.all("connection").size(), 1u);

    EXPECT_EQ(0, app.stop());
    toolkit::Logger::getInstance().del(log->name());
}
