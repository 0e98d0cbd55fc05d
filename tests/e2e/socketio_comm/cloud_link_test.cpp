// The cloud link against the Node socket.io peer: connection lifecycle,
// authentication, commands and reports, decoded by the peer with the
// camera's own .proto.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "cloud_link_fixture.h"
#include "event/notice_center.h"
#include "event_log.h"
#include "test_timing.h"

using namespace std::chrono;
using json = nlohmann::json;

namespace {

NS_ZToolKit::QmNoticeCenter* center() { return NS_ZToolKit::QmNoticeCenter::getInstance(); }

milliseconds bound(int ms) { return milliseconds(camera_test::bound(ms)); }

}  // namespace

// ------------------------------------------------------------------ lifecycle

TEST_F(CloudLinkTest, AuthenticatesOnceOnTheWifiEdgeWithTokenAndFingerprint) {
    makeLink();
    json auth = connect();
    ASSERT_FALSE(auth.is_null()) << log->all();
    EXPECT_TRUE(auth["ack"].get<bool>());
    EXPECT_EQ(auth["decoded"]["token"], token());
    EXPECT_EQ(auth["decoded"]["fingerprint"], fingerprintMd5);
    json handshake;
    ASSERT_TRUE(peer.waitEv("handshake", seconds(1), &handshake, true));
    std::string url = handshake["url"];
    // rfind from position 0 is a starts-with check: the URL must begin with the Engine.IO 4
    // websocket path, and the token must appear nowhere in it, so it travels only inside the
    // authentication message.
    EXPECT_EQ(url.rfind("/socket.io/?EIO=4&transport=websocket", 0), 0u) << url;
    EXPECT_EQ(url.find(token()), std::string::npos);
    // The log line can lag the peer's receipt, so this polls up to 50 times 20 ms, one second,
    // before counting.
    for (int i = 0; i < 50 && log->count("Authentication successful") == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log->count("Authentication successful"), 1);
    EXPECT_TRUE(link->connected());
    EXPECT_FALSE(link->connecting());

    // The Wi-Fi module repeats its state every 5 s: nothing more happens.
    center()->emit("MEVENT_WIFI_CONNECTED", true);
    center()->emit("MEVENT_WIFI_CONNECTED", true);
    // Two more edges while connected must neither reconnect nor re-authenticate; waitIdle plus 300
    // ms gives them time to act before the connection count is read.
    test_support::EventLog::waitIdle();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peer.all("connection").size(), 1u);
    // Neither the token nor the fingerprint reaches a log line.
    EXPECT_EQ(log->all().find(token()), std::string::npos);
    EXPECT_EQ(log->all().find(fingerprintMd5), std::string::npos);
}

TEST_F(CloudLinkTest, ReconnectsAndAuthenticatesAgainAfterTheServerRestarts) {
    makeLink();
    ASSERT_FALSE(connect().is_null());
    // The port is kept so the restarted peer listens where the link was pointed; SIGKILL ends the
    // peer with no socket.io close, so the link must notice on its own and authenticate again
    // within 15 s.
    int port = peer.port();
    peer.kill(SIGKILL);
    ASSERT_TRUE(peer.start("localhost", port));
    json auth = nextEvent("camera_authentication", bound(15000));
    ASSERT_FALSE(auth.is_null()) << log->all();
    EXPECT_EQ(auth["decoded"]["token"], token());
}

TEST_F(CloudLinkTest, DisconnectClosesAtOnceAndStaysDownUntilTheNextWifiEdge) {
    makeLink();
    ASSERT_FALSE(connect().is_null());
    peer.mark();
    // Time from the request to the peer seeing the socket close must stay under 3 s, scaled by
    // bound.
    auto asked = steady_clock::now();
    center()->emit("socketio_disconnect");
    ASSERT_TRUE(peer.waitEv("conn_close", bound(3000)));
    EXPECT_LT(steady_clock::now() - asked, bound(3000));
    // The library would retry every 200 ms here, were anything left to.
    std::this_thread::sleep_for(3s);
    // At one retry per 200 ms, three seconds would allow about fifteen attempts; a single
    // handshake in total means none happened.
    EXPECT_TRUE(peer.all("handshake").size() == 1u) << "reconnected after a deliberate disconnect";
    EXPECT_FALSE(link->connecting());
    EXPECT_FALSE(link->backoffPending());
    // connect raises the edge again, so a fresh authentication shows the stopped link can start
    // over.
    EXPECT_FALSE(connect().is_null()) << "the next Wi-Fi edge starts the link again";
}

