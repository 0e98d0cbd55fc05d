// The media stream over a fake frame API: pacing by frame rate, a failed
// camera, restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "stream.h"
#include "test_timing.h"

using namespace RURaDizo::NSQmService;
using namespace std::chrono;

namespace {

// An encoder that always has the next frame: 00 00 00 01 65 <n>.
struct FakeEncoder {
    std::atomic<bool> startOk{true};
    std::atomic<bool> hasFrames{true};
    std::atomic<int> starts{0};
    std::atomic<int> fetches{0};
    // Capture time of frame n: captureBaseUs + n * captureStepUs; 0 gives none.
    std::atomic<uint64_t> captureBaseUs{0};
    uint64_t captureStepUs = 40000;

    H264CameraSource::FrameApi api() {
        return {[this] {
                    ++starts;
                    return startOk.load();
                },
                [this](uint8_t* buf, uint32_t capacity, int, uint64_t* captureUs) {
                    ++fetches;
                    *captureUs = captureBaseUs ? captureBaseUs + fetches * captureStepUs : 0;
                    if (!hasFrames) {
                        std::this_thread::sleep_for(milliseconds(1));
                        return 0;
                    }
                    const uint8_t frame[] = {0, 0, 0, 1, 0x65, static_cast<uint8_t>(fetches.load())};
                    std::memcpy(buf, frame, sizeof frame);
                    return static_cast<int>(sizeof frame);
                }};
    }
};

struct Received {
    std::mutex mutex;
    std::vector<std::pair<Stream::StreamSourceType, rtc::binary>> samples;
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size();
    }
};

std::shared_ptr<Stream> makeStream(FakeEncoder& encoder, uint32_t fps, Received& received,
                                   std::shared_ptr<H264CameraSource>* camera = nullptr) {
    auto video = std::make_shared<H264CameraSource>(fps, 1024, 100, encoder.api());
    if (camera) *camera = video;
    auto stream = std::make_shared<Stream>(video, std::make_shared<DummyAudioSource>());
    stream->setSampleHandler([&received](Stream::StreamSourceType type, uint64_t, rtc::binary sample) {
        std::lock_guard<std::mutex> lock(received.mutex);
        received.samples.emplace_back(type, std::move(sample));
    });
    return stream;
}

}  // namespace

// The most passes a paced chain can make in `elapsed` at `fps`: one per frame
// duration less a sixteenth, and one at the start. A busy machine stretches
// the window the test sleeps, so the limit follows the time that passed.
uint64_t maxPasses(steady_clock::duration elapsed, uint32_t fps) {
    return static_cast<uint64_t>(elapsed / (microseconds(1000000 / fps) * 15 / 16)) + 2;
}

// Waits (a stretched bound) until `n` samples have come.
bool waitForSamples(Received& received, size_t n) {
    const auto deadline = steady_clock::now() + camera_test::bound(seconds(10));
    while (received.count() < n) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

TEST(Stream, SendsLengthPrefixedVideoAtTheFrameRate) {
    // The encoder always has a frame: only the pace holds samples back, to at
    // most one per frame duration (less a sixteenth for clock jitter). A busy
    // machine can only make them later, so what is asserted is that they are
    // never sooner: never a burst of everything the encoder has.
    auto spacing = [](uint32_t fps, int intervals) { return intervals * microseconds(1000000 / fps) * 15 / 16; };
    FakeEncoder encoder;
    Received received;
    std::shared_ptr<H264CameraSource> camera;
    auto stream = makeStream(encoder, 20, received, &camera);
    const auto started = steady_clock::now();
    stream->start();
    ASSERT_TRUE(waitForSamples(received, 10));
    EXPECT_GE(steady_clock::now() - started, spacing(20, 9));
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        ASSERT_FALSE(received.samples.empty());
        EXPECT_EQ(received.samples[0].first, Stream::StreamSourceType::Video);
        EXPECT_EQ(received.samples[0].second.size(), 6u);
        EXPECT_EQ(received.samples[0].second[3], std::byte(2));  // length 2, big-endian
    }
    camera->setFps(0);  // ignored
    EXPECT_EQ(camera->getFps(), 20u);
    camera->setFps(5);
    EXPECT_EQ(camera->sampleDurationUs(), 200000u);
    // The sample already due may come at once; the next four each wait 200 ms.
    const auto slowed = steady_clock::now();
    const size_t before = received.count();
    ASSERT_TRUE(waitForSamples(received, before + 5));
    EXPECT_GE(steady_clock::now() - slowed, spacing(5, 4));
    stream->stop();
}

