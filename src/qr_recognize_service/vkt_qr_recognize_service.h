#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event/listener_link.h"

struct sSupportFrame;

namespace RURaDizo {
namespace NSQmTools {
class QmVktConfig;
}
namespace NSQmService {

// Provisioning by QR code: a click of the button opens a 21 s window in which
// the camera reads QR codes through its lens and applies them (setting codes,
// or the cloud token and the Wi-Fi network to join). Also owns the factory
// reset of a press of ten seconds.
class VktQRRecognizeService {
public:
    static constexpr int kFrameWidth = 640;
    static constexpr int kFrameHeight = 480;
    static constexpr auto kScanWindow = std::chrono::seconds(21);
    // Status LED patterns this service asks for.
    static constexpr int kLedScanning = 0;
    static constexpr int kLedNormal = 3;

    // What the service reaches outside itself. The process uses the device
    // service, the status LED, the Wi-Fi module and the settings; tests stand
    // in their own.
    struct Environment {
        // A 640x480 luminance window at (0, 0); 1 with a frame, 0 without.
        std::function<int(sSupportFrame* frame)> getViFrame;
        // The infrared mode in "config.ir_mode" coding (1 off, 2 on, 3 auto).
        std::function<int()> getIrMode;
        std::function<void(int mode)> setIrMode;
        // The status LED pattern, held for holdSeconds before another may replace it.
        std::function<void(int state, int holdSeconds)> setLedState;
        // The shared Wi-Fi provisioning sequence (store the network, tell the
        // cloud link, hand it to the Wi-Fi module and open its gate). False
        // when the network is refused.
        std::function<bool(const std::string& ssid, const std::string& pwd)> provisionWifi;
        // After a factory reset: give the default network to the Wi-Fi module and open its gate.
        std::function<void(const std::string& ssid, const std::string& pwd)> joinDefaultWifi;
        NSQmTools::QmVktConfig* settings = nullptr;
        // Listeners are registered this long after start (the board's
        // button and camera settle first).
        std::chrono::milliseconds listenDelay{2000};
    };

    static VktQRRecognizeService& getInstance();

    explicit VktQRRecognizeService(Environment env);
    ~VktQRRecognizeService();
    VktQRRecognizeService(const VktQRRecognizeService&) = delete;
    VktQRRecognizeService& operator=(const VktQRRecognizeService&) = delete;

    void startService();
    void stopService();

    // ---- what the listeners do (public for tests) ----
    // "VKT_BT_CLICK": (re)opens the scan window.
    void onClick();
    // "VKT_BT_PRESS_10S": settings back to their defaults, the default network joined.
    void onFactoryReset();

    // One decoded text: 0 rejected, 1 Wi-Fi provisioning accepted, 2 setting codes applied.
    int handler_qr_payload(const std::string& text);

    // One cycle of the loop while it runs; returns how long the loop then rests.
    std::chrono::milliseconds scanCycle();
    // The texts of every QR code in a 640x480 luminance frame; a second pass
    // over the inverted frame when the first finds none. Inverts in place.
    static std::vector<std::string> decodeFrame(uint8_t* luminance, int width, int height);

    // For tests.
    bool isScanning();
    int savedIrMode();
    bool listening() const { return listening_.load(); }

private:
    void run();
    void regSupportInterface();
    void saveAndForceIrMode(bool keepSaved);
    void restoreIrMode();
    void closeWindow();  // under mMutex

    Environment env_;
    std::shared_ptr<std::thread> mThread;
    std::atomic<bool> mRunning{false};
    std::mutex lifecycleMutex;

    std::mutex mMutex;  // the window's state below
    bool mScanning = false;
    std::chrono::steady_clock::time_point mScanStartTime;
    int mSavedIrMode = 3;
    int lastResult = 0;  // loop thread only

    std::unique_ptr<uint8_t[]> frameBuffer;  // loop thread only
    std::atomic<bool> listening_{false};
    NS_ZToolKit::ListenerLink<VktQRRecognizeService> link{this};
};

}  // namespace NSQmService
}  // namespace RURaDizo
