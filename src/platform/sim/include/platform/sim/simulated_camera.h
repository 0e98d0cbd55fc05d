#pragma once

// The media platform of a host build: a camera that really captures (from a
// scene file or a test pattern), encodes (H.264 with openh264, JPEG with
// libjpeg-turbo) and plays (PCM into a file), with the controls tests need.
//
// Environment (read at start and by reset()):
//   CAMERA_SIM_VIDEO_PACED=0   H.264 frames are made as fast as they are taken,
//                              not at the channel's frame rate
//   CAMERA_SIM_AUDIO_PACED=0   audio frames are written at once, not at the
//                              playback rate
//   CAMERA_SIM_PACK_PER_NAL=1  each H.264 NAL unit comes in its own pack
//   CAMERA_SIM_FAIL=call:error[:times][,...]   failure injection, as failNext()
// Files under the board root: sim/scene.{png,jpg,jpeg,pgm,ppm} (what the
// sensor sees) and sim/audio_out.pcm (what the speaker plays, rewritten each
// time the audio output is enabled).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/media_platform.h"

namespace platform {
namespace sim {

class Scene;
struct EncodedFrame;

// Every operation of MediaPlatform, for failure injection and call counts.
#define CAMERA_SIM_MEDIA_CALLS(X)                                                                                     \
    X(sysInit) X(sysExit) X(sysBind) X(sysUnBind) X(sysCreateMB) X(mbHandle2VirAddr) X(mbReleaseMB) X(viGetDevAttr)   \
    X(viSetDevAttr) X(viGetDevIsEnable) X(viEnableDev) X(viDisableDev) X(viSetDevBindPipe) X(viGetChnAttr)            \
    X(viSetChnAttr) X(viEnableChn) X(viDisableChn) X(viGetChnFrame) X(viReleaseChnFrame) X(vencCreateChn)             \
    X(vencDestroyChn) X(vencGetChnAttr) X(vencSetChnAttr) X(vencStartRecvFrame) X(vencStopRecvFrame) X(vencGetStream) \
    X(vencReleaseStream) X(aoSetPubAttr) X(aoEnable) X(aoSetChnParams) X(aoEnableChn) X(aoSetTrackMode)               \
    X(aoSetVolume) X(aoSendFrame) X(aoWaitEos) X(aoDisableChn) X(aoDisable) X(aiSetPubAttr) X(aiEnable)               \
    X(aiSetChnParam) X(aiEnableChn) X(aiEnableReSmp) X(aiSetVqeAttr) X(aiGetVqeAttr) X(aiEnableVqe) X(aiSetVolume)    \
    X(aiSetTrackMode) X(aiDisableChn) X(aiDisable) X(aiqEnumStaticMetas) X(aiqSysctlInit) X(aiqSysctlPrepare)         \
    X(aiqSysctlStart) X(aiqSysctlStop) X(aiqSysctlDeinit) X(aieGetAttrib) X(aieSetAttrib)

enum class MediaCall {
#define CAMERA_SIM_ENUM(name) name,
    CAMERA_SIM_MEDIA_CALLS(CAMERA_SIM_ENUM)
#undef CAMERA_SIM_ENUM
        Count
};

class SimulatedCamera final : public MediaPlatform {
public:
    static constexpr int kViChannels = 4;
    static constexpr int kVencChannels = 4;
    // Encoded frames kept for a reader before input frames are dropped.
    static constexpr std::size_t kH264Backlog = 8;
    static constexpr std::size_t kJpegBacklog = 2;
    static constexpr const char* kSensorName = "sim_sensor";
    static constexpr const char* kAudioOutputPath = "/sim/audio_out.pcm";  // under the board root

    // The process's simulated camera; never destroyed, so the media device may
    // still tear down through it while the process exits.
    static SimulatedCamera& instance();

    SimulatedCamera();
    ~SimulatedCamera() override;
    SimulatedCamera(const SimulatedCamera&) = delete;
    SimulatedCamera& operator=(const SimulatedCamera&) = delete;

    // ---- Settings ----
    void setVideoPaced(bool on);
    void setAudioPaced(bool on);
    void setPackPerNal(bool on);

