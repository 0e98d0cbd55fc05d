// The media device over the simulated camera: start-up, the two graphs, frame
// calls, resolution change, image effect, failures and tear-down.

#include <chrono>
#include <cstring>
#include <thread>

#include "media_test_support.h"
#include "test_timing.h"
#include "rockdev/qm_rv1106_dev.h"

using namespace media_test;
using RURaDizo::NSQmTools::QmRv1106Dev;

namespace {

// Fixture over the process's single media device and the media platform it drives; each test calls
// init itself, and TearDown's deinit takes down whatever graph the test left, returning 0 when the
// test already tore it down.
class MediaDeviceTest : public BoardRootTest {
protected:
    QmRv1106Dev& dev = QmRv1106Dev::getInstance();
    platform::MediaPlatform& mp = platform::media();

    // The media device is a singleton, so deinit runs before the base tear-down; a graph left
    // running would carry into the next test's init.
    void TearDown() override {
        dev.deinit();
        BoardRootTest::TearDown();
    }

    // Reads the encoder attributes straight from the media platform rather than through the
    // device, so the tests see what start-up actually configured; a failed read marks the test
    // failed but still returns the attributes.
    platform::VencChnAttr venc(int chn) {
        platform::VencChnAttr a;
        EXPECT_EQ(mp.vencGetChnAttr(chn, &a), 0);
        return a;
    }
    // Input channel attributes of video input device 0, read from the platform in the same way.
    platform::ViChnAttr vi(int chn) {
        platform::ViChnAttr a;
        EXPECT_EQ(mp.viGetChnAttr(0, chn, &a), 0);
        return a;
    }

    // One encoded frame through the media device, with its capture time when
    // asked for; empty when none came.
    std::vector<uint8_t> frame(int chn, int timeoutMs = camera_test::bound(20000), uint64_t* captureUs = nullptr) {
        // Room for four packs; get_stream_frame sets packCount to how many it filled.
        platform::VencPack packs[4];
        platform::VencStream stream{packs, 4};
        // A false result (timeout, or a graph that never started) gives an empty vector, which
        // callers treat as no frame.
        if (!dev.get_stream_frame(chn, &stream, timeoutMs)) return {};
        // The first pack's pts is the capture time in microseconds; the paced test compares it
        // against a 40000 us frame period.
        if (captureUs) *captureUs = packs[0].pts;
        std::vector<uint8_t> out;
        for (uint32_t i = 0; i < stream.packCount; ++i) {
            // Each pack names a memory block; its mapped address plus the pack's offset and length
            // give the bytes, and the packs are joined into one access unit.
            auto* base = static_cast<const uint8_t*>(mp.mbHandle2VirAddr(packs[i].block));
            out.insert(out.end(), base + packs[i].offset, base + packs[i].offset + packs[i].length);
        }
        // The frame is released only after its bytes are copied out, and the release must report
        // 1.
        EXPECT_EQ(dev.release_stream_frame(chn, &stream), 1);
        return out;
    }

