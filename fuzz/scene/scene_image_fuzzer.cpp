// Any bytes under any scene file name: decoded or refused, never a crash or an
// image larger than the limit; every decoded image then goes through the
// scaler to a size picked by the input, as each channel's picture does.
// Byte 0 picks the type; type 4 builds a large gray image from bytes 1..4
// (its size) and the rest (its pixels, repeated), so that short inputs reach
// the scaler with big pictures too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scene.h"

using platform::sim::Image420;

namespace {

void scale(const Image420& image, int width, int height) {
    Image420 out;
    out.allocate(width, height);
    platform::sim::resamplePlane(image.y.data(), image.width, image.height, image.width, out.y.data(), width, height,
                                 width);
    platform::sim::resamplePlane(image.u.data(), image.chromaWidth(), image.chromaHeight(), image.chromaWidth(),
                                 out.u.data(), out.chromaWidth(), out.chromaHeight(), out.chromaWidth());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const types[] = {"png", "jpg", "pgm", "ppm"};
    const unsigned pick = data[0] % 5;
    std::vector<uint8_t> built;
    const uint8_t* file = data + 1;
    size_t length = size - 1;
    std::string type = pick < 4 ? types[pick] : "pgm";
    if (pick == 4) {
        if (size < 6) return 0;
        int w = 1 + (data[1] | data[2] << 8) % 512;
        int h = 1 + (data[3] | data[4] << 8) % 512;
        std::string header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        built.assign(header.begin(), header.end());
        for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) built.push_back(data[5 + i % (size - 5)]);
        file = built.data();
        length = built.size();
    }
    Image420 image;
    std::string error;
    if (!platform::sim::decodeImage(file, length, type, &image, &error)) return 0;
    if (image.width < 1 || image.height < 1 || image.width > platform::sim::kMaxSceneSide ||
        image.height > platform::sim::kMaxSceneSide || image.y.size() != static_cast<size_t>(image.width) * image.height)
        std::abort();
    // Channel sizes are even; one below and one above the source when it allows.
    const int step = 2 + 2 * (data[0] >> 3);
    scale(image, step, step);
    scale(image, std::min(2 * ((image.width + 1) / 2) + step, 640), std::min(2 * ((image.height + 1) / 2), 360));
    return 0;
}
