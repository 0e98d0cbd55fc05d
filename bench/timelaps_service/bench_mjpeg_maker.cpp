// MjpegMaker on 2000 photos against cp of one file of the same bytes (the
// pure copy the make cannot beat, as it also opens 2000 files), and its peak memory
// for a short and a long timelapse (which should not grow with the frames).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_timing.h"
#include "mjpeg_maker.h"
#include "platform/system_port.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPhotoSize = 60 * 1024 + 1;  // odd: every frame takes a pad byte

void makePhotos(const fs::path& dir, int count) {
    fs::create_directories(dir);
    std::mt19937 rng(7);
    std::string bytes(kPhotoSize, '\0');
    for (auto& b : bytes) b = char(rng());
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "timelapse_%02d-%02d-%02d-%03d.jpg", i / 3600, i / 60 % 60, i % 60, i % 1000);
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
}

// Peak resident memory since the last reset, in KiB.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main() {
    char tmpl[] = "/tmp/bench_mjpeg_XXXXXX";
    fs::path root = mkdtemp(tmpl);
    const int kFrames = 2000;
    makePhotos(root / "long" / "20260105", kFrames);
    makePhotos(root / "short" / "20260105", kFrames / 8);
    const double megabytes = double(kFrames) * kPhotoSize / 1e6;

    {
        std::ofstream all(root / "all.bin", std::ios::binary);
        for (auto& e : fs::directory_iterator(root / "long" / "20260105"))
            all << std::ifstream(e.path(), std::ios::binary).rdbuf();
    }
    MjpegMaker maker;
    double cpSeconds = bench::bestSeconds(3, [&] {
        fs::remove(root / "copy.bin");
        platform::runProgram({"cp", (root / "all.bin").string(), (root / "copy.bin").string()});
    });
    double makeSeconds = bench::bestSeconds(3, [&] {
        maker.videoMake((root / "long").string(), (root / "long.avi").string(), kFrames, 10);
    });
    resetPeak();
    maker.videoMake((root / "short").string(), (root / "short.avi").string(), kFrames / 8, 10);
    long shortPeak = peakKiB();
    resetPeak();
    maker.videoMake((root / "long").string(), (root / "long.avi").string(), kFrames, 10);
    long longPeak = peakKiB();

    std::printf("cp: %.1f MB/s; AVI make: %.1f MB/s; ratio make/cp throughput: %.2f\n", megabytes / cpSeconds,
                megabytes / makeSeconds, cpSeconds / makeSeconds);
    std::printf("peak RSS: %ld KiB for %d frames, %ld KiB for %d frames; ratio: %.2f\n", shortPeak, kFrames / 8,
                longPeak, kFrames, shortPeak > 0 ? double(longPeak) / double(shortPeak) : 0.0);
    fs::remove_all(root);
    return 0;
}
