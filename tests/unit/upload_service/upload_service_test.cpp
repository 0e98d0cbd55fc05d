// The upload service against the Python TLS peer (tests/peers/https) with a
// certificate of the test CA: what reaches the image server, when, and what
// the service logs.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <random>
#include <set>

#include "Util/digests.h"
#include "board_root.h"
#include "event/notice_center.h"
#include "event_log.h"
#include "https_peer.h"
#include "test_timing.h"
#include "log_capture.h"
#include "peer_request.h"
#include "platform/clock.h"
#include "vkt_config.h"
#include "vkt_upload_service.h"

using RURaDizo::NSQmService::VktUploadService;
using RURaDizo::NSQmTools::QmVktConfig;
using nlohmann::json;

namespace {

// The token is sent as the Token header and must never appear in a captured log line.
constexpr const char* kToken = "tok-3f9a1c";
// The fingerprint is sent as its MD5 hex while otpNotBurned_ is true. Neither form may appear in
// the log.
constexpr const char* kFingerprint = "fp1234abcd";

// Builds a scripted reply with a status line and a raw body, "ok" unless given.
json reply(const std::string& status, const std::string& body = "ok") { return {{"status", status}, {"body", body}}; }

class UploadServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        testpeer::trustTestCa();
        clock_ = std::make_shared<platform::ManualClock>();
        // The manual clock is installed for the whole process through platform::setClock. Tests
        // that want real ticks set it back to nullptr themselves.
        clock_->setAutoAdvance(true);  // the 2 s pause after a failed tick only has to pass
        platform::setClock(clock_);
        config_ = std::make_unique<QmVktConfig>();
        config_->setHttpToken(kToken);
        config_->setHttpFingerPrint(kFingerprint);
        // The SSID appears in the record as network_info.wifi_ssid.
        config_->setWifiApSsidPwd("PrinterNet", "password123");
        // The frame is 300000 random bytes from a fixed seed. The snapshot test compares their
        // SHA-256 with the body the peer received.
        frame_.resize(300000);
        std::mt19937 random(7);
        for (auto& b : frame_) b = static_cast<char>(random());
    }
    void TearDown() override {
        // The service is destroyed while the manual clock is still installed, and only then is the
        // default clock restored.
        service_.reset();
        platform::setClock(nullptr);
    }

    // A peer whose replies are scripted, and a service pointed at it.
    void startPeer(const json& script, const std::string& certificate = "localhost") {
        root_.write("/peer/script.json", script.dump());
        // Clearing the bodies directory makes numbering start again, so /peer/bodies/1.bin is the
        // first request's body.
        root_.remove("/peer/bodies");
        root_.mkdir("/peer/bodies");
        peer_ = std::make_unique<testpeer::HttpsPeer>(
            certificate, std::vector<std::string>{"--script", root_.path("/peer/script.json"), "--save-bodies",
                                                  root_.path("/peer/bodies")});
        // Every call builds a new service as well, so anything set on the old one is gone.
        makeService();
        service_->SetImageSvcUrl(peer_->server());
    }

    void makeService() {
        VktUploadService::Environment env;
        env.getJpegFrame = [this](uint8_t* buf, uint32_t capacity) -> uint32_t {
            ++frameCalls_;
            buffers_.insert(buf);
            // An oversized frame returns 0 bytes, which is how the "no frame" case yields no
            // snapshot.
            if (frame_.size() > capacity) return 0;
            std::copy(frame_.begin(), frame_.end(), buf);
            return static_cast<uint32_t>(frame_.size());
        };
        // This is read on every call. False makes the service send the MD5 of the serial number
        // instead of the configured fingerprint.
        env.isOtpNotBurned = [this] { return otpNotBurned_; };
        env.getCameraSN = [] { return std::string("0000012345"); };
        env.getCameraModel = [] { return std::string("K1"); };
        env.getFirmwareVersion = [] { return std::string("3.1.4"); };
        env.config = [this]() -> QmVktConfig& { return *config_; };
        env.getWifiIpv4 = [] { return std::string("0.0.0.0"); };
        env.getWifiMac = [] { return std::string("02:00:00:AA:BB:CC"); };
        // This can be called from the service's threads, so the mutex guards leds_ against the
        // test's reads.
        env.setLedState = [this](int state, int hold) {
            std::lock_guard<std::mutex> lock(ledMutex_);
            leds_.push_back({state, hold});
        };
        // The hook returns list items without brackets. A trailing comma, as in the feature-list
        // test, stops the record from being sent.
        env.getSupportedFeatures = [this] { return features_; };
        // tick_ is copied here, so a test must change it before startPeer builds the service.
        env.tick = tick_;
        service_ = std::make_unique<VktUploadService>(env);
    }

    json requests() { return peer_->stats()["log"]; }
    int requestCount() { return peer_->stats()["requests"]; }

    test_support::BoardRoot root_;
    std::shared_ptr<platform::ManualClock> clock_;
    std::unique_ptr<QmVktConfig> config_;
    std::unique_ptr<testpeer::HttpsPeer> peer_;
    std::unique_ptr<VktUploadService> service_;
    std::string frame_;
    std::string features_ = "\"timelapse\",\"webrtc\"";
    bool otpNotBurned_ = true;
    std::atomic<int> frameCalls_{0};
    // A set counts distinct addresses, so one entry means every snapshot used the same buffer.
    std::set<uint8_t*> buffers_;  // where frames were asked into
    std::chrono::milliseconds tick_{std::chrono::hours(1)};
    std::mutex ledMutex_;
    std::vector<std::pair<int, int>> leds_;
};