TEST_F(CloudLinkTest, WifiDownThenUpRestartsAnOpenLink) {
    makeLink();
    ASSERT_FALSE(connect().is_null());
    // The 10-second interval line belongs to restarts: the first connection must not log it, and
    // the restart after the next up edge must log it exactly once.
    EXPECT_EQ(log->count("Setting socket reconnect interval to 10 seconds"), 0) << "the first client keeps its delays";
    // Wi-Fi down alone changes nothing visible; the up edge that follows while the link is open is
    // what forces a close and a fresh authentication.
    center()->emit("MEVENT_WIFI_CONNECTED", false);
    test_support::EventLog::waitIdle();
    EXPECT_TRUE(link->connected()) << "losing Wi-Fi alone leaves the connection to the library";
    peer.mark();
    center()->emit("MEVENT_WIFI_CONNECTED", true);
    EXPECT_TRUE(peer.waitEv("conn_close", bound(5000)));
    ASSERT_FALSE(nextEvent("camera_authentication").is_null()) << log->all();
    EXPECT_EQ(log->count("Setting socket reconnect interval to 10 seconds"), 1);

    // A restart asked for with less than 10 s takes the 30 s default.
    peer.mark();
    // Arguments are the token-check flag and the interval in seconds; the uint16_t cast matches
    // the type EventRecorder listens with for this event.
    center()->emit("socketio_reconnect", false, static_cast<uint16_t>(5));
    ASSERT_FALSE(nextEvent("camera_authentication").is_null()) << log->all();
    EXPECT_EQ(log->count("Socket reconnect interval is too small. Setting to default value: 30 seconds"), 1);
}

TEST_F(CloudLinkTest, ReconnectWithTokenCheckRestartsOnlyForANewToken) {
    makeLink();
    ASSERT_FALSE(connect().is_null());
    peer.mark();
    // With the token check on and an unchanged token, the link only logs; no handshake may reach
    // the peer within 300 ms.
    center()->emit("socketio_reconnect", true, static_cast<uint16_t>(10));
    test_support::EventLog::waitIdle();
    EXPECT_EQ(log->count("Token not changed. No need to reconnect."), 1);
    EXPECT_FALSE(peer.waitEv("handshake", 300ms));

    // After the token changes, the same request reconnects, giving a second connection that
    // carries the new token.
    setToken("tok-new-fedcba9876543210fedcba9876543210");
    center()->emit("socketio_reconnect", true, static_cast<uint16_t>(10));
    json auth = nextEvent("camera_authentication");
    ASSERT_FALSE(auth.is_null()) << log->all();
    EXPECT_EQ(auth["decoded"]["token"], "tok-new-fedcba9876543210fedcba9876543210");
    EXPECT_EQ(peer.all("connection").size(), 2u);
}

TEST_F(CloudLinkTest, AnAttemptThatNeverOpensIsRestartedByTheRunThread) {
    env.tick = milliseconds(2);  // 300 counted seconds in 0.6 s
    // Hold mode makes the peer report "held" for an attempt that then never opens, leaving the run
    // thread's counted time-out to restart it.
    peer.send({{"cmd", "connect_mode"}, {"mode", "hold"}});
    makeLink();
    peer.mark();
    center()->emit("MEVENT_WIFI_CONNECTED", true);
    ASSERT_TRUE(peer.waitEv("held", bound(5000)));
    // On the time-out the run thread raises socketio_reconnect with false and 30, recorded as
    // "socketio_reconnect:false,30"; a second "held" shows that restart reached the peer.
    ASSERT_TRUE(raised->waitFor("socketio_reconnect:false,30", bound(5000))) << log->all();
    ASSERT_TRUE(peer.waitEv("held", bound(5000))) << "a second attempt after the time-out";
    EXPECT_GE(log->count("Connecting timeout reached. Emitting socketio_reconnect event"), 1);
}