TEST(Stream, AFailedCameraNeverMakesTheChainSpinAndIsRetried) {
    FakeEncoder encoder;
    encoder.startOk = false;
    Received received;
    auto stream = makeStream(encoder, 25, received);
    const auto begun = steady_clock::now();
    stream->start();
    std::this_thread::sleep_for(milliseconds(400));
    const auto deadline0 = steady_clock::now() + camera_test::bound(seconds(10));
    while (encoder.starts.load() < 2 && steady_clock::now() < deadline0) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_GE(encoder.starts.load(), 2) << "the encoder start is retried";
    // A frame time per pass (40 ms): about 10 passes in 0.4 s, not thousands.
    const uint64_t passes = stream->passes();
    EXPECT_LE(passes, maxPasses(steady_clock::now() - begun, 25));
    EXPECT_EQ(received.count(), 0u) << "empty samples are not handed on";
    encoder.startOk = true;
    const auto deadline = steady_clock::now() + milliseconds(camera_test::bound(2000));
    while (received.count() == 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_GT(received.count(), 0u) << "a camera that comes back is picked up";
    stream->stop();
}

TEST(Stream, NoFrameWithinTheTimeOutIsPacedToo) {
    FakeEncoder encoder;
    encoder.hasFrames = false;
    Received received;
    auto stream = makeStream(encoder, 25, received);
    const auto begun = steady_clock::now();
    stream->start();
    std::this_thread::sleep_for(milliseconds(400));
    const int fetches = encoder.fetches.load();
    EXPECT_LE(static_cast<uint64_t>(fetches), maxPasses(steady_clock::now() - begun, 25));
    stream->stop();
}

TEST(Stream, QuickStopAndStartLeaveOneChain) {
    FakeEncoder encoder;
    Received received;
    auto stream = makeStream(encoder, 25, received);
    for (int i = 0; i < 20; ++i) {
        stream->start();
        stream->stop();
    }
    stream->start();
    EXPECT_TRUE(stream->isRunning());
    const auto begun = steady_clock::now();
    const uint64_t before = stream->passes();
    std::this_thread::sleep_for(milliseconds(400));
    // One chain: about 10 passes in 0.4 s at 25 fps; two or more would double it.
    const uint64_t passes = stream->passes() - before;
    EXPECT_LE(passes, maxPasses(steady_clock::now() - begun, 25));
    stream->stop();
    EXPECT_FALSE(stream->isRunning());
    const uint64_t stopped = stream->passes();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_LE(stream->passes(), stopped + 1);
}

// Frames fetched back to back (a drained backlog) still play one frame
// interval apart; without capture times the stamps still strictly rise.
TEST(Stream, SampleTimesFollowTheCaptureTime) {
    for (bool withCapture : {true, false}) {
        SCOPED_TRACE(withCapture ? "capture times" : "no capture times");
        FakeEncoder encoder;
        H264CameraSource camera(25, 1024, 100, encoder.api());
        camera.start();
        // Frames taken after the stream started, however late a busy machine
        // got to start it.
        if (withCapture) {
            encoder.captureBaseUs = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count());
        }
        uint64_t previous = 0;
        for (int i = 0; i < 5; ++i) {
            camera.loadNextSample();
            const uint64_t t = camera.sampleTimeUs();
            if (i > 0 && withCapture) EXPECT_EQ(t - previous, 40000u);
            if (i > 0) EXPECT_GE(t, previous + 12);
            previous = t;
        }
        camera.stop();
    }
}

