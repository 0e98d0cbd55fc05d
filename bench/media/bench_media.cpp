// Prints the rate at which the simulated camera delivers 1920x1080 H.264 access
// units through the media platform port (capture, encode, hand-over, release),
// as a ratio to openh264 encoding the same pictures directly in this run, and
// how many times real time (25 fps) that is. Usage: bench_media [frames]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoders.h"
#include "platform/media_platform.h"
#include "platform/sim/simulated_camera.h"
#include "scene.h"

using namespace platform;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 250;

    // Baseline: the encoder alone on the same scrolling pattern.
    sim::Scene scene;
    sim::H264Encoder::Settings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.bitRateKbps = 6500;
    std::string error;
    auto encoder = sim::H264Encoder::create(settings, &error);
    if (!encoder) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<uint8_t> out;
    std::vector<uint32_t> nals;
    bool key = false;
    constexpr int kWarmUp = 10;  // the pattern is built and the encoder settles
    for (int i = 0; i < kWarmUp; ++i) encoder->encode(scene.picture(kWidth, kHeight, i, false), i * 40, out, nals, key);
    auto start = std::chrono::steady_clock::now();
    for (int i = kWarmUp; i < kWarmUp + frames; ++i)
        encoder->encode(scene.picture(kWidth, kHeight, i, false), i * 40, out, nals, key);
    const double direct = frames / seconds(start);

    // Through the port, unpaced: the reader takes frames as fast as they come.
    auto& camera = sim::SimulatedCamera::instance();
    camera.setVideoPaced(false);
    MediaPlatform& mp = media();
    ViChnAttr vi;
    vi.width = kWidth;
    vi.height = kHeight;
    vi.depth = 1;
    VencChnAttr attr;
    attr.codec = kCodecH264;
    attr.width = attr.virWidth = kWidth;
    attr.height = attr.virHeight = kHeight;
    attr.gop = 50;
    attr.dstFrameRateNum = 25;
    attr.dstFrameRateDen = 1;
    attr.bitRateKbps = 6500;
    if (mp.sysInit() || mp.viSetDevAttr(0) || mp.viEnableDev(0) || mp.viSetChnAttr(0, 1, vi) || mp.viEnableChn(0, 1) ||
        mp.vencCreateChn(1, attr) || mp.sysBind({MediaModule::Vi, 0, 1}, {MediaModule::Venc, 0, 1})) {
        std::fprintf(stderr, "graph set-up failed\n");
        return 1;
    }
    mp.vencStartRecvFrame(1, -1);
    VencPack packs[4];
    for (int i = 0; i < kWarmUp; ++i) {
        VencStream stream{packs, 4};
        if (mp.vencGetStream(1, &stream, -1) != 0) return 1;
        mp.vencReleaseStream(1, &stream);
    }
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        VencStream stream{packs, 4};
        if (mp.vencGetStream(1, &stream, -1) != 0) return 1;
        mp.vencReleaseStream(1, &stream);
    }
    const double ported = frames / seconds(start);
    mp.sysExit();

    std::printf("h264 1920x1080 through the port: %.2f x direct openh264 (%.1f vs %.1f fps), %.2f x real time\n",
                ported / direct, ported, direct, ported / 25.0);
    return 0;
}
