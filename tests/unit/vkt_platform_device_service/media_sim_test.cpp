// The simulated camera through the media platform port: what it encodes is
// checked with ffprobe and ffmpeg, what it captures against the scene file.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "media_test_support.h"
#include "test_timing.h"
#include "scene.h"

using namespace media_test;
using platform::MediaChannel;
using platform::MediaModule;

namespace {

// Fixture whose tests drive the simulated camera only through the platform media port `mp`; each
// test starts from the reset camera and temporary board root that BoardRootTest sets up.
class SimCameraTest : public BoardRootTest {
protected:
    platform::MediaPlatform& mp = platform::media();

    // VI channel `chn` bound to VENC channel `chn`, receiving.
    void startGraph(int chn, int width, int height, int32_t codec, uint32_t kbps = 2500) {
        // System set-up runs once per camera reset. A test that starts two graphs (channel 0 JPEG
        // and channel 1 H.264) therefore initialises the system only on the first call.
        if (!sim().isSysInitialised()) {
            ASSERT_EQ(mp.sysInit(), 0);
            ASSERT_EQ(mp.viSetDevAttr(0), 0);
            ASSERT_EQ(mp.viEnableDev(0), 0);
        }
        platform::ViChnAttr vi;
        vi.width = width;
        vi.height = height;
        vi.maxWidth = 1920;
        vi.maxHeight = 1088;
        // Depth 1 lets a caller hold one VI frame at a time;
        // HeldFramesOutliveTheirChannelAndViDepthIsKept relies on a second get returning
        // kErrMediaNoBuffer.
        vi.depth = 1;
        ASSERT_EQ(mp.viSetChnAttr(0, chn, vi), 0);
        ASSERT_EQ(mp.viEnableChn(0, chn), 0);
        ASSERT_EQ(mp.vencCreateChn(chn, vencAttr(width, height, codec, kbps)), 0);
        // The VI channel is bound to its encoder before receiving starts. JPEG channels are armed
        // for one picture per request, which still() renews. H.264 channels are given -1, and the
        // tests take up to 100 units from one start.
        ASSERT_EQ(mp.sysBind(vi_(chn), venc_(chn)), 0);
        ASSERT_EQ(mp.vencStartRecvFrame(chn, codec == platform::kCodecJpeg ? 1 : -1), 0);
    }

    // At 25 fps with GOP 50, H.264 access units 0, 50, 100 and so on are IDRs carrying SPS and
    // PPS. qFactor is the setting used by the JPEG channel.
    static platform::VencChnAttr vencAttr(int width, int height, int32_t codec, uint32_t kbps) {
        platform::VencChnAttr a;
        a.codec = codec;
        a.maxWidth = 1920;
        a.maxHeight = 1088;
        a.width = a.virWidth = width;
        a.height = a.virHeight = height;
        a.gop = 50;
        a.srcFrameRateNum = a.dstFrameRateNum = 25;
        a.srcFrameRateDen = a.dstFrameRateDen = 1;
        a.bitRateKbps = kbps;
        a.qFactor = 90;
        return a;
    }
    // Both helpers name device 0, the only VI device the graph enables.
    static MediaChannel vi_(int chn) { return MediaChannel{MediaModule::Vi, 0, chn}; }
    static MediaChannel venc_(int chn) { return MediaChannel{MediaModule::Venc, 0, chn}; }

    // One encoded frame, its packs joined; empty when none came. The first
    // full-HD frame (the scene built, the encoder made) can take seconds on a
    // busy machine.
    std::vector<uint8_t> take(int chn, int timeoutMs = camera_test::bound(20000)) {
        // Up to four packs are taken per frame. Each pack points into a media block, so its bytes
        // are copied out through mbHandle2VirAddr before the stream is released.
        platform::VencPack packs[4];
        platform::VencStream stream{packs, 4};
        int ret = mp.vencGetStream(chn, &stream, timeoutMs);
        EXPECT_EQ(ret, 0);
        // An empty result both records the failure and lets callers assert on emptiness, as the
        // 100-unit test does.
        if (ret != 0) return {};
        std::vector<uint8_t> out;
        for (uint32_t i = 0; i < stream.packCount; ++i) {
            auto* base = static_cast<const uint8_t*>(mp.mbHandle2VirAddr(packs[i].block));
            EXPECT_NE(base, nullptr);
            if (base) out.insert(out.end(), base + packs[i].offset, base + packs[i].offset + packs[i].length);
        }
        // The release comes after every pack is copied, so the returned vector does not depend on
        // the block staying mapped.
        EXPECT_EQ(mp.vencReleaseStream(chn, &stream), 0);
        return out;
    }

