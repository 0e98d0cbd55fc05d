#pragma once

// The camera's media platform: sensor input (VI), hardware encoders (VENC),
// memory blocks, audio output and input, and the image signal processor.
//
// One operation per platform call the media device makes, named after that
// call, carrying only the fields the camera sets or reads. Every operation
// returns 0 on success and a non-zero platform code otherwise, except where
// said. A host build runs the simulated camera (src/platform/sim/, which also
// defines media()). The board build binds the same operations to the vendor
// SDK in a source of its own under src/platform/board/, compiled only with
// CAMERA_TARGET_BOARD where the SDK is installed; it is not part of this tree.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// ---- Result codes ----------------------------------------------------------
constexpr int kMediaOk = 0;
// RK_MPI_VI_GetDevAttr on a device that was never configured.
constexpr int kErrViDevNotConfigured = static_cast<int>(0xA0088007u);
// Codes of our own layer (the board passes the SDK's codes through unchanged).
constexpr int kErrMediaInvalidParam = static_cast<int>(0xA0FF8003u);
constexpr int kErrMediaNotReady = static_cast<int>(0xA0FF8010u);   // not initialised / not enabled / not created
constexpr int kErrMediaExists = static_cast<int>(0xA0FF8004u);     // already created / bound
constexpr int kErrMediaUnbound = static_cast<int>(0xA0FF8005u);    // no such binding
constexpr int kErrMediaNoData = static_cast<int>(0xA0FF800Eu);     // nothing arrived within the time-out
constexpr int kErrMediaNoBuffer = static_cast<int>(0xA0FF800Cu);   // a frame or stream not handed out
constexpr int kErrMediaIo = static_cast<int>(0xA0FF8020u);         // host file error (simulated camera)

// ---- Values the camera passes ----------------------------------------------
constexpr int32_t kCodecH264 = 8;
constexpr int32_t kCodecJpeg = 15;
constexpr int32_t kRcModeH264Cbr = 1;
constexpr int32_t kRcModeMjpegFixQp = 7;
constexpr int32_t kPixelFormatYuv420sp = 0;
constexpr uint32_t kProfileBaseline = 66;
constexpr int32_t kGopModeNormalP = 1;
constexpr int32_t kMemoryTypeDmaBuf = 4;
constexpr int32_t kSoundModeMono = 0;
constexpr int32_t kBitWidth16 = 16;
constexpr int32_t kVqeConfigByFile = 1;

// ---- Memory blocks ---------------------------------------------------------
// A block of platform memory (encoded stream, video frame, or a caller's
// buffer wrapped for the audio output). Opaque to the camera.
struct MediaBlock;
using MbHandle = MediaBlock*;

// ---- System ----------------------------------------------------------------
enum class MediaModule : int32_t { Vi = 0, Venc = 1 };
struct MediaChannel {
    MediaModule module = MediaModule::Vi;
    int32_t dev = 0;
    int32_t chn = 0;
};

// ---- Video input -----------------------------------------------------------
struct ViChnAttr {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t maxWidth = 0;
    uint32_t maxHeight = 0;
    bool mirror = false;
    bool flip = false;
    uint32_t depth = 0;         // frames the user may hold
    uint32_t ispBufCount = 0;
    int32_t memoryType = 0;
    int32_t srcFrameRate = 0;   // -1: the sensor's own
    int32_t dstFrameRate = 0;
};