TEST_F(UploadServiceTest, FirstTickSendsTheRecordThenTheSnapshot) {
    test_support::ScopedLogCapture log;
    startPeer({{"PUT /c/info", {reply("200 OK")}}, {"PUT /c/snapshot", {reply("200 OK")}}});
    service_->runOnce();

    auto log_ = requests();
    ASSERT_EQ(log_.size(), 2u);
    const std::string md5 = toolkit::md5Hex(kFingerprint);
    auto& info = log_[0];
    EXPECT_EQ(info["method"], "PUT");
    EXPECT_EQ(info["path"], "/c/info");
    EXPECT_EQ(test_support::requestHeader(info, "User-Agent"), "Kestrel Camera");
    EXPECT_EQ(test_support::requestHeader(info, "Token"), kToken);
    EXPECT_EQ(test_support::requestHeader(info, "Fingerprint"), md5);
    EXPECT_EQ(test_support::requestHeader(info, "Content-Type"), "application/json");

    auto& snapshot = log_[1];
    EXPECT_EQ(snapshot["method"], "PUT");
    EXPECT_EQ(snapshot["path"], "/c/snapshot");
    EXPECT_EQ(test_support::requestHeader(snapshot, "User-Agent"), "Kestrel Camera");
    EXPECT_EQ(test_support::requestHeader(snapshot, "Token"), kToken);
    EXPECT_EQ(test_support::requestHeader(snapshot, "Fingerprint"), md5);
    EXPECT_EQ(test_support::requestHeader(snapshot, "Content-Type"), "image/jpg");
    // The body must be the whole frame, checked by its length and its SHA-256.
    EXPECT_EQ(snapshot["body_length"], frame_.size());
    EXPECT_EQ(snapshot["body_sha256"], test_support::hexDigest(EVP_sha256(), frame_));
    EXPECT_FALSE(service_->isCameraInfoPending());

    // Nothing is due any more: the next tick only counts down.
    service_->runOnce();
    EXPECT_EQ(requestCount(), 2);

    log.sync();
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        EXPECT_EQ(line.find(kFingerprint), std::string::npos) << line;
    }
    // The record is logged once with its camera_id masked.
    EXPECT_EQ(log.count("\"camera_id\": \"********\""), 1);
}

TEST_F(UploadServiceTest, RecordBodyIsTheCompactRecord) {
    otpNotBurned_ = false;  // a programmed chip: known by the serial number
    startPeer({{"PUT /c/info", {reply("200 OK")}}, {"PUT /c/snapshot", {reply("200 OK")}}});
    service_->SetCameraName("Workshop");
    service_->do_update_camera_attr();
    auto info = requests()[0];
    EXPECT_EQ(test_support::requestHeader(info, "Fingerprint"), toolkit::md5Hex("0000012345"));

    // nlohmann::json keeps object keys sorted and dump() without an indent is compact. The
    // expected text therefore becomes exactly the bytes the service must send.
    json expected = json::parse(R"({"capabilities":["trigger_scheme"],"config":{"camera_id":"0000012345",
        "driver":"private","firmware":"3.1.4","manufacturer":"Veltrix","model":"K1","name":"Workshop",
        "network_info":{"wifi_ipv4":"0.0.0.0","wifi_mac":"02:00:00:AA:BB:CC","wifi_ssid":"PrinterNet"},
        "path":"private","resolution":{"height":1080,"width":1920},"trigger_scheme":"THIRTY_SEC"},
        "features":["timelapse","webrtc"],"options":{"available_resolutions":[{"height":1080,"width":1920}]}})");
    EXPECT_EQ(root_.read("/peer/bodies/1.bin"), expected.dump());  // compact, keys in order
}

