/*
 * Simulates the camera's media platform in one process-wide SimulatedCamera. Video input channels
 * render NV12 frames from the Scene on request. Each created encoder channel runs a worker thread
 * that encodes scene pictures into a backlog; vencGetStream hands frames out and vencReleaseStream
 * takes them back into a pool. Audio output writes PCM to a file under the board root, optionally
 * at real-time pace; audio input and the ISP calls only record their state. Every call first
 * counts itself and may return an error injected by failNext or CAMERA_SIM_FAIL. videoMutex_,
 * audioMutex_, aiqMutex_ and injectMutex_ each guard their own part, and media() serves this
 * object until another platform is installed.
 */
#include "platform/sim/simulated_camera.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoders.h"
#include "platform/board_path.h"
#include "scene.h"

namespace platform {

// A block of simulated platform memory: either storage of its own (encoded
// streams, video frames) or a caller's buffer (sysCreateMB).
struct MediaBlock {
    // Points at storage, or at the caller's buffer when external is set.
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // True only for blocks made by sysCreateMB; mbReleaseMB deletes these and refuses all others.
    bool external = false;
    // Reused between frames; renderNv12 only grows it, so a pooled block keeps its capacity.
    std::vector<uint8_t> storage;
};

struct AiqContext {
    // Kept as given to aiqSysctlInit; the ISP calls identify a context only by comparing its
    // address with aiq_.ctx.
    std::string sensorName;
    std::string iqFileDir;
};

namespace sim {

struct EncodedFrame {
    MediaBlock block;
    // Microseconds since the steady clock's epoch, taken from the frame's tick when paced.
    uint64_t captureUs = 0;  // monotonic clock
    // Filled by the H.264 encoder; vencGetStream uses it only for one-pack-per-NAL output, and
    // JPEG frames leave it empty.
    std::vector<uint32_t> nalSizes;
    bool keyFrame = false;
    // The channel's requestSeq when encoding began; a JPEG whose value no longer matches was asked
    // for again meanwhile and is discarded.
    uint64_t requestSeq = 0;
};

namespace {

// Expands the call list into string names; callIndex assumes position i names MediaCall value i.
const char* const kCallNames[] = {
#define CAMERA_SIM_NAME(name) #name,
    CAMERA_SIM_MEDIA_CALLS(CAMERA_SIM_NAME)
#undef CAMERA_SIM_NAME
};

// Linear search by exact, case-sensitive name; -1 when no call has that name.
int callIndex(const std::string& name) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(MediaCall::Count); ++i)
        if (name == kCallNames[i]) return static_cast<int>(i);
    return -1;
}

// Unset or empty gives the fallback; "0", "false", "off" and "no" give false; any other text,
// including "FALSE", gives true.
bool envFlag(const char* name, bool fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return !(std::strcmp(v, "0") == 0 || std::strcmp(v, "false") == 0 || std::strcmp(v, "off") == 0 ||
             std::strcmp(v, "no") == 0);
}

// Linux thread names hold 15 characters plus the terminator, so longer names are cut.
void nameThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

std::chrono::nanoseconds framePeriod(const VencChnAttr& a) {
    // A zero numerator or denominator means 25 fps. Rates below 1 fps are raised to 1: 30/1 gives
    // 33,333,333 ns, and 1/5 gives one second.
    const double fps = (a.dstFrameRateNum && a.dstFrameRateDen) ? double(a.dstFrameRateNum) / a.dstFrameRateDen : 25.0;
    return std::chrono::nanoseconds(static_cast<int64_t>(1e9 / std::max(1.0, fps)));
}

// Sizes must be even, at least 16, no more than the channel maximum when that is nonzero, and no
// more than 4096 on a side.
bool validPictureSize(uint32_t w, uint32_t h, uint32_t maxW, uint32_t maxH) {
    if (w < 16 || h < 16 || (w & 1) || (h & 1)) return false;
    if (maxW && w > maxW) return false;
    if (maxH && h > maxH) return false;
    return w <= 4096 && h <= 4096;
}

template <typename Pred>
void waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int timeoutMs, Pred pred) {
    // A negative timeout waits until pred holds; zero only checks pred once; otherwise it waits up
    // to the timeout and the caller checks pred again.
    if (timeoutMs < 0)
        cv.wait(lock, pred);
    else
        cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

SimulatedCamera& SimulatedCamera::instance() {
    // Created on first use and never deleted, so the destructor below never runs for the instance
    // and worker threads are not joined at process exit.
    static SimulatedCamera* camera = new SimulatedCamera;
    return *camera;
}

SimulatedCamera::SimulatedCamera() : scene_(std::make_unique<Scene>()) { readEnvironment(); }

SimulatedCamera::~SimulatedCamera() {
    {
        std::unique_lock<std::mutex> lock(videoMutex_);
        teardownVideoLocked(lock);
    }
    std::lock_guard<std::mutex> lock(audioMutex_);
    closeAudioLocked();
}

// Sets pacing and NAL packing from the environment and arms failures from CAMERA_SIM_FAIL; reset
// calls it again after clearing everything.
void SimulatedCamera::readEnvironment() {
    videoPaced_ = envFlag("CAMERA_SIM_VIDEO_PACED", true);
    audioPaced_ = envFlag("CAMERA_SIM_AUDIO_PACED", true);
    packPerNal_ = envFlag("CAMERA_SIM_PACK_PER_NAL", false);
    const char* fail = std::getenv("CAMERA_SIM_FAIL");
    if (!fail) return;
    // call:error[:times],...
    std::string list(fail);
    // Entries are comma-separated: "vencGetStream:-1:2" fails the next two vencGetStream calls
    // with -1, and "sysInit:5" fails one. Entries with no colon are skipped.
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t c1 = item.find(':');
        if (c1 == std::string::npos) continue;
        const std::size_t c2 = item.find(':', c1 + 1);
        const std::string name = item.substr(0, c1);
        // Error codes are 32-bit hex such as 0xA0028010: beyond a 32-bit long.
        const long long error = std::strtoll(
            item.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1).c_str(), nullptr, 0);
        // The error and times fields are read with base 0, so 0x hex and leading-zero octal work;
        // times defaults to 1 when left out.
        const long times = c2 == std::string::npos ? 1 : std::strtol(item.substr(c2 + 1).c_str(), nullptr, 0);
        // Keeps the low 32 bits of the parsed value as the int error code, so hex codes above
        // INT_MAX arrive as the same bit pattern.
        if (!failNext(name, static_cast<int>(static_cast<uint32_t>(error)), static_cast<int>(times)))
            std::fprintf(stderr, "simulated camera: CAMERA_SIM_FAIL names no operation \"%s\"\n", name.c_str());
    }
}

// ---- Controls ---------------------------------------------------------------

void SimulatedCamera::setVideoPaced(bool on) {
    // Workers wake so that a paced worker stops waiting on its tick, or an unpaced one re-reads
    // the flag, without waiting for other input.
    videoPaced_ = on;
    std::lock_guard<std::mutex> lock(videoMutex_);
    for (auto& ch : venc_) ch.workCv.notify_all();
}

