#pragma once

#include <cstdint>

namespace RURaDizo {
namespace NSQmService {

// The time a live frame is stamped with (RTP, sender reports): its capture
// time from the frame API, or the fetch time when the encoder gave none;
// always at least one 90 kHz tick after the previous frame's, so the time
// stamps a viewer sees strictly rise. Times are microseconds of the monotonic
// clock; previousUs 0 means no frame yet.
inline uint64_t liveFrameTimeUs(uint64_t captureUs, uint64_t fetchUs, uint64_t previousUs) {
    // 12 us is just over one tick of the 90 kHz clock (11.1 us).
    constexpr uint64_t kMinStepUs = 12;
    const uint64_t t = captureUs ? captureUs : fetchUs;
    if (previousUs && t < previousUs + kMinStepUs) return previousUs + kMinStepUs;
    return t;
}

}  // namespace NSQmService
}  // namespace RURaDizo
