/*
 * Tests VktQRRecognizeService through the Environment hooks it is built with. A fixture feeds it a
 * fixed frame, records its infrared, LED and Wi-Fi calls, and installs a ManualClock, so each
 * scanCycle can be driven by hand and the delay it returns checked. Events collects the
 * notice-center events the service raises and hands them back sorted. A scan window opens on
 * onClick and closes after 21 s without a code, or one cycle after a code is handled. decodeFrame,
 * handler_qr_payload, onFactoryReset, logging and the real loop thread are also tested on their
 * own.
 */
#include "vkt_qr_recognize_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Util/logger.h"
#include "app_in_process.h"
#include "board_root.h"
#include "event/notice_center.h"
#include "event_log.h"
#include "platform/clock.h"
#include "qr_test_support.h"
#include "rockdev/qm_rv1106_dev.h"
#include "test_timing.h"
#include "vkt_config.h"

using RURaDizo::NSQmService::VktQRRecognizeService;
using namespace std::chrono_literals;
using namespace qr_test;

namespace {

// Every event a QR code or the window can raise, as "name:arg:arg" texts.
class Events {
public:
    // Registers with this object as owner, so the destructor drops every listener in one
    // removeListeners call; only a voice path's file name is kept.
    Events() {
        auto* c = NS_ZToolKit::QmNoticeCenter::getInstance();
        c->addListener(this, "play_voice", [this](const std::string& p) { add("voice:" + p.substr(p.rfind('/') + 1)); });
        c->addListener(this, "change_video_size",
                       [this](uint8_t q, bool save) { add("change_video_size:" + std::to_string(q) + ":" + std::to_string(save)); });
        c->addListener(this, "set_rtsp_server_mode", [this](int32_t m) { add("set_rtsp_server_mode:" + std::to_string(m)); });
        c->addListener(this, "set_webrtc_mode", [this](bool on) { add("set_webrtc_mode:" + std::to_string(on)); });
        c->addListener(this, "save_video_size", [this](uint8_t q) { add("save_video_size:" + std::to_string(q)); });
        c->addListener(this, "light_control", [this](uint8_t m) { add("light_control:" + std::to_string(m)); });
        c->addListener(this, "set_volume", [this](uint8_t v) { add("set_volume:" + std::to_string(v)); });
        // Capturing name by value copies a pointer to a string literal, which stays valid after
        // the loop ends.
        for (const char* name : {"start_fw_update", "vkt_new_qr", "socketio_disconnect"})
            c->addListener(this, name, [this, name]() { add(name); });
        c->addListener(this, "socketio_reconnect",
                       [this](bool check, uint16_t s) { add("socketio_reconnect:" + std::to_string(check) + ":" + std::to_string(s)); });
    }
    // Unregisters first, then waits for the workers to go idle, so a delivery already queued
    // finishes before the members are destroyed.
    ~Events() {
        NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
        test_support::EventLog::waitIdle();
    }
    // Sorted: the two workers deliver in no set order.
    std::vector<std::string> take() {
        // Waits for queued deliveries first, so every event raised by a call the test just made is
        // counted.
        test_support::EventLog::waitIdle();
        std::lock_guard<std::mutex> lock(mutex_);
        auto out = seen_;
        seen_.clear();
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    // Called from the delivering threads, hence the lock.
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(e);
    }
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

using Texts = std::vector<std::string>;

// The order in which decodeFrame returns several codes is not part of any check.
Texts sorted(Texts t) {
    std::sort(t.begin(), t.end());
    return t;
}

class QrServiceTest : public ::testing::Test {
protected:
    // Each test starts with a /data directory under the board root, stored video quality 6,
    // infrared mode 3, and a manual clock installed before the service is built.
    void SetUp() override {
        board.mkdir("/data");
        settings = std::make_unique<RURaDizo::NSQmTools::QmVktConfig>();
        settings->setVideoQuality(6);
        clock = std::make_shared<platform::ManualClock>();
        platform::setClock(clock);
        VktQRRecognizeService::Environment env;
        // Serves the shown frame only for a full 640x480 request at the origin. Any other
        // geometry, or no frame shown yet, returns 0, which the service answers with a 50 ms
        // retry.
        env.getViFrame = [this](sSupportFrame* f) {
            std::lock_guard<std::mutex> lock(mutex);
            if (f->width != kWidth || f->height != kHeight || f->x != 0 || f->y != 0 || frame.empty()) return 0;
            std::copy(frame.begin(), frame.end(), f->buf);
            return 1;
        };
        env.getIrMode = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            return irMode;
        };
        // The get and set hooks share irMode, so a test sees the mode the service forces while
        // reading and the one it restores.
        env.setIrMode = [this](int mode) {
            std::lock_guard<std::mutex> lock(mutex);
            irMode = mode;
        };
        // Recorded as "state/hold", for example "0/20" on opening and "3/0" on closing.
        env.setLedState = [this](int state, int hold) {
            std::lock_guard<std::mutex> lock(mutex);
            leds.push_back(std::to_string(state) + "/" + std::to_string(hold));
        };
        // Always reports success and records ssid/pwd, so a test can check exactly which
        // credentials were handed over.
        env.provisionWifi = [this](const std::string& ssid, const std::string& pwd) {
            std::lock_guard<std::mutex> lock(mutex);
            wifi.push_back(ssid + "/" + pwd);
            return true;
        };
        env.joinDefaultWifi = [this](const std::string& ssid, const std::string& pwd) {
            std::lock_guard<std::mutex> lock(mutex);
            joined.push_back(ssid + "/" + pwd);
        };
        env.settings = settings.get();
        // Zero, so the loop thread in the button test starts listening within the short wait
        // there.
        env.listenDelay = 0ms;
        service = std::make_unique<VktQRRecognizeService>(env);
    }
    // The service goes first, before the settings it holds a raw pointer to and before its clock
    // is uninstalled.
    void TearDown() override {
        service.reset();
        settings.reset();
        platform::setClock(nullptr);
    }
    // Replaced under the same lock the frame hook takes, so a running loop thread never copies a
    // half-replaced frame.
    void show(const Frame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        frame = f.pixels;
    }
    int ir() {
        std::lock_guard<std::mutex> lock(mutex);
        return irMode;
    }
    Texts takeLeds() {
        std::lock_guard<std::mutex> lock(mutex);
        Texts out;
        out.swap(leds);
        return out;
    }