    // Assumes channel 0 was started as JPEG. Re-arming for one frame before taking gives exactly
    // one picture per call.
    std::vector<uint8_t> still() {
        EXPECT_EQ(mp.vencStartRecvFrame(0, 1), 0);
        return take(0);
    }

    // Copies only the luma plane: the first width*height bytes of the frame. The frame is released
    // before returning so that the depth-1 channel can hand out the next one.
    std::vector<uint8_t> lumaOfViFrame(int chn) {
        platform::ViFrame frame;
        EXPECT_EQ(mp.viGetChnFrame(0, chn, &frame, camera_test::bound(5000)), 0);
        auto* base = static_cast<const uint8_t*>(mp.mbHandle2VirAddr(frame.block));
        std::vector<uint8_t> y(base, base + std::size_t(frame.width) * frame.height);
        EXPECT_EQ(mp.viReleaseChnFrame(0, chn, frame), 0);
        return y;
    }

    // ffmpeg prints lines such as "lavfi.signalstats.YAVG=200.1"; these become stats["YAVG"] =
    // 200.1. For a file with several frames, later frames overwrite earlier values. The tests pass
    // single JPEGs.
    std::map<std::string, double> signalStats(const std::string& file) {
        auto r = run({"ffmpeg", "-v", "error", "-i", file, "-vf", "signalstats,metadata=mode=print:file=-", "-f", "null",
                      "-"});
        EXPECT_EQ(r.exitStatus, 0) << r.output;
        std::map<std::string, double> stats;
        std::istringstream lines(r.output);
        std::string line;
        while (std::getline(lines, line)) {
            const std::string prefix = "lavfi.signalstats.";
            auto eq = line.find('=');
            // rfind(prefix, 0) == 0 tests that the line starts with the prefix. Lines without '='
            // are skipped.
            if (line.rfind(prefix, 0) == 0 && eq != std::string::npos)
                stats[line.substr(prefix.size(), eq - prefix.size())] = std::atof(line.c_str() + eq + 1);
        }
        return stats;
    }

    // Concatenates the units as they are. For H.264 this makes a raw Annex B stream that ffprobe
    // and ffmpeg read directly.
    void writeAll(const std::string& file, const std::vector<std::vector<uint8_t>>& units) {
        std::ofstream out(file, std::ios::binary);
        for (auto& u : units) out.write(reinterpret_cast<const char*>(u.data()), u.size());
    }
};

TEST_F(SimCameraTest, HundredAccessUnitsAreConstrainedBaselineH264) {
    startGraph(1, 1920, 1080, platform::kCodecH264, 6500);
    std::vector<std::vector<uint8_t>> units;
    // Units 0 and 50 must be SPS, PPS, IDR (types 7, 8, 5); every other unit is a single non-IDR
    // slice (type 1).
    for (int i = 0; i < 100; ++i) {
        units.push_back(take(1));
        ASSERT_FALSE(units.back().empty()) << "access unit " << i;
        auto types = nalTypes(units.back().data(), units.back().size());
        if (i % 50 == 0) {
            // Parameter sets in-band before every IDR (GOP 50).
            EXPECT_EQ(types, (std::vector<int>{7, 8, 5})) << "access unit " << i;
        } else {
            EXPECT_EQ(types, (std::vector<int>{1})) << "access unit " << i;
        }
    }
    const std::string file = path("/out.h264");
    writeAll(file, units);
    auto rows = probe({"-count_frames", "-select_streams", "v:0", "-show_entries",
                       "stream=codec_name,profile,width,height,nb_read_frames", file});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["codec_name"], "h264");
    EXPECT_EQ(rows[0]["profile"], "Constrained Baseline");
    EXPECT_EQ(rows[0]["width"], "1920");
    EXPECT_EQ(rows[0]["height"], "1080");
    // The count of 100 shows that each access unit decodes to exactly one frame.
    EXPECT_EQ(rows[0]["nb_read_frames"], "100");
    EXPECT_TRUE(decodesCleanly(file));
}

