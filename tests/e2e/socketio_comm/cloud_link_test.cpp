// The cloud link against the Node socket.io peer: connection lifecycle,
// authentication, commands and reports, decoded by the peer with the
// camera's own .proto.
#include <gtest/gtest.h>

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
    EXPECT_EQ(url.rfind("/socket.io/?EIO=4&transport=websocket", 0), 0u) << url;
    EXPECT_EQ(url.find(token()), std::string::npos);
    for (int i = 0; i < 50 && log->count("Authentication successful") == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log->count("Authentication successful"), 1);
    EXPECT_TRUE(link->connected());
    EXPECT_FALSE(link->connecting());

    // The Wi-Fi module repeats its state every 5 s: nothing more happens.
    center()->emit("MEVENT_WIFI_CONNECTED", true);
    center()->emit("MEVENT_WIFI_CONNECTED", true);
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
    auto asked = steady_clock::now();
    center()->emit("socketio_disconnect");
    ASSERT_TRUE(peer.waitEv("conn_close", bound(1500)));
    EXPECT_LT(steady_clock::now() - asked, bound(1500));
    // The library would retry every 200 ms here, were anything left to.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(peer.all("handshake").size() == 1u) << "reconnected after a deliberate disconnect";
    EXPECT_FALSE(link->connecting());
    EXPECT_FALSE(link->backoffPending());
    EXPECT_FALSE(connect().is_null()) << "the next Wi-Fi edge starts the link again";
}

TEST_F(CloudLinkTest, ReconnectWithTokenCheckRestartsOnlyForANewToken) {
    makeLink();
    ASSERT_FALSE(connect().is_null());
    peer.mark();
    center()->emit("socketio_reconnect", true, static_cast<uint16_t>(10));
    test_support::EventLog::waitIdle();
    EXPECT_EQ(log->count("Token not changed. No need to reconnect."), 1);
    EXPECT_FALSE(peer.waitEv("handshake", 300ms));

    setToken("tok-new-fedcba9876543210fedcba9876543210");
    center()->emit("socketio_reconnect", true, static_cast<uint16_t>(10));
    json auth = nextEvent("camera_authentication");
    ASSERT_FALSE(auth.is_null()) << log->all();
    EXPECT_EQ(auth["decoded"]["token"], "tok-new-fedcba9876543210fedcba9876543210");
    EXPECT_EQ(peer.all("connection").size(), 2u);
}

TEST_F(CloudLinkTest, AnAttemptThatNeverOpensIsRestartedByTheRunThread) {
    env.tick = milliseconds(2);  // 300 counted seconds in 0.6 s
    peer.send({{"cmd", "connect_mode"}, {"mode", "hold"}});
    makeLink();
    peer.mark();
    center()->emit("MEVENT_WIFI_CONNECTED", true);
    ASSERT_TRUE(peer.waitEv("held", bound(5000)));
    ASSERT_TRUE(raised->waitFor("socketio_reconnect:false,30", bound(5000))) << log->all();
    ASSERT_TRUE(peer.waitEv("held", bound(5000))) << "a second attempt after the time-out";
    EXPECT_GE(log->count("Connecting timeout reached. Emitting socketio_reconnect event"), 1);
}

TEST_F(CloudLinkTest, ServersThatFailVerificationAreNeverReached) {
    for (const char* cert : {"selfsigned", "otherhost"}) {
        SCOPED_TRACE(cert);
        NodePeer untrusted;
        ASSERT_TRUE(untrusted.start(cert));
        env.prodHost = "localhost:" + std::to_string(untrusted.port());
        auto l = std::make_unique<KorvaCommunicationService>(env);
        l->startService(10);
        EXPECT_TRUE(untrusted.waitEv("tls_error", bound(3000)));
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(untrusted.all("handshake").empty());
        EXPECT_TRUE(untrusted.all("connection").empty());
        EXPECT_FALSE(l->connected());
    }
}