    test_support::BoardRoot board;
    std::unique_ptr<RURaDizo::NSQmTools::QmVktConfig> settings;
    std::shared_ptr<platform::ManualClock> clock;
    std::unique_ptr<VktQRRecognizeService> service;
    std::mutex mutex;
    std::vector<uint8_t> frame;
    // The starting infrared mode; tests that need another set it before onClick.
    int irMode = 3;
    Texts leds, wifi, joined;
};

// Its token and password are the strings the log test searches for.
const std::string kWifiCode = R"({"token":"tok-4711","ssid":"PrinterNet","pwd":"s3cret-pass"})";

}  // namespace

TEST(QrDecode, FindsNormalInvertedAndTwoCodes) {
    struct Case {
        const char* name;
        Frame frame;
        Texts texts;
    } cases[] = {
        {"blank", Frame(), {}},
        {"normal", Frame().draw(R"({"rtsp":"on"})", 200, 120, 6), {R"({"rtsp":"on"})"}},
        {"inverted", Frame(20).drawInverted(R"({"webrtc":"off"})", 200, 120, 6), {R"({"webrtc":"off"})"}},
        {"two", Frame().draw(R"({"volume":"50"})", 40, 120, 5).draw(R"({"rtsp":"off"})", 380, 120, 5),
         {R"({"rtsp":"off"})", R"({"volume":"50"})"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Codes drawn dark on light and light on dark are both found, as are two in one frame; a
        // blank frame gives none.
        EXPECT_EQ(c.texts, sorted(VktQRRecognizeService::decodeFrame(c.frame.pixels.data(), kWidth, kHeight)));
    }
}

TEST_F(QrServiceTest, ClickOpensTheWindowAndNoCodeClosesItAfter21Seconds) {
    Events events;
    irMode = 2;
    service->onClick();
    EXPECT_TRUE(service->isScanning());
    // Opening sets video size 5 without saving (the trailing 0), saves infrared mode 2 and forces
    // mode 1.
    EXPECT_EQ((Texts{"change_video_size:5:0", "voice:start_scanning.wav"}), events.take());
    EXPECT_EQ((Texts{"0/20"}), takeLeds());
    EXPECT_EQ(1, ir());  // infrared off while reading
    show(Frame());
    EXPECT_EQ(50ms, service->scanCycle());
    // 20999 ms is 1 ms short of the 21 s window, so this cycle still scans and asks again after 50
    // ms.
    clock->advance(20999ms);
    EXPECT_EQ(50ms, service->scanCycle());
    EXPECT_TRUE(service->isScanning());
    clock->advance(1ms);
    // At exactly 21 s this cycle closes the window, and then returns the idle 500 ms delay.
    EXPECT_EQ(500ms, service->scanCycle());
    EXPECT_FALSE(service->isScanning());
    // Closing restores the stored quality 6, the saved mode 2 and LEDs 3/0.
    EXPECT_EQ((Texts{"change_video_size:6:0", "voice:stop_scanning.wav"}), events.take());
    EXPECT_EQ((Texts{"3/0"}), takeLeds());
    EXPECT_EQ(2, ir());
    // Idle: no frames read, nothing raised.
    EXPECT_EQ(500ms, service->scanCycle());
    EXPECT_TRUE(events.take().empty());
}

TEST_F(QrServiceTest, StoredSdQualitySendsNoSizeChangeOnClickButAlwaysOnClose) {
    Events events;
    settings->setVideoQuality(5);
    service->onClick();
    // Stored quality 5 already matches the scanning size, so opening sends no size change; closing
    // still sends one.
    EXPECT_EQ((Texts{"voice:start_scanning.wav"}), events.take());
    clock->advance(21s);
    service->scanCycle();
    EXPECT_EQ((Texts{"change_video_size:5:0", "voice:stop_scanning.wav"}), events.take());
}

TEST_F(QrServiceTest, FrameNotAvailableIsRetriedAfter50ms) {
    service->onClick();
    // With no frame shown, getViFrame returns 0; the window stays open and the cycle asks again
    // after 50 ms.
    EXPECT_EQ(50ms, service->scanCycle());  // no frame shown
    EXPECT_TRUE(service->isScanning());
}

TEST_F(QrServiceTest, SecondClickKeepsTheModeSavedByTheFirst) {
    irMode = 2;
    service->onClick();
    clock->advance(15s);
    // The second click, 15 s in, keeps the saved mode 2 instead of taking the forced 1, and
    // restarts the 21 s window. So 20 s later (35 s after the first click) the window is still
    // open, and at 21 s it closes and restores 2.
    service->onClick();  // finds the forced mode 1, and restarts the window
    EXPECT_EQ(2, service->savedIrMode());
    clock->advance(20s);
    service->scanCycle();
    EXPECT_TRUE(service->isScanning());
    clock->advance(1s);
    service->scanCycle();
    EXPECT_FALSE(service->isScanning());
    EXPECT_EQ(2, ir());
}

TEST_F(QrServiceTest, FactoryResetInAWindowKeepsItOpenAndRestoresTheDefaultMode) {
    Events events;
    irMode = 2;
    settings->setWifiApSsidPwd("PrinterNet", "s3cret-pass");
    service->onClick();
    events.take();
    // Plays its prompt, resets the AP SSID to ROZA and joins the default network through
    // joinDefaultWifi, while the window stays open.
    service->onFactoryReset();
    EXPECT_TRUE(service->isScanning());
    EXPECT_EQ((Texts{"voice:factory_reset.wav"}), events.take());
    EXPECT_EQ("ROZA", settings->getWifiApSsid());
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(1u, joined.size());
        // rfind at position 0 tests the prefix: the joined text starts with the default SSID,
        // whatever password follows.
        EXPECT_EQ(0u, joined[0].rfind("ROZA/", 0));
    }
    clock->advance(21s);
    service->scanCycle();
    EXPECT_EQ(3, ir());  // the default automatic mode, not the erased night mode
}

TEST_F(QrServiceTest, AcceptedWifiCodeProvisionsAndClosesTheWindowAtTheNextCycle) {
    Events events;
    service->onClick();
    events.take();
    takeLeds();
    show(Frame().draw(kWifiCode, 180, 100, 6));
    // An accepted Wi-Fi code stores the token in settings, hands ssid and password to
    // provisionWifi, plays di.wav and asks again after 1000 ms.
    EXPECT_EQ(1000ms, service->scanCycle());
    EXPECT_EQ((Texts{"voice:di.wav"}), events.take());
    EXPECT_EQ("tok-4711", settings->getHttpToken());
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ((Texts{"PrinterNet/s3cret-pass"}), wifi);
    }
    EXPECT_TRUE(service->isScanning());
    // The window closes only at this next cycle, which then returns the idle delay.
    EXPECT_EQ(500ms, service->scanCycle());
    EXPECT_FALSE(service->isScanning());
    EXPECT_EQ((Texts{"3/0"}), takeLeds());
}