    // ---- Failure injection ----
    // The next `times` calls of the operation named `call` (as in
    // MediaPlatform: "vencCreateChn") fail with `error`; operations that give a
    // pointer give nullptr. An error of 0 clears the injection. False when no
    // operation has that name.
    bool failNext(const std::string& call, int error, int times = 1);
    void clearFailures();
    // Calls of an operation since start or reset(), failed ones included.
    uint64_t callCount(const std::string& call) const;

    // ---- Observing ----
    std::string audioOutputPath() const;
    // Streams played to their end (aoWaitEos calls that returned).
    uint64_t audioStreamsEnded() const;
    bool waitAudioStreamsEnded(uint64_t count, std::chrono::milliseconds timeout);
    int aoVolume() const;
    bool isSysInitialised() const;
    bool isBound(int vencChn) const;
    bool isVencCreated(int vencChn) const;
    bool isAiqRunning() const;
    // The ISP image effect in force (1 black and white).
    int imageEffect() const { return imageEffect_.load(); }
    // Input frames a bound, receiving encoder channel let go because its
    // backlog was full.
    uint64_t droppedFrames(int vencChn) const;
    // Rereads the scene file now instead of at the next check.
    void reloadScene();
    // Back to the state at power-on: every channel destroyed, audio and ISP
    // down, failures and counters cleared, settings from the environment.
    void reset();

    // ---- MediaPlatform ----
    int sysInit() override;
    int sysExit() override;
    int sysBind(const MediaChannel& src, const MediaChannel& dst) override;
    int sysUnBind(const MediaChannel& src, const MediaChannel& dst) override;
    int sysCreateMB(MbHandle* block, void* data, uint32_t length) override;
    void* mbHandle2VirAddr(MbHandle block) override;
    int mbReleaseMB(MbHandle block) override;

    int viGetDevAttr(int dev) override;
    int viSetDevAttr(int dev) override;
    int viGetDevIsEnable(int dev) override;
    int viEnableDev(int dev) override;
    int viDisableDev(int dev) override;
    int viSetDevBindPipe(int dev, uint32_t pipeCount, int pipe) override;
    int viGetChnAttr(int pipe, int chn, ViChnAttr* attr) override;
    int viSetChnAttr(int pipe, int chn, const ViChnAttr& attr) override;
    int viEnableChn(int pipe, int chn) override;
    int viDisableChn(int pipe, int chn) override;
    int viGetChnFrame(int pipe, int chn, ViFrame* frame, int timeoutMs) override;
    int viReleaseChnFrame(int pipe, int chn, const ViFrame& frame) override;

    int vencCreateChn(int chn, const VencChnAttr& attr) override;
    int vencDestroyChn(int chn) override;
    int vencGetChnAttr(int chn, VencChnAttr* attr) override;
    int vencSetChnAttr(int chn, const VencChnAttr& attr) override;
    int vencStartRecvFrame(int chn, int32_t recvPicNum) override;
    int vencStopRecvFrame(int chn) override;
    int vencGetStream(int chn, VencStream* stream, int timeoutMs) override;
    int vencReleaseStream(int chn, VencStream* stream) override;

    int aoSetPubAttr(int dev, const AudioAttr& attr) override;
    int aoEnable(int dev) override;
    int aoSetChnParams(int dev, int chn) override;
    int aoEnableChn(int dev, int chn) override;
    int aoSetTrackMode(int dev, int trackMode) override;
    int aoSetVolume(int dev, int volume) override;
    int aoSendFrame(int dev, int chn, const AudioFrame& frame, int timeoutMs) override;
    int aoWaitEos(int dev, int chn, int timeoutMs) override;
    int aoDisableChn(int dev, int chn) override;
    int aoDisable(int dev) override;

    int aiSetPubAttr(int dev, const AudioAttr& attr) override;
    int aiEnable(int dev) override;
    int aiSetChnParam(int dev, int chn) override;
    int aiEnableChn(int dev, int chn) override;
    int aiEnableReSmp(int dev, int chn, uint32_t sampleRate) override;
    int aiSetVqeAttr(int dev, int chn, const AiVqeConfig& config) override;
    int aiGetVqeAttr(int dev, int chn, AiVqeConfig* config) override;
    int aiEnableVqe(int dev, int chn) override;
    int aiSetVolume(int dev, int volume) override;
    int aiSetTrackMode(int dev, int trackMode) override;
    int aiDisableChn(int dev, int chn) override;
    int aiDisable(int dev) override;

