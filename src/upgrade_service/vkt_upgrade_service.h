#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "event/listener_link.h"
#include "firmware_reply.h"

namespace RURaDizo {
namespace NSQmTools {
class QmVktConfig;
}

namespace NSQmService {

// Keeps the camera's firmware up to date: asks the update server for the
// newest firmware at regular day-time checks, after the first Wi-Fi connection
// and on request; downloads and verifies a newer package and hands it to the
// recovery system through the misc partition, then reboots.
class VKTUpgradeService {
public:
    static constexpr const char* kPackagePath = "/userdata/update_ota.tar";
    static constexpr const char* kMiscPartition = "/dev/mtd3";
    static constexpr uint32_t kRecoveryFlagOffset = 0x4000;
    static constexpr int32_t kDefaultRequestInterval = 36000;
    static constexpr int32_t kTickSeconds = 15;

    // Everything outside the service that it calls. The process uses the
    // device service, the settings, the local clock and the system port;
    // tests stand in their own.
    struct Environment {
        std::function<bool()> isOtpNotBurned;
        std::function<std::string()> getCameraSN;
        std::function<NSQmTools::QmVktConfig&()> config;
        // The local hour, 0..23.
        std::function<int()> localHour;
        std::function<void()> reboot;          // the normal reboot, into the new flag
        std::function<void()> rebootRecovery;  // "reboot recovery"
        // This firmware's release type ("rc-2"); "" for a final release.
        std::string ownReleaseType;
        std::chrono::milliseconds tick{kTickSeconds * 1000};
        std::chrono::milliseconds promptPause{2000};
        // A download that receives nothing for this long fails.
        std::chrono::milliseconds stallTimeout{60000};
    };

    static VKTUpgradeService& getInstance();

    explicit VKTUpgradeService(Environment env);
    ~VKTUpgradeService();
    VKTUpgradeService(const VKTUpgradeService&) = delete;
    VKTUpgradeService& operator=(const VKTUpgradeService&) = delete;

    // "3.1.4", followed by a blank and the release type when this build has one.
    static std::string getFirmwareVersion();

    // Reads /mnt/sdcard/ota; a missing file sets the production server.
    bool CheckOtaServerCfgFile();
    void setOtaServerAddress(const std::string& address);
    std::string getOtaServerAddress();

    void startService();
    void stopService();
    void initListeners();

    void StartCheckFwUpdate();
    bool checkDayTimeInterval();
    void queryOtaFirmwareInfo();
    bool checkCanUpgrade(const std::string& serverVersion);
    void downloadOtaPackage();
    void doUpgrade();
    bool doEraseMisc();
    bool doWriteUpgradeFlag();

    // One tick of the loop without its 15 s sleep (the loop thread runs it;
    // tests call it directly).
    void runOnce();

    // For tests.
    FirmwareReply lastReply();
    bool packageReady() const { return mPackageReady; }
    bool upgradePending() const { return mUpgradePending; }
    int32_t countdown() const { return mCountdown; }
    int32_t requestInterval() const { return mRequestInterval; }
    void onWifiConnected(bool connected);
    void onStartFwUpdate();

private:
    void run();
    // One query attempt; throws on a transport error or an unusable reply.
    void queryOnce();
    // Digest of the package file against the reply's; "" when it cannot be read.
    bool packageMatches(std::string& digest);

    Environment env_;

    std::atomic<bool> mRunning{false};
    std::thread mThread;
    std::mutex mLifecycleMutex;

    // The last reply, kept until a later valid one replaces it; the loop
    // thread writes it, tests read it.
    std::mutex mReplyMutex;
    FirmwareReply mReply;

    std::mutex mServerMutex;
    std::string mOtaServerAddress;

    std::atomic<bool> mPackageReady{false};
    std::atomic<bool> mStartFwUpdate{false};
    std::atomic<int32_t> mRequestInterval{kDefaultRequestInterval};
    std::atomic<int32_t> mCountdown{0};
    std::atomic<bool> mWiFiConnected{false};
    bool mFirstCheckDone = false;  // loop thread only
    std::atomic<bool> mUpgradePending{false};

    // The Wi-Fi listener's last report: {event value, mWiFiConnected}; -1 unknown.
    std::mutex mWifiMutex;
    int mLastWifiEvent = -1;
    int mLastWifiConnected = -1;

    bool mHooksInstalled = false;  // the cloud link's slot; under mLifecycleMutex

    std::mutex mListenMutex;
    bool mListening = false;
    NS_ZToolKit::ListenerLink<VKTUpgradeService> mLink{this};
};

}  // namespace NSQmService
}  // namespace RURaDizo