    // True when an IDR of the channel arrives within `frames` frames.
    bool idrWithin(int frames) {
        // An IDR access unit is recognised by its NAL types being exactly SPS, PPS, IDR slice (7,
        // 8, 5); an empty frame ends the search with false.
        for (int i = 0; i < frames; ++i) {
            auto au = frame(QmRv1106Dev::kH264Channel);
            if (au.empty()) return false;
            if (nalTypes(au.data(), au.size()) == std::vector<int>{7, 8, 5}) return true;
        }
        return false;
    }
};

TEST_F(MediaDeviceTest, StartUpBuildsBothGraphsAtTheirSizes) {
    struct Case {
        int h264Mode;
        uint32_t width, height, bufSize, kbps;
    };
    // Code 9 is unknown and runs at the same size, buffer and bit rate as code 7.
    const Case cases[] = {
        {6, 1280, 720, 460800, 2500},
        {5, 640, 480, 153600, 900},
        {7, 1920, 1080, 518400, 6500},
        {9, 1920, 1080, 518400, 6500},  // an unknown code runs full HD
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.h264Mode);
        // The first argument is 7 in every test; only the second, the H.264 code, changes the
        // picture size.
        ASSERT_EQ(dev.init(7, c.h264Mode), 1);

        const auto jpeg = venc(0);
        EXPECT_EQ(jpeg.codec, platform::kCodecJpeg);
        EXPECT_EQ(jpeg.width, 1920u);
        EXPECT_EQ(jpeg.height, 1080u);
        EXPECT_EQ(jpeg.streamBufSize, 345600u);
        EXPECT_EQ(jpeg.rcMode, platform::kRcModeMjpegFixQp);
        EXPECT_EQ(jpeg.qFactor, 90u);
        EXPECT_EQ(jpeg.dstFrameRateNum, 10u);

        const auto h264 = venc(1);
        EXPECT_EQ(h264.codec, platform::kCodecH264);
        EXPECT_EQ(h264.profile, platform::kProfileBaseline);
        EXPECT_EQ(h264.width, c.width);
        EXPECT_EQ(h264.height, c.height);
        EXPECT_EQ(h264.virWidth, c.width);
        // The encoder's maximum size stays 1920x1088 whatever the start-up code.
        EXPECT_EQ(h264.maxWidth, 1920u);
        EXPECT_EQ(h264.maxHeight, 1088u);
        EXPECT_EQ(h264.streamBufSize, c.bufSize);
        EXPECT_EQ(h264.bitRateKbps, c.kbps);
        EXPECT_EQ(h264.gop, 50u);
        EXPECT_EQ(h264.rcMode, platform::kRcModeH264Cbr);
        EXPECT_EQ(h264.gopMode, platform::kGopModeNormalP);

        const auto input = vi(1);
        EXPECT_EQ(input.width, c.width);
        EXPECT_TRUE(input.mirror && input.flip);
        EXPECT_EQ(input.depth, 1u);
        EXPECT_EQ(input.ispBufCount, 2u);
        EXPECT_EQ(input.memoryType, platform::kMemoryTypeDmaBuf);

        // After init both encoder channels are bound to their inputs and the ISP runs.
        EXPECT_TRUE(sim().isBound(0));
        EXPECT_TRUE(sim().isBound(1));
        EXPECT_TRUE(sim().isAiqRunning());
        int w = 0, h = 0;
        EXPECT_EQ(dev.get_current_venc_resolution(1, w, h), 1);
        EXPECT_EQ(w, int(c.width));
        EXPECT_EQ(h, int(c.height));
        // Live video streams from start-up on.
        EXPECT_EQ(nalTypes(frame(1).data(), 64).front(), 7);

        // The first deinit returns 1 and removes both encoders, the system and the ISP; the second
        // finds nothing and returns 0.
        EXPECT_EQ(dev.deinit(), 1);
        EXPECT_FALSE(sim().isVencCreated(0));
        EXPECT_FALSE(sim().isVencCreated(1));
        EXPECT_FALSE(sim().isSysInitialised());
        EXPECT_FALSE(sim().isAiqRunning());
        EXPECT_EQ(dev.deinit(), 0);  // nothing left to tear down
    }
}

// Each start_stream on the JPEG channel yields one still: the frame starts with the JPEG start
// marker FF D8, and a second request within 50 ms returns 0.
TEST_F(MediaDeviceTest, EachJpegRequestGivesOneStill) {
    ASSERT_EQ(dev.init(7, 5), 1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(dev.start_stream(QmRv1106Dev::kJpegChannel), 1);
        auto still = frame(QmRv1106Dev::kJpegChannel);
        ASSERT_GT(still.size(), 1000u);
        EXPECT_EQ(still[0], 0xFF);
        EXPECT_EQ(still[1], 0xD8);
        platform::VencPack pack;
        platform::VencStream stream{&pack, 1};
        EXPECT_EQ(dev.get_stream_frame(QmRv1106Dev::kJpegChannel, &stream, 50), 0);
    }
}

TEST_F(MediaDeviceTest, PacedLiveVideoKeepsUpWithTheRtspSendersPace) {
    // With pacing on, the simulated camera delivers frames at its own 25 fps rate, which the
    // capture-time checks below rely on.
    sim().setVideoPaced(true);
    ASSERT_EQ(dev.init(7, 5), 1);
    // The RTSP sender asks every 40 ms. What it gets must decode as one stream,
    // each frame taken at a tick of the camera's 25 fps: whole frame periods
    // apart in capture time. A busy machine may make the camera miss a tick,
    // which leaves a gap of two; a fraction of a period, or none, means frames
    // not taken at the camera's pace. (How far ahead of real time the camera
    // encodes is measured by bench_media.)
    constexpr int64_t kPeriodUs = 40000;
    const std::string file = path("/live.h264");
    std::ofstream out(file, std::ios::binary);
    // Absolute deadlines (sleep_until plus a fixed step) keep the 40 ms request cadence from
    // drifting by the time each frame call takes.
    auto next = std::chrono::steady_clock::now();
    uint64_t last = 0;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds(kPeriodUs);
        // A bound for "it never came": the sensor's first picture alone may take a while.
        uint64_t at = 0;
        auto au = frame(QmRv1106Dev::kH264Channel, camera_test::bound(2000), &at);
        ASSERT_FALSE(au.empty()) << "request " << i;
        if (i > 0) {
            const int64_t gap = static_cast<int64_t>(at - last);
            // Rounds the gap to the nearest whole period: 80000 us gives (80000 + 20000) / 40000 =
            // 2 and passes; 50000 us rounds to 1 and then fails the equality; 10000 us rounds to 0
            // and fails the first check.
            const int64_t periods = (gap + kPeriodUs / 2) / kPeriodUs;
            EXPECT_GE(periods, 1) << "request " << i << ": " << gap << " us";
            EXPECT_EQ(gap, periods * kPeriodUs) << "request " << i;
        }
        last = at;
        out.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
    }
    out.close();
    // Counting frames in the written file checks that it holds one 640-wide stream and that all 50
    // access units decode as frames.
    auto rows = probe({"-count_frames", "-show_entries", "stream=width,height,nb_read_frames", file});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["width"], "640");
    EXPECT_EQ(rows[0]["nb_read_frames"], "50");
    EXPECT_TRUE(decodesCleanly(file));
}