    int aiqEnumStaticMetas(int camId, std::string* sensorName) override;
    AiqContext* aiqSysctlInit(const std::string& sensorName, const std::string& iqFileDir, AiqErrorCallback onError,
                              AiqMetadataCallback onMetadata) override;
    int aiqSysctlPrepare(AiqContext* ctx, uint32_t width, uint32_t height, int workingMode) override;
    int aiqSysctlStart(AiqContext* ctx) override;
    int aiqSysctlStop(AiqContext* ctx, bool keepExtHwState) override;
    int aiqSysctlDeinit(AiqContext* ctx) override;
    int aieGetAttrib(AiqContext* ctx, AieAttrib* attr) override;
    int aieSetAttrib(AiqContext* ctx, const AieAttrib& attr) override;

private:
    struct ViChn {
        bool attrSet = false;
        bool enabled = false;
        ViChnAttr attr;
        uint64_t frameIndex = 0;
        std::vector<std::unique_ptr<MediaBlock>> held, pool;
    };
    struct VencChn {
        bool created = false;
        VencChnAttr attr;
        uint64_t generation = 0;   // bumped by every attribute change
        int64_t recvLeft = 0;      // frames still to encode; -1 without end
        uint64_t requestSeq = 0;   // JPEG: bumped by each request, so older stills are not handed out
        bool bound = false;
        int boundViChn = -1;
        uint64_t frameIndex = 0;
        uint64_t dropped = 0;
        std::deque<std::unique_ptr<EncodedFrame>> backlog;
        std::vector<std::unique_ptr<EncodedFrame>> held, pool;
        std::condition_variable dataCv;  // a frame arrived, or the channel went away
        std::condition_variable workCv;  // something the worker waits for changed
        std::thread worker;
        bool stop = false;
    };
    struct AudioOut {
        bool attrSet = false;
        bool enabled = false;
        bool chnParamsSet = false;
        bool chnEnabled = false;
        AudioAttr attr;
        int trackMode = 0;
        int fd = -1;
        std::chrono::steady_clock::time_point playEnd{};
    };
    struct AudioIn {
        bool attrSet = false;
        bool enabled = false;
        bool chnParamSet = false;
        bool chnEnabled = false;
        bool vqeSet = false;
        bool vqeEnabled = false;
        uint32_t resampleRate = 0;
        int trackMode = 0;
        int volume = 0;
        AudioAttr attr;
        AiVqeConfig vqe;
    };
    struct Aiq {
        std::unique_ptr<AiqContext> ctx;
        bool prepared = false;
        bool started = false;
        AiqErrorCallback onError;
        AiqMetadataCallback onMetadata;
    };

    int injected(MediaCall call);
    void readEnvironment();
    void vencWorker(int chn);
    bool inputFlowingLocked(const VencChn& ch) const;
    void destroyVencLocked(std::unique_lock<std::mutex>& lock, int chn);
    void teardownVideoLocked(std::unique_lock<std::mutex>& lock);
    void closeAudioLocked();
    void renderNv12(const ViChnAttr& attr, uint64_t frameIndex, MediaBlock& block);

    // Failure injection and counts.
    struct Injection {
        int error = 0;
        int remaining = 0;
    };
    std::array<std::atomic<uint64_t>, static_cast<std::size_t>(MediaCall::Count)> calls_{};
    std::atomic<int> armed_{0};
    std::mutex injectMutex_;
    std::array<Injection, static_cast<std::size_t>(MediaCall::Count)> injections_{};

    std::atomic<bool> videoPaced_{true};
    std::atomic<bool> audioPaced_{true};
    std::atomic<bool> packPerNal_{false};

    std::unique_ptr<Scene> scene_;

    // Video: system, input and encoders.
    mutable std::mutex videoMutex_;
    bool sysInit_ = false;
    bool viDevConfigured_ = false;
    bool viDevEnabled_ = false;
    std::array<ViChn, kViChannels> vi_;
    std::array<VencChn, kVencChannels> venc_;

    // Audio.
    mutable std::mutex audioMutex_;
    std::condition_variable eosCv_;
    AudioOut ao_;
    AudioIn ai_;
    int aoVolume_ = 0;
    uint64_t eosCount_ = 0;

    // Image signal processor.
    mutable std::mutex aiqMutex_;
    Aiq aiq_;
    std::atomic<int> imageEffect_{0};
    std::atomic<uint32_t> ispFrameId_{0};
};

}  // namespace sim
}  // namespace platform
