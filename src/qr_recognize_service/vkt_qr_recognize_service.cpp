/*
 * Runs the camera's QR provisioning. startService starts a loop thread that waits listenDelay,
 * registers the button listeners and then calls scanCycle repeatedly. A click opens a 21 s scan
 * window under mMutex, which switches video to SD and turns infrared off. In each cycle scanCycle
 * grabs a frame, decodeFrame reads its codes, and handler_qr_payload turns each text into a
 * qr_payload Plan and carries it out through the notice center, the settings and the Environment
 * callbacks. The window closes on timeout, or after a cycle whose last code was accepted, and
 * restores the video size and the saved infrared mode.
 */
#include "vkt_qr_recognize_service.h"

#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <exception>

#include "Util/logger.h"
#include "Util/util.h"
#include "event/notice_center.h"
#include "led/vkt_led_indicate.h"
#include "platform/clock.h"
#include "platform/sleep_while.h"
#include "qr_payload.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"

namespace RURaDizo {
namespace NSQmService {

namespace {

constexpr auto kIdlePause = std::chrono::milliseconds(500);
constexpr auto kFramePause = std::chrono::milliseconds(50);
constexpr auto kAcceptedPause = std::chrono::milliseconds(1000);
constexpr auto kRejectedPause = std::chrono::milliseconds(1000);
constexpr int kScanLedHoldSeconds = 20;
constexpr const char* kMask = "********";

// Playback is requested as an event carrying the path as a std::string.
void playVoice(const char* path) { NS_ZToolKit::QmNoticeCenter::getInstance()->emit("play_voice", std::string(path)); }

// Light mode of a setting code (1 auto, 2 day, 3 night) as the infrared mode
// the settings store (3 auto, 1 off, 2 on).
int irModeOfLightMode(int lightMode) {
    // Example: night (3) gives IR_MODE_ON (2); any value other than day or night, auto included,
    // gives auto.
    switch (lightMode) {
        case CAMERA_MODE_DAY: return IR_MODE_OFF;
        case CAMERA_MODE_NIGHT: return IR_MODE_ON;
        default: return IR_MODE_AUTO;
    }
}

VktQRRecognizeService::Environment deviceEnvironment() {
    VktQRRecognizeService::Environment env;
    env.getViFrame = [](sSupportFrame* frame) { return VktPlatformDeviceService::getInstance().get_vi_frame(frame); };
    env.getIrMode = [] { return int(VktPlatformDeviceService::getInstance().getIrMode()); };
    env.setIrMode = [](int mode) { VktPlatformDeviceService::getInstance().setIrMode(mode); };
    env.setLedState = [](int state, int holdSeconds) { NSQmTools::VKTLedIndicate::set_state(state, holdSeconds); };
    // PLACEHOLDER until the Wi-Fi module lands: NSQmModule::provisionWifiNetwork(ssid, pwd).
    // Stores the network and asks for a new camera record; the Wi-Fi module's
    // events are left out, so no network is joined.
    env.provisionWifi = [](const std::string& ssid, const std::string& pwd) {
        // The SSID is compared against the stored one before it is overwritten, so ssidChanged
        // reflects the new code.
        auto& settings = NSQmTools::QmVktConfig::getInstance();
        const bool ssidChanged = ssid != settings.getWifiApSsid();
        auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
        if (ssidChanged) {
            PrintI("SSID changed");
            // A new SSID drops the cloud connection; an unchanged SSID instead triggers the
            // reconnect below so the new token is used.
            center->emit("socketio_disconnect");
        }
        settings.setWifiApSsidPwd(ssid, pwd);
        // The SSID is escaped and the password masked, so the line carries no secret and cannot
        // forge log lines.
        PrintD("mode: %d ssid: %s pwd: %s", 2, qr_payload::escapeForLog(ssid).c_str(), kMask);
        center->emit("vkt_new_qr");
        PrintW("No Wi-Fi module in this build: network stored, not joined");
        if (!ssidChanged) {
            PrintW("check change token and reconnect socketio");
            center->emit("socketio_reconnect", true, static_cast<uint16_t>(10));
        }
        // Always reports success, so with this environment handler_qr_payload's refusal branch is
        // not taken.
        return true;
    };
    // PLACEHOLDER until the Wi-Fi module lands: raise "ME_WIFI_SET_WORK_PARAM"
    // with {WIFI_MODE_STA, ssid, pwd}, sleep 100 ms, raise "ME_I_WIFI_GATE"
    // with (true, gen_wifi_gate_seq(0)).
    env.joinDefaultWifi = [](const std::string&, const std::string&) {
        // Only logs; the default network read by onFactoryReset goes no further here.
        PrintW("No Wi-Fi module in this build: default network not joined");
    };
    env.settings = &NSQmTools::QmVktConfig::getInstance();
    return env;
}

}  // namespace

VktQRRecognizeService& VktQRRecognizeService::getInstance() {
    // What the destructor and the loop reach is made first, so it outlives
    // this object at exit.
    toolkit::Logger::getInstance();
    NS_ZToolKit::QmNoticeCenter::getInstance();
    NSQmTools::QmVktConfig::getInstance();
    VktPlatformDeviceService::getInstance();
    static VktQRRecognizeService instance(deviceEnvironment());
    return instance;
}

VktQRRecognizeService::VktQRRecognizeService(Environment env)
    : env_(std::move(env)), mScanStartTime(platform::clock().steadyNow()) {}

VktQRRecognizeService::~VktQRRecognizeService() {
    link.detach();
    stopService();
    NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
}

// ---------------------------------------------------------------------------
// Start and stop

void VktQRRecognizeService::startService() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    // A second start would replace mThread while its thread is still joinable, and destroying a
    // joinable std::thread terminates the process.
    if (mRunning) {
        PrintW("qr recognize service already running");
        return;
    }
    mRunning = true;
    PrintI("start qr recognize service");
    mThread = std::make_shared<std::thread>([this] { run(); });
}

void VktQRRecognizeService::stopService() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    // Once the thread has been reset, a repeated stop does nothing.
    if (!mRunning && !mThread) return;
    mRunning = false;
    PrintI("stop qr recognize service");
    // The join is skipped when the stop comes from the loop thread itself, since joining the
    // calling thread throws.
    if (mThread && mThread->joinable() && mThread->get_id() != std::this_thread::get_id()) mThread->join();
    mThread.reset();
}

