// The started device service over a media platform that records what it is
// asked: start-up from the board's files and settings, and the listeners that
// change the live video, the volume and the stored settings.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "event/notice_center.h"
#include "fake_media_platform.h"
#include "platform/clock.h"
#include "rtsp_pause_slot.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::VktPlatformDeviceService;
using RURaDizo::NSQmTools::QmVktConfig;
namespace rtsp_pause_slot = RURaDizo::NSQmService::rtsp_pause_slot;

namespace {

// Records every picture size the H.264 encoder is set to, and can refuse.
class ResizingPlatform : public device_test::FakeMediaPlatform {
public:
    // sizesMutex guards sizes; takeSizes copies and clears under the same lock, so each step sees
    // only the sizes set since the last take.
    std::mutex sizesMutex;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    // When set, vencGetChnAttr returns -1; vencSetChnAttr never fails in this class.
    std::atomic<bool> refuseAttr{false};

    int vencGetChnAttr(int chn, platform::VencChnAttr* attr) override {
        if (refuseAttr) return -1;
        return FakeMediaPlatform::vencGetChnAttr(chn, attr);
    }
    // Records only channel 1, the one the tests treat as the H.264 encoder, and returns 0 without
    // calling the base.
    int vencSetChnAttr(int chn, const platform::VencChnAttr& attr) override {
        std::lock_guard<std::mutex> lock(sizesMutex);
        if (chn == 1) sizes.emplace_back(attr.width, attr.height);
        return 0;
    }
    std::vector<std::pair<uint32_t, uint32_t>> takeSizes() {
        std::lock_guard<std::mutex> lock(sizesMutex);
        auto s = sizes;
        sizes.clear();
        return s;
    }
};

// One board, one platform and one started service for the whole program: the
// settings and the media device are process-wide.
struct World {
    device_test::BoardRoot board;
    std::shared_ptr<ResizingPlatform> media = std::make_shared<ResizingPlatform>();
    std::mutex rtspMutex;
    std::vector<bool> rtspCalls;

    // The chip holds serial 5000 (0x1388 at bytes 2..3) and the card file asks for sd. The
    // platform and the RTSP handler are installed before startService so that start-up already
    // uses them.
    World() {
        std::vector<uint8_t> chip(128, 0);
        chip[2] = 0x13;
        chip[3] = 0x88;  // serial 5000
        board.write("/sys/class/spi_master/spi2/spi2.0/version", chip);
        board.write("/mnt/sdcard/video_cfg", std::string("ViQuality=sd\n"));
        board.mkdir("/data");
        platform::setMediaPlatform(media);
        // Records every RTSP pause (false) and resume (true) in order, under rtspMutex.
        rtsp_pause_slot::setRtspProcessingVideoStreamHandler([this](bool on) {
            std::lock_guard<std::mutex> lock(rtspMutex);
            rtspCalls.push_back(on);
        });
        // The media device's one-second waits pass at once.
        auto clock = std::make_shared<platform::ManualClock>();
        clock->setAutoAdvance(true);
        platform::setClock(clock);
        VktPlatformDeviceService::getInstance().startService();
        platform::setClock(nullptr);
    }
    std::vector<bool> takeRtspCalls() {
        std::lock_guard<std::mutex> lock(rtspMutex);
        auto c = rtspCalls;
        rtspCalls.clear();
        return c;
    }
};

// All tests share this one started service, so each test begins from the volume, quality and IR
// mode the earlier tests left.
World& world() {
    static World* w = new World();  // lives to process exit with the singletons it set up
    return *w;
}

// Emits on the notice center singleton, then waits in EventLog::waitIdle before the caller checks
// any effects.
void emitAndWait(const std::function<void(NS_ZToolKit::QmNoticeCenter*)>& emit) {
    emit(NS_ZToolKit::QmNoticeCenter::getInstance());
    device_test::EventLog::waitIdle();
}

}  // namespace

TEST(DeviceService, StartUpTakesIdentityVariantAndVideoCfg) {
    auto& w = world();
    auto& service = VktPlatformDeviceService::getInstance();
    EXPECT_EQ(service.getCameraSN(), "0000005000");
    // Serial 5000 falls in the 1..5100 range, hence ZR.1.0.0 with a motor and light sensor 0.
    EXPECT_EQ(service.getHwVersion(), "ZR.1.0.0");
    EXPECT_EQ(service.getCameraModel(), "Kestrel");
    EXPECT_TRUE(service.hasMotor());
    EXPECT_EQ(service.getRldrSensorType(), 0);
    // "ViQuality=sd" on the card overrides the stored default and is stored.
    EXPECT_EQ(service.getVideoQuality(), 5);
    EXPECT_EQ(QmVktConfig::getInstance().getVideoQuality(), 5);
    // Volume 40 and IR mode 3 are the start-up values; the later volume and IR tests end on these
    // same values.
    EXPECT_EQ(service.getVolume(), 40);
    EXPECT_EQ(service.getIrMode(), 3);
    (void)w;
}