TEST_F(CloudLinkTest, ServersThatFailVerificationAreNeverReached) {
    // Each named certificate must fail verification; the link is started directly with
    // startService against prodHost rather than through makeLink.
    for (const char* cert : {"selfsigned", "otherhost"}) {
        SCOPED_TRACE(cert);
        NodePeer untrusted;
        ASSERT_TRUE(untrusted.start(cert));
        env.prodHost = "localhost:" + std::to_string(untrusted.port());
        auto l = std::make_unique<KorvaCommunicationService>(env);
        l->startService(10);
        EXPECT_TRUE(untrusted.waitEv("tls_error", bound(3000)));
        // Half a second more lets any late retry show up before asserting that no handshake or
        // socket.io connection ever reached the peer.
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(untrusted.all("handshake").empty());
        EXPECT_TRUE(untrusted.all("connection").empty());
        EXPECT_FALSE(l->connected());
    }
}

// ------------------------------------------------------------------ commands

TEST_F(CloudLinkTest, StatusTriggerAnswersWithFeaturesStatusAndVersionInOrder) {
    makeLink();
    ASSERT_FALSE(connect().is_null());
    peer.mark();
    json ack = emitProto("trigger", "Trigger",
                         {{"send_features", 1}, {"send_status", 1}, {"protobuf_version", 1}, {"request_id", "req-42"}});
    EXPECT_EQ(ack, json::array({0}));
    json features = nextEvent("features");
    json status = nextEvent("status");
    json version = nextEvent("protobuf_version");
    ASSERT_FALSE(features.is_null());
    ASSERT_FALSE(status.is_null()) << "status after features";
    ASSERT_FALSE(version.is_null()) << "version after status";
    EXPECT_EQ(features["decoded"]["protobuf_version"], "4.4");
    // features is a string of exactly 294 characters; its content is not checked here.
    EXPECT_EQ(features["decoded"]["features"].get<std::string>().size(), 294u);
    EXPECT_EQ(features["decoded"]["fingerprint"], fingerprintMd5);
    EXPECT_EQ(status["decoded"]["request_id"], "req-42");
    EXPECT_EQ(status["decoded"]["token"], token());
    EXPECT_EQ(version["decoded"]["version"], "4.4");
    EXPECT_EQ(version["decoded"]["request_id"], "req-42");
    // The link keeps the trigger's request id after answering it.
    EXPECT_EQ(link->requestId(), "req-42");
}

TEST_F(CloudLinkTest, StatusCarriesItsSourcesTranslated) {
    limited = true;  // a limited viewer: the encoder's live size (FHD) is reported
    makeLink();
    ASSERT_FALSE(connect().is_null());
    peer.mark();
    center()->emit("send_sio_info");
    json status = nextEvent("status");
    ASSERT_FALSE(status.is_null());
    const json& d = status["decoded"];
    EXPECT_EQ(d["settings"]["light_mode"], 3);        // infrared mode 2 (night)
    EXPECT_EQ(d["settings"]["upload_interval"], 10);  // 10000 ms
    EXPECT_EQ(d["settings"]["upload_enabled"], 1);
    EXPECT_EQ(d["network"]["wifi"]["ssid"], "PrinterNet");
    EXPECT_EQ(d["device"]["sd_card"]["state"], 2);
    // The card is not mounted, so total is left out although SetUp sets sdTotal to 1000; likewise
    // no log level appears although logLevel is 1.
    EXPECT_FALSE(d["device"]["sd_card"].contains("total"));
    EXPECT_EQ(d["device"]["sd_card"]["mode"], "UNKNOWN");
    EXPECT_EQ(d["device"]["rtsp"]["mode"], 1);  // trigger mode is AUTO
    EXPECT_EQ(d["device"]["rtsp"]["running"], 2);
    EXPECT_EQ(d["device"]["log"]["file_logging"], 2);
    EXPECT_FALSE(d["device"]["log"].contains("level"));
    // The signaling server reported is the URL set in makeLink.
    EXPECT_EQ(d["device"]["servers"]["signaling_server"], "localhost:" + std::to_string(peer.port()));
    EXPECT_EQ(d["device"]["webrtc"]["mode"], 1);
    EXPECT_EQ(d["device"]["webrtc"]["running"], 2);
    // With a limited viewer the encoder's quality, 7 from currentEncoderQuality, is what gets
    // translated, not storedQuality 6.
    EXPECT_EQ(d["video"]["video_quality"], 3);
    // send_sio_info carries no request, so the status has no request_id.
    EXPECT_FALSE(d.contains("request_id"));
}