TEST_F(QrServiceTest, InvalidCodeIsAnnouncedAndAValidOneLaterIsAccepted) {
    Events events;
    service->onClick();
    events.take();
    show(Frame().draw(R"({"rtsp":"ON"})", 200, 120, 6));
    // A refused code plays the invalid prompt and asks again after 1050 ms, 50 ms more than after
    // an accepted code; the window stays open for another try.
    EXPECT_EQ(1050ms, service->scanCycle());
    EXPECT_EQ((Texts{"voice:invalid_qr_code.wav"}), events.take());
    EXPECT_TRUE(service->isScanning());
    show(Frame().draw(R"({"rtsp":"on"})", 200, 120, 6));
    EXPECT_EQ(1000ms, service->scanCycle());
    EXPECT_EQ((Texts{"set_rtsp_server_mode:2", "set_webrtc_mode:0", "voice:rtsp_enable.wav"}), events.take());
    service->scanCycle();
    EXPECT_FALSE(service->isScanning());
}

TEST_F(QrServiceTest, TwoCodesInOneFrameAreBothHandled) {
    Events events;
    service->onClick();
    events.take();
    show(Frame().draw(R"({"volume":"50"})", 40, 120, 5).draw(R"({"light_control":"night"})", 360, 120, 5));
    // Both codes are applied in the same cycle.
    EXPECT_EQ(1000ms, service->scanCycle());
    EXPECT_EQ((Texts{"light_control:3", "set_volume:50", "voice:night_mode.wav", "voice:volume_changed.wav"}),
              events.take());
    service->scanCycle();
    EXPECT_EQ(2, ir());  // the window's end keeps the night mode just chosen
}