// A captured picture: NV12 in one block, the luminance plane first, rows
// `width` bytes apart.
struct ViFrame {
    MbHandle block = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

// ---- Encoders --------------------------------------------------------------
struct VencChnAttr {
    int32_t codec = 0;
    uint32_t maxWidth = 0;
    uint32_t maxHeight = 0;
    int32_t pixelFormat = 0;
    int32_t mirror = 0;
    uint32_t profile = 0;
    uint32_t width = 0;         // picture size
    uint32_t height = 0;
    uint32_t virWidth = 0;      // stride size
    uint32_t virHeight = 0;
    uint32_t streamBufCount = 0;
    uint32_t streamBufSize = 0; // bytes
    // Rate control.
    int32_t rcMode = 0;
    uint32_t gop = 0;
    uint32_t srcFrameRateNum = 0;
    uint32_t srcFrameRateDen = 0;
    uint32_t dstFrameRateNum = 0;
    uint32_t dstFrameRateDen = 0;
    uint32_t bitRateKbps = 0;   // H.264 CBR
    uint32_t qFactor = 0;       // JPEG quality 1..99
    int32_t gopMode = 0;
};

// One piece of an encoded frame: `length` bytes at `offset` inside `block`.
// `pts` is when the frame was captured, in microseconds of the monotonic
// clock (CLOCK_MONOTONIC), as the encoder stamps each pack; 0 when unknown.
struct VencPack {
    MbHandle block = nullptr;
    uint32_t length = 0;
    uint32_t offset = 0;
    uint64_t pts = 0;
};

// An encoded frame. The caller owns `packs` and sets `packCount` to the room
// it has; vencGetStream sets it to the packs filled in.
struct VencStream {
    VencPack* packs = nullptr;
    uint32_t packCount = 0;
};

// ---- Audio -----------------------------------------------------------------
struct AudioAttr {
    std::string cardName;
    uint32_t cardChannels = 0;
    uint32_t cardSampleRate = 0;
    int32_t cardBitWidth = 0;
    uint32_t sampleRate = 0;    // of the stream
    int32_t bitWidth = 0;
    int32_t soundMode = 0;
    uint32_t frameCount = 0;
    uint32_t frameSamples = 0;
    uint32_t channelCount = 0;
    uint32_t flags = 0;
};

// A frame for the audio output: `length` bytes of `block`; length 0 marks the
// end of a stream.
struct AudioFrame {
    MbHandle block = nullptr;
    uint32_t length = 0;
    int32_t bitWidth = 0;
    int32_t soundMode = 0;
    uint64_t timeStamp = 0;
};

struct AiVqeConfig {
    int32_t configMode = 0;
    std::string configFile;
    uint32_t frameSamples = 0;
    bool operator==(const AiVqeConfig& o) const {
        return configMode == o.configMode && configFile == o.configFile && frameSamples == o.frameSamples;
    }
    bool operator!=(const AiVqeConfig& o) const { return !(*this == o); }
};

// ---- Image signal processor ------------------------------------------------
struct AiqContext;
using AiqErrorCallback = std::function<void(int error)>;
using AiqMetadataCallback = std::function<void(uint32_t frameId)>;

// Image effect: 0 none (colour), 1 black and white.
struct AieAttrib {
    int32_t mode = 0;
};

class MediaPlatform {
public:
    virtual ~MediaPlatform() = default;

    // System.
    virtual int sysInit() = 0;
    virtual int sysExit() = 0;
    virtual int sysBind(const MediaChannel& src, const MediaChannel& dst) = 0;
    virtual int sysUnBind(const MediaChannel& src, const MediaChannel& dst) = 0;
    // Wraps the caller's buffer (it stays the caller's) as an external block.
    virtual int sysCreateMB(MbHandle* block, void* data, uint32_t length) = 0;
    // The block's address; nullptr when it cannot be mapped.
    virtual void* mbHandle2VirAddr(MbHandle block) = 0;
    virtual int mbReleaseMB(MbHandle block) = 0;

    // Video input.
    virtual int viGetDevAttr(int dev) = 0;
    virtual int viSetDevAttr(int dev) = 0;       // all attributes zero
    virtual int viGetDevIsEnable(int dev) = 0;   // 0 when enabled
    virtual int viEnableDev(int dev) = 0;
    virtual int viDisableDev(int dev) = 0;
    virtual int viSetDevBindPipe(int dev, uint32_t pipeCount, int pipe) = 0;
    virtual int viGetChnAttr(int pipe, int chn, ViChnAttr* attr) = 0;
    virtual int viSetChnAttr(int pipe, int chn, const ViChnAttr& attr) = 0;
    virtual int viEnableChn(int pipe, int chn) = 0;
    virtual int viDisableChn(int pipe, int chn) = 0;
    virtual int viGetChnFrame(int pipe, int chn, ViFrame* frame, int timeoutMs) = 0;
    virtual int viReleaseChnFrame(int pipe, int chn, const ViFrame& frame) = 0;

