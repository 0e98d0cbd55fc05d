#pragma once

#include <chrono>
#include <cstdint>

namespace rtc {

// What the packetizer needs to know of a frame besides its bytes.
struct FrameInfo {
    FrameInfo(std::chrono::duration<double> timestamp) : timestampSeconds(timestamp) {}
    explicit FrameInfo(double seconds) : timestampSeconds(seconds) {}
    std::chrono::duration<double> timestampSeconds;
};

}  // namespace rtc
