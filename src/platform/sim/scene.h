#pragma once

// What the simulated sensor sees: the image file <board root>/sim/scene.*
// (PNG, JPEG, PGM or PPM; reloaded when it changes) scaled to each channel's
// size, or, with no usable file, a scrolling test pattern so that every frame
// differs from the one before.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace platform {
namespace sim {

// A planar YUV 4:2:0 image (full-range BT.601, as JPEG uses) owned in memory.
// Chroma planes are (width+1)/2 x (height+1)/2.
struct Image420 {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;

    int chromaWidth() const { return (width + 1) / 2; }
    int chromaHeight() const { return (height + 1) / 2; }
    void allocate(int w, int h);
};

// One frame's picture, I420. The planes point into read-only storage shared
// with the scene's caches; `storage` keeps it alive while an encoder reads it.
struct Picture {
    int width = 0;
    int height = 0;
    const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};
    std::shared_ptr<const void> storage;
};

// Largest scene image accepted, per side.
constexpr int kMaxSceneSide = 4096;

// Decoders; false with a reason on anything malformed or too large.
bool decodePnm(const uint8_t* data, std::size_t size, Image420* out, std::string* error);
// `type` is the file name's extension in lower case: png, jpg, jpeg, pgm, ppm, pnm.
bool decodeImage(const uint8_t* data, std::size_t size, const std::string& type, Image420* out, std::string* error);
bool loadImageFile(const std::string& path, Image420* out, std::string* error);
// Packed 8-bit RGB to Image420.
void rgbToImage420(const uint8_t* rgb, int width, int height, std::size_t rowBytes, Image420* out);
// Resamples one 8-bit plane: area average when shrinking, bilinear when
// enlarging; the same size copies exactly.
void resamplePlane(const uint8_t* src, int srcWidth, int srcHeight, int srcStride, uint8_t* dst, int dstWidth,
                   int dstHeight, int dstStride);

class Scene {
public:
    Scene() = default;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // The picture for frame `frameIndex` at width x height (both even).
    // `mono` gives flat chroma (the image effect "black and white").
    Picture picture(int width, int height, uint64_t frameIndex, bool mono);

    // Drops the loaded file and every cached size (tests; a new board root).
    void reset();

private:
    struct FileStamp {
        std::string path;
        int64_t mtimeNs = 0;
        int64_t size = -1;
        bool operator==(const FileStamp& o) const { return path == o.path && mtimeNs == o.mtimeNs && size == o.size; }
    };

    void refreshLocked();
    std::shared_ptr<const Image420> scaledLocked(int width, int height);
    std::shared_ptr<const Image420> patternLocked(int width, int height);
    std::shared_ptr<const std::vector<uint8_t>> flatChromaLocked(std::size_t bytes);

    std::mutex mutex_;
    std::chrono::steady_clock::time_point nextCheck_{};
    FileStamp stamp_;
    FileStamp failedStamp_;  // the last file that would not decode (reported once)
    std::shared_ptr<const Image420> source_;
    std::map<std::pair<int, int>, std::shared_ptr<const Image420>> scaled_;
    std::map<std::pair<int, int>, std::shared_ptr<const Image420>> patterns_;
    std::shared_ptr<const std::vector<uint8_t>> flatChroma_;
};

}  // namespace sim
}  // namespace platform