TEST_F(MediaDeviceTest, ResolutionChangeKeepsTheStartUpBitRate) {
    ASSERT_EQ(dev.init(7, 5), 1);
    // Going from code 5 (640x480) to 1920x1080 changes only the sizes: the bit rate (900) and
    // stream buffer (153600) stay those of start-up, and both input frame rates read -1.
    ASSERT_EQ(dev.change_vi_resolution(1, 1920, 1080), 1);
    const auto h264 = venc(1);
    EXPECT_EQ(h264.width, 1920u);
    EXPECT_EQ(h264.height, 1080u);
    EXPECT_EQ(h264.bitRateKbps, 900u);
    EXPECT_EQ(h264.streamBufSize, 153600u);
    const auto input = vi(1);
    EXPECT_EQ(input.width, 1920u);
    EXPECT_EQ(input.srcFrameRate, -1);
    EXPECT_EQ(input.dstFrameRate, -1);
    EXPECT_TRUE(sim().isBound(1));
    // After the frames encoded before the change, the new size starts with an IDR.
    EXPECT_TRUE(idrWithin(int(platform::sim::SimulatedCamera::kH264Backlog) + 4));
}

TEST_F(MediaDeviceTest, ResolutionChangeLeavesTheGraphBoundWhateverFails) {
    struct Case {
        const char* call;
        int result;  // 0: a failure, and input and encoder keep 1280x720
    };
    // Each case fails one call once; only a failing sysUnBind still lets the change report 1 with
    // the new size, every other failure returns 0 and keeps 1280x720.
    const Case cases[] = {
        {"vencGetChnAttr", 0}, {"viGetChnAttr", 0}, {"vencSetChnAttr", 0},
        {"viSetChnAttr", 0},   {"sysBind", 0},      {"sysUnBind", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(dev.init(7, 6), 1);
        // failNext makes the next call of that name return the given error code.
        ASSERT_TRUE(sim().failNext(c.call, platform::kErrMediaNotReady));
        EXPECT_EQ(dev.change_vi_resolution(1, 640, 480), c.result);
        EXPECT_TRUE(sim().isBound(1));
        EXPECT_FALSE(frame(1).empty());  // live video goes on
        // The expected size follows the result: 1 means 640x480 took effect, 0 means the start-up
        // 1280x720 remains.
        const uint32_t w = c.result ? 640 : 1280, h = c.result ? 480 : 720;
        EXPECT_EQ(venc(1).width, w);
        EXPECT_EQ(venc(1).height, h);
        EXPECT_EQ(vi(1).width, w);
        EXPECT_EQ(vi(1).height, h);
        // Torn down inside the loop so the next case's init builds a fresh graph with no failure
        // armed.
        dev.deinit();
    }
}

TEST_F(MediaDeviceTest, RawFrameWindowIsCopiedRowByRowAtTheFramePitch) {
    // The scene the simulated camera shows is a known grey pattern, so each copied window can be
    // compared byte for byte with it.
    const auto scene = grayPattern(1280, 720);
    writePgm(path("/sim/scene.pgm"), 1280, 720, scene);
    ASSERT_EQ(dev.init(7, 6), 1);

    struct Case {
        uint32_t x, y, width, height;
    };
    // A top-left window, an offset one, and the last row alone (y 719 of 720) at full width, which
    // reaches the frame's final byte.
    for (const Case& c : {Case{0, 0, 640, 480}, Case{100, 50, 320, 240}, Case{0, 719, 1280, 1}}) {
        std::vector<uint8_t> buf(std::size_t(c.width) * c.height, 0);
        sSupportFrame req;
        req.crop = true;
        req.x = c.x;
        req.y = c.y;
        req.width = c.width;
        req.height = c.height;
        req.buf = buf.data();
        req.buf_capacity = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(dev.get_vi_frame(&req, camera_test::bound(5000)), 1);
        // Buffer row r is packed at the window's width; its source is scene row y + r at the
        // 1280-byte pitch, starting at column x.
        for (uint32_t r = 0; r < c.height; ++r)
            ASSERT_EQ(0, std::memcmp(&buf[std::size_t(r) * c.width], &scene[std::size_t(c.y + r) * 1280 + c.x], c.width))
                << "row " << r;
    }

    // Windows that do not fit copy nothing; the frame is given back each time.
    std::vector<uint8_t> buf(640 * 480, 0xAB);
    auto request = [&](uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t capacity, bool crop) {
        sSupportFrame req;
        req.crop = crop;
        req.x = x;
        req.y = y;
        req.width = w;
        req.height = h;
        req.buf = buf.data();
        req.buf_capacity = capacity;
        return dev.get_vi_frame(&req, camera_test::bound(5000));
    };
    // Rejected requests: x 700 + 640 passes 1280; y 300 + 480 passes 720; x 0xFFFFFFFF would wrap
    // to 1 when 2 is added in 32 bits; capacity one byte short; crop false. Each returns 0 and the
    // 0xAB fill stays untouched.
    EXPECT_EQ(request(700, 0, 640, 480, 640 * 480, true), 0);
    EXPECT_EQ(request(0, 300, 640, 480, 640 * 480, true), 0);
    EXPECT_EQ(request(0xFFFFFFFFu, 0, 2, 2, 640 * 480, true), 0);
    EXPECT_EQ(request(0, 0, 640, 480, 640 * 480 - 1, true), 0);
    EXPECT_EQ(request(0, 0, 640, 480, 640 * 480, false), 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(640 * 480, 0xAB));
    EXPECT_EQ(request(0, 0, 640, 480, 640 * 480, true), 1);
    // A null request is refused with 0 rather than dereferenced.
    EXPECT_EQ(dev.get_vi_frame(nullptr, 200), 0);
}

TEST_F(MediaDeviceTest, ImageEffectNeedsTheIsp) {
    // Without a started graph the effect cannot be set.
    EXPECT_EQ(dev.set_ie_mode(1), 0);  // not started
    ASSERT_EQ(dev.init(7, 5), 1);
    // Reads a frame straight from input channel 1: after width*height luma bytes, the next half of
    // that is chroma, and all of it at 128 means a picture without colour.
    auto chromaFlat = [&] {
        platform::ViFrame f;
        EXPECT_EQ(mp.viGetChnFrame(0, 1, &f, camera_test::bound(5000)), 0);
        auto* p = static_cast<const uint8_t*>(mp.mbHandle2VirAddr(f.block));
        const std::size_t luma = std::size_t(f.width) * f.height;
        bool flat = true;
        for (std::size_t i = luma; i < luma + luma / 2 && flat; ++i) flat = p[i] == 128;
        mp.viReleaseChnFrame(0, 1, f);
        return flat;
    };
    EXPECT_FALSE(chromaFlat());
    EXPECT_EQ(dev.set_ie_mode(1), 1);
    EXPECT_TRUE(chromaFlat());
    EXPECT_EQ(dev.set_ie_mode(0), 1);
    EXPECT_FALSE(chromaFlat());
}

TEST_F(MediaDeviceTest, IspFailuresLeaveVideoRunningWithoutEffects) {
    // A failed ISP init or prepare still lets video start (init returns 1), but image effects are
    // then refused.
    for (const char* call : {"aiqSysctlInit", "aiqSysctlPrepare"}) {
        SCOPED_TRACE(call);
        ASSERT_TRUE(sim().failNext(call, platform::kErrMediaNotReady));
        // Call counts accumulate across the loop, so the check uses the difference; only a failed
        // prepare leaves a context to give back.
        const uint64_t deinits = sim().callCount("aiqSysctlDeinit");
        ASSERT_EQ(dev.init(7, 5), 1);
        EXPECT_FALSE(sim().isAiqRunning());
        // A context that could not be prepared is given back.
        EXPECT_EQ(sim().callCount("aiqSysctlDeinit") - deinits, std::string(call) == "aiqSysctlPrepare" ? 1u : 0u);
        EXPECT_EQ(dev.set_ie_mode(1), 0);
        EXPECT_FALSE(frame(1).empty());
        dev.deinit();
    }
}

TEST_F(MediaDeviceTest, VideoInputDeviceIsConfiguredOnlyWhenItIsNot) {
    ASSERT_EQ(dev.init(7, 5), 1);
    // A fresh start configures, enables and binds the input device once each.
    EXPECT_EQ(sim().callCount("viSetDevAttr"), 1u);
    EXPECT_EQ(sim().callCount("viEnableDev"), 1u);
    EXPECT_EQ(sim().callCount("viSetDevBindPipe"), 1u);
    dev.deinit();

    // Already configured and enabled: left as it is.
    sim().reset();
    sim().setVideoPaced(false);
    // The device is configured and enabled by hand, so the counts of 1 below come from these
    // calls: init adds none and skips the pipe binding.
    ASSERT_EQ(mp.sysInit(), 0);
    ASSERT_EQ(mp.viSetDevAttr(0), 0);
    ASSERT_EQ(mp.viEnableDev(0), 0);
    ASSERT_EQ(dev.init(7, 5), 1);
    EXPECT_EQ(sim().callCount("viSetDevAttr"), 1u);
    EXPECT_EQ(sim().callCount("viEnableDev"), 1u);
    EXPECT_EQ(sim().callCount("viSetDevBindPipe"), 0u);
    EXPECT_FALSE(frame(1).empty());
}

TEST_F(MediaDeviceTest, FailedStartUpUnwindsAndFrameCallsFailQuietly) {
    // Each start-up step is failed in turn; init must return 0 and undo what it did (system
    // exited, ISP context released once) without starting audio.
    for (const char* call : {"sysInit", "viSetDevAttr", "viEnableDev", "viSetDevBindPipe", "viSetChnAttr",
                             "viEnableChn", "vencCreateChn", "vencStartRecvFrame", "sysBind"}) {
        SCOPED_TRACE(call);
        sim().reset();
        sim().setVideoPaced(false);
        ASSERT_TRUE(sim().failNext(call, platform::kErrMediaNotReady));
        EXPECT_EQ(dev.init(7, 6), 0);
        EXPECT_EQ(sim().callCount("sysExit"), 1u);
        EXPECT_FALSE(sim().isSysInitialised());
        EXPECT_FALSE(sim().isAiqRunning());
        EXPECT_EQ(sim().callCount("aiqSysctlDeinit"), 1u);
        EXPECT_EQ(sim().callCount("aoSetChnParams"), 0u);  // no audio, no player

        platform::VencPack packs[4];
        platform::VencStream stream{packs, 4};
        EXPECT_EQ(dev.start_stream(0), 0);
        EXPECT_EQ(dev.start_stream(1), 0);
        EXPECT_EQ(dev.get_stream_frame(1, &stream, 10), 0);
        EXPECT_EQ(dev.get_stream_frame(0, &stream, 10), 0);
        EXPECT_EQ(dev.release_stream_frame(1, &stream), 0);
        std::vector<uint8_t> buf(640 * 480);
        sSupportFrame req;
        req.crop = true;
        req.width = 640;
        req.height = 480;
        req.buf = buf.data();
        req.buf_capacity = static_cast<uint32_t>(buf.size());
        EXPECT_EQ(dev.get_vi_frame(&req, 10), 0);
        // Preset to 7 and 9 so any write by the failed call would show.
        int w = 7, h = 9;
        EXPECT_EQ(dev.get_current_venc_resolution(1, w, h), 0);
        EXPECT_EQ(w, 7);
        EXPECT_EQ(h, 9);
        EXPECT_EQ(dev.change_vi_resolution(1, 640, 480), 0);
        EXPECT_EQ(dev.set_ie_mode(1), 0);
        // The failed init left nothing to tear down, so deinit returns 0 as well.
        EXPECT_EQ(dev.deinit(), 0);
    }
}

TEST_F(MediaDeviceTest, QualityCodesMapToPictureSizes) {
    struct Case {
        int mode, width, height;
    };
    // Codes 5, 6 and 7 give their own sizes; any other code, including 4, 0 and -1, gives
    // 1920x1080.
    for (const Case& c : {Case{5, 640, 480}, Case{6, 1280, 720}, Case{7, 1920, 1080}, Case{4, 1920, 1080},
                          Case{0, 1920, 1080}, Case{-1, 1920, 1080}}) {
        int w = 0, h = 0;
        QmRv1106Dev::get_resolution_by_mode(c.mode, w, h);
        EXPECT_EQ(w, c.width) << c.mode;
        EXPECT_EQ(h, c.height) << c.mode;
    }
}

}  // namespace
