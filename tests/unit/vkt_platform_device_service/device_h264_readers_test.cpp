// Two consumers reading the live H.264 channel at once, as RTSP and WebRTC may,
// against the simulated camera (unpaced, one pack per NAL unit). Each must
// receive whole access units, none twice, and what each received from its
// first key frame on must decode.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_test_support.h"
#include "platform/clock.h"
#include "platform/sim/simulated_camera.h"
#include "platform/system_port.h"
#include "rockdev/qm_rv1106_dev.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::VktPlatformDeviceService;
using RURaDizo::NSQmTools::QmRv1106Dev;

namespace {

using AccessUnit = std::vector<uint8_t>;

// NAL unit types in an Annex B access unit.
std::set<int> nalTypes(const AccessUnit& au) {
    std::set<int> types;
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) types.insert(au[i + 3] & 0x1F);
    }
    return types;
}

bool startsWithStartCode(const AccessUnit& au) {
    return au.size() > 4 && au[0] == 0 && au[1] == 0 && (au[2] == 1 || (au[2] == 0 && au[3] == 1));
}

// ffmpeg's exit status decoding the file, stopping at the first error.
int decodeStrictly(const std::string& path) {
    platform::ProgramOptions options;
    options.timeout = std::chrono::seconds(60);
    options.captureStderr = true;
    auto result = platform::runProgram(
        {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-xerror", "-f", "h264", "-i", path, "-f", "null", "-"},
        options);
    if (!result.output.empty()) std::fprintf(stderr, "%s", result.output.c_str());
    return result.exitStatus;
}

}  // namespace

TEST(DeviceH264Readers, TwoReadersGetDisjointWholeAccessUnits) {
    device_test::BoardRoot board;
    auto& sim = platform::sim::SimulatedCamera::instance();
    sim.reset();
    sim.setVideoPaced(false);
    sim.setPackPerNal(true);
    {
        // The media device's one-second waits pass at once.
        auto clock = std::make_shared<platform::ManualClock>();
        clock->setAutoAdvance(true);
        platform::setClock(clock);
        ASSERT_EQ(QmRv1106Dev::getInstance().init(7, 5), 1);
        platform::setClock(nullptr);
    }
    VktPlatformDeviceService service;
    ASSERT_TRUE(service.start_h264_stream());

    // Each reader keeps what it got from its first key frame on, until both
    // have a run of frames after one (a key frame every 50 frames goes to
    // whichever reader asks first).
    const int kWanted = 20;
    std::atomic<int> afterKey[2]{{0}, {0}};
    std::atomic<int> frames{0};
    std::atomic<int> failures{0};
    // Frames are told apart by their capture time: the scrolling test pattern
    // repeats, so two frames may well carry the same bytes.
    std::vector<std::pair<uint64_t, AccessUnit>> got[2];
    auto done = [&] { return (afterKey[0] >= kWanted && afterKey[1] >= kWanted) || frames > 3000; };
    auto reader = [&](int r) {
        std::vector<uint8_t> buf(358400);
        bool keyed = false;
        while (!done()) {
            uint64_t captureUs = 0;
            int n = service.get_h264_frame(buf.data(), static_cast<uint32_t>(buf.size()), 100, &captureUs);
            if (n <= 0) {
                ++failures;
                continue;
            }
            ++frames;
            AccessUnit au(buf.begin(), buf.begin() + n);
            keyed = keyed || nalTypes(au).count(5) > 0;
            if (!keyed) continue;
            got[r].emplace_back(captureUs, std::move(au));
            ++afterKey[r];
        }
    };
    std::thread a(reader, 0), b(reader, 1);
    a.join();
    b.join();

    // Time-outs (a loaded machine) only cost frames; they are not what is checked.
    ASSERT_GE(afterKey[0], kWanted) << failures << " requests timed out";
    ASSERT_GE(afterKey[1], kWanted) << failures << " requests timed out";

    std::set<uint64_t> seen;
    for (int r = 0; r < 2; ++r) {
        const std::string path = board.path("/reader" + std::to_string(r) + ".h264");
        std::ofstream out(path, std::ios::binary);
        for (const auto& [captureUs, au] : got[r]) {
            EXPECT_TRUE(startsWithStartCode(au));
            EXPECT_NE(captureUs, 0u);
            EXPECT_TRUE(seen.insert(captureUs).second) << "an access unit was delivered twice";
            out.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
        }
        out.close();
        EXPECT_EQ(decodeStrictly(path), 0) << "reader " << r;
    }
    sim.reset();
}
