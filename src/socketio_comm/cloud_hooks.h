#pragma once

// Calls the cloud link makes into services on the floors above it (WebRTC,
// upload, timelapse, update). Each of those services installs its slot when it
// starts and clears it when it is destroyed. A call runs under its slot's
// lock, so clearing a slot waits for a call already running; with nothing
// installed every call answers the neutral value noted beside it.

#include <cstdint>
#include <functional>
#include <string>

#include "webrtc_types.h"

namespace RURaDizo {
namespace NSQmService {
namespace cloud_hooks {

// Installed by KorvaWebRTC.
struct WebRtcHooks {
    // KorvaWebRTC::ProcessingMessage: 0 when refused.
    std::function<int(const char* message, uint8_t type, const char* viewerId, const IceConfigurationData& ice,
                      const ClientScopedVideoConfig& video)>
        processingMessage;
    // KorvaWebRTC::IsLimitedClientConnected.
    std::function<bool()> isLimitedClientConnected;
    // KorvaWebRTC::GetWebRtcMode and GetWebRtcStatus: 1 on, 0 off.
    std::function<int32_t()> getWebRtcMode;
    std::function<int32_t()> getWebRtcStatus;
};
void installWebRtcHooks(WebRtcHooks hooks);
void clearWebRtcHooks();
int webrtcProcessingMessage(const char* message, uint8_t type, const char* viewerId, const IceConfigurationData& ice,
                            const ClientScopedVideoConfig& video);  // 0: refused
bool webrtcIsLimitedClientConnected();                              // false
int32_t webrtcMode();                                               // 0: off
int32_t webrtcStatus();                                             // 0: off

// Installed by VktUploadService.
struct UploadHooks {
    std::function<int()> getUploadIntervalMs;  // GetUploadInterval
    std::function<bool()> isUploadDisabled;    // IsUploadDisabled
    std::function<std::string()> getCameraName;
    std::function<std::string()> getImageSvcUrl;
};
void installUploadHooks(UploadHooks hooks);
void clearUploadHooks();

// Installed by KorvaTimelapsService.
struct TimelapseHooks {
    std::function<bool()> getTimelapsEnable;
    std::function<int()> getTimelapsInterval;  // seconds
    std::function<int()> getPhotoCount;
    std::function<std::string()> getFolderName;
    std::function<int()> getVideoMakeState;    // 0 idle, 1 making, 2 done, 3 failed
    std::function<double()> getVideoFps;
    std::function<std::string()> getTimelapseFileList;
};
void installTimelapseHooks(TimelapseHooks hooks);
void clearTimelapseHooks();

// Installed by VKTUpgradeService.
struct UpgradeHooks {
    std::function<std::string()> getFirmwareVersion;
    std::function<std::string()> getOtaServerAddress;
};
void installUpgradeHooks(UpgradeHooks hooks);
void clearUpgradeHooks();

// What the status message reads from the three services above; a service
// that installed nothing reads as zeros and empty texts.
struct ServiceStatus {
    int uploadIntervalMs = 0;
    bool uploadDisabled = false;
    std::string cameraName;
    std::string imageServer;
    bool timelapseEnabled = false;
    int timelapseInterval = 0;
    int photoCount = 0;
    std::string folderName;
    int videoMakeState = 0;
    double videoFps = 0;
    std::string firmwareVersion;
    std::string otaServer;
};
ServiceStatus readServiceStatus();
std::string firmwareVersion();       // "" until the update service installs its hooks
std::string timelapseFileList();     // ""

}  // namespace cloud_hooks
}  // namespace NSQmService
}  // namespace RURaDizo
