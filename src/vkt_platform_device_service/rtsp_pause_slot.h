#pragma once

#include <functional>

namespace RURaDizo {
namespace NSQmService {

// The RTSP service lives on a floor above the device service, yet must stop
// sending while the encoder changes size. It installs its call here when it
// starts; with none installed the device service's call does nothing.
namespace rtsp_pause_slot {

void setRtspProcessingVideoStreamHandler(std::function<void(bool)> handler);
void rtspSetProcessingVideoStream(bool processing);

}  // namespace rtsp_pause_slot
}  // namespace NSQmService
}  // namespace RURaDizo
