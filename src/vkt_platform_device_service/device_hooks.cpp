#include "device_hooks.h"

#include <mutex>

namespace RURaDizo {
namespace NSQmService {
namespace device_hooks {

void initWifiModule(VktPlatformDeviceService&) {}

void releaseWifiModule() {}

namespace {
std::mutex g_rtspMutex;
std::function<void(bool)> g_rtspHandler;
}  // namespace

void setRtspProcessingVideoStreamHandler(std::function<void(bool)> handler) {
    std::lock_guard<std::mutex> lock(g_rtspMutex);
    g_rtspHandler = std::move(handler);
}

void rtspSetProcessingVideoStream(bool processing) {
    std::function<void(bool)> handler;
    {
        std::lock_guard<std::mutex> lock(g_rtspMutex);
        handler = g_rtspHandler;
    }
    // Called without the lock: the RTSP side sleeps 80 ms inside.
    if (handler) handler(processing);
}

}  // namespace device_hooks
}  // namespace NSQmService
}  // namespace RURaDizo