TEST_F(SimCameraTest, SizeChangeIsAnsweredByAnIdrOfTheNewSize) {
    startGraph(1, 640, 480, platform::kCodecH264, 900);
    std::vector<std::vector<uint8_t>> units;
    for (int i = 0; i < 10; ++i) units.push_back(take(1));

    // The binding is dropped before either side's size changes and restored afterwards; the same
    // order is used again in the luminance test.
    ASSERT_EQ(mp.sysUnBind(vi_(1), venc_(1)), 0);
    platform::VencChnAttr venc;
    ASSERT_EQ(mp.vencGetChnAttr(1, &venc), 0);
    venc.width = venc.virWidth = 1280;
    venc.height = venc.virHeight = 720;
    ASSERT_EQ(mp.vencSetChnAttr(1, venc), 0);
    platform::ViChnAttr vi;
    ASSERT_EQ(mp.viGetChnAttr(0, 1, &vi), 0);
    vi.width = 1280;
    vi.height = 720;
    ASSERT_EQ(mp.viSetChnAttr(0, 1, vi), 0);
    ASSERT_EQ(mp.sysBind(vi_(1), venc_(1)), 0);
    // Frames encoded before the change are still handed out, then the new size.
    for (int i = 0; i < 30; ++i) units.push_back(take(1));

    const std::string file = path("/resized.h264");
    writeAll(file, units);
    auto frames = probe({"-show_entries", "frame=width,height,pict_type", file});
    // 10 units before the change plus 30 after. Exactly 40 frames means no unit was lost or merged
    // around the change.
    ASSERT_EQ(frames.size(), 40u);
    std::size_t firstNew = 0;
    // firstNew counts the leading 640x480 frames. It can exceed 10, because frames already encoded
    // at the old size are handed out first.
    while (firstNew < frames.size() && frames[firstNew]["width"] == "640") {
        EXPECT_EQ(frames[firstNew]["height"], "480");
        ++firstNew;
    }
    ASSERT_GE(firstNew, 10u);
    ASSERT_LT(firstNew, frames.size());
    EXPECT_EQ(frames[firstNew]["pict_type"], "I");
    for (std::size_t i = firstNew; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]["width"], "1280") << i;
        EXPECT_EQ(frames[i]["height"], "720") << i;
    }
    // Units and probed frames share one index, since every unit is one frame. This checks that the
    // first new-size frame carries its parameter sets in band.
    EXPECT_EQ(nalTypes(units[firstNew].data(), units[firstNew].size()), (std::vector<int>{7, 8, 5}));
    EXPECT_TRUE(decodesCleanly(file));
}