void VktQRRecognizeService::regSupportInterface() {
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    center->addListener(this, "VKT_BT_CLICK", link.bind<>([](VktQRRecognizeService& self) { self.onClick(); }));
    center->addListener(this, "VKT_BT_PRESS_10S",
                        link.bind<>([](VktQRRecognizeService& self) { self.onFactoryReset(); }));
    // Set only after both listeners are registered; tests read it through listening().
    listening_ = true;
    PrintI("qr recognize service waits for the button");
}

void VktQRRecognizeService::run() {
    toolkit::setThreadName("qr_recognize");
    // The buffer, the listeners and the loop are set up only when sleepWhile returns true;
    // otherwise run goes straight to the cleanup below.
    if (platform::sleepWhile(mRunning, env_.listenDelay)) {
        if (!frameBuffer) frameBuffer.reset(new uint8_t[kFrameWidth * kFrameHeight]);
        regSupportInterface();
        while (mRunning) {
            std::chrono::milliseconds pause = kFramePause;
            try {
                // An exception in a cycle is logged and the loop continues with the default 50 ms
                // pause.
                pause = scanCycle();
            } catch (...) {
                PrintW("qr recognize service catch exception");
            }
            platform::sleepWhile(mRunning, pause);
        }
    }
    // Runs on every exit from run, including a stop during the initial delay.
    NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
    listening_ = false;
    frameBuffer.reset();
    PrintI("qr recognize service stopped");
}

// ---------------------------------------------------------------------------
// The scan window

bool VktQRRecognizeService::isScanning() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mScanning;
}

int VktQRRecognizeService::savedIrMode() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSavedIrMode;
}

void VktQRRecognizeService::saveAndForceIrMode(bool keepSaved) {
    // A click in an open window finds the mode this service forced; the one
    // to restore is still the one the first click saved.
    if (!keepSaved) mSavedIrMode = env_.getIrMode();
    env_.setIrMode(IR_MODE_OFF);  // day: infrared off while reading codes
}

