// Prints the packetization throughput of rtsp_tx_video on a 1080p IDR frame
// (parameter sets and a 160 kB slice) and a P-frame (a 25 kB slice) as a
// ratio to memcpy of the same bytes, both measured in this run (best of
// several rounds). Usage: bench_rtsp_tx [iterations] [rounds]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <vector>

#include "rtsp_demo.h"
#include "rtsp_internal.h"
#include "rtsp_log.h"
#include "bench_timing.h"

namespace {

using Bytes = std::vector<uint8_t>;

void appendNal(Bytes& frame, uint8_t header, size_t len, std::mt19937& rng) {
    const uint8_t sc[] = {0, 0, 0, 1};
    frame.insert(frame.end(), sc, sc + 4);
    frame.push_back(header);
    // Encoder output never holds a start code inside a NAL unit.
    for (size_t i = 1; i < len; i++) frame.push_back((uint8_t)(1 + rng() % 255));
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    std::mt19937 rng(1);
    Bytes idr, p;
    appendNal(idr, 0x67, 24, rng);
    appendNal(idr, 0x68, 4, rng);
    appendNal(idr, 0x65, 160000, rng);
    appendNal(p, 0x41, 25000, rng);

    rtsp_set_log_level(RTSP_LOG_ERROR);
    rtsp_demo demo{};
    demo.sockfd = -1;
    rtsp_session* s = rtsp_new_h264_session(&demo, "/live");
    if (!s) return 1;

    struct Case {
        const char* name;
        const Bytes* frame;
    } cases[] = {{"1080p IDR", &idr}, {"1080p P-frame", &p}};
    Bytes sink(idr.size());
    for (const auto& c : cases) {
        const Bytes& f = *c.frame;
        uint64_t ts = 0;
        double tx = bench::bestSeconds(rounds, [&] {
            for (int i = 0; i < iterations; i++) rtsp_tx_video(s, f.data(), (int)f.size(), ts += 40000);
        });
        double copy = bench::bestSeconds(rounds, [&] {
            for (int i = 0; i < iterations; i++) {
                memcpy(sink.data(), f.data(), f.size());
                __asm__ __volatile__("" : : "r"(sink.data()) : "memory");
            }
        });
        double mbps = (double)f.size() * iterations / tx / 1e6;
        printf("%-14s %7zu bytes: rtsp_tx_video %8.1f MB/s, %.2fx the time of memcpy (%.0f frames/s)\n", c.name,
               f.size(), mbps, tx / copy, iterations / tx);
    }
    rtsp_del_session(s);
    return 0;
}