TEST_F(SimCameraTest, UnreadStreamDropsInputFramesNeverEncodedOnes) {
    // Pacing makes input frames arrive over time, so a backlog can build up while nothing reads.
    sim().setVideoPaced(true);
    startGraph(1, 640, 480, platform::kCodecH264, 900);
    // Nobody reads: after the backlog fills, input frames are let go.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls in real time for up to 5 s until at least 3 input frames have been dropped on channel
    // 1.
    while (sim().droppedFrames(1) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(sim().droppedFrames(1), 3u);

    std::vector<std::vector<uint8_t>> units;
    // The backlog must already be queued, so these takes use a zero timeout. The four takes after
    // it wait for newly encoded frames.
    for (std::size_t i = 0; i < platform::sim::SimulatedCamera::kH264Backlog; ++i) units.push_back(take(1, 0));
    for (int i = 0; i < 4; ++i) units.push_back(take(1, camera_test::bound(1000)));
    const std::string file = path("/gap.h264");
    writeAll(file, units);
    auto rows = probe({"-count_frames", "-show_entries", "stream=nb_read_frames", file});
    ASSERT_EQ(rows.size(), 1u);
    // Every taken unit must decode to a frame and the whole file must decode without error. Losing
    // input frames must not break the references between encoded ones.
    EXPECT_EQ(rows[0]["nb_read_frames"], std::to_string(units.size()));
    EXPECT_TRUE(decodesCleanly(file));
}

TEST_F(SimCameraTest, StillIsFreshFullHdJpegOnePerRequest) {
    // The uniform 60 grey scene, at 320x180, is scaled up to the 1920x1080 still.
    writePgm(path("/sim/scene.pgm"), 320, 180, std::vector<uint8_t>(320 * 180, 60));
    startGraph(0, 1920, 1080, platform::kCodecJpeg);
    // The still taken at start (before the scene changes) is never read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    writePgm(path("/sim/scene.pgm"), 320, 180, std::vector<uint8_t>(320 * 180, 200));
    sim().reloadScene();

    auto jpeg = still();
    // 0xFF 0xD8 is the JPEG start-of-image marker.
    ASSERT_GT(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    const std::string file = path("/still.jpg");
    writeAll(file, {jpeg});
    auto rows = probe({"-show_entries", "stream=codec_name,width,height", file});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["codec_name"], "mjpeg");
    EXPECT_EQ(rows[0]["width"], "1920");
    EXPECT_EQ(rows[0]["height"], "1080");
    EXPECT_TRUE(decodesCleanly(file));
    // Average luma near 200 shows the still came from the reloaded scene. A still made from the 60
    // scene would fail this.
    EXPECT_NEAR(signalStats(file)["YAVG"], 200, 1.0);

    // One still per request: nothing more comes without another.
    platform::VencPack pack;
    platform::VencStream stream{&pack, 1};
    // With no new request, a 100 ms wait for a one-pack stream ends in kErrMediaNoData.
    EXPECT_EQ(mp.vencGetStream(0, &stream, 100), platform::kErrMediaNoData);
}

TEST_F(SimCameraTest, BlackAndWhiteEffectFlattensChroma) {
    startGraph(0, 1920, 1080, platform::kCodecJpeg);
    startGraph(1, 640, 480, platform::kCodecH264, 900);
    const std::string colour = path("/colour.jpg"), mono = path("/mono.jpg");
    writeAll(colour, {still()});
    // The colour check guards the later SATAVG == 0 check, which would pass trivially if the
    // pattern were already grey.
    EXPECT_GT(signalStats(colour)["SATAVG"], 5.0);  // the test pattern has colour

    std::string sensor;
    // The sensor name comes from enumeration and is passed to aiqSysctlInit with the board's
    // iqfiles directory.
    ASSERT_EQ(mp.aiqEnumStaticMetas(0, &sensor), 0);
    platform::AiqContext* ctx = mp.aiqSysctlInit(sensor, path("/etc/iqfiles"), nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    // Attribute value 1 is what this test sets to get the black-and-white effect; the checks below
    // show its result.
    ASSERT_EQ(mp.aieSetAttrib(ctx, platform::AieAttrib{1}), 0);
    writeAll(mono, {still()});
    EXPECT_EQ(signalStats(mono)["SATAVG"], 0.0);

    platform::ViFrame frame;
    ASSERT_EQ(mp.viGetChnFrame(0, 1, &frame, 200), 0);
    auto* base = static_cast<const uint8_t*>(mp.mbHandle2VirAddr(frame.block));
    const std::size_t luma = std::size_t(frame.width) * frame.height;
    // After the luma plane comes luma/2 bytes of chroma. Every one of them must be 128, the
    // neutral chroma value. For 640x480 this is 153600 bytes.
    for (std::size_t i = luma; i < luma + luma / 2; ++i) ASSERT_EQ(base[i], 128) << i;
    EXPECT_EQ(mp.viReleaseChnFrame(0, 1, frame), 0);
    EXPECT_EQ(mp.aiqSysctlDeinit(ctx), 0);
}

TEST_F(SimCameraTest, LuminanceEqualsTheSceneScaledToTheChannel) {
    const auto scene = grayPattern(1280, 720);
    writePgm(path("/sim/scene.pgm"), 1280, 720, scene);
    startGraph(1, 1280, 720, platform::kCodecH264);
    // At equal size the captured luma must equal the scene byte for byte.
    EXPECT_EQ(lumaOfViFrame(1), scene);

    // A grey PNG gives the same plane.
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-i", path("/sim/scene.pgm"), "-y", path("/sim/scene.png")}).exitStatus, 0);
    // Removing the PGM leaves the PNG as the only scene file.
    std::filesystem::remove(path("/sim/scene.pgm"));
    sim().reloadScene();
    EXPECT_EQ(lumaOfViFrame(1), scene);

    // Scaled down: what ffmpeg's area scaler makes of it, give or take rounding.
    std::filesystem::remove(path("/sim/scene.png"));
    const auto big = grayPattern(1920, 1080);
    writePgm(path("/sim/scene.pgm"), 1920, 1080, big);
    // As in the size-change test, the binding is dropped before the VI channel is resized. The
    // frames read afterwards come straight from VI.
    ASSERT_EQ(mp.sysUnBind(vi_(1), venc_(1)), 0);
    platform::ViChnAttr vi;
    ASSERT_EQ(mp.viGetChnAttr(0, 1, &vi), 0);
    vi.width = 640;
    vi.height = 480;
    ASSERT_EQ(mp.viSetChnAttr(0, 1, vi), 0);
    sim().reloadScene();
    auto got = lumaOfViFrame(1);
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-i", path("/sim/scene.pgm"), "-vf", "scale=640:480:flags=area", "-f",
                   "rawvideo", "-pix_fmt", "gray", "-y", path("/ref.gray")})
                  .exitStatus,
              0);
    auto ref = readFile(path("/ref.gray"));
    ASSERT_EQ(got.size(), ref.size());
    double sum = 0;
    for (std::size_t i = 0; i < got.size(); ++i) sum += std::abs(int(got[i]) - int(ref[i]));
    // The mean absolute difference must stay under 2. Over 640*480 = 307200 pixels, the summed
    // difference must be below 614400.
    EXPECT_LT(sum / got.size(), 2.0);
}