// Called from closeWindow, with mMutex held.
void VktQRRecognizeService::restoreIrMode() { env_.setIrMode(mSavedIrMode); }

void VktQRRecognizeService::onClick() {
    std::lock_guard<std::mutex> lock(mMutex);
    const bool wasScanning = mScanning;
    // Each click restarts the 21 s count, even inside a window that is already open.
    mScanStartTime = platform::clock().steadyNow();
    mScanning = true;
    playVoice("/oem/usr/etc/start_scanning.wav");
    env_.setLedState(kLedScanning, kScanLedHoldSeconds);
    // Codes are read at SD size; closeWindow later sends back the stored quality.
    if (env_.settings->getVideoQuality() != VIDEO_QUALITY_SD) {
        NS_ZToolKit::QmNoticeCenter::getInstance()->emit("change_video_size", uint8_t(VIDEO_QUALITY_SD), false);
    }
    saveAndForceIrMode(wasScanning);
}

void VktQRRecognizeService::closeWindow() {
    // The caller holds mMutex; scanCycle calls this inside its locked block.
    mScanning = false;
    playVoice("/oem/usr/etc/stop_scanning.wav");
    env_.setLedState(kLedNormal, 0);
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("change_video_size",
                                                     uint8_t(env_.settings->getVideoQuality()), false);
    restoreIrMode();
}

std::chrono::milliseconds VktQRRecognizeService::scanCycle() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto elapsed = platform::clock().steadyNow() - mScanStartTime;
        // Example: a cycle that accepts a code leaves lastResult non-zero, so the next cycle
        // closes the window even with time left. Resetting lastResult lets the next window scan.
        if (elapsed >= kScanWindow || !mScanning || lastResult != qr_payload::QR_REJECTED) {
            if (mScanning) closeWindow();
            lastResult = qr_payload::QR_REJECTED;
            return kIdlePause;
        }
    }
    // Allocated here too when scanCycle runs before run has created the buffer.
    if (!frameBuffer) frameBuffer.reset(new uint8_t[kFrameWidth * kFrameHeight]);
    sSupportFrame frame;
    frame.x = 0;
    frame.y = 0;
    frame.width = kFrameWidth;
    frame.height = kFrameHeight;
    frame.buf = frameBuffer.get();
    frame.buf_capacity = kFrameWidth * kFrameHeight;
    // Any return other than 1 counts as no frame; the window stays open and the frame is retried
    // after 50 ms.
    if (env_.getViFrame(&frame) != 1) {
        PrintW("get vi frame failed");
        return kFramePause;
    }
    int result = qr_payload::QR_REJECTED;
    auto pause = std::chrono::milliseconds(0);
    // Only the last text's result reaches lastResult and decides the final pause.
    for (const auto& text : decodeFrame(frameBuffer.get(), kFrameWidth, kFrameHeight)) {
        PrintE("==> %s", qr_payload::maskedForLog(text).c_str());
        result = handler_qr_payload(text);
        if (result == qr_payload::QR_WIFI_ACCEPTED) {
            playVoice("/oem/usr/etc/di.wav");
        } else if (result == qr_payload::QR_REJECTED) {
            playVoice("/oem/usr/etc/invalid_qr_code.wav");
            // Each rejected text adds 1 s; two rejected codes give 2000 + 50 = 2050 ms.
            pause += kRejectedPause;
        }
    }
    lastResult = result;
    // An accepted last code rests 1 s beyond any rejection pauses, and the next cycle then closes
    // the window.
    return pause + (result != qr_payload::QR_REJECTED ? kAcceptedPause : kFramePause);
}