TEST_F(UploadServiceTest, ElevenTickScheduleAndRecordRetry) {
    // 204 to /c/info is not a delivery: the record is sent again 10 ticks later.
    startPeer({{"PUT /c/info", {reply("204 No Content", "")}}, {"PUT /c/snapshot", {reply("204 No Content", "")}}});
    std::vector<std::string> paths;
    int seen = 0;
    for (int tick = 1; tick <= 23; ++tick) {
        service_->runOnce();
        auto log_ = requests();
        std::string here;
        // Collects only the requests new since the previous tick.
        for (; seen < static_cast<int>(log_.size()); ++seen) here += log_[seen]["path"].get<std::string>() + " ";
        paths.push_back(here);
    }
    for (int tick = 1; tick <= 23; ++tick) {
        SCOPED_TRACE(tick);
        std::string expected;
        if (tick == 1 || tick == 12 || tick == 23) expected += "/c/info ";
        if (tick == 1 || tick == 12 || tick == 23) expected += "/c/snapshot ";
        EXPECT_EQ(paths[tick - 1], expected);
    }
    EXPECT_TRUE(service_->isCameraInfoPending());
    // Every snapshot went through the one buffer made for the first.
    EXPECT_EQ(frameCalls_, 3);
    EXPECT_EQ(buffers_.size(), 1u);
}

TEST_F(UploadServiceTest, SnapshotStatusesAreLoggedAndEndTheRequest) {
    struct Case {
        const char* status;
        bool failureLogged;
    } cases[] = {{"200 OK", false}, {"204 No Content", false}, {"500 Internal Server Error", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        test_support::ScopedLogCapture log;
        // startPeer rebuilds the service, so each status is tested from a first tick.
        startPeer({{"PUT /c/info", {reply("200 OK")}}, {"PUT /c/snapshot", {reply(c.status, "")}}});
        service_->runOnce();
        // Even after a 500 the snapshot is not retried on the next tick: two requests in all.
        service_->runOnce();  // the snapshot is no longer due
        EXPECT_EQ(requestCount(), 2);
        log.sync();
        EXPECT_EQ(log.count("Upload image failed! Status code: " + std::string(c.status)), c.failureLogged ? 1 : 0);
    }
}

// Each arrangement stops the snapshot without marking it delivered. The logged reason therefore
// appears once per tick, twice in all.
TEST_F(UploadServiceTest, NoTokenNoFrameOrDisabledSendsNothingAndStaysDue) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* logged;
    } cases[] = {
        {"no token", [this] { config_->setHttpToken(""); }, "token is empty"},
        {"no frame", [this] { frame_.assign(VktUploadService::kSnapshotBufferSize + 1, 'x'); },
         nullptr},
        {"disabled", [this] { service_->SetDisableUploadFlag(true); },
         "Snapshot upload is disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedLogCapture log;
        startPeer({{"PUT /c/info", {reply("200 OK")}}, {"PUT /c/snapshot", {reply("200 OK")}}});
        // This call is made on the service startPeer just built.
        service_->SetUploadInterval(100000);
        c.arrange();
        service_->runOnce();
        service_->runOnce();
        int snapshots = 0;
        for (auto& r : requests()) snapshots += r["path"] == "/c/snapshot";
        EXPECT_EQ(snapshots, 0);
        if (c.logged) {
            log.sync();
            EXPECT_EQ(log.count(c.logged), 2);  // tried again on the next tick
        }
    }
}