// Calls handler_qr_payload directly, with no window or frame: a refused payload raises nothing,
// not even the invalid-code prompt, which only the scan cycle plays.
TEST_F(QrServiceTest, PayloadEventsForEveryKindOfCode) {
    struct Case {
        std::string payload;
        int result;
        Texts events;
    } cases[] = {
        {R"({"webrtc":"on"})", 2, {"set_rtsp_server_mode:1", "set_webrtc_mode:1", "voice:webrtc_enable.wav"}},
        {R"({"video_quality":"fhd"})", 2, {"save_video_size:7", "voice:video_quality_fhd.wav"}},
        {R"({"fw_update":"start"})", 2, {"start_fw_update", "voice:fw_update.wav"}},
        {R"({"light_control":"day"})", 2, {"light_control:2", "voice:day_mode.wav"}},
        {R"({"volume":5})", 2, {"set_volume:5", "voice:volume_changed.wav"}},
        {R"({"code":"42"})", 2, {"voice:as.wav"}},
        {R"({"volume":101})", 0, {}},
        {R"({"token":"t","ssid":"net\u0007","pwd":"password1"})", 0, {}},
        {"not json", 0, {}},
    };
    Events events;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(c.result, service->handler_qr_payload(c.payload));
        EXPECT_EQ(c.events, events.take());
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The refused Wi-Fi code, with a bell character in its SSID, never reaches provisionWifi.
    EXPECT_TRUE(wifi.empty());
}

