// "change_video_size" against the simulated camera with platform calls made
// to fail: the size the service records, the stored setting and the size the
// encoder really puts out always agree.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "device_test_support.h"
#include "platform/clock.h"
#include "platform/sim/simulated_camera.h"
#include "rockdev/qm_rv1106_dev.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::VktPlatformDeviceService;
using RURaDizo::NSQmTools::QmRv1106Dev;
using RURaDizo::NSQmTools::QmVktConfig;

namespace {

// Reads an H.264 SPS (without its start code) far enough for the picture size.
class SpsReader {
public:
    // Strips emulation prevention: a 3 that follows two zero bytes is dropped, so 00 00 03 01
    // becomes 00 00 01 in rbsp_.
    explicit SpsReader(const uint8_t* p, std::size_t n) {
        // Emulation prevention bytes (00 00 03) are not part of the syntax.
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0) continue;
            rbsp_.push_back(p[i]);
        }
    }
    // Reads the given number of bits MSB first from the bit cursor. Bits past the end read as 0,
    // so a cut-off SPS yields zeros instead of reading out of bounds.
    uint32_t u(int bits) {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i, ++pos_) {
            const std::size_t byte = pos_ / 8;
            const int bit = byte < rbsp_.size() ? (rbsp_[byte] >> (7 - pos_ % 8)) & 1 : 0;
            v = (v << 1) | static_cast<uint32_t>(bit);
        }
        return v;
    }
    // Exp-Golomb decoding counts the leading zeros, then adds the next that-many bits to 2^zeros -
    // 1. For bits 00111, zeros is 2 and the next two bits are 3, so the result is 3 + 3 = 6.
    uint32_t ue() {
        int zeros = 0;
        while (u(1) == 0 && zeros < 32) ++zeros;
        return (1u << zeros) - 1 + u(zeros);
    }
    // Maps the unsigned code to a signed value: odd k gives +(k+1)/2 and even k gives -k/2, so 3
    // becomes 2 and 4 becomes -2.
    int32_t se() {
        const uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    // rbsp_ holds the payload with emulation bytes removed; pos_ is the bit cursor into it.
    std::vector<uint8_t> rbsp_;
    std::size_t pos_ = 0;
};

// Equality and the stream operator below let gtest compare sizes and print a mismatch as WxH.
struct Size {
    int width = 0, height = 0;
    bool operator==(const Size& o) const { return width == o.width && height == o.height; }
};
std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.width << "x" << s.height; }

// sps points at the NAL header byte, which is skipped. The function reads the SPS fields in order
// up to the cropping window and returns 0x0 if scaling matrices are present.
Size spsSize(const uint8_t* sps, std::size_t n) {
    SpsReader r(sps + 1, n - 1);
    const uint32_t profile = r.u(8);
    r.u(16);  // constraint flags, level
    r.ue();   // id
    uint32_t chroma = 1;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128) {
        chroma = r.ue();
        // separate_colour_plane is present only for 4:4:4; after it come the luma and chroma bit
        // depths and the transform bypass flag.
        if (chroma == 3) r.u(1);
        r.ue();
        r.ue();
        r.u(1);
        if (r.u(1)) return {};  // scaling matrices: not used by the camera's encoders
    }
    r.ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = r.ue();
    // POC type 0 carries one field, type 1 carries a flag, two offsets and a cycle of offsets, and
    // type 2 carries nothing.
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.u(1);
        r.se();
        r.se();
        for (uint32_t i = r.ue(); i > 0; --i) r.se();
    }
    r.ue();  // max_num_ref_frames
    // gaps_in_frame_num_allowed flag.
    r.u(1);
    const uint32_t widthMbs = r.ue() + 1;
    const uint32_t heightUnits = r.ue() + 1;
    const uint32_t frameMbsOnly = r.u(1);
    // For field-capable streams, mb_adaptive_frame_field flag; heightUnits then counts pairs of
    // field macroblock rows.
    if (!frameMbsOnly) r.u(1);
    r.u(1);  // direct_8x8_inference
    uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
    // frame_cropping_flag; without it all four crop offsets stay 0.
    if (r.u(1)) {
        cl = r.ue();
        cr = r.ue();
        ct = r.ue();
        cb = r.ue();
    }
    // Crop offsets are in chroma units: for 4:2:0 frames both steps are 2, 4:2:2 halves only
    // horizontally, and mono or 4:4:4 use 1. Fields double the vertical step. For 1080p, 68 units
    // x 16 = 1088 minus bottom crop 4 x 2 gives 1080.
    const uint32_t cropX = chroma == 0 || chroma == 3 ? 1 : 2;
    const uint32_t cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    return {static_cast<int>(widthMbs * 16 - (cl + cr) * cropX),
            static_cast<int>(heightUnits * 16 * (2 - frameMbsOnly) - (ct + cb) * cropY)};
}