namespace {

// Simulated time for the schedule: a wait jumps the clock to its deadline,
// up to a limit; beyond it the stream parks until it is stopped.
class SteppedClock : public Stream::Clock {
public:
    explicit SteppedClock(milliseconds limit) : limit_(start + limit) {}
    Stream::time_point now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeUp, Stream::time_point deadline,
                   const std::function<bool()>& stopped) override {
        if (deadline <= limit_) {
            std::lock_guard<std::mutex> l(mutex_);
            now_ = std::max(now_, deadline);
            return stopped();
        }
        parked_ = true;
        wakeUp.wait(lock, stopped);
        return true;
    }
    void advance(microseconds d) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += d;
    }
    bool parked() const { return parked_; }

    const Stream::time_point start = steady_clock::time_point{} + hours(1);

private:
    std::mutex mutex_;
    Stream::time_point now_ = start;
    const Stream::time_point limit_;
    std::atomic<bool> parked_{false};
};

// A source that always has a frame; its duration and a hook per fetch are the test's.
class ScriptedSource : public StreamSource {
public:
    void start() override {}
    void stop() override {}
    void loadNextSample() override {
        ++loads;
        if (onLoad) onLoad(loads);
    }
    uint64_t sampleTimeUs() override { return 0; }
    uint64_t sampleDurationUs() override { return durationUs.load(); }
    rtc::binary currentSample() override { return {std::byte(1)}; }

    std::atomic<uint64_t> durationUs{100000};
    std::function<void(int)> onLoad;
    int loads = 0;
};

// Milliseconds from the clock's start at which each sample was handed on,
// once the stream has run to the clock's limit.
std::vector<int64_t> sendTimes(SteppedClock& clock, const std::shared_ptr<ScriptedSource>& source) {
    auto stream = std::make_shared<Stream>(source, std::make_shared<DummyAudioSource>(),
                                           std::shared_ptr<SteppedClock>(&clock, [](SteppedClock*) {}));
    std::mutex mutex;
    std::vector<int64_t> times;
    stream->setSampleHandler([&](Stream::StreamSourceType, uint64_t, rtc::binary) {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(duration_cast<microseconds>(clock.now() - clock.start).count());
    });
    stream->start();
    const auto deadline = steady_clock::now() + milliseconds(camera_test::bound(20000));
    while (!clock.parked() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(clock.parked()) << "the stream did not reach the end of the simulated time";
    stream->stop();
    std::lock_guard<std::mutex> lock(mutex);
    return times;
}

}  // namespace

TEST(Stream, FramesGoOutAtStartPlusKDurationsAtTheSetRateWithoutDrift) {
    for (uint32_t fps : {10u, 15u, 24u}) {
        SCOPED_TRACE(fps);
        SteppedClock clock(seconds(60));
        auto source = std::make_shared<ScriptedSource>();
        source->durationUs = 1000000 / fps;
        const auto times = sendTimes(clock, source);
        // From 0 to 60 s inclusive: frame k at k durations, none more.
        const int64_t duration = 1000000 / fps;
        ASSERT_EQ(int64_t(times.size()), 60000000 / duration + 1);
        for (size_t k = 0; k < times.size(); ++k) ASSERT_EQ(times[k], int64_t(k) * duration) << k;
    }
}

TEST(Stream, ALatePassGivesUpTheSlotsItMissedAndANewRateStartsFromTheLastFrame) {
    SteppedClock clock(milliseconds(1200));
    auto source = std::make_shared<ScriptedSource>();
    source->onLoad = [&](int load) {
        if (load == 6) clock.advance(milliseconds(250));  // the sixth frame comes 250 ms late
        if (load == 8) source->durationUs = 50000;        // 20 fps from the eighth on
    };
    const auto times = sendTimes(clock, source);
    const std::vector<int64_t> expected = {0,      100000, 200000, 300000, 400000, 750000,
                                           800000, 900000, 950000, 1000000, 1050000, 1100000,
                                           1150000, 1200000};
    EXPECT_EQ(times, expected);
}