TEST_F(CloudLinkTest, AcknowledgementCodesAndRaisedEvents) {
    makeLink();
    ASSERT_FALSE(connect().is_null());
    struct Case {
        const char* what;
        const char* event;
        const char* type;  // nullptr: raw arguments
        json value;
        int ack;
        std::vector<std::string> raised;
    };
    // Each row gives the event, a protobuf type or nullptr for raw socket.io arguments, the value,
    // the one acknowledgement code expected and the events that must be raised; every row with
    // code 100, 101, 102 or 4 must raise nothing.
    const std::vector<Case> cases = {
        {"garbage", "trigger", nullptr, json::array({{{"$bin", "ffffffff"}}}), 4, {}},
        {"a string payload", "trigger", nullptr, json::array({"hello"}), 101, {}},
        {"no payload", "configuration", nullptr, json::array(), 101, {}},
        {"an empty trigger", "trigger", nullptr, json::array({{{"$bin", ""}}}), 101, {}},
        {"an empty configuration", "configuration", nullptr, json::array({{{"$bin", ""}}}), 101, {}},
        {"an empty viewer message", "webrtc", nullptr, json::array({{{"$bin", ""}}}), 101, {}},
        {"a trigger with no known field", "trigger", "Trigger", {{"request_id", "r1"}}, 102, {}},
        {"an empty request id", "trigger", nullptr, json::array({{{"$bin", "0801" "6a00"}}}), 4, {}},
        {"make video: stop is not supported", "trigger", "Trigger", {{"timelapse_video_make", 2}}, 0, {}},
        {"snapshot, upload off, timelapse on", "trigger", "Trigger",
         {{"get_snapshot", 1}, {"snapshot_upload", 2}, {"timelapse", 1}}, 0,
         {"get_snapshot", "disable_snapshot_upload", "enable_timelaps:true"}},
        {"reboot, update, RTSP stop", "trigger", "Trigger", {{"reboot", 1}, {"fw_update", 1}, {"rtsp_server", 2}}, 0,
         {"reboot_device", "start_fw_update", "stop_rtsp_server"}},
        {"upload interval 5", "configuration", "Configuration", {{"camera_settings", {{"upload_interval", 5}}}}, 100, {}},
        {"upload interval 600", "configuration", "Configuration", {{"camera_settings", {{"upload_interval", 600}}}}, 0,
         {"set_snapshot_upload_interval:600"}},
        {"interval 5 then quality HD", "configuration", "Configuration",
         {{"camera_settings", {{"upload_interval", 5}}}, {"video_quality", {{"video_quality", 2}}}}, 0, {}},
        {"quality FHD changes the size", "configuration", "Configuration", {{"video_quality", {{"video_quality", 3}}}},
         0, {"change_video_size:7,true"}},
        {"quality 0", "configuration", "Configuration", {{"video_quality", {{"video_quality", 0}}}}, 101, {}},
        {"settings present, all zero", "configuration", "Configuration", {{"camera_settings", json::object()}}, 102, {}},
        {"volume 101", "configuration", "Configuration", {{"camera_settings", {{"volume", 101}}}}, 100, {}},
        {"light mode 4", "configuration", "Configuration", {{"camera_settings", {{"light_mode", 4}}}}, 100, {}},
        {"light mode night", "configuration", "Configuration", {{"camera_settings", {{"light_mode", 3}}}}, 0,
         {"light_control:3"}},
        {"angle beyond 16 bits", "configuration", "Configuration",
         {{"camera_settings", {{"rotation", {{"direction", 1}, {"angle", 70000}}}}}}, 100, {}},
        {"rotation", "configuration", "Configuration",
         {{"camera_settings", {{"rotation", {{"direction", 2}, {"angle", 45}}}}}}, 0, {"motor_controll:2,45"}},
        {"camera name with a line break", "configuration", "Configuration",
         {{"camera_name", {{"camera_name", "Desk\nCam"}}}}, 100, {}},
        {"camera name and job name", "configuration", "Configuration",
         {{"camera_name", {{"camera_name", "Desk Cam"}}}, {"camera_settings", {{"printing_job_name", "benchy"}}}}, 0,
         {"set_printing_job_name:benchy", "set_camera_name:Desk Cam"}},
        {"RTSP mode 9", "configuration", "Configuration", {{"camera_settings", {{"rtsp_server_mode", 9}}}}, 101, {}},
        {"RTSP AUTO, then WebRTC on wins", "configuration", "Configuration",
         {{"camera_settings", {{"rtsp_server_mode", 1}, {"webrtc_mode", 1}}}}, 0,
         {"set_rtsp_server_mode:3", "set_webrtc_mode:false", "set_webrtc_mode:true", "set_rtsp_server_mode:1"}},
        {"timelapse interval twice", "configuration", "Configuration",
         {{"timelapse_interval", 60}, {"timelapse", {{"interval", 30}, {"video_fps", 24.5}}}}, 0,
         {"set_timelaps_interval:60", "set_timelaps_interval:30", "set_timelaps_video_fps:24.5"}},
        {"timelapse interval beyond int milliseconds", "configuration", "Configuration",
         {{"timelapse", {{"interval", 3000000}}}}, 100, {}},
        {"frame rate 1000", "configuration", "Configuration", {{"timelapse", {{"video_fps", 1000}}}}, 100, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before every row so each row's raised events are judged alone; clear itself
        // waits for pending deliveries.
        raised->clear();
        // Raw rows send their arguments as given, where an object with "$bin" holds hex for a
        // binary argument; typed rows are encoded by the peer from the message type.
        json ack = c.type ? emitProto(c.event, c.type, c.value) : emitRaw(c.event, c.value);
        EXPECT_EQ(ack, json::array({c.ack}));
        // Deliveries are asynchronous, so the recorder is read only once EventLog is idle.
        test_support::EventLog::waitIdle();
        auto got = raised->events();
        // Both lists are sorted, so only which events were raised counts here, not their order.
        std::sort(got.begin(), got.end());
        auto want = c.raised;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST_F(CloudLinkTest, QualityIsRefusedWhileALimitedViewerWatches) {
    limited = true;
    makeLink();
    ASSERT_FALSE(connect().is_null());
    // A limited viewer makes the link refuse a quality change with 102 and raise no size change.
    EXPECT_EQ(emitProto("configuration", "Configuration", {{"video_quality", {{"video_quality", 1}}}}),
              json::array({102}));
    test_support::EventLog::waitIdle();
    EXPECT_EQ(raised->count("change_video_size:5,true"), 0);
}

TEST_F(CloudLinkTest, VolumeSetsThenPlaysThePromptAndAcknowledgesAfterTwoSeconds) {
    env.configAckDelay = milliseconds(2000);
    // The peer expects each pong within 1.5 s: the wait must not hold the
    // network thread.
    makeLink();
    ASSERT_FALSE(connect().is_null());
    auto sent = steady_clock::now();
    json ack = emitProto("configuration", "Configuration", {{"camera_settings", {{"volume", 50}}}});
    // emitProto returns only when the ack arrives, so the elapsed time shows the ack came at least
    // 2 s after the command.
    EXPECT_GE(steady_clock::now() - sent, milliseconds(2000));
    EXPECT_EQ(ack, json::array({0}));
    test_support::EventLog::waitIdle();
    // Compared unsorted: the volume is set before the prompt is played.
    EXPECT_EQ(raised->events(),
              (std::vector<std::string>{"set_volume:50", "play_voice:/oem/usr/etc/volume_changed.wav"}));
    // No disconnect during the wait shows the link kept answering pings.
    EXPECT_TRUE(peer.all("disconnect").empty());
}

TEST_F(CloudLinkTest, WebRtcRequestReachesTheServiceAndItsSecretsNoLogLine) {
    makeLink();
    ASSERT_FALSE(connect().is_null());
    // Carries TURN credentials that must reach the service intact yet appear in no log line.
    json request = {
        {"token", "x"},
        {"request_id", "viewer-1"},
        {"sdp", {{"sdp", "v=0 request"}}},
        {"type", 1},
        {"client_type", 2},
        {"ice_servers",
         {{"servers",
           {{{"urls", {{{"type", 2}, {"host", "turn.local"}, {"port", 3478}, {"transport", 2}}}},
             {"username", "turn-user-77"},
             {"credential", "turn-secret-xyz"}}}},
          {"transport_policy", 2},
          {"ttl", 300}}},
        {"video_config", {{"video_quality", 1}, {"fps", 10}, {"plan", 4}, {"ttl", 90}, {"scope", 1}}},
    };
    // Sent without ack; the first call is awaited before the refused variants are sent.
    emitProto("webrtc", "WebRtcMessage", request, false);
    ASSERT_TRUE(waitWebRtcCalls(1, bound(5000)));
    // Refused: no viewer id, or a plan beyond 8 bits.
    json noId = request;
    noId.erase("request_id");
    emitProto("webrtc", "WebRtcMessage", noId, false);
    json bigPlan = request;
    bigPlan["video_config"]["plan"] = 260;
    emitProto("webrtc", "WebRtcMessage", bigPlan, false);
    // The valid request goes again after the two refused ones; waiting for a total of two calls
    // and then finding exactly two shows neither refused message reached the service.
    emitProto("webrtc", "WebRtcMessage", request, false);
    ASSERT_TRUE(waitWebRtcCalls(2, bound(5000)));
    auto calls = webrtcCalls();
    ASSERT_EQ(calls.size(), 2u);
    const auto& c = calls[0];
    EXPECT_EQ(c.message, "v=0 request");
    EXPECT_EQ(c.type, 1);
    EXPECT_EQ(c.viewerId, "viewer-1");
    ASSERT_EQ(c.ice.servers.size(), 1u);
    EXPECT_EQ(c.ice.servers[0].username, "turn-user-77");
    EXPECT_EQ(c.ice.servers[0].credential, "turn-secret-xyz");
    ASSERT_EQ(c.ice.servers[0].urls.size(), 1u);
    EXPECT_EQ(c.ice.servers[0].urls[0].type, 2);
    EXPECT_EQ(c.ice.servers[0].urls[0].host, "turn.local");
    EXPECT_EQ(c.ice.servers[0].urls[0].port, 3478u);
    EXPECT_EQ(c.ice.servers[0].urls[0].transport, 2);
    EXPECT_EQ(c.ice.transportPolicy, 2);
    EXPECT_EQ(c.ice.ttl, 300u);
    EXPECT_EQ(c.video.hasConfig, 1);
    EXPECT_EQ(c.video.video, 1);
    EXPECT_EQ(c.video.fps, 10);
    EXPECT_EQ(c.video.plan, 4);
    EXPECT_EQ(c.video.ttl, 90u);
    EXPECT_EQ(c.video.scope, 1);

    // The camera's offer goes back with its type, viewer id and mid.
    peer.mark();
    std::string mid = "0";
    // The "offer" type goes out as type 3 with client_type 1, and the SDP is sent whole, ICE
    // password included.
    ASSERT_TRUE(link->SendWebRTCMessage("v=0\r\na=ice-ufrag:uf\r\na=ice-pwd:pwsecret123456\r\n", mid, "offer",
                                        "viewer-1"));
    json offer = nextEvent("webrtc");
    ASSERT_FALSE(offer.is_null());
    EXPECT_EQ(offer["decoded"]["type"], 3);
    EXPECT_EQ(offer["decoded"]["request_id"], "viewer-1");
    EXPECT_EQ(offer["decoded"]["client_type"], 1);
    EXPECT_EQ(offer["decoded"]["sdp"]["mid"], "0");
    EXPECT_NE(offer["decoded"]["sdp"]["sdp"].get<std::string>().find("pwsecret123456"), std::string::npos);

    // The password is in the sent offer yet must be absent from every log line, as must the TURN
    // credentials, the token and the fingerprint.
    std::string all = log->all();
    for (const char* secret : {"turn-secret-xyz", "turn-user-77", "pwsecret123456"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_EQ(all.find(token()), std::string::npos);
    EXPECT_EQ(all.find(fingerprintMd5), std::string::npos);
}

// ------------------------------------------------------------------ reports

TEST_F(CloudLinkTest, EventReportsReachTheServer) {
    makeLink();
    ASSERT_FALSE(connect().is_null());
    struct Case {
        const char* event;
        const char* statusFirst;  // "status" when a status message goes first
        const char* field;
        int value;
    } cases[] = {
        {"sd_card_missing", "status", "error_code", 1},
        {"sd_card_low_space", "status", "error_code", 2},
        {"sd_card_ro", "status", "error_code", 3},
        {"timelapse_sd_card_missing", "status", "error_code", 4},
        {"rtsp_start_fail", "status", "error_code", 6},
        {"ota_fw_download_start", nullptr, "upgrade_process", 2},
        {"ota_fw_upgrade_start", nullptr, "upgrade_process", 3},
        {"ota_fw_download_failed", nullptr, "upgrade_process", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        peer.mark();
        center()->emit(c.event);
        // For SD card and RTSP errors a status message comes before the client_trigger.
        if (c.statusFirst) ASSERT_FALSE(nextEvent("status").is_null());
        json trigger = nextEvent("client_trigger");
        ASSERT_FALSE(trigger.is_null());
        EXPECT_EQ(trigger["decoded"][c.field], c.value);
        EXPECT_EQ(trigger["decoded"]["fingerprint"], fingerprintMd5);
        EXPECT_EQ(trigger["decoded"].size(), 3u);  // token, fingerprint and the one field
    }
    for (bool making : {true, false}) {
        SCOPED_TRACE(making);
        peer.mark();
        center()->emit("timelapse_video_make_status", making);
        json trigger = nextEvent("client_trigger");
        ASSERT_FALSE(trigger.is_null());
        // true maps to video_make_state 2, false to 1.
        EXPECT_EQ(trigger["decoded"]["video_make_state"], making ? 2 : 1);
    }
    peer.mark();
    // Viewer id plus two uint8_t connection types; the message carries them with client_type 1
    // added by the link.
    center()->emit("webrtc_connection_info", std::string("viewer-5"), static_cast<uint8_t>(4),
                   static_cast<uint8_t>(1));
    json info = nextEvent("webrtc_connection_info");
    ASSERT_FALSE(info.is_null());
    EXPECT_EQ(info["decoded"]["viewer_id"], "viewer-5");
    EXPECT_EQ(info["decoded"]["local_type"], 4);
    EXPECT_EQ(info["decoded"]["remote_type"], 1);
    EXPECT_EQ(info["decoded"]["client_type"], 1);
}

TEST_F(CloudLinkTest, ReportsWhileDisconnectedAreDropped) {
    makeLink();
    // Before any Wi-Fi edge the link is not connected, so the report is logged once as unsent.
    center()->emit("sd_card_low_space");
    test_support::EventLog::waitIdle();
    EXPECT_EQ(log->count("SocketIO not connected. Cannot send message to server."), 1);
    ASSERT_FALSE(connect().is_null());
    // After connecting, no client_trigger appears within 200 plus 300 ms: the earlier report was
    // dropped, not queued.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(nextEvent("client_trigger", 300ms).is_null());
}

TEST_F(CloudLinkTest, TimelapseFileListGoesInFragments) {
    // 3000 characters once ".avi" is gone; token 40 and request id 6 leave 961 per piece.
    for (int i = 0; i < 300; ++i) fileList += "job_" + std::string(i < 10 ? "0000" : i < 100 ? "000" : "00") +
                                              std::to_string(i) + ".avi,";
    fileList = fileList.substr(0, 3000 + 300 * 4);
    makeLink();
    ASSERT_FALSE(connect().is_null());
    EXPECT_EQ(emitProto("trigger", "Trigger", {{"timelapse_file_list", 1}, {"request_id", "rq-001"}}),
              json::array({0}));
    std::string joinedList;
    // 3000 characters at 961 per piece need ceil(3000 / 961) = 4 fragments, each headed "k;4\n";
    // the heads are stripped and the rest joined.
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        json fragment = nextEvent("file_list");
        ASSERT_FALSE(fragment.is_null());
        std::string text = fragment["decoded"]["fragment"];
        std::string head = std::to_string(k) + ";4\n";
        ASSERT_EQ(text.substr(0, head.size()), head);
        joinedList += text.substr(head.size());
        EXPECT_EQ(fragment["decoded"]["request_id"], "rq-001");
    }
    // The pieces rejoin to exactly the 3000 characters, with no ".avi" left.
    EXPECT_EQ(joinedList.size(), 3000u);
    EXPECT_EQ(joinedList.find(".avi"), std::string::npos);
}

TEST_F(CloudLinkTest, EveryMessageKindDecodesWithProtoc) {
    fileList = "a.avi,b.avi";
    makeLink();
    json auth = connect();
    ASSERT_FALSE(auth.is_null());
    // This trigger plus the reports below make the link send every message kind listed in kinds.
    emitProto("trigger", "Trigger", {{"send_features", 1}, {"send_status", 1}, {"protobuf_version", 1},
                                     {"timelapse_file_list", 1}, {"request_id", "rq"}});
    center()->emit("sd_card_ro");
    center()->emit("webrtc_connection_info", std::string("v"), static_cast<uint8_t>(1), static_cast<uint8_t>(2));
    std::string mid = "0";
    link->SendWebRTCMessage("candidate:1 1 UDP 1 127.0.0.1 5000 typ host", mid, "candidate", "v");
    struct Kind {
        const char* event;
        const char* message;
        const char* expect;
    } kinds[] = {
        {"camera_authentication", "CameraAuthentication", "fingerprint: \""},
        {"features", "CameraFeatures", "protobuf_version: \"4.4\""},
        {"status", "CameraInfo", "request_id: \"rq\""},
        {"protobuf_version", "ProtobufVersion", "version: \"4.4\""},
        {"file_list", "TimelapseFileList", "fragment: \"1;1\\na,b\""},
        {"client_trigger", "ClientTrigger", "error_code: 3"},
        {"webrtc_connection_info", "WebRtcConnectionInfo", "remote_type: WEBRTC_CONNECTION_TYPE_SERVER_REFLEXIVE"},
        {"webrtc", "WebRtcMessage", "type: 4"},
    };
    // CAMERA_SOURCE_DIR must name the source tree holding camera_protocol.proto.
    std::string dir = std::string(std::getenv("CAMERA_SOURCE_DIR")) + "/src/socketio_comm";
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.event);
        json found;
        ASSERT_TRUE(peer.waitFor([&](const json& j) { return j.value("ev", "") == "event" && j.value("name", "") == k.event; },
                                 bound(5000), &found, true));
        std::string path = ::testing::TempDir() + "/cloud_" + k.event + ".bin";
        // The hex under "$bin" in the event's first argument is written to a binary file through
        // fromHex for protoc to read.
        std::ofstream(path, std::ios::binary) << fromHex(found["args"][0]["$bin"].get<std::string>());
        // protoc decodes the file as the named message with the camera's own .proto; stderr is
        // merged so a failure's message shows in out.
        std::string cmd = "protoc --decode=camera_protocol." + std::string(k.message) + " -I " + dir + " " + dir +
                          "/camera_protocol.proto < " + path + " 2>&1";
        FILE* pipe = popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        // A zero exit status means protoc parsed the bytes as that message; the expected text then
        // checks one field's decoded value.
        EXPECT_EQ(pclose(pipe), 0) << out;
        EXPECT_NE(out.find(k.expect), std::string::npos) << out;
    }
}
