#pragma once

// The simulated camera's two encoders: H.264 Constrained Baseline in Annex B
// (openh264) and baseline JPEG (libjpeg-turbo). Each writes into a caller's
// growable buffer so a recycled buffer costs no allocation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scene.h"

class ISVCEncoder;

namespace platform {
namespace sim {

class H264Encoder {
public:
    struct Settings {
        int width = 0;
        int height = 0;
        int bitRateKbps = 0;
        float frameRate = 25;
        int gop = 50;
    };

    // nullptr with a reason when openh264 refuses the settings.
    static std::unique_ptr<H264Encoder> create(const Settings& settings, std::string* error);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Encodes one picture of the configured size into `out` (one access unit,
    // every NAL unit with a 4-byte start code; SPS and PPS lead every IDR).
    // Returns the byte count, 0 when the encoder produced nothing.
    std::size_t encode(const Picture& picture, int64_t timestampMs, std::vector<uint8_t>& out,
                       std::vector<uint32_t>& nalSizes, bool& keyFrame);

    const Settings& settings() const { return settings_; }

private:
    H264Encoder() = default;
    ISVCEncoder* encoder_ = nullptr;
    Settings settings_;
};

class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Encodes the picture (4:2:0) at `quality` 1..100 into `out`; returns the
    // byte count, 0 on failure (with `error` set).
    std::size_t encode(const Picture& picture, int quality, std::vector<uint8_t>& out, std::string* error);

private:
    void* handle_ = nullptr;
};

}  // namespace sim
}  // namespace platform
