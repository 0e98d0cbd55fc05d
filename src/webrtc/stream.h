#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "dispatch_queue.h"
#include "h264_sample.h"
#include "rtc/common.hpp"

namespace RURaDizo {
namespace NSQmService {

// One source of samples for a Stream.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Fetches the next sample into the source (may wait for the encoder).
    virtual void loadNextSample() = 0;
    // Time stamp of the current sample, microseconds from the source's start.
    virtual uint64_t sampleTimeUs() = 0;
    virtual uint64_t sampleDurationUs() = 0;
    virtual rtc::binary currentSample() = 0;
};

// H.264 access units from the camera's encoder, through the device service's
// frame API, in length-prefixed form.
class H264CameraSource : public StreamSource {
public:
    struct FrameApi {
        std::function<bool()> startH264Stream;
        // Copies one access unit into buf; its size, 0 or less for none.
        // captureUs receives the frame's capture time (microseconds of the
        // monotonic clock), 0 when the encoder gave none.
        std::function<int(uint8_t* buf, uint32_t capacity, int timeoutMs, uint64_t* captureUs)> getH264Frame;
    };
    // Frames taken from the encoder ahead of the one handed out, while behind.
    static constexpr size_t kLookAhead = 3;

    H264CameraSource(uint32_t fps, uint32_t bufferBytes, uint32_t timeoutMs, FrameApi api);
    ~H264CameraSource() override;

    void start() override;
    void stop() override;
    // The oldest frame not yet handed out. While behind, the frames the
    // encoder already holds are taken ahead too, and a key frame among them
    // makes the older ones go.
    void loadNextSample() override;
    uint64_t sampleTimeUs() override { return sampleTime_; }
    uint64_t sampleDurationUs() override { return sampleDuration_.load(); }
    rtc::binary currentSample() override { return sample_; }

    void setFps(uint32_t fps);
    uint32_t getFps() const { return fps_.load(); }
    bool startH264Stream();
    bool stopH264Stream();
    bool isRunning() const { return running_.load(); }

    // For tests: frames left out to catch up with the encoder.
    uint64_t skippedFrames() const { return skipped_.load(); }

private:
    struct Frame {
        rtc::binary sample;
        uint64_t timeUs = 0;     // stamp, monotonic microseconds
        uint64_t captureUs = 0;  // as the encoder gave it, 0 for none
        bool key = false;
    };
    bool fetch(int timeoutMs);
    bool behind(const Frame& frame) const;

    FrameApi api_;
    std::atomic<uint32_t> fps_;
    std::atomic<uint64_t> sampleDuration_;
    uint64_t sampleTime_ = 0;
    std::chrono::steady_clock::time_point startTime_{};
    uint64_t lastFrameUs_ = 0;  // monotonic time of the previous frame
    std::atomic<bool> running_{false};
    std::unique_ptr<uint8_t[]> buffer_;
    const uint32_t bufferSize_;
    const uint32_t timeoutMs_;
    bool encoderStarted_ = false;
    bool freshStart_ = false;
    std::deque<Frame> lookAhead_;
    rtc::binary sample_;
    std::atomic<uint64_t> skipped_{0};
};

// Fills the audio place of a Stream; never has a sample.
class DummyAudioSource : public StreamSource {
public:
    void start() override {}
    void stop() override {}
    void loadNextSample() override {}
    uint64_t sampleTimeUs() override { return UINT64_MAX; }
    uint64_t sampleDurationUs() override { return UINT64_MAX; }
    rtc::binary currentSample() override { return {}; }
};

// Pulls samples from its sources on its own queue "StreamQueue" and hands each
// to the sample handler, one per sample duration: the k-th goes out at
// start + k x duration, so the rate is the set one and does not drift.
class Stream : public std::enable_shared_from_this<Stream> {
public:
    enum class StreamSourceType { Audio = 0, Video = 1 };
    using SampleHandler = std::function<void(StreamSourceType, uint64_t sampleTimeUs, rtc::binary sample)>;
    using time_point = std::chrono::steady_clock::time_point;

    // The time the schedule is kept in. Tests pass one of their own.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual time_point now() { return std::chrono::steady_clock::now(); }
        // Waits under the lock until the deadline or until stopped() holds;
        // true when stopped.
        virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wakeUp,
                               time_point deadline, const std::function<bool()>& stopped) {
            return wakeUp.wait_until(lock, deadline, stopped);
        }
    };

    Stream(std::shared_ptr<StreamSource> video, std::shared_ptr<StreamSource> audio,
           std::shared_ptr<Clock> clock = std::make_shared<Clock>());
    ~Stream();

    void start();
    void stop();
    void setSampleHandler(SampleHandler handler) { sampleHandler_ = std::move(handler); }
    bool isRunning();

    const std::shared_ptr<StreamSource> video;
    const std::shared_ptr<StreamSource> audio;

    // For tests: passes made since construction.
    uint64_t passes() const { return passes_.load(); }

private:
    void sendSample(uint64_t generation);
    std::shared_ptr<StreamSource> pickNextSample();

    const std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    bool running_ = false;
    // Each start begins a new chain; a pass of an older one ends itself, so a
    // quick stop and start never leaves two chains running.
    uint64_t generation_ = 0;
    // The schedule: pass k is due at scheduleStart_ + k x scheduleStep_.
    time_point scheduleStart_{};
    std::chrono::microseconds scheduleStep_{0};
    uint64_t slot_ = 0;
    rtc::synchronized_callback<StreamSourceType, uint64_t, rtc::binary> sampleHandler_;
    std::atomic<uint64_t> passes_{0};
    DispatchQueue queue_{"StreamQueue", 1, "rtc_stream"};
};

}  // namespace NSQmService
}  // namespace RURaDizo