void SimulatedCamera::setAudioPaced(bool on) { audioPaced_ = on; }

void SimulatedCamera::setPackPerNal(bool on) { packPerNal_ = on; }

// Replaces any earlier injection for the same call. An error of 0 or times of 0 or less disarms it
// and returns true. armed_ counts the calls still holding failures.
bool SimulatedCamera::failNext(const std::string& call, int error, int times) {
    const int i = callIndex(call);
    if (i < 0) return false;
    std::lock_guard<std::mutex> lock(injectMutex_);
    Injection& inj = injections_[i];
    // Un-counts the old injection first, so re-arming a call never counts it twice in armed_.
    if (inj.remaining > 0) --armed_;
    inj.error = error;
    inj.remaining = (error != 0 && times > 0) ? times : 0;
    if (inj.remaining > 0) ++armed_;
    return true;
}

void SimulatedCamera::clearFailures() {
    std::lock_guard<std::mutex> lock(injectMutex_);
    for (auto& inj : injections_) inj = Injection{};
    armed_ = 0;
}

uint64_t SimulatedCamera::callCount(const std::string& call) const {
    const int i = callIndex(call);
    return i < 0 ? 0 : calls_[i].load();
}

// Counts every call, failing ones included. The common path with nothing armed reads only the
// atomic counter and never takes injectMutex_.
int SimulatedCamera::injected(MediaCall call) {
    const auto i = static_cast<std::size_t>(call);
    calls_[i].fetch_add(1, std::memory_order_relaxed);
    if (armed_.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard<std::mutex> lock(injectMutex_);
    Injection& inj = injections_[i];
    if (inj.remaining <= 0) return 0;
    // The last remaining failure disarms the call, so armed_ drops back to zero once every
    // injection is used up.
    if (--inj.remaining == 0) --armed_;
    return inj.error;
}

std::string SimulatedCamera::audioOutputPath() const { return boardPath(kAudioOutputPath); }

uint64_t SimulatedCamera::audioStreamsEnded() const {
    std::lock_guard<std::mutex> lock(audioMutex_);
    return eosCount_;
}

// Counts are cumulative since the last reset: wait for count = previous count + 1 to see the next
// end of stream.
bool SimulatedCamera::waitAudioStreamsEnded(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(audioMutex_);
    return eosCv_.wait_for(lock, timeout, [&] { return eosCount_ >= count; });
}

int SimulatedCamera::aoVolume() const {
    std::lock_guard<std::mutex> lock(audioMutex_);
    return aoVolume_;
}

bool SimulatedCamera::isSysInitialised() const {
    std::lock_guard<std::mutex> lock(videoMutex_);
    return sysInit_;
}

bool SimulatedCamera::isBound(int chn) const {
    std::lock_guard<std::mutex> lock(videoMutex_);
    return chn >= 0 && chn < kVencChannels && venc_[chn].bound;
}

bool SimulatedCamera::isVencCreated(int chn) const {
    std::lock_guard<std::mutex> lock(videoMutex_);
    return chn >= 0 && chn < kVencChannels && venc_[chn].created;
}

bool SimulatedCamera::isAiqRunning() const {
    std::lock_guard<std::mutex> lock(aiqMutex_);
    return aiq_.ctx && aiq_.started;
}

uint64_t SimulatedCamera::droppedFrames(int chn) const {
    std::lock_guard<std::mutex> lock(videoMutex_);
    return (chn >= 0 && chn < kVencChannels) ? venc_[chn].dropped : 0;
}

void SimulatedCamera::reloadScene() { scene_->reset(); }

// Puts the simulator back to its starting state in three separate locked steps, then clears
// failures and counters and rereads the environment, so CAMERA_SIM_FAIL injections are armed
// again.
void SimulatedCamera::reset() {
    {
        std::unique_lock<std::mutex> lock(videoMutex_);
        teardownVideoLocked(lock);
        // teardownVideoLocked leaves channel attributes set; reset also drops them, together with
        // held and pooled frames.
        viDevConfigured_ = false;
        for (auto& v : vi_) v = ViChn{};
        for (auto& ch : venc_) {
            ch.held.clear();
            ch.pool.clear();
            ch.frameIndex = 0;
            ch.dropped = 0;
        }
    }
    {
        std::lock_guard<std::mutex> lock(audioMutex_);
        closeAudioLocked();
        ao_ = AudioOut{};
        ai_ = AudioIn{};
        aoVolume_ = 0;
        eosCount_ = 0;
    }
    {
        std::lock_guard<std::mutex> lock(aiqMutex_);
        aiq_ = Aiq{};
        imageEffect_ = 0;
        ispFrameId_ = 0;
    }
    clearFailures();
    for (auto& c : calls_) c = 0;
    scene_->reset();
    readEnvironment();
}

// ---- System -----------------------------------------------------------------

int SimulatedCamera::sysInit() {
    // Calling it again while already initialised succeeds.
    if (int e = injected(MediaCall::sysInit)) return e;
    std::lock_guard<std::mutex> lock(videoMutex_);
    sysInit_ = true;
    return kMediaOk;
}

int SimulatedCamera::sysExit() {
    if (int e = injected(MediaCall::sysExit)) return e;
    std::unique_lock<std::mutex> lock(videoMutex_);
    // Stops every encoder worker and disables all video input; channel attributes survive, unlike
    // reset.
    if (!sysInit_) return kErrMediaNotReady;
    teardownVideoLocked(lock);
    return kMediaOk;
}

// Caller holds lock on videoMutex_; it is released while the worker is joined and retaken before
// returning.
void SimulatedCamera::destroyVencLocked(std::unique_lock<std::mutex>& lock, int chn) {
    VencChn& ch = venc_[chn];
    ch.created = false;
    ch.bound = false;
    ch.boundViChn = -1;
    ch.recvLeft = 0;
    // Both condition variables wake: the worker sees stop and leaves its loop, and a reader
    // blocked in vencGetStream sees created false and returns not ready.
    ch.stop = true;
    ch.workCv.notify_all();
    ch.dataCv.notify_all();
    std::thread worker = std::move(ch.worker);
    // The worker needs videoMutex_ to notice stop, so joining while holding it would deadlock. The
    // thread was moved out first, so a concurrent teardown finds nothing to join.
    lock.unlock();
    if (worker.joinable()) worker.join();
    lock.lock();
    // Cleared so that vencCreateChn can start a new worker on this channel.
    ch.stop = false;
    // Frames a reader still holds stay valid until it releases them.
    while (!ch.backlog.empty()) {
        ch.pool.push_back(std::move(ch.backlog.front()));
        ch.backlog.pop_front();
    }
}

void SimulatedCamera::teardownVideoLocked(std::unique_lock<std::mutex>& lock) {
    for (int c = 0; c < kVencChannels; ++c)
        if (venc_[c].created || venc_[c].worker.joinable()) destroyVencLocked(lock, c);
    for (auto& v : vi_) {
        v.enabled = false;
        v.attrSet = false;
    }
    viDevEnabled_ = false;
    viDevConfigured_ = false;
    sysInit_ = false;
}

// Only VI device 0 channels bind to encoder channels, one input per encoder; the encoder must
// already exist.
int SimulatedCamera::sysBind(const MediaChannel& src, const MediaChannel& dst) {
    if (int e = injected(MediaCall::sysBind)) return e;
    if (src.module != MediaModule::Vi || dst.module != MediaModule::Venc || src.dev != 0 || src.chn < 0 ||
        src.chn >= kViChannels || dst.chn < 0 || dst.chn >= kVencChannels)
        return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    VencChn& ch = venc_[dst.chn];
    if (!sysInit_ || !ch.created) return kErrMediaNotReady;
    if (ch.bound) return kErrMediaExists;
    ch.bound = true;
    ch.boundViChn = src.chn;
    // Binding may complete the conditions in inputFlowingLocked, so the worker rechecks them.
    ch.workCv.notify_all();
    return kMediaOk;
}

int SimulatedCamera::sysUnBind(const MediaChannel& src, const MediaChannel& dst) {
    if (int e = injected(MediaCall::sysUnBind)) return e;
    if (src.module != MediaModule::Vi || dst.module != MediaModule::Venc || dst.chn < 0 || dst.chn >= kVencChannels)
        return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    VencChn& ch = venc_[dst.chn];
    // Unbinding needs the same VI channel that was bound; an encoder bound to another channel
    // stays bound.
    if (!ch.bound || ch.boundViChn != src.chn) return kErrMediaUnbound;
    ch.bound = false;
    ch.boundViChn = -1;
    return kMediaOk;
}

// Wraps the caller's memory without copying; the caller keeps owning the bytes and must free the
// handle with mbReleaseMB. A null buffer is allowed only with length 0.
int SimulatedCamera::sysCreateMB(MbHandle* block, void* data, uint32_t length) {
    if (int e = injected(MediaCall::sysCreateMB)) return e;
    if (!block || (!data && length)) return kErrMediaInvalidParam;
    auto* b = new MediaBlock;
    b->data = static_cast<uint8_t*>(data);
    b->length = length;
    b->external = true;
    *block = b;
    return kMediaOk;
}

void* SimulatedCamera::mbHandle2VirAddr(MbHandle block) {
    // An injected failure shows as a null address, since this call has no error code to return.
    if (injected(MediaCall::mbHandle2VirAddr)) return nullptr;
    return block ? block->data : nullptr;
}

int SimulatedCamera::mbReleaseMB(MbHandle block) {
    if (int e = injected(MediaCall::mbReleaseMB)) return e;
    // Only wrapped caller buffers are released this way; stream and frame
    // blocks go back with their release calls.
    if (!block || !block->external) return kErrMediaInvalidParam;
    delete block;
    return kMediaOk;
}

// ---- Video input --------------------------------------------------------------

int SimulatedCamera::viGetDevAttr(int dev) {
    // Reports the device as not configured until viSetDevAttr has run since the last teardown.
    if (int e = injected(MediaCall::viGetDevAttr)) return e;
    if (dev != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    if (!sysInit_) return kErrMediaNotReady;
    return viDevConfigured_ ? kMediaOk : kErrViDevNotConfigured;
}

int SimulatedCamera::viSetDevAttr(int dev) {
    if (int e = injected(MediaCall::viSetDevAttr)) return e;
    if (dev != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    if (!sysInit_) return kErrMediaNotReady;
    // Attributes can change only while the device is disabled.
    if (viDevEnabled_) return kErrMediaExists;
    viDevConfigured_ = true;
    return kMediaOk;
}

int SimulatedCamera::viGetDevIsEnable(int dev) {
    if (int e = injected(MediaCall::viGetDevIsEnable)) return e;
    if (dev != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    return viDevEnabled_ ? kMediaOk : kErrMediaNotReady;
}

int SimulatedCamera::viEnableDev(int dev) {
    if (int e = injected(MediaCall::viEnableDev)) return e;
    if (dev != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    // Order: sysInit, then viSetDevAttr, then viEnableDev; viEnableChn requires the enabled
    // device.
    if (!sysInit_ || !viDevConfigured_) return kErrMediaNotReady;
    if (viDevEnabled_) return kErrMediaExists;
    viDevEnabled_ = true;
    for (auto& ch : venc_) ch.workCv.notify_all();
    return kMediaOk;
}

int SimulatedCamera::viDisableDev(int dev) {
    if (int e = injected(MediaCall::viDisableDev)) return e;
    if (dev != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    if (!viDevEnabled_) return kErrMediaNotReady;
    viDevEnabled_ = false;
    return kMediaOk;
}

int SimulatedCamera::viSetDevBindPipe(int dev, uint32_t pipeCount, int pipe) {
    if (int e = injected(MediaCall::viSetDevBindPipe)) return e;
    // pipeCount is not checked; only device 0, pipe 0 and an enabled device are accepted.
    if (dev != 0 || pipe != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    return viDevEnabled_ ? kMediaOk : kErrMediaNotReady;
}

int SimulatedCamera::viGetChnAttr(int pipe, int chn, ViChnAttr* attr) {
    if (int e = injected(MediaCall::viGetChnAttr)) return e;
    if (pipe != 0 || chn < 0 || chn >= kViChannels || !attr) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    if (!vi_[chn].attrSet) return kErrMediaNotReady;
    *attr = vi_[chn].attr;
    return kMediaOk;
}

int SimulatedCamera::viSetChnAttr(int pipe, int chn, const ViChnAttr& attr) {
    if (int e = injected(MediaCall::viSetChnAttr)) return e;
    // The size is validated before the lock; storing is refused only before sysInit.
    if (pipe != 0 || chn < 0 || chn >= kViChannels || !validPictureSize(attr.width, attr.height, attr.maxWidth, attr.maxHeight))
        return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    if (!sysInit_) return kErrMediaNotReady;
    vi_[chn].attr = attr;
    vi_[chn].attrSet = true;
    return kMediaOk;
}

int SimulatedCamera::viEnableChn(int pipe, int chn) {
    if (int e = injected(MediaCall::viEnableChn)) return e;
    if (pipe != 0 || chn < 0 || chn >= kViChannels) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    if (!viDevEnabled_ || !vi_[chn].attrSet) return kErrMediaNotReady;
    if (vi_[chn].enabled) return kErrMediaExists;
    vi_[chn].enabled = true;
    for (auto& ch : venc_) ch.workCv.notify_all();
    return kMediaOk;
}

int SimulatedCamera::viDisableChn(int pipe, int chn) {
    if (int e = injected(MediaCall::viDisableChn)) return e;
    if (pipe != 0 || chn < 0 || chn >= kViChannels) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    if (!vi_[chn].enabled) return kErrMediaNotReady;
    vi_[chn].enabled = false;
    return kMediaOk;
}

// Writes NV12: the whole Y plane, then one row of interleaved U,V pairs for each two image rows.
// 640x480 gives 307,200 + 153,600 = 460,800 bytes.
void SimulatedCamera::renderNv12(const ViChnAttr& attr, uint64_t frameIndex, MediaBlock& block) {
    const int w = static_cast<int>(attr.width), h = static_cast<int>(attr.height);
    const std::size_t lumaBytes = static_cast<std::size_t>(w) * h;
    const std::size_t bytes = lumaBytes + lumaBytes / 2;
    if (block.storage.size() < bytes) block.storage.resize(bytes);
    // Runs without videoMutex_; Scene has its own lock. Image effect 1 asks the scene for flat
    // chroma.
    const Picture pic = scene_->picture(w, h, frameIndex, imageEffect_.load() == 1);
    uint8_t* y = block.storage.data();
    for (int r = 0; r < h; ++r)
        std::memcpy(y + static_cast<std::size_t>(r) * w, pic.plane[0] + static_cast<std::size_t>(r) * pic.stride[0], w);
    uint8_t* uv = y + lumaBytes;
    for (int r = 0; r < h / 2; ++r) {
        const uint8_t* u = pic.plane[1] + static_cast<std::size_t>(r) * pic.stride[1];
        const uint8_t* v = pic.plane[2] + static_cast<std::size_t>(r) * pic.stride[2];
        uint8_t* d = uv + static_cast<std::size_t>(r) * w;
        for (int c = 0; c < w / 2; ++c) {
            d[2 * c] = u[c];
            d[2 * c + 1] = v[c];
        }
    }
    // Set after the storage has reached its final size, since growing it may have moved the data.
    block.data = block.storage.data();
    block.length = static_cast<uint32_t>(bytes);
}

int SimulatedCamera::viGetChnFrame(int pipe, int chn, ViFrame* frame, int timeoutMs) {
    if (int e = injected(MediaCall::viGetChnFrame)) return e;
    if (pipe != 0 || chn < 0 || chn >= kViChannels || !frame) return kErrMediaInvalidParam;
    std::unique_lock<std::mutex> lock(videoMutex_);
    ViChn& v = vi_[chn];
    if (!sysInit_ || !viDevEnabled_ || !v.enabled) return kErrMediaNotReady;
    // A depth of 0 counts as 1: that many frames may be held unreleased, and the next request
    // fails with no buffer.
    if (v.held.size() >= std::max<uint32_t>(1, v.attr.depth)) return kErrMediaNoBuffer;
    std::unique_ptr<MediaBlock> block;
    if (!v.pool.empty()) {
        block = std::move(v.pool.back());
        v.pool.pop_back();
    } else {
        block = std::make_unique<MediaBlock>();
    }
    const ViChnAttr attr = v.attr;
    // Each VI channel keeps its own frame counter, so the test pattern moves by one step per
    // request.
    const uint64_t index = v.frameIndex++;
    MediaBlock* raw = block.get();
    v.held.push_back(std::move(block));
    // The block is already in held, so rendering outside the lock is ordered with any later
    // release of it.
    lock.unlock();
    // The sensor's latest picture is always there; nothing to wait for.
    renderNv12(attr, index, *raw);
    frame->block = raw;
    frame->width = attr.width;
    frame->height = attr.height;
    return kMediaOk;
}

// Finds the frame by block address and moves it to the pool for the next viGetChnFrame; an unknown
// block gives no buffer.
int SimulatedCamera::viReleaseChnFrame(int pipe, int chn, const ViFrame& frame) {
    if (int e = injected(MediaCall::viReleaseChnFrame)) return e;
    if (pipe != 0 || chn < 0 || chn >= kViChannels) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    ViChn& v = vi_[chn];
    for (auto it = v.held.begin(); it != v.held.end(); ++it) {
        if (it->get() == frame.block) {
            v.pool.push_back(std::move(*it));
            v.held.erase(it);
            return kMediaOk;
        }
    }
    return kErrMediaNoBuffer;
}

// ---- Encoders -----------------------------------------------------------------

namespace {

// Only H.264 and JPEG encoders exist here; other codecs are rejected at creation and on attribute
// changes.
bool validVencAttr(const VencChnAttr& a) {
    if (a.codec != kCodecH264 && a.codec != kCodecJpeg) return false;
    return validPictureSize(a.width, a.height, a.maxWidth, a.maxHeight);
}

}  // namespace

// recvLeft is -1 for unlimited or a positive number of frames still wanted; 0 means stopped.
bool SimulatedCamera::inputFlowingLocked(const VencChn& ch) const {
    return sysInit_ && ch.created && ch.recvLeft != 0 && ch.bound && viDevEnabled_ && ch.boundViChn >= 0 &&
           vi_[ch.boundViChn].enabled;
}

// Starts the channel's worker thread at once; it waits until input flows and a frame is wanted.
int SimulatedCamera::vencCreateChn(int chn, const VencChnAttr& attr) {
    if (int e = injected(MediaCall::vencCreateChn)) return e;
    if (chn < 0 || chn >= kVencChannels || !validVencAttr(attr)) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    if (!sysInit_) return kErrMediaNotReady;
    VencChn& ch = venc_[chn];
    if (ch.created) return kErrMediaExists;
    ch.created = true;
    ch.attr = attr;
    // The worker compares generations to know when to build a new H.264 encoder, and an encoder
    // failure stays tied to the generation it failed in.
    ++ch.generation;
    ch.recvLeft = 0;
    ch.stop = false;
    ch.worker = std::thread(&SimulatedCamera::vencWorker, this, chn);
    return kMediaOk;
}

int SimulatedCamera::vencDestroyChn(int chn) {
    if (int e = injected(MediaCall::vencDestroyChn)) return e;
    if (chn < 0 || chn >= kVencChannels) return kErrMediaInvalidParam;
    std::unique_lock<std::mutex> lock(videoMutex_);
    if (!venc_[chn].created) return kErrMediaNotReady;
    destroyVencLocked(lock, chn);
    return kMediaOk;
}

int SimulatedCamera::vencGetChnAttr(int chn, VencChnAttr* attr) {
    if (int e = injected(MediaCall::vencGetChnAttr)) return e;
    if (chn < 0 || chn >= kVencChannels || !attr) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    if (!venc_[chn].created) return kErrMediaNotReady;
    *attr = venc_[chn].attr;
    return kMediaOk;
}

int SimulatedCamera::vencSetChnAttr(int chn, const VencChnAttr& attr) {
    if (int e = injected(MediaCall::vencSetChnAttr)) return e;
    if (chn < 0 || chn >= kVencChannels || !validVencAttr(attr)) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    VencChn& ch = venc_[chn];
    if (!ch.created) return kErrMediaNotReady;
    // The worker picked its encoder type from the codec, so switching codec needs a destroy and a
    // fresh create.
    if (attr.codec != ch.attr.codec) return kErrMediaInvalidParam;
    ch.attr = attr;
    ++ch.generation;  // the worker starts a new encoder: an IDR with new parameter sets
    ch.workCv.notify_all();
    return kMediaOk;
}

int SimulatedCamera::vencStartRecvFrame(int chn, int32_t recvPicNum) {
    if (int e = injected(MediaCall::vencStartRecvFrame)) return e;
    // -1 asks for frames until stopped, a positive number for that many frames; 0 and values below
    // -1 are invalid.
    if (chn < 0 || chn >= kVencChannels || recvPicNum == 0 || recvPicNum < -1) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    VencChn& ch = venc_[chn];
    if (!ch.created) return kErrMediaNotReady;
    ch.recvLeft = recvPicNum;
    if (ch.attr.codec == kCodecJpeg) {
        // A still is asked for now: one taken before (say at start-up and
        // never read) is stale and must not be handed out instead.
        ++ch.requestSeq;
        while (!ch.backlog.empty()) {
            ch.pool.push_back(std::move(ch.backlog.front()));
            ch.backlog.pop_front();
        }
    }
    ch.workCv.notify_all();
    return kMediaOk;
}

int SimulatedCamera::vencStopRecvFrame(int chn) {
    if (int e = injected(MediaCall::vencStopRecvFrame)) return e;
    if (chn < 0 || chn >= kVencChannels) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    VencChn& ch = venc_[chn];
    if (!ch.created) return kErrMediaNotReady;
    // The worker checks this before each frame; frames already in the backlog stay readable.
    ch.recvLeft = 0;
    return kMediaOk;
}

// stream->packCount gives the room in stream->packs on entry and the number of packs filled on
// return; all packs point into one block.
int SimulatedCamera::vencGetStream(int chn, VencStream* stream, int timeoutMs) {
    if (int e = injected(MediaCall::vencGetStream)) return e;
    if (chn < 0 || chn >= kVencChannels || !stream || !stream->packs || stream->packCount == 0)
        return kErrMediaInvalidParam;
    std::unique_lock<std::mutex> lock(videoMutex_);
    VencChn& ch = venc_[chn];
    if (!ch.created) return kErrMediaNotReady;
    // Wakes for a new frame or for channel destruction; after a timeout an empty backlog gives no
    // data.
    waitFor(ch.dataCv, lock, timeoutMs, [&] { return !ch.backlog.empty() || !ch.created; });
    if (!ch.created) return kErrMediaNotReady;
    if (ch.backlog.empty()) return kErrMediaNoData;
    std::unique_ptr<EncodedFrame> frame = std::move(ch.backlog.front());
    ch.backlog.pop_front();
    MediaBlock* block = &frame->block;
    // Packs follow each other in the block: NAL sizes 20, 8 and 1000 with room for two give packs
    // at offset 0 of length 20 and at offset 20 holding the rest.
    const uint32_t room = stream->packCount;
    if (packPerNal_ && frame->nalSizes.size() > 1) {
        // One pack per NAL unit, all in the same block; with less room the
        // last pack carries the rest.
        const uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(frame->nalSizes.size()));
        uint32_t offset = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t len = (i + 1 == n) ? block->length - offset : frame->nalSizes[i];
            stream->packs[i] = VencPack{block, len, offset, frame->captureUs};
            offset += len;
        }
        stream->packCount = n;
    } else {
        stream->packs[0] = VencPack{block, block->length, 0, frame->captureUs};
        stream->packCount = 1;
    }
    // The frame stays in held until vencReleaseStream; the worker is woken because the backlog has
    // shrunk.
    ch.held.push_back(std::move(frame));
    ch.workCv.notify_all();
    return kMediaOk;
}

int SimulatedCamera::vencReleaseStream(int chn, VencStream* stream) {
    if (int e = injected(MediaCall::vencReleaseStream)) return e;
    if (chn < 0 || chn >= kVencChannels || !stream || !stream->packs || stream->packCount == 0)
        return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(videoMutex_);
    VencChn& ch = venc_[chn];
    for (auto it = ch.held.begin(); it != ch.held.end(); ++it) {
        // Matched by the first pack's block, which is the frame's own block whichever pack layout
        // vencGetStream used.
        if (&(*it)->block == stream->packs[0].block) {
            ch.pool.push_back(std::move(*it));
            ch.held.erase(it);
            ch.workCv.notify_all();
            return kMediaOk;
        }
    }
    return kErrMediaNoBuffer;
}

// Loops until destroyed: waits for the next frame slot, takes a snapshot of the channel under
// videoMutex_, renders and encodes without the lock, then queues the frame or recycles it.
void SimulatedCamera::vencWorker(int chn) {
    nameThread("sim_venc" + std::to_string(chn));
    VencChn& ch = venc_[chn];
    std::unique_ptr<H264Encoder> h264;
    std::unique_ptr<JpegEncoder> jpeg;
    uint64_t encoderGeneration = 0;
    // Holds the generation whose encoder failed; no frames are made again until vencSetChnAttr
    // raises the generation.
    uint64_t failedGeneration = 0;  // generations start at 1
    auto nextTick = std::chrono::steady_clock::now();

    std::unique_lock<std::mutex> lock(videoMutex_);
    // ch refers into the fixed venc_ array, so it stays valid for the thread's whole life.
    while (!ch.stop) {
        const bool isJpeg = ch.attr.codec == kCodecJpeg;
        const std::size_t backlogLimit = isJpeg ? kJpegBacklog : kH264Backlog;
        // Stills are taken when asked for; live video at the channel's rate.
        const bool paced = videoPaced_.load() && !isJpeg;
        // When the sensor took the picture: the frame's tick when paced, so a
        // steady source is stamped exactly one frame interval apart.
        auto capturedAt = std::chrono::steady_clock::now();
        // Paced H.264 fires on a fixed grid of ticks, so late wakeups do not drift the frame rate.
        if (paced) {
            ch.workCv.wait_until(lock, nextTick, [&] { return ch.stop || !videoPaced_.load(); });
            if (ch.stop) break;
            if (!videoPaced_.load()) continue;
            const auto now = std::chrono::steady_clock::now();
            // The wait returned without the tick being reached, so the loop waits again.
            if (now < nextTick) continue;
            const auto period = framePeriod(ch.attr);
            auto tick = nextTick;
            // Whole missed periods are skipped: period 40 ms, tick at 0 and now at 130 give tick
            // 120 and next tick 160, stamped 120.
            if (now - tick >= period) tick += ((now - tick) / period) * period;  // behind: the missed frames are gone
            nextTick = tick + period;
            capturedAt = tick;
            // A tick passes silently with no input flowing: no frame and no drop count.
            if (!inputFlowingLocked(ch)) continue;
            // Counts as dropped only when input flows but the reader is behind or the encoder has
            // failed, so the stream's time base keeps advancing.
            if (ch.backlog.size() >= backlogLimit || failedGeneration == ch.generation) {
                ++ch.dropped;  // nobody reads: the input frame is dropped, never an encoded one
                continue;
            }
        } else {
            // Unpaced channels, and JPEG always, wait until a frame is wanted, there is room and
            // the encoder has not failed; turning pacing on also wakes H.264 channels.
            ch.workCv.wait(lock, [&] {
                return ch.stop || (videoPaced_.load() && !isJpeg) ||
                       (inputFlowingLocked(ch) && ch.backlog.size() < backlogLimit &&
                        failedGeneration != ch.generation);
            });
            if (ch.stop) break;
            // Restarts the tick grid from now, so switching to paced does not produce a burst of
            // catch-up frames.
            if (videoPaced_.load() && !isJpeg) {
                nextTick = std::chrono::steady_clock::now();
                continue;
            }
        }

        // These values are copied under the lock, since API calls may change them while encoding
        // runs unlocked.
        const VencChnAttr attr = ch.attr;
        const uint64_t generation = ch.generation;
        const uint64_t index = ch.frameIndex++;
        const uint64_t requestSeq = ch.requestSeq;
        // -1 stays -1 for unlimited; a positive count reaching 0 stops input at the next check.
        if (ch.recvLeft > 0) --ch.recvLeft;
        std::unique_ptr<EncodedFrame> frame;
        if (!ch.pool.empty()) {
            frame = std::move(ch.pool.back());
            ch.pool.pop_back();
        } else {
            frame = std::make_unique<EncodedFrame>();
        }
        // Encoding runs without videoMutex_, so API calls and other channels are not blocked
        // behind it.
        lock.unlock();

        const Picture picture = scene_->picture(static_cast<int>(attr.width), static_cast<int>(attr.height), index,
                                                imageEffect_.load() == 1);
        std::size_t bytes = 0;
        std::string error;
        if (isJpeg) {
            // The JPEG encoder is built once per worker; qFactor 0 means quality 90.
            if (!jpeg) jpeg = std::make_unique<JpegEncoder>();
            bytes = jpeg->encode(picture, attr.qFactor ? static_cast<int>(attr.qFactor) : 90, frame->block.storage,
                                 &error);
            frame->nalSizes.clear();
            frame->keyFrame = true;
        } else {
            // A new generation means the attributes changed, so a fresh encoder starts with the
            // new settings; defaults are 2000 kbps and a GOP of 50.
            if (!h264 || encoderGeneration != generation) {
                h264.reset();
                H264Encoder::Settings s;
                s.width = static_cast<int>(attr.width);
                s.height = static_cast<int>(attr.height);
                s.bitRateKbps = static_cast<int>(attr.bitRateKbps ? attr.bitRateKbps : 2000);
                // Back from the period: 40 ms gives 25 fps.
                s.frameRate = static_cast<float>(1e9 / framePeriod(attr).count());
                s.gop = static_cast<int>(attr.gop ? attr.gop : 50);
                h264 = H264Encoder::create(s, &error);
                encoderGeneration = generation;
            }
            if (h264) {
                // Timestamps follow the frame counter, not the clock: frame 10 at 40 ms per frame
                // is 400 ms.
                const int64_t ms = static_cast<int64_t>(index) * framePeriod(attr).count() / 1000000;
                bytes = h264->encode(picture, ms, frame->block.storage, frame->nalSizes, frame->keyFrame);
            }
        }
        frame->block.data = frame->block.storage.data();
        frame->block.length = static_cast<uint32_t>(bytes);
        frame->requestSeq = requestSeq;
        // The paced tick, or the time the loop began when unpaced.
        frame->captureUs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(capturedAt.time_since_epoch()).count());
        if (bytes && !isJpeg) {
            // The callback is copied under aiqMutex_ and called after it is released, so it may
            // call back into the ISP functions.
            AiqMetadataCallback onMetadata;
            {
                std::lock_guard<std::mutex> aiqLock(aiqMutex_);
                if (aiq_.ctx && aiq_.started) onMetadata = aiq_.onMetadata;
            }
            // Each encoded H.264 frame, and no JPEG, takes the next ISP frame id.
            if (onMetadata) onMetadata(ispFrameId_.fetch_add(1));
        }

        lock.lock();
        // Zero bytes with an error marks the encoder failed for this generation; zero bytes
        // without one just recycles the frame.
        if (bytes == 0) {
            if (!error.empty()) {
                std::fprintf(stderr, "simulated camera: encoder %d stopped until its attributes change: %s\n", chn,
                             error.c_str());
                failedGeneration = generation;
            }
            ch.pool.push_back(std::move(frame));
            continue;
        }
        // vencStartRecvFrame raised requestSeq while this still was encoding, so a newer one is
        // wanted instead.
        if (isJpeg && requestSeq != ch.requestSeq) {
            ch.pool.push_back(std::move(frame));  // asked for again meanwhile: this one is stale
            continue;
        }
        ch.backlog.push_back(std::move(frame));
        ch.dataCv.notify_all();
    }
}

// ---- Audio output ---------------------------------------------------------------

void SimulatedCamera::closeAudioLocked() {
    // Resets fd to -1 in every case, so calling this twice is harmless.
    if (ao_.fd >= 0) ::close(ao_.fd);
    ao_.fd = -1;
}

int SimulatedCamera::aoSetPubAttr(int dev, const AudioAttr& attr) {
    if (int e = injected(MediaCall::aoSetPubAttr)) return e;
    // Only 16-bit samples; sampleRate and frameSamples must be nonzero. Changes are refused while
    // the device is enabled.
    if (dev != 0 || attr.sampleRate == 0 || attr.bitWidth != kBitWidth16 || attr.frameSamples == 0)
        return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (ao_.enabled) return kErrMediaExists;
    ao_.attr = attr;
    ao_.attrSet = true;
    return kMediaOk;
}

int SimulatedCamera::aoEnable(int dev) {
    if (int e = injected(MediaCall::aoEnable)) return e;
    if (dev != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ao_.attrSet) return kErrMediaNotReady;
    if (ao_.enabled) return kErrMediaExists;
    // The speaker is a file under the board root; without a board root there
    // is no place for it (and nothing is created at the host's own /sim).
    const std::string path = boardPath(kAudioOutputPath);
    // The sim directory is created only under a board root; failure, for example because it
    // already exists, is left to open below to report.
    if (!boardRoot().empty()) ::mkdir(boardPath("/sim").c_str(), 0755);
    // O_TRUNC empties the file on each enable, so it holds only what was played since then.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "simulated camera: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return kErrMediaIo;
    }
    ao_.fd = fd;
    ao_.enabled = true;
    // Starts the pacing clock with nothing queued.
    ao_.playEnd = std::chrono::steady_clock::now();
    return kMediaOk;
}

int SimulatedCamera::aoSetChnParams(int dev, int chn) {
    if (int e = injected(MediaCall::aoSetChnParams)) return e;
    if (dev != 0 || chn != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ao_.enabled) return kErrMediaNotReady;
    ao_.chnParamsSet = true;
    return kMediaOk;
}

int SimulatedCamera::aoEnableChn(int dev, int chn) {
    if (int e = injected(MediaCall::aoEnableChn)) return e;
    if (dev != 0 || chn != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    // Order: aoEnable, aoSetChnParams, then aoEnableChn.
    if (!ao_.enabled || !ao_.chnParamsSet) return kErrMediaNotReady;
    if (ao_.chnEnabled) return kErrMediaExists;
    ao_.chnEnabled = true;
    return kMediaOk;
}

int SimulatedCamera::aoSetTrackMode(int dev, int trackMode) {
    if (int e = injected(MediaCall::aoSetTrackMode)) return e;
    if (dev != 0 || trackMode < 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ao_.enabled) return kErrMediaNotReady;
    ao_.trackMode = trackMode;
    return kMediaOk;
}

int SimulatedCamera::aoSetVolume(int dev, int volume) {
    if (int e = injected(MediaCall::aoSetVolume)) return e;
    if (dev != 0 || volume < 0 || volume > 100) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    // Volume is only stored, at any time, even before enable; aoVolume reads it back and the
    // written samples do not change.
    aoVolume_ = volume;
    return kMediaOk;
}

// Writes the frame in full, then with pacing sleeps, outside the lock, until the simulated device
// has room for another frame.
int SimulatedCamera::aoSendFrame(int dev, int chn, const AudioFrame& frame, int timeoutMs) {
    if (int e = injected(MediaCall::aoSendFrame)) return e;
    if (dev != 0 || chn != 0) return kErrMediaInvalidParam;
    if (frame.length && (!frame.block || !frame.block->data || frame.block->length < frame.length))
        return kErrMediaInvalidParam;
    std::chrono::steady_clock::time_point wakeAt{};
    {
        std::lock_guard<std::mutex> lock(audioMutex_);
        if (!ao_.chnEnabled) return kErrMediaNotReady;
        // A zero-length frame marks end of stream; aoWaitEos does the waiting.
        if (frame.length == 0) return kMediaOk;  // end of stream: nothing to play
        const uint8_t* p = frame.block->data;
        std::size_t left = frame.length;
        // Short writes and EINTR are retried until every byte is written; any other failure gives
        // an I/O error.
        while (left) {
            const ssize_t n = ::write(ao_.fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return kErrMediaIo;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        // Bytes per second = sampleRate * (bitWidth / 8) * channels; at 32,000 bytes per second a
        // 640-byte frame lasts 20 ms.
        if (audioPaced_.load()) {
            const AudioAttr& a = ao_.attr;
            const double bytesPerSecond =
                double(a.sampleRate) * (a.bitWidth / 8) * (a.soundMode == kSoundModeMono ? 1 : 2);
            const auto duration = std::chrono::nanoseconds(static_cast<int64_t>(frame.length * 1e9 / bytesPerSecond));
            const auto now = std::chrono::steady_clock::now();
            // After an idle gap playback restarts from now, so silence does not earn a burst of
            // frames sent without waiting.
            if (ao_.playEnd < now) ao_.playEnd = now;
            ao_.playEnd += duration;
            // The device holds frameCount frames; the sender waits for room.
            wakeAt = ao_.playEnd - duration * std::max<uint32_t>(1, a.frameCount);
        }
    }
    // With frameCount 4, 20 ms frames and playback queued up to 100 ms ahead, wakeAt is 20 ms
    // ahead: the sender sleeps until four frames' room remains.
    if (wakeAt > std::chrono::steady_clock::now()) std::this_thread::sleep_until(wakeAt);
    return kMediaOk;
}

// Waits until paced output would have finished playing, then counts one end of stream for
// waitAudioStreamsEnded.
int SimulatedCamera::aoWaitEos(int dev, int chn, int timeoutMs) {
    if (int e = injected(MediaCall::aoWaitEos)) return e;
    if (dev != 0 || chn != 0) return kErrMediaInvalidParam;
    std::chrono::steady_clock::time_point end{};
    {
        std::lock_guard<std::mutex> lock(audioMutex_);
        if (!ao_.chnEnabled) return kErrMediaNotReady;
        // Without pacing end stays at the epoch, so no sleep happens.
        if (audioPaced_.load()) end = ao_.playEnd;
    }
    if (end > std::chrono::steady_clock::now()) std::this_thread::sleep_until(end);
    std::lock_guard<std::mutex> lock(audioMutex_);
    // Counted after the sleep, so a waiter sees the count only once playback has ended.
    ++eosCount_;
    eosCv_.notify_all();
    return kMediaOk;
}

int SimulatedCamera::aoDisableChn(int dev, int chn) {
    if (int e = injected(MediaCall::aoDisableChn)) return e;
    if (dev != 0 || chn != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ao_.chnEnabled) return kErrMediaNotReady;
    ao_.chnEnabled = false;
    return kMediaOk;
}

// Closes the output file; the attributes stay set, so aoEnable can run again without aoSetPubAttr.
int SimulatedCamera::aoDisable(int dev) {
    if (int e = injected(MediaCall::aoDisable)) return e;
    if (dev != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ao_.enabled) return kErrMediaNotReady;
    closeAudioLocked();
    ao_.enabled = false;
    ao_.chnEnabled = false;
    ao_.chnParamsSet = false;
    return kMediaOk;
}

// ---- Audio input (configured, never read) ---------------------------------------

int SimulatedCamera::aiSetPubAttr(int dev, const AudioAttr& attr) {
    if (int e = injected(MediaCall::aiSetPubAttr)) return e;
    // Unlike output, any bit width is accepted.
    if (dev != 0 || attr.sampleRate == 0 || attr.frameSamples == 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (ai_.enabled) return kErrMediaExists;
    ai_.attr = attr;
    ai_.attrSet = true;
    return kMediaOk;
}

int SimulatedCamera::aiEnable(int dev) {
    if (int e = injected(MediaCall::aiEnable)) return e;
    if (dev != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ai_.attrSet) return kErrMediaNotReady;
    if (ai_.enabled) return kErrMediaExists;
    ai_.enabled = true;
    return kMediaOk;
}

int SimulatedCamera::aiSetChnParam(int dev, int chn) {
    if (int e = injected(MediaCall::aiSetChnParam)) return e;
    if (dev != 0 || chn != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ai_.enabled) return kErrMediaNotReady;
    ai_.chnParamSet = true;
    return kMediaOk;
}

int SimulatedCamera::aiEnableChn(int dev, int chn) {
    if (int e = injected(MediaCall::aiEnableChn)) return e;
    if (dev != 0 || chn != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ai_.enabled) return kErrMediaNotReady;
    if (ai_.chnEnabled) return kErrMediaExists;
    ai_.chnEnabled = true;
    return kMediaOk;
}

int SimulatedCamera::aiEnableReSmp(int dev, int chn, uint32_t sampleRate) {
    if (int e = injected(MediaCall::aiEnableReSmp)) return e;
    if (dev != 0 || chn != 0 || sampleRate == 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ai_.chnEnabled) return kErrMediaNotReady;
    ai_.resampleRate = sampleRate;
    return kMediaOk;
}

int SimulatedCamera::aiSetVqeAttr(int dev, int chn, const AiVqeConfig& config) {
    if (int e = injected(MediaCall::aiSetVqeAttr)) return e;
    if (dev != 0 || chn != 0 || config.frameSamples == 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ai_.chnEnabled) return kErrMediaNotReady;
    ai_.vqe = config;
    ai_.vqeSet = true;
    return kMediaOk;
}

int SimulatedCamera::aiGetVqeAttr(int dev, int chn, AiVqeConfig* config) {
    if (int e = injected(MediaCall::aiGetVqeAttr)) return e;
    if (dev != 0 || chn != 0 || !config) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ai_.vqeSet) return kErrMediaNotReady;
    *config = ai_.vqe;
    return kMediaOk;
}

int SimulatedCamera::aiEnableVqe(int dev, int chn) {
    if (int e = injected(MediaCall::aiEnableVqe)) return e;
    if (dev != 0 || chn != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    // Requires attributes from aiSetVqeAttr; the channel need not be enabled.
    if (!ai_.vqeSet) return kErrMediaNotReady;
    ai_.vqeEnabled = true;
    return kMediaOk;
}

int SimulatedCamera::aiSetVolume(int dev, int volume) {
    if (int e = injected(MediaCall::aiSetVolume)) return e;
    if (dev != 0 || volume < 0 || volume > 100) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    ai_.volume = volume;
    return kMediaOk;
}

int SimulatedCamera::aiSetTrackMode(int dev, int trackMode) {
    if (int e = injected(MediaCall::aiSetTrackMode)) return e;
    if (dev != 0 || trackMode < 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ai_.enabled) return kErrMediaNotReady;
    ai_.trackMode = trackMode;
    return kMediaOk;
}

int SimulatedCamera::aiDisableChn(int dev, int chn) {
    if (int e = injected(MediaCall::aiDisableChn)) return e;
    if (dev != 0 || chn != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ai_.chnEnabled) return kErrMediaNotReady;
    ai_.chnEnabled = false;
    // Disabling the channel also switches VQE off, while the VQE attributes stay.
    ai_.vqeEnabled = false;
    return kMediaOk;
}

int SimulatedCamera::aiDisable(int dev) {
    if (int e = injected(MediaCall::aiDisable)) return e;
    if (dev != 0) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!ai_.enabled) return kErrMediaNotReady;
    // Unlike aoDisable, this drops the attributes too, so aiSetPubAttr must run again.
    ai_ = AudioIn{};
    return kMediaOk;
}

// ---- Image signal processor -------------------------------------------------------

int SimulatedCamera::aiqEnumStaticMetas(int camId, std::string* sensorName) {
    if (int e = injected(MediaCall::aiqEnumStaticMetas)) return e;
    if (camId != 0 || !sensorName) return kErrMediaInvalidParam;
    *sensorName = kSensorName;
    return kMediaOk;
}

// Only one context exists at a time and only for kSensorName; an injected failure or a mismatch
// returns null with no code.
AiqContext* SimulatedCamera::aiqSysctlInit(const std::string& sensorName, const std::string& iqFileDir,
                                           AiqErrorCallback onError, AiqMetadataCallback onMetadata) {
    if (injected(MediaCall::aiqSysctlInit)) return nullptr;
    std::lock_guard<std::mutex> lock(aiqMutex_);
    if (aiq_.ctx || sensorName != kSensorName) return nullptr;
    aiq_.ctx = std::make_unique<AiqContext>(AiqContext{sensorName, iqFileDir});
    // A new context starts neither prepared nor started.
    aiq_.prepared = aiq_.started = false;
    aiq_.onError = std::move(onError);
    aiq_.onMetadata = std::move(onMetadata);
    return aiq_.ctx.get();
}

int SimulatedCamera::aiqSysctlPrepare(AiqContext* ctx, uint32_t width, uint32_t height, int workingMode) {
    if (int e = injected(MediaCall::aiqSysctlPrepare)) return e;
    std::lock_guard<std::mutex> lock(aiqMutex_);
    if (!ctx || ctx != aiq_.ctx.get()) return kErrMediaInvalidParam;
    // Prepare again only after aiqSysctlStop; width, height and mode are not kept.
    if (aiq_.started) return kErrMediaExists;
    aiq_.prepared = true;
    return kMediaOk;
}

int SimulatedCamera::aiqSysctlStart(AiqContext* ctx) {
    if (int e = injected(MediaCall::aiqSysctlStart)) return e;
    std::lock_guard<std::mutex> lock(aiqMutex_);
    if (!ctx || ctx != aiq_.ctx.get()) return kErrMediaInvalidParam;
    // Order: init, prepare, start; the encoder worker sends metadata only while started.
    if (!aiq_.prepared) return kErrMediaNotReady;
    aiq_.started = true;
    return kMediaOk;
}

int SimulatedCamera::aiqSysctlStop(AiqContext* ctx, bool keepExtHwState) {
    if (int e = injected(MediaCall::aiqSysctlStop)) return e;
    std::lock_guard<std::mutex> lock(aiqMutex_);
    if (!ctx || ctx != aiq_.ctx.get()) return kErrMediaInvalidParam;
    // Stopping clears prepared too, so a restart needs prepare again.
    aiq_.started = false;
    aiq_.prepared = false;
    return kMediaOk;
}

int SimulatedCamera::aiqSysctlDeinit(AiqContext* ctx) {
    if (int e = injected(MediaCall::aiqSysctlDeinit)) return e;
    std::lock_guard<std::mutex> lock(aiqMutex_);
    if (!ctx || ctx != aiq_.ctx.get()) return kErrMediaInvalidParam;
    // Deinit also resets the image effect, so the scene returns to colour.
    aiq_ = Aiq{};
    imageEffect_ = 0;
    return kMediaOk;
}

int SimulatedCamera::aieGetAttrib(AiqContext* ctx, AieAttrib* attr) {
    if (int e = injected(MediaCall::aieGetAttrib)) return e;
    if (!attr) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(aiqMutex_);
    if (!ctx || ctx != aiq_.ctx.get()) return kErrMediaInvalidParam;
    // attr is checked before the context, so a null attr is reported even with a bad context.
    attr->mode = imageEffect_.load();
    return kMediaOk;
}

int SimulatedCamera::aieSetAttrib(AiqContext* ctx, const AieAttrib& attr) {
    if (int e = injected(MediaCall::aieSetAttrib)) return e;
    // The ISP knows a handful of effects; only black and white (1) shows here.
    if (attr.mode < 0 || attr.mode > 7) return kErrMediaInvalidParam;
    std::lock_guard<std::mutex> lock(aiqMutex_);
    if (!ctx || ctx != aiq_.ctx.get()) return kErrMediaInvalidParam;
    // The value is read by renderNv12 and vencWorker without aiqMutex_; being atomic, the next
    // rendered picture sees it.
    imageEffect_ = attr.mode;
    return kMediaOk;
}

}  // namespace sim

// ---- The process's media platform -------------------------------------------------

namespace {
// Serialises setMediaPlatform calls.
std::mutex g_installMutex;
// Owns the installed platform; media() reads only the raw pointer in g_current.
std::shared_ptr<MediaPlatform>* g_installed = new std::shared_ptr<MediaPlatform>;  // outlives every user
// Null means no platform installed: media() then serves the simulated camera.
std::atomic<MediaPlatform*> g_current{nullptr};
}  // namespace

// Lock-free: the acquire load pairs with the release store in setMediaPlatform, so an installed
// platform is seen fully built.
MediaPlatform& media() {
    MediaPlatform* p = g_current.load(std::memory_order_acquire);
    return p ? *p : sim::SimulatedCamera::instance();
}

// Installs platform for every later media() call; passing null goes back to the simulated camera.
void setMediaPlatform(std::shared_ptr<MediaPlatform> platform) {
    std::lock_guard<std::mutex> lock(g_installMutex);
    *g_installed = std::move(platform);
    // The owning pointer is stored first and the raw pointer published after, so g_current never
    // points at an object g_installed does not hold.
    g_current.store(g_installed->get(), std::memory_order_release);
}

}  // namespace platform