TEST_F(UploadServiceTest, RequestsAndEventsWhileRunning) {
    startPeer({{"PUT /c/info", {reply("200 OK")}}, {"PUT /c/snapshot", {reply("200 OK")}}});
    // With the real clock the hourly tick does not come again during the test, so every request
    // below comes from an event.
    platform::setClock(nullptr);  // real hour-long ticks: nothing comes from the loop
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    service_->startService();
    // The loop ticks once an hour here: everything below comes from events.
    center->emit("disable_snapshot_upload");
    test_support::EventLog::waitIdle();
    EXPECT_TRUE(service_->IsUploadDisabled());
    // A requested snapshot is sent although uploads were just disabled, as the one /c/snapshot
    // request shows.
    center->emit("get_snapshot");
    auto s = peer_->waitStats([](const json& s) { return s["requests"] >= 1; });
    ASSERT_EQ(s["requests"], 1);
    EXPECT_EQ(s["log"][0]["path"], "/c/snapshot");

    // The event's value is in seconds and is stored in milliseconds, saturating at INT32_MAX. The
    // countdown is that stored value divided by 1000: 2147483647 / 1000 = 2147483.
    center->emit("set_snapshot_upload_interval", INT_MAX);
    test_support::EventLog::waitIdle();
    EXPECT_FALSE(service_->IsUploadDisabled());  // any interval switches uploads back on
    EXPECT_EQ(service_->GetUploadInterval(), INT32_MAX);
    EXPECT_EQ(service_->uploadTimeCount(), INT32_MAX / 1000);
    EXPECT_EQ(config_->getSnapshotUploadInterval(), INT32_MAX);
    // A negative interval is stored as 0.
    center->emit("set_snapshot_upload_interval", -5);
    test_support::EventLog::waitIdle();
    EXPECT_EQ(service_->GetUploadInterval(), 0);
    // 30 s is stored as 30000 ms, and the countdown becomes 30000 / 1000 = 30.
    center->emit("set_snapshot_upload_interval", 30);
    test_support::EventLog::waitIdle();
    EXPECT_EQ(service_->GetUploadInterval(), 30000);
    EXPECT_EQ(service_->uploadTimeCount(), 30);

    center->emit("set_camera_name", std::string("Bench"));
    test_support::EventLog::waitIdle();
    EXPECT_EQ(service_->GetCameraName(), "Bench");
    EXPECT_EQ(config_->getCameraName(), "Bench");
    center->emit("set_camera_name", std::string());
    test_support::EventLog::waitIdle();
    EXPECT_EQ(service_->GetCameraName(), "Bench");  // refused here, stored there

    service_->stopService();
    service_->stopService();
    // After the stop no event reaches the service.
    center->emit("get_snapshot");
    test_support::EventLog::waitIdle();
    // The get_snapshot emitted after the stop adds no request.
    EXPECT_EQ(peer_->stats()["requests"], 1);
}

TEST_F(UploadServiceTest, RequestedUploadDoesNotHoldUpWifiReports) {
    json slow = reply("200 OK");
    // The peer holds the snapshot reply for 2 s.
    slow["delay"] = 2;
    startPeer({{"PUT /c/info", {reply("200 OK")}}, {"PUT /c/snapshot", {slow}}});
    platform::setClock(nullptr);
    service_->startService();
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    center->emit("get_snapshot");
    peer_->waitStats([](const json& s) { return s["requests"] >= 1; });
    // The Wi-Fi report must reach the LED hook within the bound(1500) limit, while the upload from
    // the event above is still waiting for its reply.
    center->emit("MEVENT_WIFI_CONNECTED", true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(camera_test::bound(1500));
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> lock(ledMutex_);
        shown = !leds_.empty();
    }
    EXPECT_TRUE(shown);  // while the snapshot is still on its way
    service_->stopService();
}

TEST_F(UploadServiceTest, LoopTicksAndStopsPromptly) {
    // A 1 ms tick with the real clock lets the loop itself send the record and snapshot.
    tick_ = std::chrono::milliseconds(1);
    clock_->setAutoAdvance(false);
    platform::setClock(nullptr);
    startPeer({{"PUT /c/info", {reply("200 OK")}}, {"PUT /c/snapshot", {reply("200 OK")}}});
    service_->startService();
    auto s = peer_->waitStats([](const json& s) { return s["requests"] >= 2; });
    EXPECT_EQ(s["requests"], 2);
    auto begin = std::chrono::steady_clock::now();
    service_->stopService();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(camera_test::bound(1000)));
    service_->startService();  // a stopped service starts again
    service_->stopService();
}

