#include "stream.h"

#include <algorithm>

#include "Util/logger.h"
#include "frame_time.h"

namespace RURaDizo {
namespace NSQmService {

namespace {

// steady_clock is the monotonic clock the capture times are read from.
uint64_t monotonicUs(std::chrono::steady_clock::time_point t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

}  // namespace

// ---------------------------------------------------------------------------
// H264CameraSource

H264CameraSource::H264CameraSource(uint32_t fps, uint32_t bufferBytes, uint32_t timeoutMs, FrameApi api)
    : api_(std::move(api)), fps_(fps ? fps : 24), sampleDuration_(1000000 / (fps ? fps : 24)),
      buffer_(new uint8_t[bufferBytes]), bufferSize_(bufferBytes), timeoutMs_(timeoutMs) {
    sample_.reserve(bufferBytes);
    PrintI("H264CameraSource: Created with FPS=%u, buffer=%u bytes, timeout=%u ms", fps_.load(), bufferSize_,
           timeoutMs_);
}

H264CameraSource::~H264CameraSource() {
    stop();
    PrintI("H264CameraSource: Destroyed");
}

void H264CameraSource::start() {
    if (running_) {
        PrintW("H264CameraSource: Already running");
        return;
    }
    PrintI("H264CameraSource: Starting...");
    // Running even when the encoder refused: every later fetch retries its
    // start, paced by the stream, so a camera that comes back is picked up.
    running_ = true;
    sampleTime_ = 0;
    sample_.clear();
    startTime_ = std::chrono::steady_clock::now();
    lastFrameUs_ = monotonicUs(startTime_);
    if (startH264Stream()) {
        PrintI("H264CameraSource: Started successfully");
    } else {
        PrintE("H264CameraSource: Failed to start H264 stream");
    }
}

bool H264CameraSource::startH264Stream() {
    if (encoderStarted_) {
        PrintW("H264CameraSource: H264 stream already started");
        return true;
    }
    PrintI("H264CameraSource: Starting H264 stream...");
    if (api_.startH264Stream && api_.startH264Stream()) {
        encoderStarted_ = true;
        PrintI("H264CameraSource: H264 stream started successfully");
        return true;
    }
    PrintE("H264CameraSource: Failed to start H264 stream");
    return false;
}

void H264CameraSource::loadNextSample() {
    sample_.clear();
    if (!running_) return;
    if (!encoderStarted_ && !startH264Stream()) return;
    uint64_t captureUs = 0;
    const int n = api_.getH264Frame(buffer_.get(), bufferSize_, static_cast<int>(timeoutMs_), &captureUs);
    if (n <= 0) {
        PrintE("H264CameraSource: Failed to get H264 frame, size: %d", n);
        return;
    }
    // Stamped with the capture time, so frames fetched back to back still
    // play one frame interval apart; counted from the start of the stream,
    // which every stamp follows.
    lastFrameUs_ = liveFrameTimeUs(captureUs, monotonicUs(std::chrono::steady_clock::now()), lastFrameUs_);
    sampleTime_ = lastFrameUs_ - monotonicUs(startTime_);
    ConvertStartCodesToLengthPrefixed(buffer_.get(), static_cast<size_t>(n), sample_);
}

void H264CameraSource::stop() {
    if (!running_) {
        PrintW("H264CameraSource: Already stopped");
        return;
    }
    PrintI("H264CameraSource: Stopping...");
    running_ = false;
    sample_.clear();
    sampleTime_ = 0;
    stopH264Stream();
    PrintI("H264CameraSource: Stopped");
}

bool H264CameraSource::stopH264Stream() {
    // The encoder channel keeps running for its other readers; only the mark goes.
    if (encoderStarted_) {
        PrintI("H264CameraSource: Stopping H264 stream...");
        encoderStarted_ = false;
        PrintI("H264CameraSource: H264 stream stopped successfully");
    } else {
        PrintW("H264CameraSource: H264 stream not started");
    }
    return true;
}

void H264CameraSource::setFps(uint32_t fps) {
    if (fps == 0) {
        PrintW("H264CameraSource: Invalid FPS value 0, ignoring");
        return;
    }
    const uint32_t old = fps_.exchange(fps);
    sampleDuration_ = 1000000 / fps;
    PrintI("H264CameraSource: FPS changed from %u to %u (sample duration: %lu us)", old, fps,
           static_cast<unsigned long>(sampleDuration_.load()));
}

// ---------------------------------------------------------------------------
// Stream

Stream::Stream(std::shared_ptr<StreamSource> videoSource, std::shared_ptr<StreamSource> audioSource)
    : video(std::move(videoSource)), audio(std::move(audioSource)) {}

Stream::~Stream() { stop(); }

bool Stream::isRunning() {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void Stream::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    running_ = true;
    const uint64_t generation = ++generation_;
    nextDue_ = std::chrono::steady_clock::now();
    audio->start();
    video->start();
    queue_.dispatch([this, generation] { sendSample(generation); });
}

void Stream::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        running_ = false;
        ++generation_;
        queue_.clearPending();
        audio->stop();
        video->stop();
    }
    wakeUp_.notify_all();
}

std::shared_ptr<StreamSource> Stream::pickNextSample() {
    // The video wins a tie; with the dummy audio source it always wins.
    return video->sampleTimeUs() <= audio->sampleTimeUs() ? video : audio;
}

void Stream::sendSample(uint64_t generation) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto current = [&] { return running_ && generation == generation_; };
    if (!current()) return;
    ++passes_;
    // At most one sample per duration. Slightly less than a whole duration,
    // so that a cap equal to the encoder's own rate never lets its backlog
    // (and with it the delay) grow from clock jitter. A pass without a frame
    // waits too, so a failed camera never makes the chain spin.
    if (!wakeUp_.wait_until(lock, nextDue_, [&] { return !current(); })) {
        auto source = pickNextSample();
        source->loadNextSample();
        const uint64_t duration = std::min<uint64_t>(source->sampleDurationUs(), 10000000);
        const auto now = std::chrono::steady_clock::now();
        nextDue_ = std::max(nextDue_ + std::chrono::microseconds(duration - duration / 16), now);
        rtc::binary sample = source->currentSample();
        if (!sample.empty()) {
            const auto type = source == video ? StreamSourceType::Video : StreamSourceType::Audio;
            sampleHandler_(type, source->sampleTimeUs(), std::move(sample));
        }
        queue_.dispatch([this, generation] { sendSample(generation); });
    }
}

}  // namespace NSQmService
}  // namespace RURaDizo
