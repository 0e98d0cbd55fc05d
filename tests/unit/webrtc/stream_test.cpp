// The media stream over a fake frame API: pacing by frame rate, a failed
// camera, restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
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
