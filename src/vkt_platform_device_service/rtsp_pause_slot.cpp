#include "rtsp_pause_slot.h"

#include <mutex>

namespace RURaDizo {
namespace NSQmService {
namespace rtsp_pause_slot {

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

}  // namespace rtsp_pause_slot
}  // namespace NSQmService
}  // namespace RURaDizo