TEST_F(QrServiceTest, LogNeverHoldsTheTokenOrThePassword) {
    // Records every log line while a Wi-Fi code is read from a frame, a WIFI: text is handled both
    // directly and from a frame, and a refused JSON code and a factory reset run. The log must
    // hold "==> " lines, yet neither the token nor any part of the password.
    auto channel = std::make_shared<test_support::LogRecorder>();
    toolkit::Logger::getInstance().add(channel);
    service->onClick();
    show(Frame().draw(kWifiCode, 180, 100, 6));
    EXPECT_EQ(1000ms, service->scanCycle());
    service->handler_qr_payload("WIFI:T:WPA;S:PrinterNet;P:s3cret-pass;;");
    show(Frame().draw("WIFI:T:WPA;S:PrinterNet;P:s3cret-pass;;", 180, 100, 6));
    clock->advance(1s);
    service->onClick();
    service->scanCycle();
    service->handler_qr_payload(R"({"token":"tok-4711","ssid":"PrinterNet","pwd":"s3cret-pass\u0001"})");
    service->onFactoryReset();
    std::this_thread::sleep_for(200ms);  // the asynchronous writer
    toolkit::Logger::getInstance().del(channel->name());
    std::string log = channel->all();
    EXPECT_NE(std::string::npos, log.find("==> "));
    EXPECT_EQ(std::string::npos, log.find("tok-4711")) << log;
    EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
}

// The real loop thread and the notice center.
TEST_F(QrServiceTest, ButtonEventsReachTheLoopAndStopIsPrompt) {
    // Back on the real clock, because the loop thread sleeps in real time and the waits below use
    // steady_clock.
    platform::setClock(nullptr);
    Events events;
    service->startService();
    // Started twice: everything below must behave as after one start.
    service->startService();
    // Polls listening() up to 200 times at 10 ms intervals, the count stretched by the build's
    // slowdown.
    for (int i = 0; i < camera_test::bound(200) && !service->listening(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(service->listening());
    show(Frame().draw(R"({"video_quality":"sd"})", 200, 120, 6));
    // emit returns 1 here, while the service listens, and 0 once it has stopped.
    EXPECT_EQ(1, NS_ZToolKit::QmNoticeCenter::getInstance()->emit("VKT_BT_CLICK"));
    // The code is read and applied; the window closes a second later.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(camera_test::bound(5000));
    Texts seen;
    // take() drains the events, so they are kept in seen until the closing prompt arrives or the
    // stretched 5 s deadline passes.
    while (std::find(seen.begin(), seen.end(), "voice:stop_scanning.wav") == seen.end() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        for (auto& e : events.take()) seen.push_back(e);
    }
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "save_video_size:5") != seen.end());
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "voice:stop_scanning.wav") != seen.end());
    auto t0 = std::chrono::steady_clock::now();
    service->stopService();
    // stopService must return within a stretched second, and a second call follows to show that
    // stopping twice is accepted.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(camera_test::bound(1000)));
    EXPECT_FALSE(service->listening());
    service->stopService();
    EXPECT_EQ(0, NS_ZToolKit::QmNoticeCenter::getInstance()->emit("VKT_BT_CLICK"));
}