namespace {

// An encoder holding frames already made: those it kept from before the
// stream started, then P-frames and key frames made a while ago (the stream
// is behind) or just now.
struct BackloggedEncoder {
    struct Frame {
        int id;
        bool key;
        bool behind;
    };
    std::deque<Frame> keptFromBefore;
    std::deque<Frame> frames;
    bool keptTaken = false;
    uint64_t startedUs = 0;
    int fetches = 0;

    static uint64_t nowUs() {
        return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    }
    H264CameraSource::FrameApi api() {
        return {[] { return true; },
                [this](uint8_t* buf, uint32_t, int, uint64_t* captureUs) {
                    ++fetches;
                    Frame f;
                    if (!keptFromBefore.empty()) {
                        f = keptFromBefore.front();
                        keptFromBefore.pop_front();
                        *captureUs = startedUs - 1000000;
                    } else if (!keptTaken) {
                        keptTaken = true;  // the encoder is empty once
                        return 0;
                    } else if (!frames.empty()) {
                        f = frames.front();
                        frames.pop_front();
                        // Made after the start; "behind" ones are old by now,
                        // the others never are, however busy the machine.
                        *captureUs = f.behind ? startedUs + 1 : nowUs() + 10000000;
                    } else {
                        return 0;
                    }
                    const uint8_t frame[] = {0, 0, 0, 1, static_cast<uint8_t>(f.key ? 0x65 : 0x41),
                                             static_cast<uint8_t>(f.id)};
                    std::memcpy(buf, frame, sizeof frame);
                    return static_cast<int>(sizeof frame);
                }};
    }
};

}  // namespace

TEST(Stream, ABacklogIsCaughtUpAtAKeyFrameAndNeverByLeavingOutAFrameOthersReferTo) {
    using F = BackloggedEncoder::Frame;
    struct Case {
        const char* name;
        std::vector<F> kept;
        std::vector<F> frames;
        std::vector<int> handedOut;
        uint64_t skipped;
    } cases[] = {
        {"behind, a key frame among the waiting ones",
         {},
         {{1, false, true}, {2, false, true}, {3, true, true}, {4, false, true}, {5, false, true}},
         {3, 4, 5},
         2},
        {"behind, no key frame: every frame in order",
         {},
         {{1, false, true}, {2, false, true}, {3, false, true}, {4, false, true}, {5, false, true}},
         {1, 2, 3, 4, 5},
         0},
        {"behind, the key frame beyond the look-ahead",
         {},
         {{1, false, true}, {2, false, true}, {3, false, true}, {4, true, true}, {5, false, true}},
         {1, 4, 5},
         2},
        {"on time: one frame per fetch, nothing skipped",
         {},
         {{1, false, false}, {2, true, false}, {3, false, false}},
         {1, 2, 3},
         0},
        {"frames kept from before the start are passed over",
         {{1, true, true}, {2, false, true}},
         {{3, true, false}, {4, false, false}},
         {3, 4},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackloggedEncoder encoder;
        encoder.keptFromBefore.assign(c.kept.begin(), c.kept.end());
        encoder.frames.assign(c.frames.begin(), c.frames.end());
        encoder.startedUs = BackloggedEncoder::nowUs();
        H264CameraSource camera(25, 1024, 100, encoder.api());
        camera.start();
        // Frames made "behind" are then more than a frame time (40 ms) old.
        std::this_thread::sleep_for(milliseconds(60));
        std::vector<int> out;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            camera.loadNextSample();
            const auto sample = camera.currentSample();
            if (sample.empty()) break;
            out.push_back(std::to_integer<int>(sample.back()));
        }
        EXPECT_EQ(out, c.handedOut);
        EXPECT_EQ(camera.skippedFrames(), c.skipped);
        if (!c.frames.front().behind && c.kept.empty())
            EXPECT_EQ(encoder.fetches, int(c.handedOut.size()) + 1) << "no fetch ahead";
        camera.stop();
    }
}