    // Encoders.
    virtual int vencCreateChn(int chn, const VencChnAttr& attr) = 0;
    virtual int vencDestroyChn(int chn) = 0;
    virtual int vencGetChnAttr(int chn, VencChnAttr* attr) = 0;
    virtual int vencSetChnAttr(int chn, const VencChnAttr& attr) = 0;
    // Frames to encode: a count, or -1 for no end.
    virtual int vencStartRecvFrame(int chn, int32_t recvPicNum) = 0;
    virtual int vencStopRecvFrame(int chn) = 0;
    virtual int vencGetStream(int chn, VencStream* stream, int timeoutMs) = 0;
    virtual int vencReleaseStream(int chn, VencStream* stream) = 0;

    // Audio output.
    virtual int aoSetPubAttr(int dev, const AudioAttr& attr) = 0;
    virtual int aoEnable(int dev) = 0;
    virtual int aoSetChnParams(int dev, int chn) = 0;  // all parameters zero
    virtual int aoEnableChn(int dev, int chn) = 0;
    virtual int aoSetTrackMode(int dev, int trackMode) = 0;
    virtual int aoSetVolume(int dev, int volume) = 0;  // percent
    // Blocks until taken (timeoutMs -1); negative when not taken.
    virtual int aoSendFrame(int dev, int chn, const AudioFrame& frame, int timeoutMs) = 0;
    // Returns when the frames sent have played.
    virtual int aoWaitEos(int dev, int chn, int timeoutMs) = 0;
    virtual int aoDisableChn(int dev, int chn) = 0;
    virtual int aoDisable(int dev) = 0;

    // Audio input (set up, never read).
    virtual int aiSetPubAttr(int dev, const AudioAttr& attr) = 0;
    virtual int aiEnable(int dev) = 0;
    virtual int aiSetChnParam(int dev, int chn) = 0;
    virtual int aiEnableChn(int dev, int chn) = 0;
    virtual int aiEnableReSmp(int dev, int chn, uint32_t sampleRate) = 0;
    virtual int aiSetVqeAttr(int dev, int chn, const AiVqeConfig& config) = 0;
    virtual int aiGetVqeAttr(int dev, int chn, AiVqeConfig* config) = 0;
    virtual int aiEnableVqe(int dev, int chn) = 0;
    virtual int aiSetVolume(int dev, int volume) = 0;
    virtual int aiSetTrackMode(int dev, int trackMode) = 0;
    virtual int aiDisableChn(int dev, int chn) = 0;
    virtual int aiDisable(int dev) = 0;

    // Image signal processor.
    virtual int aiqEnumStaticMetas(int camId, std::string* sensorName) = 0;
    // The context, or nullptr on failure.
    virtual AiqContext* aiqSysctlInit(const std::string& sensorName, const std::string& iqFileDir,
                                      AiqErrorCallback onError, AiqMetadataCallback onMetadata) = 0;
    virtual int aiqSysctlPrepare(AiqContext* ctx, uint32_t width, uint32_t height, int workingMode) = 0;
    virtual int aiqSysctlStart(AiqContext* ctx) = 0;
    virtual int aiqSysctlStop(AiqContext* ctx, bool keepExtHwState) = 0;
    virtual int aiqSysctlDeinit(AiqContext* ctx) = 0;
    virtual int aieGetAttrib(AiqContext* ctx, AieAttrib* attr) = 0;
    virtual int aieSetAttrib(AiqContext* ctx, const AieAttrib& attr) = 0;
};

// The process's media platform (the simulated camera on a host, the SDK on the
// board), made on first use.
MediaPlatform& media();
// Puts another platform in place (nullptr restores the default). Only for
// tests, before the code under test starts threads.
void setMediaPlatform(std::shared_ptr<MediaPlatform> platform);

}  // namespace platform