TEST(DeviceService, ChangeVideoSizeRecordsAndStoresOnlyWhatTookEffect) {
    auto& w = world();
    auto& service = VktPlatformDeviceService::getInstance();
    auto& config = QmVktConfig::getInstance();
    using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Step {
        const char* name;
        uint8_t quality;
        bool save;
        bool refuse;
        Sizes sizes;  // set on the H.264 encoder
        int live, stored;
        std::vector<bool> rtsp;  // RTSP sender paused and resumed
    };
    // The steps run in order, each starting from the state the last one left. An unchanged or
    // unknown code does nothing and does not touch RTSP. A change without saving moves only the
    // live size. A refused change still pauses and resumes RTSP but is neither recorded nor
    // stored. Every emit must reach exactly one listener.
    const std::vector<Step> steps = {
        {"same size, save set: nothing", 5, true, false, {}, 5, 5, {}},
        {"HD without saving", 6, false, false, {{1280, 720}}, 6, 5, {false, true}},
        {"FHD saved", 7, true, false, {{1920, 1080}}, 7, 7, {false, true}},
        {"FHD again", 7, true, false, {}, 7, 7, {}},
        {"unknown code", 8, true, false, {}, 7, 7, {}},
        {"platform refuses: nothing recorded or stored", 5, true, true, {}, 7, 7, {false, true}},
        {"SD saved", 5, true, false, {{640, 480}}, 5, 5, {false, true}},
    };
    ASSERT_EQ(service.getVideoQuality(), 5);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        w.media->refuseAttr = s.refuse;
        emitAndWait([&](auto* c) { EXPECT_EQ(c->emit("change_video_size", s.quality, s.save), 1); });
        EXPECT_EQ(w.media->takeSizes(), s.sizes);
        EXPECT_EQ(service.getVideoQuality(), s.live);
        EXPECT_EQ(config.getVideoQuality(), s.stored);
        EXPECT_EQ(w.takeRtspCalls(), s.rtsp);
    }
    // Refusal is switched off again so later tests see a working platform.
    w.media->refuseAttr = false;
}

TEST(DeviceService, SaveVideoSizeStoresOnly) {
    auto& w = world();
    auto& service = VktPlatformDeviceService::getInstance();
    auto& config = QmVktConfig::getInstance();
    const int live = service.getVideoQuality();
    // Only codes 5..7 are stored; 9 and 4 keep the previous stored value. The live size never
    // changes and the encoder is never resized.
    for (uint8_t q : {7, 9, 6, 4, 5}) {
        const int before = config.getVideoQuality();
        emitAndWait([&](auto* c) { EXPECT_EQ(c->emit("save_video_size", q), 1); });
        EXPECT_EQ(config.getVideoQuality(), (q >= 5 && q <= 7) ? q : before) << int(q);
        EXPECT_EQ(service.getVideoQuality(), live);
    }
    EXPECT_TRUE(w.media->takeSizes().empty());
}

TEST(DeviceService, VolumeIsAppliedUncheckedAndStored) {
    auto& w = world();
    auto& service = VktPlatformDeviceService::getInstance();
    // The volume goes to the audio output and into the config without any range check. Ending on
    // 40 restores the start-up value.
    for (uint8_t v : {4, 100, 40}) {
        emitAndWait([&](auto* c) { EXPECT_EQ(c->emit("set_volume", v), 1); });
        EXPECT_EQ(w.media->lastAoVolume, v);
        EXPECT_EQ(service.getVolume(), v);
        EXPECT_EQ(QmVktConfig::getInstance().getVolume(), v);
    }
}

TEST(DeviceService, IrModeOnlyOneToThree) {
    world();
    auto& service = VktPlatformDeviceService::getInstance();
    struct Case {
        int mode;
        int expected;
    };
    // Values outside 1..3 are ignored: 2 sets 2, 0 and 4 keep 2, 1 sets 1, -1 keeps 1, and 3 sets
    // 3, the start-up mode.
    for (const Case& c : std::vector<Case>{{2, 2}, {0, 2}, {4, 2}, {1, 1}, {-1, 1}, {3, 3}}) {
        service.setIrMode(c.mode);
        EXPECT_EQ(service.getIrMode(), c.expected) << c.mode;
        EXPECT_EQ(QmVktConfig::getInstance().getIrMode(), c.expected) << c.mode;
    }
}

TEST(DeviceService, SecondStartDoesNothingAndStopEnds) {
    world();
    auto& service = VktPlatformDeviceService::getInstance();
    service.startService();
    // One listener per event, not two.
    emitAndWait([&](auto* c) { EXPECT_EQ(c->emit("save_video_size", uint8_t(5)), 1); });
    service.stopService();
    // A second stopService is expected to return without effect.
    service.stopService();
}
