#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "event/listener_link.h"

class QmHttpBufferBody;

namespace RURaDizo {
namespace NSQmTools {
class QmVktConfig;
}

namespace NSQmService {

// Sends JPEG snapshots to the cloud's image server (PUT "/c/snapshot"):
// periodically, at once after provisioning or a Wi-Fi change, and on request.
// From the same loop it delivers the camera record (PUT "/c/info"), and its
// Wi-Fi listener drives the status LED's Wi-Fi states and the success prompt.
class VktUploadService {
public:
    static constexpr uint32_t kSnapshotBufferSize = 716800;
    static constexpr int kDefaultIntervalMs = 10000;
    // Ticks between two attempts to deliver the camera record.
    static constexpr int kCameraInfoRetryTicks = 10;

    // Everything outside the service that it calls. The process uses the
    // device service, the settings, the firmware version and the host's wlan0;
    // tests stand in their own.
    struct Environment {
        std::function<uint32_t(uint8_t* buf, uint32_t capacity)> getJpegFrame;
        std::function<bool()> isOtpNotBurned;
        std::function<std::string()> getCameraSN;
        std::function<std::string()> getCameraModel;
        std::function<std::string()> getFirmwareVersion;
        std::function<NSQmTools::QmVktConfig&()> config;
        std::function<std::string()> getWifiIpv4;
        std::function<std::string()> getWifiMac;
        // The status LED (eLedState: 1 Wi-Fi disconnected, 2 Wi-Fi connected;
        // hold in seconds).
        std::function<void(int state, int holdSeconds)> setLedState;
        // The cloud link's feature list: comma-separated quoted names.
        std::function<std::string()> getSupportedFeatures;
        std::chrono::milliseconds tick{1000};
        // The pause after a tick on which a due snapshot could not be sent.
        std::chrono::milliseconds retryPause{2000};
    };

    static VktUploadService& getInstance();

    explicit VktUploadService(Environment env);
    ~VktUploadService();
    VktUploadService(const VktUploadService&) = delete;
    VktUploadService& operator=(const VktUploadService&) = delete;

    // Reads /mnt/sdcard/imgsrv; a missing file sets the production server.
    bool CheckImageServerCfgFile();
    bool SetImageSvcUrl(const std::string& url);
    std::string GetImageSvcUrl();
    void SetCameraName(const std::string& name);
    std::string GetCameraName();
    void SetUploadInterval(int32_t milliseconds);
    int32_t GetUploadInterval();
    bool IsUploadDisabled();
    void SetDisableUploadFlag(bool disabled);

    void startService();
    void stopService();

    // One snapshot upload on the calling thread.
    void StartUpload();
    void do_upload();
    // Builds and sends the camera record; clears the pending flag on "200".
    void do_update_camera_attr();

    // One tick of the loop without its 1 s sleep (the loop thread runs it;
    // tests call it directly).
    void runOnce();

    // For tests.
    bool isCameraInfoPending();
    int32_t uploadTimeCount();
    // The Wi-Fi listener's action, as the notice center calls it.
    void onWifiConnected(bool connected);

private:
    void run();
    void regSupportInterface();
    std::string cameraId();

    Environment env_;

    std::atomic<bool> mRunning{false};
    std::mutex mMutex;  // guards the fields down to mCameraInfoRetry
    int32_t mUploadInterval = kDefaultIntervalMs;
    int32_t mUploadTimeCount = 0;
    bool mCameraInfoRequest = false;
    bool mCameraInfoPending = true;
    bool mUploadNow = true;
    std::string mImageSvcUrl;
    bool mUploadDisabled = false;
    std::string mCameraName = "Kestrel Camera";
    int32_t mCameraInfoRetry = 0;

    std::thread mThread;
    std::mutex mLifecycleMutex;  // start and stop do not overlap

    // One upload at a time: a requested and a periodic upload share the buffer
    // and the body. Both are made at the first upload and reused.
    std::mutex mUploadMutex;
    std::shared_ptr<uint8_t[]> mSnapshotBuffer;
    std::shared_ptr<QmHttpBufferBody> mBody;

    // The Wi-Fi listener's last state; its lock keeps LED calls in event order.
    std::mutex mWifiMutex;
    bool mLastWifiConnected = false;

    // The system dump's and the cloud link's slots; under mLifecycleMutex.
    bool mHooksInstalled = false;

    std::mutex mListenMutex;
    bool mListening = false;
    NS_ZToolKit::ListenerLink<VktUploadService> mLink{this};
    // A requested upload runs for seconds under its link's lock: its own link
    // keeps it from holding up the service's other listeners meanwhile.
    NS_ZToolKit::ListenerLink<VktUploadService> mSnapshotLink{this};
};

}  // namespace NSQmService
}  // namespace RURaDizo
