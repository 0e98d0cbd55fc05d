// Decode cost of one scan cycle on a blank frame (both passes run) and on a
// frame with a code, as a ratio to one pass over the frame's bytes (the
// in-place inversion the blank frame needs anyway).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "platform/system_port.h"
#include "vkt_qr_recognize_service.h"

using RURaDizo::NSQmService::VktQRRecognizeService;

namespace {

// 640x480 gives 307200 one-byte pixels per frame.
constexpr int kW = 640, kH = 480;

// The background is 215 and each dark module is painted as a 6x6 block of 25 from offset
// (180,100); the module at x=3 on row 2 covers rows 112-117 and columns 198-203.
std::vector<uint8_t> codedFrame() {
    std::vector<uint8_t> frame(kW * kH, 215);
    auto r = platform::runProgram(
        {"qrencode", "-t", "ASCII", "-m", "0", "-o", "-", R"({"token":"tok-4711","ssid":"PrinterNet","pwd":"s3cret-pass"})"});
    int y = 0;
    std::size_t start = 0;
    while (start < r.output.size()) {
        std::size_t end = r.output.find('\n', start);
        // A last line with no newline is still painted.
        if (end == std::string::npos) end = r.output.size();
        // qrencode's ASCII output spends two characters per module, so every second character is
        // read.
        for (std::size_t i = start; i < end; i += 2) {
            int x = int(i - start) / 2;
            if (r.output[i] != '#') continue;
            for (int dy = 0; dy < 6; ++dy)
                for (int dx = 0; dx < 6; ++dx) frame[(100 + y * 6 + dy) * kW + 180 + x * 6 + dx] = 25;
        }
        ++y;
        start = end + 1;
    }
    return frame;
}

}  // namespace

int main() {
    const std::vector<uint8_t> blank(kW * kH, 128), coded = codedFrame();
    std::vector<uint8_t> work(kW * kH);
    const int kRounds = 20;
    // The baseline is the 255-x inversion of every byte, written into work.
    double pass = bench::bestSeconds(kRounds, [&] {
        for (int i = 0; i < kW * kH; ++i) work[i] = uint8_t(255 - blank[i]);
    });
    std::size_t found = 0;
    double blankCycle = bench::bestSeconds(kRounds, [&] {
        // decodeFrame works on its buffer in place, so each round first restores the frame; that
        // copy is timed as part of the cycle.
        std::memcpy(work.data(), blank.data(), work.size());
        // found accumulates over every round of both cases, so a code found in each coded round
        // adds 20.
        found += VktQRRecognizeService::decodeFrame(work.data(), kW, kH).size();
    });
    double codedCycle = bench::bestSeconds(kRounds, [&] {
        std::memcpy(work.data(), coded.data(), work.size());
        found += VktQRRecognizeService::decodeFrame(work.data(), kW, kH).size();
    });
    std::printf("one pass over the frame: %.3f ms\n", pass * 1e3);
    std::printf("blank frame (two passes): %.2f ms, ratio to one pass: %.0f\n", blankCycle * 1e3, blankCycle / pass);
    std::printf("coded frame: %.2f ms, ratio to one pass: %.0f (codes found: %zu)\n", codedCycle * 1e3,
                codedCycle / pass, found);
    return 0;
}
