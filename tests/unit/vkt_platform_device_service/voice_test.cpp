// Voice prompts: the queue, the player thread and the volumes, heard through
// the simulated camera's speaker file.

#include <chrono>
#include <thread>

#include "test_timing.h"
#include "Util/logger.h"
#include "media_test_support.h"
#include "rockdev/qm_rv1106_dev.h"

using namespace media_test;
using RURaDizo::NSQmTools::QmRv1106Dev;

namespace {

// Log channel that keeps the content of every record it receives, so a test can check that an
// exact line was logged; SetUp adds a new one for each test and TearDown removes it.
class LogCapture : public toolkit::LogChannel {
public:
    LogCapture() : toolkit::LogChannel("voice_test_capture") {}
    // Runs once for each record delivered to this channel. It appends the record under the mutex
    // and wakes any has() call that is waiting.
    void write(const toolkit::Logger&, const toolkit::LogContextPtr& ctx) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(ctx->content());
        cv_.notify_all();
    }
    // Records reach the channels on the writer's thread: wait a little for them.
    bool has(const std::string& line) {
        std::unique_lock<std::mutex> lock(mutex_);
        // True as soon as a record whose whole content equals `line` has arrived, false if
        // camera_test::bound(2 s) passes first; a line that only contains the text does not match.
        return cv_.wait_for(lock, camera_test::bound(std::chrono::seconds(2)),
                            [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// Each test starts from the device singleton freshly initialised with init(7, 5), which must
// return 1, and ends with deinit, so the player thread and its queue never carry over between
// tests.
class VoiceTest : public BoardRootTest {
protected:
    QmRv1106Dev& dev = QmRv1106Dev::getInstance();

    void SetUp() override {
        BoardRootTest::SetUp();
        // As in the process, records from several threads go through the writer.
        static const bool writerSet = [] {
            toolkit::Logger::getInstance().setWriter(std::make_shared<toolkit::AsyncLogWriter>());
            return true;
        }();
        (void)writerSet;
        // The capture is added before dev.init, so records that init logs reach it;
        // VolumesOutsideFiveToHundredAreRefused depends on this for the AI volume line.
        log_ = std::make_shared<LogCapture>();
        toolkit::Logger::getInstance().add(log_);
        ASSERT_EQ(dev.init(7, 5), 1);
    }
    void TearDown() override {
        dev.deinit();
        // Removal is by name, and every LogCapture has the same name.
        toolkit::Logger::getInstance().del(log_->name());
        BoardRootTest::TearDown();
    }

    // A prompt file of `size` bytes whose bytes tell where they came from.
    std::vector<uint8_t> prompt(const std::string& name, std::size_t size, uint8_t tag) {
        std::vector<uint8_t> bytes(size);
        // Byte i is (tag + 31·i) mod 256; with tag 1 that gives 1, 32, 63, 94… A frame that is
        // dropped, repeated or shifted, or a prompt played out of order, therefore shows up as a
        // mismatch.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(tag + i * 31);
        writeFile(path("/oem/usr/etc/" + name), bytes.data(), bytes.size());
        return bytes;
    }
    static std::vector<uint8_t> wholeFrames(const std::vector<uint8_t>& bytes) {
        // Keeps only whole 1024-byte frames from the start of the file: 3000 bytes give 2048 and
        // 5000 give 4096. The 44 header bytes are included, since played output is compared from
        // byte 0.
        return std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 1024 * 1024);
    }
    std::vector<uint8_t> played() { return readFile(sim().audioOutputPath()); }

    std::shared_ptr<LogCapture> log_;
};

TEST_F(VoiceTest, QueuedPromptsPlayInOrderInWholeFrames) {
    auto first = prompt("di.wav", 3000, 1);     // two frames; the last 952 bytes are not played
    auto second = prompt("as.wav", 5000, 100);  // four frames
    dev.play_voice("/oem/usr/etc/di.wav");
    dev.play_voice("/oem/usr/etc/as.wav");
    // Each prompt counts as one ended stream, so the test waits for two.
    ASSERT_TRUE(sim().waitAudioStreamsEnded(2, std::chrono::seconds(10)));
    auto expected = wholeFrames(first);
    auto tail = wholeFrames(second);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(played(), expected);
    // Two frames, the end marker, four frames, the end marker.
    EXPECT_EQ(sim().callCount("aoSendFrame"), 8u);
    // The output channel is enabled once per prompt.
    EXPECT_EQ(sim().callCount("aoEnableChn"), 2u);
}

TEST_F(VoiceTest, HeaderOnlyAndMissingPromptsDoNotStopTheQueue) {
    // A 44-byte file holds no whole frame, and missing.wav cannot be read. The player has to move
    // past both so that wifi_success.wav's two frames are all that is heard.
    prompt("empty.wav", 44, 9);
    auto last = prompt("wifi_success.wav", 2048, 50);
    dev.play_voice("/oem/usr/etc/empty.wav");
    dev.play_voice("/oem/usr/etc/missing.wav");
    dev.play_voice("/oem/usr/etc/wifi_success.wav");
    ASSERT_TRUE(sim().waitAudioStreamsEnded(2, std::chrono::seconds(10)));
    EXPECT_EQ(played(), last);
}

TEST_F(VoiceTest, RefusedFramesAreSentAgainAfterABackOff) {
    auto bytes = prompt("day_mode.wav", 3072, 3);
    // The first three aoSendFrame calls are refused. 3072 bytes make three frames plus the end
    // marker, which is four calls; with the three refused attempts that is seven. Every frame
    // still plays exactly once and in order.
    ASSERT_TRUE(sim().failNext("aoSendFrame", platform::kErrMediaNotReady, 3));
    dev.play_voice("/oem/usr/etc/day_mode.wav");
    ASSERT_TRUE(sim().waitAudioStreamsEnded(1, std::chrono::seconds(10)));
    EXPECT_EQ(played(), bytes);
    EXPECT_EQ(sim().callCount("aoSendFrame"), 4u + 3u);
}

TEST_F(VoiceTest, APromptWhoseFramesKeepBeingRefusedIsGivenUp) {
    prompt("night_mode.wav", 4096, 7);
    auto next = prompt("auto_night_mode.wav", 2048, 70);
    // Eight refusals in a row. night_mode.wav is given up without any of its frames heard and
    // without an end marker. Its eight attempts plus auto_night_mode.wav's two frames and end
    // marker make 11 calls, and only one stream ends.
    ASSERT_TRUE(sim().failNext("aoSendFrame", platform::kErrMediaNotReady, 8));
    dev.play_voice("/oem/usr/etc/night_mode.wav");
    dev.play_voice("/oem/usr/etc/auto_night_mode.wav");
    ASSERT_TRUE(sim().waitAudioStreamsEnded(1, std::chrono::seconds(10)));
    EXPECT_EQ(played(), next);
    EXPECT_EQ(sim().callCount("aoSendFrame"), 8u + 3u);
    EXPECT_EQ(sim().audioStreamsEnded(), 1u);
}

TEST_F(VoiceTest, EndlessRefusalsDoNotHoldUpTheStop) {
    prompt("upgrading.wav", 4096, 1);
    // So many refusals that the player can only stop by being torn down.
    ASSERT_TRUE(sim().failNext("aoSendFrame", platform::kErrMediaNotReady, 1000000));
    dev.play_voice("/oem/usr/etc/upgrading.wav");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Two send attempts show that the player is inside its resend loop before the tear-down
    // starts.
    while (sim().callCount("aoSendFrame") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(sim().callCount("aoSendFrame"), 2u);
    // A player that kept resending would never let the tear-down join it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev.deinit(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(camera_test::bound(5000)));
    // The player stopped resending within a handful of attempts, and the refused prompt never
    // counts as ended.
    EXPECT_LE(sim().callCount("aoSendFrame"), 8u);
    EXPECT_EQ(sim().audioStreamsEnded(), 0u);
}

TEST_F(VoiceTest, OutputChannelFailureEndsThePlayer) {
    prompt("start_scanning.wav", 2048, 1);
    prompt("stop_scanning.wav", 2048, 2);
    // Only the first aoEnableChn call fails.
    ASSERT_TRUE(sim().failNext("aoEnableChn", platform::kErrMediaNotReady));
    dev.play_voice("/oem/usr/etc/start_scanning.wav");
    dev.play_voice("/oem/usr/etc/stop_scanning.wav");
    // A fixed 200 ms window, because no stream end ever arrives to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The second prompt makes no further enable attempt, which shows that the player thread itself
    // has ended.
    EXPECT_EQ(sim().callCount("aoEnableChn"), 1u);
    EXPECT_EQ(sim().callCount("aoSendFrame"), 0u);
    EXPECT_TRUE(played().empty());
    EXPECT_TRUE(log_->has("ao enable channel fail, reason = a0ff8010"));
}

TEST_F(VoiceTest, VolumesOutsideFiveToHundredAreRefused) {
    // Logged by dev.init during SetUp, not by any call in this test.
    EXPECT_TRUE(log_->has("Set AI volume: 100 %"));
    EXPECT_EQ(dev.set_ao_volume(40), 1);
    EXPECT_TRUE(log_->has("Set AO volume: 40 %"));
    // 4 and 101 lie just outside the accepted range of 5 to 100, on each side.
    for (int bad : {4, 101, -1}) {
        EXPECT_EQ(dev.set_ao_volume(bad), 0);
        EXPECT_EQ(dev.set_ai_volume(bad), 0);
        EXPECT_TRUE(log_->has("Volume: " + std::to_string(bad) + " is invalid"));
    }
    // The refused AO calls left the volume that was set earlier at 40.
    EXPECT_EQ(sim().aoVolume(), 40);
    // Both ends of the range are accepted.
    for (int good : {5, 100}) {
        EXPECT_EQ(dev.set_ao_volume(good), 1);
        EXPECT_EQ(sim().aoVolume(), good);
    }
}

}  // namespace
