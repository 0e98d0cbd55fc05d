// Any bytes under any scene file name: decoded or refused, never a crash or an
// image larger than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const types[] = {"png", "jpg", "pgm", "ppm"};
    const std::string type = types[data[0] % 4];
    platform::sim::Image420 image;
    std::string error;
    if (platform::sim::decodeImage(data + 1, size - 1, type, &image, &error)) {
        if (image.width < 1 || image.height < 1 || image.width > platform::sim::kMaxSceneSide ||
            image.height > platform::sim::kMaxSceneSide ||
            image.y.size() != static_cast<size_t>(image.width) * image.height)
            std::abort();
    }
    return 0;
}
