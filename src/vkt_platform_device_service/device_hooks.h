#pragma once

#include <functional>

namespace RURaDizo {
namespace NSQmService {

class VktPlatformDeviceService;

// Every call the device service makes into a module that is not in this tree
// yet, or into a service on a floor above it. Each does the least its caller
// needs; the owner of the behaviour fills in the body when it lands. Nothing
// else in the device service reaches those modules.
namespace device_hooks {

// Creates the Wi-Fi module (dropping any previous one), registers the
// "MEVENT_WIFI_START" listener that arms the failure prompt, and starts it.
// Until the Wi-Fi module lands: nothing.
void initWifiModule(VktPlatformDeviceService& service);
void releaseWifiModule();

// KorvaRTSP::SetProcessingVideoStream, around a resolution change. The RTSP
// service lives above this floor, so it installs its call here when it starts;
// with none installed the call does nothing.
void setRtspProcessingVideoStreamHandler(std::function<void(bool)> handler);
void rtspSetProcessingVideoStream(bool processing);

}  // namespace device_hooks
}  // namespace NSQmService
}  // namespace RURaDizo