std::vector<std::string> VktQRRecognizeService::decodeFrame(uint8_t* luminance, int width, int height) {
    ZXing::DecodeHints hints;
    // Only QR codes carry payloads; other formats would only cost time.
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    // The view points at the caller's buffer, with row stride width and pixel stride 1, so the
    // second read sees the in-place inversion below.
    ZXing::ImageView view(luminance, width, height, ZXing::ImageFormat::Lum, width, 1);
    auto results = ZXing::ReadBarcodes(view, hints);
    if (results.empty()) {
        // Light on dark: the same code inverted.
        const std::size_t size = std::size_t(width) * std::size_t(height);
        // The buffer stays inverted after return; scanCycle refills it each cycle.
        for (std::size_t i = 0; i < size; ++i) luminance[i] = uint8_t(255 - luminance[i]);
        results = ZXing::ReadBarcodes(view, hints);
    }
    std::vector<std::string> texts;
    for (const auto& result : results) {
        // Invalid results are dropped, so an empty vector means nothing was readable.
        if (result.isValid()) texts.push_back(result.text());
    }
    return texts;
}

// ---------------------------------------------------------------------------
// Payloads

int VktQRRecognizeService::handler_qr_payload(const std::string& text) {
    qr_payload::Plan plan = qr_payload::planPayload(text);
    // The plan's log is replayed first, so its messages come before any effect.
    for (const auto& line : plan.log) {
        switch (line.level) {
            case qr_payload::LogLevel::Debug: PrintD("%s", line.text.c_str()); break;
            case qr_payload::LogLevel::Info: PrintI("%s", line.text.c_str()); break;
            case qr_payload::LogLevel::Warning: PrintW("%s", line.text.c_str()); break;
        }
    }
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    if (plan.result == qr_payload::QR_SETTINGS_APPLIED) {
        for (const auto& step : plan.steps) {
            // A prompt-only step has an empty event; it skips the emit but still plays its prompt.
            if (!step.event.empty()) {
                switch (step.kind) {
                    case qr_payload::ARG_NONE: center->emit(step.event); break;
                    // Any non-zero argument sends true; 0 sends false.
                    case qr_payload::ARG_BOOL: center->emit(step.event, step.argument != 0); break;
                    case qr_payload::ARG_UINT8: center->emit(step.event, uint8_t(step.argument)); break;
                    case qr_payload::ARG_INT32: center->emit(step.event, int32_t(step.argument)); break;
                    default: PrintW("Unknown event value type: %d", int(step.kind)); break;
                }
            }
            // Each prompt plays after its step's event, and steps run in plan order.
            if (!step.prompt.empty()) center->emit("play_voice", step.prompt);
        }
        if (plan.lightMode) {
            // The end of the window keeps the light mode just chosen.
            std::lock_guard<std::mutex> lock(mMutex);
            // Example: "night" gives lightMode 3, stored as IR_MODE_ON, which closeWindow then
            // restores in place of the mode saved at the click.
            mSavedIrMode = irModeOfLightMode(*plan.lightMode);
        }
        return plan.result;
    }
    if (plan.result != qr_payload::QR_WIFI_ACCEPTED) return qr_payload::QR_REJECTED;

    // The token is stored before the network is handed to provisionWifi.
    env_.settings->setHttpToken(plan.token);
    // A mask is logged in place of the token.
    PrintD("fingerprint: %s !!!!!!!!", kMask);
    if (!env_.provisionWifi(plan.ssid, plan.pwd)) {
        PrintW("Wi-Fi network of the QR code refused");
        return qr_payload::QR_REJECTED;
    }
    return qr_payload::QR_WIFI_ACCEPTED;
}

void VktQRRecognizeService::onFactoryReset() {
    playVoice("/oem/usr/etc/factory_reset.wav");
    env_.settings->resetToDefault();
    std::string ssid, pwd;
    env_.settings->getWifiApSsidPwd(ssid, pwd);
    PrintD("mode: %d ssid: %s pwd: %s", 2, qr_payload::escapeForLog(ssid).c_str(), kMask);
    {
        // An open window now restores the default mode, not the one the reset erased.
        std::lock_guard<std::mutex> lock(mMutex);
        // With no window open nothing is stored, because restoreIrMode runs only when a window
        // closes.
        if (mScanning) mSavedIrMode = env_.settings->getIrMode();
    }
    // Called after the lock's scope has ended, so mMutex is not held.
    env_.joinDefaultWifi(ssid, pwd);
}

}  // namespace NSQmService
}  // namespace RURaDizo
