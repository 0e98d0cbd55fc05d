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
    lookAhead_.clear();
    freshStart_ = true;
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

bool H264CameraSource::fetch(int timeoutMs) {
    uint64_t captureUs = 0;
    const int n = api_.getH264Frame(buffer_.get(), bufferSize_, timeoutMs, &captureUs);
    if (n <= 0) {
        // Finding that the encoder holds nothing more is no failure.
        if (timeoutMs > 0) PrintE("H264CameraSource: Failed to get H264 frame, size: %d", n);
        return false;
    }
    Frame frame;
    ConvertStartCodesToLengthPrefixed(buffer_.get(), static_cast<size_t>(n), frame.sample);
    if (frame.sample.empty()) return false;
    // Stamped with the capture time, so frames fetched back to back still
    // play one frame interval apart; counted from the start of the stream,
    // which every stamp follows.
    lastFrameUs_ = liveFrameTimeUs(captureUs, monotonicUs(std::chrono::steady_clock::now()), lastFrameUs_);
    frame.timeUs = lastFrameUs_;
    frame.captureUs = captureUs;
    frame.key = IsKeyFrame(frame.sample);
    lookAhead_.push_back(std::move(frame));
    return true;
}

bool H264CameraSource::behind(const Frame& frame) const {
    // Older than one sample duration: an encoder that runs at least at the
    // stream's rate has newer frames waiting. Without a capture time there
    // is no telling, so the encoder is asked.
    if (frame.captureUs == 0) return true;
    const uint64_t now = monotonicUs(std::chrono::steady_clock::now());
    return now > frame.captureUs && now - frame.captureUs > sampleDuration_.load();
}

void H264CameraSource::loadNextSample() {
    sample_.clear();
    if (!running_) return;
    if (!encoderStarted_ && !startH264Stream()) return;
    if (freshStart_) {
        // What the encoder kept while nobody read is old, and no viewer of
        // this start waits for any of it: the stream begins with the next
        // frame made. (More than any encoder holds.)
        freshStart_ = false;
        for (int i = 0; i < 64 && fetch(0); ++i) {
        }
        skipped_ += lookAhead_.size();
        lookAhead_.clear();
    }
    if (lookAhead_.empty() && !fetch(static_cast<int>(timeoutMs_))) return;
    // The stream takes one frame per duration, so an encoder that runs
    // faster builds a backlog, and with it delay. Frames are never left out
    // at random: each P-frame refers to the one before it, and a gap would
    // spoil the picture up to the next key frame. Instead, while behind, the
    // frames the encoder already holds are taken ahead (a few at most), and
    // when a key frame is among them the older ones go: nothing after a key
    // frame refers to anything before it. A larger lag stays with the
    // encoder, which then drops whole pictures before encoding them.
    while (lookAhead_.size() < kLookAhead && behind(lookAhead_.back())) {
        if (!fetch(0)) break;
    }
    for (size_t i = lookAhead_.size(); i-- > 1;) {
        if (lookAhead_[i].key) {
            lookAhead_.erase(lookAhead_.begin(), lookAhead_.begin() + static_cast<std::ptrdiff_t>(i));
            skipped_ += i;
            break;
        }
    }
    Frame& next = lookAhead_.front();
    sample_.swap(next.sample);
    sampleTime_ = next.timeUs - monotonicUs(startTime_);
    lookAhead_.pop_front();
}

void H264CameraSource::stop() {
    if (!running_) {
        PrintW("H264CameraSource: Already stopped");
        return;
    }
    PrintI("H264CameraSource: Stopping...");
    running_ = false;
    sample_.clear();
    lookAhead_.clear();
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

Stream::Stream(std::shared_ptr<StreamSource> videoSource, std::shared_ptr<StreamSource> audioSource,
               std::shared_ptr<Clock> clock)
    : video(std::move(videoSource)), audio(std::move(audioSource)), clock_(std::move(clock)) {}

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
    // The first pass is due at once; its duration sets the schedule.
    scheduleStart_ = clock_->now();
    scheduleStep_ = std::chrono::microseconds(0);
    slot_ = 0;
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
    auto stopped = [&] { return !running_ || generation != generation_; };
    if (stopped()) return;
    ++passes_;
    // The wait releases the lock, so a stop cuts it short and a frame-rate
    // change is not held up (it applies from the next slot).
    const time_point due = scheduleStart_ + scheduleStep_ * static_cast<int64_t>(slot_);
    if (clock_->waitUntil(lock, wakeUp_, due, stopped)) return;
    auto source = pickNextSample();
    source->loadNextSample();
    rtc::binary sample = source->currentSample();
    // A pass without a frame takes its slot too, so a failed camera never
    // makes the chain spin.
    if (!sample.empty()) {
        const auto type = source == video ? StreamSourceType::Video : StreamSourceType::Audio;
        sampleHandler_(type, source->sampleTimeUs(), std::move(sample));
    }
    const std::chrono::microseconds step(std::min<uint64_t>(source->sampleDurationUs(), 10000000));
    if (step != scheduleStep_) {
        // A new rate starts a new schedule from this slot.
        scheduleStart_ = due;
        scheduleStep_ = step;
        slot_ = 1;
    } else {
        ++slot_;
    }
    // A pass that ended after the next slot began (a busy machine, a slow
    // encoder) gives up the slots it missed rather than making them good in
    // a burst: never more than one frame per slot, and the grid stays.
    const auto now = clock_->now();
    if (step.count() > 0 && scheduleStart_ + step * static_cast<int64_t>(slot_) < now) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - scheduleStart_);
        slot_ = static_cast<uint64_t>((elapsed + step - std::chrono::microseconds(1)) / step);
    }
    queue_.dispatch([this, generation] { sendSample(generation); });
}

}  // namespace NSQmService
}  // namespace RURaDizo