TEST_F(UploadServiceTest, WifiReportsDriveLedPromptAndRecord) {
    startPeer({{"PUT /c/info", {reply("200 OK")}}, {"PUT /c/snapshot", {reply("200 OK")}}});
    // This is a fresh service's first tick, and it delivers both. Afterwards only Wi-Fi changes
    // make them due again.
    service_->SetUploadInterval(100000);
    service_->runOnce();  // record and snapshot delivered
    ASSERT_EQ(requestCount(), 2);
    test_support::EventLog events({});

    struct Step {
        bool connected;
        int led;
        int prompts;     // prompts so far
        int requests;    // requests at the server after the next tick
    } steps[] = {
        {false, 1, 0, 2},  // no change from the initial "disconnected"
        {true, 2, 1, 4},   // change: record and snapshot again, the prompt
        {true, 2, 1, 4},   // repeated report: LED only
        {false, 1, 1, 6},  // change: record and snapshot, no prompt
        {true, 2, 2, 8},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.connected);
        service_->onWifiConnected(step.connected);
        {
            std::lock_guard<std::mutex> lock(ledMutex_);
            ASSERT_FALSE(leds_.empty());
            EXPECT_EQ(leds_.back(), std::make_pair(step.led, 0));
        }
        test_support::EventLog::waitIdle();
        EXPECT_EQ(events.count("play_voice:/oem/usr/etc/wifi_success.wav"), step.prompts);
        service_->runOnce();
        EXPECT_EQ(requestCount(), step.requests);
    }
}

TEST_F(UploadServiceTest, FeatureListThatIsNotJsonKeepsTheRecordPending) {
    features_ = "\"timelapse\",";
    startPeer({{"PUT /c/info", {reply("200 OK")}}, {"PUT /c/snapshot", {reply("200 OK")}}});
    // With an invalid feature list the record is never sent, and it stays pending for a later
    // tick.
    service_->do_update_camera_attr();
    EXPECT_EQ(requestCount(), 0);
    EXPECT_TRUE(service_->isCameraInfoPending());
}

TEST_F(UploadServiceTest, WrongHostCertificateReachesNoRequest) {
    startPeer({{"PUT /c/info", {reply("200 OK")}}, {"PUT /c/snapshot", {reply("200 OK")}}}, "otherhost");
    // The failed handshake leaves the record pending.
    service_->runOnce();
    // The peer counts a refused handshake after the camera has given up.
    auto s = peer_->waitStats([](const json& s) { return s["handshake_failures"] >= 1; });
    EXPECT_EQ(s["requests"], 0);
    EXPECT_GE(s["handshake_failures"], 1);
    EXPECT_TRUE(service_->isCameraInfoPending());
}

// Each case rebuilds the service, sets the address to "kept", then reads /mnt/sdcard/imgsrv. prod,
// stage and unstable are matched in any case. A custom host:port is lower-cased. Every rejected
// file, including one with a CR, a path or query, an empty or missing URL, or an unknown value,
// leaves "kept".
TEST_F(UploadServiceTest, ImageServerOverrideFile) {
    struct Case {
        const char* content;  // nullptr: no file
        std::string expected;
    } cases[] = {
        {nullptr, "images.cloud.example.net"},
        {"IMAGE_SRV=prod\n", "images.cloud.example.net"},
        {"IMAGE_SRV=PROD\n", "images.cloud.example.net"},
        {"IMAGE_SRV=stage\n", "images.dev.cloud.example.net"},
        {"IMAGE_SRV=unstable\n", "images.dev.cloud.example.net"},
        {"IMAGE_SRV=prod\r\n", "kept"},
        {"IMAGE_SRV=custom\nURL=Images.Lab.Example:8443\n", "images.lab.example:8443"},
        {"IMAGE_SRV=custom\nURL=\n", "kept"},
        {"IMAGE_SRV=custom\nURL=images.lab.example/upload?x=\n", "kept"},
        {"IMAGE_SRV=custom\nURL=images.lab.example\r\n", "kept"},
        {"IMAGE_SRV=custom\n", "kept"},
        {"IMAGE_SRV=other\n", "kept"},
        {"\n", "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(none)");
        root_.remove("/mnt/sdcard/imgsrv");
        if (c.content) root_.write("/mnt/sdcard/imgsrv", c.content);
        makeService();
        service_->SetImageSvcUrl("kept");
        service_->CheckImageServerCfgFile();
        EXPECT_EQ(service_->GetImageSvcUrl(), c.expected);
    }
}

}  // namespace