// The scene file is reloaded on change without reloadScene. A file that fails to decode makes the
// camera fall back to a moving test pattern.
TEST_F(SimCameraTest, SceneFileIsReloadedWhenItChangesAndABadOneFallsBackToThePattern) {
    writePgm(path("/sim/scene.pgm"), 640, 480, std::vector<uint8_t>(640 * 480, 30));
    startGraph(1, 640, 480, platform::kCodecH264);
    EXPECT_EQ(lumaOfViFrame(1), std::vector<uint8_t>(640 * 480, 30));

    writePgm(path("/sim/scene.pgm"), 640, 480, std::vector<uint8_t>(640 * 480, 90));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Polls in real time for up to 3 s until the first pixel shows the rewritten value 90.
    while (lumaOfViFrame(1)[0] != 90 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(lumaOfViFrame(1), std::vector<uint8_t>(640 * 480, 90));

    // Exactly 20 bytes: a header promising 640*480 pixels followed by only 5 pixel bytes.
    writeFile(path("/sim/scene.pgm"), "P5\n640 480\n255\nshort", 20);
    sim().reloadScene();
    // Two consecutive frames differing shows the pattern, not a static scene, is in use.
    auto a = lumaOfViFrame(1), b = lumaOfViFrame(1);
    EXPECT_NE(a, b);  // the moving pattern
}

// With one pack per NAL unit, the three packs of an IDR unit share one block and sit back to back.
TEST_F(SimCameraTest, PacksPerNalUnitShareOneBlock) {
    sim().setPackPerNal(true);
    startGraph(1, 640, 480, platform::kCodecH264, 900);
    platform::VencPack packs[4];
    platform::VencStream stream{packs, 4};
    ASSERT_EQ(mp.vencGetStream(1, &stream, 5000), 0);
    ASSERT_EQ(stream.packCount, 3u);  // SPS, PPS, IDR slice
    auto* base = static_cast<const uint8_t*>(mp.mbHandle2VirAddr(packs[0].block));
    // offset accumulates pack lengths. Each pack must start where the previous one ended, so the
    // packs tile the block from 0.
    uint32_t offset = 0;
    const int expected[] = {7, 8, 5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(packs[i].block, packs[0].block);
        EXPECT_EQ(packs[i].offset, offset);
        EXPECT_EQ(nalTypes(base + packs[i].offset, packs[i].length), std::vector<int>{expected[i]});
        offset += packs[i].length;
    }
    ASSERT_EQ(mp.vencReleaseStream(1, &stream), 0);

    // Less room than NAL units: the last pack carries the rest. A new
    // channel starts with an IDR.
    platform::VencChnAttr attr;
    ASSERT_EQ(mp.vencGetChnAttr(1, &attr), 0);
    // Destroying and recreating the channel with its own attributes makes the next unit an IDR
    // again. The binding is restored and receiving restarted, as in startGraph.
    ASSERT_EQ(mp.vencDestroyChn(1), 0);
    ASSERT_EQ(mp.vencCreateChn(1, attr), 0);
    ASSERT_EQ(mp.sysBind(vi_(1), venc_(1)), 0);
    ASSERT_EQ(mp.vencStartRecvFrame(1, -1), 0);
    // Room for only 2 packs: SPS goes alone and the second pack holds PPS and the IDR slice
    // together.
    stream = platform::VencStream{packs, 2};
    ASSERT_EQ(mp.vencGetStream(1, &stream, 5000), 0);
    ASSERT_EQ(stream.packCount, 2u);
    base = static_cast<const uint8_t*>(mp.mbHandle2VirAddr(packs[0].block));
    EXPECT_EQ(nalTypes(base + packs[0].offset, packs[0].length), std::vector<int>{7});
    EXPECT_EQ(nalTypes(base + packs[1].offset, packs[1].length), (std::vector<int>{8, 5}));
    ASSERT_EQ(mp.vencReleaseStream(1, &stream), 0);
}

// A held encoded pack stays readable after its channel is destroyed, and the VI depth of 1 is
// honoured.
TEST_F(SimCameraTest, HeldFramesOutliveTheirChannelAndViDepthIsKept) {
    startGraph(1, 640, 480, platform::kCodecH264, 900);
    platform::VencPack pack;
    platform::VencStream stream{&pack, 1};
    ASSERT_EQ(mp.vencGetStream(1, &stream, 5000), 0);
    platform::ViFrame frame, second;
    ASSERT_EQ(mp.viGetChnFrame(0, 1, &frame, 200), 0);
    EXPECT_EQ(mp.viGetChnFrame(0, 1, &second, 200), platform::kErrMediaNoBuffer);  // depth 1

    // The channel is destroyed while both the pack and the VI frame are still held.
    ASSERT_EQ(mp.vencDestroyChn(1), 0);
    auto* bytes = static_cast<const uint8_t*>(mp.mbHandle2VirAddr(pack.block));
    EXPECT_EQ(nalTypes(bytes, pack.length).front(), 7);  // still readable
    EXPECT_EQ(mp.vencReleaseStream(1, &stream), 0);
    // Releasing the same stream a second time is refused with kErrMediaNoBuffer.
    EXPECT_EQ(mp.vencReleaseStream(1, &stream), platform::kErrMediaNoBuffer);
    EXPECT_EQ(mp.viReleaseChnFrame(0, 1, frame), 0);
    // Once the channel is gone, getting a stream reports kErrMediaNotReady.
    EXPECT_EQ(mp.vencGetStream(1, &stream, 0), platform::kErrMediaNotReady);
}

// Failure injection: failNext(name, code, count) makes the next count calls of name return code.
TEST_F(SimCameraTest, InjectedFailuresComeTheGivenNumberOfTimes) {
    // Unknown call names are rejected with false.
    EXPECT_FALSE(sim().failNext("noSuchCall", -1));
    ASSERT_TRUE(sim().failNext("sysInit", platform::kErrMediaNotReady, 2));
    EXPECT_EQ(mp.sysInit(), platform::kErrMediaNotReady);
    EXPECT_EQ(mp.sysInit(), platform::kErrMediaNotReady);
    EXPECT_EQ(mp.sysInit(), 0);
    // The failing calls are counted too, so two failures plus one success give 3.
    EXPECT_EQ(sim().callCount("sysInit"), 3u);

    // Without a count, one call fails: the first lookup below gives nullptr and the second
    // succeeds.
    ASSERT_TRUE(sim().failNext("mbHandle2VirAddr", -1));
    int x = 0;
    platform::MbHandle block = nullptr;
    // The block wraps the caller's own variable, so a successful lookup returns &x.
    ASSERT_EQ(mp.sysCreateMB(&block, &x, sizeof x), 0);
    EXPECT_EQ(mp.mbHandle2VirAddr(block), nullptr);
    EXPECT_EQ(mp.mbHandle2VirAddr(block), &x);
    EXPECT_EQ(mp.mbReleaseMB(block), 0);

    // The same from the environment, for whole-process tests.
    ::setenv("CAMERA_SIM_FAIL", "viEnableDev:0xA0FF8010:1,aoSendFrame:-5", 1);
    // The environment variable is read by reset(). Entries are comma-separated name:code with an
    // optional :count. It is unset straight away so later resets, such as TearDown's, do not
    // inject again.
    sim().reset();
    ::unsetenv("CAMERA_SIM_FAIL");
    ASSERT_EQ(mp.sysInit(), 0);
    ASSERT_EQ(mp.viSetDevAttr(0), 0);
    EXPECT_EQ(mp.viEnableDev(0), platform::kErrMediaNotReady);
    EXPECT_EQ(mp.viEnableDev(0), 0);
    platform::AudioFrame frame;
    EXPECT_EQ(mp.aoSendFrame(0, 0, frame, -1), -5);
}

// With audio pacing on, the test checks wall time, the bytes written to the output file and the
// end-of-stream count.
TEST_F(SimCameraTest, PacedAudioPlaysAtTheStreamRate) {
    sim().setAudioPaced(true);
    platform::AudioAttr attr;
    attr.sampleRate = 16000;
    attr.bitWidth = platform::kBitWidth16;
    attr.soundMode = platform::kSoundModeMono;
    attr.frameCount = 4;
    attr.frameSamples = 1024;
    ASSERT_EQ(mp.aoSetPubAttr(0, attr), 0);
    ASSERT_EQ(mp.aoEnable(0), 0);
    ASSERT_EQ(mp.aoSetChnParams(0, 0), 0);
    ASSERT_EQ(mp.aoEnableChn(0, 0), 0);
    // 1024 bytes of 16-bit mono is 512 samples, 32 ms at 16 kHz.
    std::vector<uint8_t> pcm(1024, 7);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {  // 10 x 32 ms of 16 kHz mono
        platform::AudioFrame frame;
        ASSERT_EQ(mp.sysCreateMB(&frame.block, pcm.data(), 1024), 0);
        frame.length = 1024;
        ASSERT_EQ(mp.aoSendFrame(0, 0, frame, -1), 0);
        mp.mbReleaseMB(frame.block);
    }
    ASSERT_EQ(mp.aoWaitEos(0, 0, -1), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // The total is 320 ms; the bound is 300 ms, allowing for timer slack.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    // All ten frames reach the output file: 10 * 1024 = 10240 bytes.
    EXPECT_EQ(readFile(sim().audioOutputPath()).size(), 10240u);
    EXPECT_EQ(sim().audioStreamsEnded(), 1u);
}

// ---- Scene file decoding --------------------------------------------------------

struct PnmCase {
    // One decoding case. Width, height and firstLuma are checked only when ok is true.
    const char* name;
    std::string bytes;
    bool ok;
    int width, height;
    int firstLuma;
};

// The header followed by `pixels` copies of one byte value.
std::string pnm(const std::string& header, std::size_t pixels, char value) { return header + std::string(pixels, value); }

// Cases cover accepted grey and colour files, rescaling of a smaller maxval (15 becomes 255), and
// refused files: short pixel data (15 of 16 bytes), 16-bit samples, zero width, a width of 4097
// with no pixel bytes, the ASCII P2 format, no whitespace after the header, and empty input.
TEST(SceneDecodingTest, PgmAndPpmFilesAreCheckedBeforeUse) {
    const PnmCase cases[] = {
        {"grey with comment", pnm("P5\n# made by hand\n4 2\n255\n", 8, char(77)), true, 4, 2, 77},
        {"colour white", pnm("P6 2 2 255\n", 12, char(255)), true, 2, 2, 255},
        {"4-bit grey rescaled", pnm("P5 2 2 15\n", 4, char(15)), true, 2, 2, 255},
        {"truncated pixels", pnm("P5 4 4 255\n", 15, char(1)), false, 0, 0, 0},
        {"16-bit", pnm("P5 2 2 65535\n", 8, char(1)), false, 0, 0, 0},
        {"zero width", pnm("P5 0 2 255\n", 0, char(1)), false, 0, 0, 0},
        {"too large", "P5 4097 2 255\n", false, 0, 0, 0},
        {"ascii grey", "P2 1 1 255\n9\n", false, 0, 0, 0},
        {"no space before pixels", "P5 1 1 255", false, 0, 0, 0},
        {"empty", "", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        platform::sim::Image420 image;
        std::string error;
        const bool ok = platform::sim::decodePnm(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                                 &image, &error);
        EXPECT_EQ(ok, c.ok) << c.name << ": " << error;
        // A mismatch in ok has already been reported; geometry is only compared when both sides
        // agree on success.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(image.width, c.width) << c.name;
        EXPECT_EQ(image.height, c.height) << c.name;
        EXPECT_EQ(image.y[0], c.firstLuma) << c.name;
        // Every accepted case is grey or white, so chroma must be neutral 128.
        EXPECT_EQ(image.u[0], 128) << c.name;
    }
}

}  // namespace