// The picture size of the next key frame the service hands out.
Size liveSize(VktPlatformDeviceService& service) {
    // Polls up to 200 frames and scans each for a start code 00 00 01 followed by NAL type 7
    // (SPS). The bytes from that header to the end of the frame are passed on, since the parser
    // reads only what it needs. If no SPS is found, 0x0 is returned so the comparison fails.
    std::vector<uint8_t> buf(358400);
    for (int i = 0; i < 200; ++i) {
        const int n = service.get_h264_frame(buf.data(), static_cast<uint32_t>(buf.size()), 200);
        for (int k = 0; k + 4 < n; ++k) {
            if (buf[k] == 0 && buf[k + 1] == 0 && buf[k + 2] == 1 && (buf[k + 3] & 0x1F) == 7)
                return spsSize(&buf[k + 3], static_cast<std::size_t>(n - k - 3));
        }
    }
    return {};
}

// Takes the expected pixel size from the media device's own mode table, so the test does not
// hardcode sizes.
Size sizeOf(int quality) {
    int w = 0, h = 0;
    QmRv1106Dev::get_resolution_by_mode(quality, w, h);
    return {w, h};
}

class DeviceResolution : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts with the simulator reset and video pacing turned off.
        sim.reset();
        sim.setVideoPaced(false);
        // The media device's one-second waits pass at once.
        auto clock = std::make_shared<platform::ManualClock>();
        // The auto-advancing manual clock is installed only around init and removed right after,
        // so later waits use the normal clock.
        clock->setAutoAdvance(true);
        platform::setClock(clock);
        ASSERT_EQ(QmRv1106Dev::getInstance().init(7, 6), 1);  // HD, the service's own default
        platform::setClock(nullptr);
    }
    // Resetting the simulator again keeps failures or bindings set in one test from carrying into
    // the next.
    void TearDown() override { sim.reset(); }
    device_test::BoardRoot board;
    platform::sim::SimulatedCamera& sim = platform::sim::SimulatedCamera::instance();
};

TEST_F(DeviceResolution, FailedChangeKeepsTheRunningSizeAndStoresNothing) {
    VktPlatformDeviceService service;
    auto& config = QmVktConfig::getInstance();
    config.setVideoQuality(6);
    struct Step {
        const char* name;
        const char* failing;  // platform call made to fail once, or nullptr
        uint8_t quality;
        int expected;  // recorded, stored and running afterwards
    };
    // Each failing step must leave the last working quality in place; the final step checks that a
    // failure after the working change to 5 keeps 5.
    const Step steps[] = {
        {"encoder refuses the size", "vencSetChnAttr", 5, 6},
        {"input refuses the size", "viSetChnAttr", 5, 6},
        {"re-bind fails", "sysBind", 7, 6},
        {"input attributes unreadable", "viGetChnAttr", 7, 6},
        {"a change that works", nullptr, 5, 5},
        {"and back, failing again", "vencSetChnAttr", 6, 5},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // ASSERT stops the test if the simulator does not accept the call name, so a misspelt name
        // cannot make a step pass without any failure.
        if (s.failing) ASSERT_TRUE(sim.failNext(s.failing, platform::kErrMediaNotReady));
        // The save flag is set, so a change that works is also stored in the config.
        service.onChangeVideoSize(s.quality, true);
        EXPECT_EQ(service.getVideoQuality(), s.expected);
        EXPECT_EQ(config.getVideoQuality(), s.expected);
        EXPECT_EQ(service.get_current_venc_resolution(QmRv1106Dev::kH264Channel), s.expected);
        // The binding must be back in place even after a failed change, including a failed
        // re-bind.
        EXPECT_TRUE(sim.isBound(QmRv1106Dev::kH264Channel));
        // The size read from the encoder's own SPS confirms that the recorded value matches what
        // is really encoded.
        EXPECT_EQ(liveSize(service), sizeOf(s.expected));
    }
}

TEST_F(DeviceResolution, ConcurrentChangesLeaveStoredAndRunningSizesEqual) {
    VktPlatformDeviceService service;
    auto& config = QmVktConfig::getInstance();
    config.setVideoQuality(6);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Two changes race. Either may win, but the recorded quality, the stored setting and the
        // encoder setting must all come from the same one.
        std::thread a([&] { service.onChangeVideoSize(5, true); });
        std::thread b([&] { service.onChangeVideoSize(7, true); });
        a.join();
        b.join();
        const int live = service.getVideoQuality();
        EXPECT_TRUE(live == 5 || live == 7) << live;
        EXPECT_EQ(config.getVideoQuality(), live);
        EXPECT_EQ(service.get_current_venc_resolution(QmRv1106Dev::kH264Channel), live);
        // Returning to 6 makes the next round change away from the same starting size.
        service.onChangeVideoSize(6, true);
    }
}

}  // namespace
