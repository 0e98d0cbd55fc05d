/*
 * Drives the board's media platform for one camera. init starts the ISP, then the VI device and
 * two VI channels. Each VI channel is bound to an encoder of the same number, one JPEG and one
 * H.264, and audio in and out follow. deinit undoes all of this once, guarded by mMediaUp. Voice
 * prompts are queued by play_voice, and one voice thread plays each file through AO frame by
 * frame. The ISP context is a file-level atomic shared by the isp_* helpers and set_ie_mode.
 */
#include "rockdev/qm_rv1106_dev.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Util/logger.h"
#include "Util/util.h"
#include "platform/board_path.h"
#include "platform/clock.h"

namespace RURaDizo {
namespace NSQmTools {

namespace {

using platform::MediaChannel;
using platform::MediaModule;

// Every VI and encoder channel gets these as its maximum size, also when change_vi_resolution
// resizes it.
constexpr uint32_t kMaxWidth = 1920;
constexpr uint32_t kMaxHeight = 1088;
constexpr int kDefaultWidth = 1920;
constexpr int kDefaultHeight = 1080;
constexpr const char* kIqFilesDir = "/etc/iqfiles";
constexpr const char* kVqeConfigFile = "/oem/usr/share/vqefiles/config_aivqe.json";
constexpr int kAudioDev = 0;
constexpr int kAudioChn = 0;
constexpr std::size_t kVoiceFrameBytes = 1024;
constexpr int kAoTrackModeForPrompt = 10;
constexpr int kAiTrackMode = 8;
// A refused audio frame is sent again after 10, 20, 40 ... 320 ms; after this
// many refusals in a row the prompt is given up.
constexpr int kMaxFrameSendAttempts = 8;
// The eight attempts have at most seven waits between them: 10+20+40+80+160+320+320, which is 950
// ms in all.
constexpr std::chrono::milliseconds kFirstSendBackoff{10};
constexpr std::chrono::milliseconds kMaxSendBackoff{320};

// The ISP context; null while the ISP is not running.
std::atomic<platform::AiqContext*> g_aiq_ctx{nullptr};
// ISP working mode: 0 normal (no HDR).
int g_hdr_mode = 0;
// Counts metadata callbacks, so only the first two frame ids are printed.
std::atomic<unsigned> g_metadata_calls{0};

// Every platform call in this file goes through this accessor.
platform::MediaPlatform& mp() { return platform::media(); }

MediaChannel viChannel(int chn) { return MediaChannel{MediaModule::Vi, 0, chn}; }
MediaChannel vencChannel(int chn) { return MediaChannel{MediaModule::Venc, 0, chn}; }

void sleepMs(int ms) { platform::clock().sleepFor(std::chrono::milliseconds(ms)); }

// Errors that the ISP reports are ignored.
void isp_error_callback(int) {}

void isp_metadata_callback(uint32_t frameId) {
    if (g_metadata_calls.fetch_add(1) < 2) {
        std::printf("=== %u ===\n", frameId);
    }
}

void isp_init(const char* iqFileDir) {
    // stdout is made line-buffered, so the callbacks' printf lines show up at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // With no directory the ISP stays off: the context stays null, and isp_run and set_ie_mode
    // then do nothing.
    if (!iqFileDir) {
        PrintW("SAMPLE_COMM_ISP_Init : not start.\n");
        g_aiq_ctx = nullptr;
        return;
    }
    g_hdr_mode = 0;
    const char* hdr = std::getenv("HDR_MODE");
    // HDR_MODE is forced to "0" in the environment, overwriting any other value, so it agrees with
    // g_hdr_mode.
    if (!hdr || std::strcmp(hdr, "0") != 0) setenv("HDR_MODE", "0", 1);
    std::string sensorName;
    mp().aiqEnumStaticMetas(0, &sensorName);
    PrintI("ID: %d, sensor_name is %s, iqfiles is %s\n", 0, sensorName.c_str(), iqFileDir);
    g_aiq_ctx = mp().aiqSysctlInit(sensorName, iqFileDir, isp_error_callback, isp_metadata_callback);
}

void isp_run() {
    // Needs a context from isp_init. A failed start is only logged and the context stays set, so
    // isp_stop still releases it.
    platform::AiqContext* ctx = g_aiq_ctx.load();
    if (!ctx) {
        PrintE("%s : CamId is not init\n", __FUNCTION__);
        return;
    }
    if (mp().aiqSysctlPrepare(ctx, 0, 0, g_hdr_mode) != 0) {
        PrintE("rkaiq engine prepare failed !\n");
        // Without a prepared engine there is nothing to start; the context is
        // given back rather than forgotten.
        g_aiq_ctx = nullptr;
        mp().aiqSysctlDeinit(ctx);
        return;
    }
    if (mp().aiqSysctlStart(ctx) != 0) {
        PrintE("rk_aiq_uapi2_sysctl_start  failed\n");
    }
}

void isp_stop() {
    // exchange makes the release happen once. A second call, or a call after a failed prepare,
    // finds null and only prints.
    platform::AiqContext* ctx = g_aiq_ctx.exchange(nullptr);
    if (!ctx) {
        std::printf("CamId is not init g_aiq_ctx[0] = %p\n", static_cast<void*>(ctx));
        return;
    }
    mp().aiqSysctlStop(ctx, false);
    mp().aiqSysctlDeinit(ctx);
}

}  // namespace

// A function-local static: it is made on first use, thread-safely, and destroyed at process exit.
QmRv1106Dev& QmRv1106Dev::getInstance() {
    static QmRv1106Dev instance;
    return instance;
}

QmRv1106Dev::QmRv1106Dev() {
    // What the destructor still uses at process exit must be made first, so
    // that it is destroyed after this object.
    toolkit::Logger::getInstance();
    platform::clock();
    platform::media();
}

QmRv1106Dev::~QmRv1106Dev() {
    deinit();
    stop_player();
}

// Modes 5, 6 and 7 give 640x480, 1280x720 and 1920x1080. Every other mode also gets 1920x1080.
void QmRv1106Dev::get_resolution_by_mode(int mode, int& width, int& height) {
    switch (mode) {
    case 5:
        width = 640;
        height = 480;
        break;
    case 6:
        width = 1280;
        height = 720;
        break;
    case 7:
        width = 1920;
        height = 1080;
        break;
    default:
        width = kDefaultWidth;
        height = kDefaultHeight;
        break;
    }
}

// ---- Start-up -------------------------------------------------------------------

int QmRv1106Dev::init(int jpegMode, int h264Mode) {
    // The ISP starts before the media system; if a later step fails, unwind_media stops it again.
    const std::string iqFiles = platform::boardPath(kIqFilesDir);
    isp_init(iqFiles.c_str());
    isp_run();

    mWorkModeJpg = jpegMode;
    mWorkModeH264 = h264Mode;
    int jpgWidth, jpgHeight, h264Width, h264Height;
    get_resolution_by_mode(mWorkModeJpg, jpgWidth, jpgHeight);
    get_resolution_by_mode(mWorkModeH264, h264Width, h264Height);
    PrintD("mWorkModeJpg: %d, resolution: %dx%d", mWorkModeJpg, jpgWidth, jpgHeight);
    PrintD("mWorkModeH264: %d, resolution: %dx%d", mWorkModeH264, h264Width, h264Height);

    // The first failing step names the failure, and the steps after it are skipped.
    const char* failure = nullptr;
    if (mp().sysInit() != 0) {
        failure = "RK_MPI_SYS_Init failed!";
    } else if (!vi_dev_init()) {
        failure = "vi_dev_init failed!";
    } else if (!vi_chn_init(0, jpgWidth, jpgHeight)) {
        failure = "vi_chn_init 0 failed!";
    } else if (!vi_chn_init(1, h264Width, h264Height)) {
        failure = "vi_chn_init 1 failed!";
    } else if (!create_jpeg_graph(jpgWidth, jpgHeight)) {
        failure = "create_jpeg_graph failed!";
    } else {
        // The H.264 graph starts at least two seconds after the JPEG one: one second here and one
        // inside create_h264_graph.
        sleepMs(1000);
        if (!create_h264_graph(h264Width, h264Height)) failure = "create_h264_graph failed!";
    }
    if (failure) {
        PrintE("%s", failure);
        unwind_media();
        // Returns 0 with mMediaUp still false, so deinit does nothing for this attempt and audio
        // is never started.
        return 0;
    }
    // The audio results are not checked, so media counts as up even when AI or AO set-up failed.
    ai_init();
    ao_init();
    mMediaUp = true;
    return 1;
}

// Undoes the media system and then the ISP, the reverse of how init started them.
void QmRv1106Dev::unwind_media() {
    mp().sysExit();
    isp_stop();
}

int QmRv1106Dev::vi_dev_init() {
    int ret = mp().viGetDevAttr(0);
    // Attributes are set only when the device reports it is not configured. Any other result,
    // success included, is taken as already configured.
    if (ret == platform::kErrViDevNotConfigured) {
        ret = mp().viSetDevAttr(0);
        if (ret != 0) {
            PrintE("RK_MPI_VI_SetDevAttr %x\n", ret);
            return 0;
        }
    } else {
        PrintE("RK_MPI_VI_SetDevAttr already\n");
    }
    // A nonzero answer means the device is not enabled yet; only then are enabling and binding
    // pipe 0 done.
    if (mp().viGetDevIsEnable(0) != 0) {
        ret = mp().viEnableDev(0);
        if (ret != 0) {
            PrintE("RK_MPI_VI_EnableDev %x\n", ret);
            return 0;
        }
        ret = mp().viSetDevBindPipe(0, 0, 0);
        if (ret != 0) {
            PrintE("RK_MPI_VI_SetDevBindPipe %x\n", ret);
            return 0;
        }
    }
    PrintI("RK_MPI_VI_EnableDev already\n");
    return 1;
}

int QmRv1106Dev::vi_chn_init(int channel, int width, int height) {
    PrintI("Init VI channel %d", channel);
    platform::ViChnAttr attr;
    attr.width = static_cast<uint32_t>(width);
    attr.height = static_cast<uint32_t>(height);
    attr.mirror = true;
    attr.flip = true;
    attr.depth = 1;
    attr.ispBufCount = 2;
    attr.memoryType = platform::kMemoryTypeDmaBuf;
    attr.maxWidth = kMaxWidth;
    attr.maxHeight = kMaxHeight;
    // Enabling is tried even if setting the attributes failed; the two results are ORed only for
    // the log.
    const int setRet = mp().viSetChnAttr(0, channel, attr);
    const int enableRet = mp().viEnableChn(0, channel);
    if (setRet != 0 || enableRet != 0) {
        PrintE("ERROR: create VI error! ret=%d\n", setRet | enableRet);
        return 0;
    }
    return 1;
}

int QmRv1106Dev::venc_init(int channel, int width, int height, int32_t codec) {
    PrintE("!!!!!!!!venc_init %d width: %d height: %d, type: %d\n", channel, width, height, codec);
    const bool jpeg = codec == platform::kCodecJpeg;
    platform::VencChnAttr attr;
    attr.codec = codec;
    attr.maxWidth = kMaxWidth;
    attr.maxHeight = kMaxHeight;
    attr.pixelFormat = platform::kPixelFormatYuv420sp;
    attr.mirror = 0;
    attr.profile = platform::kProfileBaseline;
    attr.width = attr.virWidth = static_cast<uint32_t>(width);
    attr.height = attr.virHeight = static_cast<uint32_t>(height);
    attr.streamBufCount = 1;
    // At 1920x1080 the buffer sizes are fixed. Other sizes take half the pixel count; for example,
    // 1280x720 gives 460800 bytes.
    if (width == 1920 && height == 1080) {
        attr.streamBufSize = jpeg ? 345600 : 518400;
    } else {
        attr.streamBufSize = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) / 2;
    }
    PrintI("BufSize=%d bytes", static_cast<int>(attr.streamBufSize));
    if (jpeg) {
        attr.rcMode = platform::kRcModeMjpegFixQp;
        // The JPEG encoder takes a 30 fps source and outputs 10 frames a second.
        attr.srcFrameRateNum = 30;
        attr.srcFrameRateDen = 1;
        attr.dstFrameRateNum = 10;
        attr.dstFrameRateDen = 1;
        attr.qFactor = 90;
    } else {
        attr.rcMode = platform::kRcModeH264Cbr;
        attr.gop = 50;
        attr.srcFrameRateNum = 25;
        attr.srcFrameRateDen = 1;
        attr.dstFrameRateNum = 25;
        attr.dstFrameRateDen = 1;
        attr.gopMode = platform::kGopModeNormalP;
        uint32_t kbps;
        if (width == 1920 && height == 1080) {
            kbps = 6500;
        } else if (width == 1280 && height == 720) {
            kbps = 2500;
        } else if (width == 640 && height == 480) {
            kbps = 900;
        } else {
            // About 1.8 bits per pixel per second; in kbit/s.
            kbps = static_cast<uint32_t>(static_cast<uint64_t>(width) * height * 25 / 14 / 1000);
        }
        attr.bitRateKbps = kbps;
        PrintD("Set H264 CBR bit rate to %d kbps for %dx%d resolution", static_cast<int>(kbps), width, height);
    }
    // Each failure waits one second and then returns 0.
    int ret = mp().vencCreateChn(channel, attr);
    if (ret != 0) {
        sleepMs(1000);
        PrintI("RK_MPI_VENC_CreateChn %d ret %x\n", channel, ret);
        return 0;
    }
    // JPEG channels start with 1 and H.264 channels with -1, the same values start_stream picks
    // per channel.
    ret = mp().vencStartRecvFrame(channel, jpeg ? 1 : -1);
    if (ret != 0) {
        sleepMs(1000);
        PrintI("RK_MPI_VENC_StartRecvFrame chnid: %d ret: %x\n", channel, ret);
        return 0;
    }
    PrintI("!!!!!!!!venc_init %d width: %d height: %d, type: %d success\n", channel, width, height, codec);
    return 1;
}

int QmRv1106Dev::create_graph(int channel, int width, int height, int32_t codec) {
    PrintI("create_graph chnId: %d width: %d height: %d type: %d\n", channel, width, height, codec);
    // The encoder is created first and then bound to the VI channel of the same number, so VI and
    // encoder channel numbers must match.
    if (!venc_init(channel, width, height, codec)) {
        PrintE("venc_init failed\n");
        return 0;
    }
    const int ret = mp().sysBind(viChannel(channel), vencChannel(channel));
    if (ret != 0) {
        sleepMs(1000);
        PrintE("bind %d ch venc failed ret: %x\n", channel, ret);
        return 0;
    }
    return 1;
}

int QmRv1106Dev::create_jpeg_graph(int width, int height) {
    return create_graph(kJpegChannel, width, height, platform::kCodecJpeg);
}

int QmRv1106Dev::create_h264_graph(int width, int height) {
    sleepMs(1000);
    return create_graph(kH264Channel, width, height, platform::kCodecH264);
}

// ---- Frames ---------------------------------------------------------------------

int QmRv1106Dev::start_stream(int channel) {
    // Passes the same per-codec argument as venc_init, chosen here by channel rather than by
    // codec.
    const int ret = mp().vencStartRecvFrame(channel, channel == kJpegChannel ? 1 : -1);
    if (ret == 0) {
        PrintI("RK_MPI_VENC_StartRecvFrame success for stream %d", channel);
        return 1;
    }
    PrintE("RK_MPI_VENC_StartRecvFrame failed for stream %d, ret=%x", channel, ret);
    return 0;
}

int QmRv1106Dev::get_stream_frame(int channel, platform::VencStream* stream, int timeoutMs) {
    const int ret = mp().vencGetStream(channel, stream, timeoutMs);
    if (channel == kJpegChannel) PrintI("get jpeg stream ret: %x", ret);
    return ret == 0 ? 1 : 0;
}

int QmRv1106Dev::release_stream_frame(int channel, platform::VencStream* stream) {
    const int ret = mp().vencReleaseStream(channel, stream);
    if (channel == kJpegChannel) PrintW("release jpeg stream ret: %x", ret);
    return ret == 0 ? 1 : 0;
}

// Copies a crop window out of the H.264 VI channel's frame into frame->buf, one byte per pixel. It
// copies row by row with vi.width as the stride. The frame is released also when the window is
// refused.
int QmRv1106Dev::get_vi_frame(sSupportFrame* frame, int timeoutMs) {
    if (!frame) return 0;
    platform::ViFrame vi;
    if (mp().viGetChnFrame(0, kH264Channel, &vi, timeoutMs) != 0) return 0;
    int result = 0;
    const auto* base = static_cast<const uint8_t*>(mp().mbHandle2VirAddr(vi.block));
    // The window must lie inside the frame, and the caller's buffer must hold it.
    const uint64_t right = uint64_t(frame->x) + frame->width;
    const uint64_t bottom = uint64_t(frame->y) + frame->height;
    const uint64_t bytes = uint64_t(frame->width) * frame->height;
    if (base && frame->crop && frame->buf && frame->width && frame->height && right <= vi.width &&
        bottom <= vi.height && bytes <= frame->buf_capacity) {
        for (uint32_t r = 0; r < frame->height; ++r) {
            std::memcpy(frame->buf + std::size_t(r) * frame->width,
                        base + frame->x + std::size_t(frame->y + r) * vi.width, frame->width);
        }
        result = 1;
    }
    mp().viReleaseChnFrame(0, kH264Channel, vi);
    return result;
}

int QmRv1106Dev::get_current_venc_resolution(int channel, int& width, int& height) {
    platform::VencChnAttr attr;
    if (mp().vencGetChnAttr(channel, &attr) != 0) return 0;
    width = static_cast<int>(attr.width);
    height = static_cast<int>(attr.height);
    PrintI("Get venc %d resolution: %d*%d", channel, width, height);
    return 1;
}

int QmRv1106Dev::change_vi_resolution(int channel, int width, int height) {
    PrintI("change vi %d resolution to %d*%d", channel, width, height);
    // The steps are unbind, resize the encoder, resize VI, bind. Each failure undoes the earlier
    // steps in reverse and returns 0. A failed unbind is logged and the change goes on, with no
    // bind made at the end.
    int ret = mp().sysUnBind(viChannel(channel), vencChannel(channel));
    if (ret != 0) PrintE("RK_MPI_SYS_UnBind fail %x", ret);
    const bool unbound = ret == 0;
    // Live video stops for good if the graph stays unbound, so every way out
    // after a successful unbind binds it again.
    auto rebind = [&] {
        // If the unbind failed the graph is still bound, so there is nothing to bind again.
        if (!unbound) return true;
        const int r = mp().sysBind(viChannel(channel), vencChannel(channel));
        if (r != 0) PrintE("bind %x ch venc failed", r);
        return r == 0;
    };

    platform::VencChnAttr venc;
    ret = mp().vencGetChnAttr(channel, &venc);
    if (ret != 0) {
        PrintE("RK_MPI_VENC_GetChnAttr failed: %x", ret);
        rebind();
        return 0;
    }
    const platform::VencChnAttr oldVenc = venc;
    venc.maxWidth = kMaxWidth;
    venc.maxHeight = kMaxHeight;
    venc.width = venc.virWidth = static_cast<uint32_t>(width);
    venc.height = venc.virHeight = static_cast<uint32_t>(height);
    ret = mp().vencSetChnAttr(channel, venc);
    if (ret != 0) {
        // The encoder keeps its size: a failure, not a change.
        PrintE("RK_MPI_VENC_SetChnAttr %d x %d fail, ret: %x", width, height, ret);
        rebind();
        return 0;
    }
    PrintD("====RK_MPI_VENC_SetChnAttr %d x %d success====", width, height);
    // Input and encoder must agree on the size; on a failure from here on the
    // encoder goes back to the size it had.
    auto restoreVenc = [&] {
        const int r = mp().vencSetChnAttr(channel, oldVenc);
        if (r != 0) PrintE("RK_MPI_VENC_SetChnAttr restore %u x %u fail, ret: %x", oldVenc.width, oldVenc.height, r);
    };

    platform::ViChnAttr vi;
    ret = mp().viGetChnAttr(0, channel, &vi);
    if (ret != 0) {
        PrintE("RK_MPI_VI_GetChnAttr failed: %x", ret);
        restoreVenc();
        rebind();
        return 0;
    }
    const platform::ViChnAttr oldVi = vi;
    vi.width = static_cast<uint32_t>(width);
    vi.height = static_cast<uint32_t>(height);
    vi.srcFrameRate = -1;
    vi.dstFrameRate = -1;
    vi.mirror = true;
    vi.flip = true;
    vi.maxWidth = kMaxWidth;
    vi.maxHeight = kMaxHeight;
    ret = mp().viSetChnAttr(0, channel, vi);
    if (ret != 0) {
        PrintE("RK_MPI_VI_SetChnAttr %d x %d fail, ret: %x", width, height, ret);
        restoreVenc();
        rebind();
        return 0;
    }
    PrintD("====RK_MPI_VI_SetChnAttr %d x %d success====", width, height);

    // A graph the unbind left bound needs no new bind.
    ret = unbound ? mp().sysBind(viChannel(channel), vencChannel(channel)) : 0;
    if (ret != 0) {
        // Nothing flows at the new size: go back to the old one and try the
        // bind once more, so video keeps running as it was.
        PrintE("bind %x ch venc failed", ret);
        const int r = mp().viSetChnAttr(0, channel, oldVi);
        if (r != 0) PrintE("RK_MPI_VI_SetChnAttr restore %u x %u fail, ret: %x", oldVi.width, oldVi.height, r);
        restoreVenc();
        // This is a bind at the old size; whether or not it works, the call reports failure.
        const int again = mp().sysBind(viChannel(channel), vencChannel(channel));
        if (again != 0) PrintE("bind %x ch venc failed", again);
        return 0;
    }
    PrintI("change vi %d resolution success to %d*%d", channel, width, height);
    return 1;
}

int QmRv1106Dev::set_ie_mode(int mode) {
    // Returns 0 while there is no ISP context. The result of reading the attributes is not
    // checked; only the set decides.
    platform::AiqContext* ctx = g_aiq_ctx.load();
    if (!ctx) return 0;
    platform::AieAttrib attr;
    mp().aieGetAttrib(ctx, &attr);
    PrintE("ie mode: %x", attr.mode);
    attr.mode = mode;
    return mp().aieSetAttrib(ctx, attr) == 0 ? 1 : 0;
}

// ---- Tear-down --------------------------------------------------------------------

int QmRv1106Dev::decreate_graph(int channel) {
    // Each step runs even if an earlier one failed, and only the encoder destroy decides the
    // result. The sleeps add about 300 ms.
    int ret = mp().sysUnBind(viChannel(channel), vencChannel(channel));
    if (ret != 0) PrintE("decreate_h264_graph fail %x", ret);
    ret = mp().viDisableChn(0, channel);
    if (ret != 0) PrintE("Failed to disable VI channel %d, ret=%x", channel, ret);
    ret = mp().vencStopRecvFrame(channel);
    if (ret != 0) PrintE("stop recv frame failed %x", ret);
    sleepMs(100);
    ret = mp().vencDestroyChn(channel);
    if (ret != 0) PrintE("RK_MPI_VENC_DestroyChn failed: %x", ret);
    PrintI("decreate_graph stop chid: %d ret %x\n", channel, ret);
    sleepMs(200);
    return ret == 0 ? 1 : 0;
}

int QmRv1106Dev::deinit() {
    // A failed start-up has already unwound the platform; nothing to undo.
    if (!mMediaUp.exchange(false)) return 0;
    decreate_graph(kH264Channel);
    decreate_graph(kJpegChannel);
    const int ret = mp().viDisableDev(0);
    if (ret != 0) PrintE("RK_MPI_VI_DisableDev %x", ret);
    // Audio goes down after the video graphs and the VI device, and before the media system and
    // the ISP.
    audio_deinit();
    mp().sysExit();
    isp_stop();
    PrintE("deinit end!!!!!");
    return 1;
}

// ---- Audio ------------------------------------------------------------------------

namespace {

// The card is always 16 kHz, two channels, 16 bit. streamRate is the channel's own rate: 8000 for
// AI and 16000 for AO.
platform::AudioAttr audioAttr(uint32_t streamRate) {
    platform::AudioAttr attr;
    attr.cardName = "hw:0,0";
    attr.cardChannels = 2;
    attr.cardSampleRate = 16000;
    attr.cardBitWidth = platform::kBitWidth16;
    attr.sampleRate = streamRate;
    attr.bitWidth = platform::kBitWidth16;
    attr.soundMode = platform::kSoundModeMono;
    attr.frameCount = 4;
    attr.frameSamples = 1024;
    attr.channelCount = 2;
    attr.flags = 0;
    return attr;
}

}  // namespace

int QmRv1106Dev::ai_init() {
    PrintD("ai init");
    int ret = mp().aiSetPubAttr(kAudioDev, audioAttr(8000));
    if (ret != 0) {
        PrintW("ai set attr fail, reason = %d", ret);
        return 0;
    }
    ret = mp().aiEnable(kAudioDev);
    if (ret != 0) {
        PrintW("ai enable fail, reason = %d", ret);
        return 0;
    }
    ret = mp().aiSetChnParam(kAudioDev, kAudioChn);
    if (ret != 0) {
        PrintW("ai set channel params, aiChn = %d", kAudioChn);
        return 0;
    }
    ret = mp().aiEnableChn(kAudioDev, kAudioChn);
    if (ret != 0) {
        PrintE("ai enable channel fail, aiChn = %d, reason = %x", kAudioChn, ret);
        return 0;
    }
    // Input is resampled to 8 kHz. The results of the VQE set-up, the volume and the track mode
    // below are not checked.
    ret = mp().aiEnableReSmp(kAudioDev, kAudioChn, 8000);
    if (ret != 0) {
        PrintE("Failed to enable resampling to 8000 Hz");
        return 0;
    }
    init_ai_vqe(8000);
    set_ai_volume(100);
    mp().aiSetTrackMode(kAudioDev, kAiTrackMode);
    return 1;
}

int QmRv1106Dev::init_ai_vqe(uint32_t sampleRate) {
    PrintD("--- init_ai_vqe ---");
    platform::AiVqeConfig config;
    config.configMode = platform::kVqeConfigByFile;
    config.configFile = platform::boardPath(kVqeConfigFile);
    // 16 ms of samples; at 8000 Hz that is 128.
    config.frameSamples = sampleRate * 16 / 1000;  // 16 ms
    int ret = mp().aiSetVqeAttr(kAudioDev, kAudioChn, config);
    if (ret != 0) {
        PrintD("%s: SetVqeAttr(%d,%d) failed with %#x", __FUNCTION__, kAudioDev, kAudioChn, ret);
        return 0;
    }
    platform::AiVqeConfig readBack;
    ret = mp().aiGetVqeAttr(kAudioDev, kAudioChn, &readBack);
    // The configuration read back must equal the one set, or VQE stays off.
    if (ret != 0 || readBack != config) {
        PrintW("%s: set/get vqe config is different: %d", __FUNCTION__, ret);
        return 0;
    }
    ret = mp().aiEnableVqe(kAudioDev, kAudioChn);
    if (ret != 0) {
        PrintD("%s: EnableVqe(%d,%d) failed with %#x", __FUNCTION__, kAudioDev, kAudioChn, ret);
        return 0;
    }
    PrintD("VQE enabled successfully");
    return 1;
}

int QmRv1106Dev::ao_init() {
    // The results of the AO attribute and enable calls are not checked; only the channel
    // parameters decide.
    mp().aoSetPubAttr(kAudioDev, audioAttr(16000));
    mp().aoEnable(kAudioDev);
    if (mp().aoSetChnParams(kAudioDev, kAudioChn) != 0) {
        PrintE("ao set channel params, aoChn = %d", kAudioChn);
        return 0;
    }
    stop_player();  // one player only, also when start-up runs again
    mVoiceRunning = true;
    mVoiceThread = std::thread(&QmRv1106Dev::voice_play_run, this);
    return 1;
}

int QmRv1106Dev::set_ao_volume(int volume) {
    // Accepts 5 to 100 inclusive; any other value returns 0 without a platform call.
    if (volume < 5 || volume > 100) {
        PrintE("Volume: %d is invalid", volume);
        return 0;
    }
    PrintI("Set AO volume: %d %%", volume);
    return mp().aoSetVolume(kAudioDev, volume) == 0 ? 1 : 0;
}

int QmRv1106Dev::set_ai_volume(int volume) {
    if (volume < 5 || volume > 100) {
        PrintE("Volume: %d is invalid", volume);
        return 0;
    }
    PrintI("Set AI volume: %d %%", volume);
    return mp().aiSetVolume(kAudioDev, volume) == 0 ? 1 : 0;
}

void QmRv1106Dev::play_voice(const std::string& path) {
    // Notified under the lock: the destructor, at process exit, may otherwise
    // destroy the condition variable while a late prompt still signals it.
    std::lock_guard<std::mutex> lock(mVoiceMutex);
    mVoiceQueue.push_back(path);
    mVoiceCv.notify_all();
}

// The path stays at the front of the queue while it plays and is popped only afterwards, so
// prompts queued meanwhile wait their turn. The AO channel is enabled for each prompt and disabled
// after it.
void QmRv1106Dev::voice_play_run() {
    toolkit::setThreadName("voice_play");
    while (mVoiceRunning) {
        std::string path;
        {
            std::unique_lock<std::mutex> lock(mVoiceMutex);
            mVoiceCv.wait(lock, [&] { return !mVoiceQueue.empty() || !mVoiceRunning; });
            if (!mVoiceRunning) break;
            path = mVoiceQueue.front();
        }
        const int ret = mp().aoEnableChn(kAudioDev, kAudioChn);
        if (ret != 0) {
            PrintE("ao enable channel fail, reason = %x", ret);
            return;
        }
        mp().aoSetTrackMode(kAudioDev, kAoTrackModeForPrompt);
        inner_play_voice(path);
        mp().aoDisableChn(kAudioDev, kAudioChn);
        std::lock_guard<std::mutex> lock(mVoiceMutex);
        if (!mVoiceQueue.empty()) mVoiceQueue.pop_front();
    }
}

bool QmRv1106Dev::send_audio_frame(const platform::AudioFrame& frame) {
    auto backoff = kFirstSendBackoff;
    for (int attempt = 1;; ++attempt) {
        const int result = mp().aoSendFrame(kAudioDev, kAudioChn, frame, -1);
        if (result >= 0) return true;
        PrintE("send frame fail, result = %d, TimeStamp = %lld s32MilliSec = %d", result,
               static_cast<long long>(frame.timeStamp), -1);
        if (attempt >= kMaxFrameSendAttempts) return false;
        std::unique_lock<std::mutex> lock(mVoiceMutex);
        // This waits on mVoiceCv instead of sleeping, so the notify from stop_player ends the wait
        // at once and the prompt is given up.
        if (mVoiceCv.wait_for(lock, backoff, [&] { return !mVoiceRunning; })) return false;
        // The wait doubles up to the cap: 10, 20, 40, 80, 160, 320, 320 ms.
        backoff = std::min(backoff * 2, kMaxSendBackoff);
    }
}

// Reads the file in 1024-byte frames. For example, a 2500-byte file plays two full frames, then
// drops its 452-byte rest and sends a zero-length end frame. A missing file plays nothing.
void QmRv1106Dev::inner_play_voice(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(platform::boardPath(path).c_str(), "rb"),
                                                         &std::fclose);
    if (!file) return;
    // The platform plays straight from this buffer (an external block over it).
    uint8_t buffer[kVoiceFrameBytes];
    // The loop also ends when the player stops; each frame's timestamp is its index.
    for (uint64_t index = 0; mVoiceRunning; ++index) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        // A short last piece is not played; a zero-length frame ends the stream.
        const uint32_t length = got == sizeof buffer ? static_cast<uint32_t>(got) : 0;
        platform::AudioFrame frame;
        if (mp().sysCreateMB(&frame.block, buffer, length) != 0) {
            PrintE("voice prompt %s: no memory block for frame %llu", path.c_str(),
                   static_cast<unsigned long long>(index));
            return;
        }
        frame.length = length;
        frame.bitWidth = platform::kBitWidth16;
        frame.soundMode = platform::kSoundModeMono;
        frame.timeStamp = index;
        const bool sent = send_audio_frame(frame);
        // The memory block is released after each send, whether the send worked or not.
        mp().mbReleaseMB(frame.block);
        if (!sent) {
            PrintE("voice prompt %s given up at frame %llu", path.c_str(), static_cast<unsigned long long>(index));
            return;
        }
        if (length == 0) {
            // After the end frame, it waits for AO to report the end of the stream before the
            // channel is disabled.
            mp().aoWaitEos(kAudioDev, kAudioChn, -1);
            return;
        }
    }
}

void QmRv1106Dev::stop_player() {
    {
        std::lock_guard<std::mutex> lock(mVoiceMutex);
        // The flag is set under the lock, so the voice thread's predicate wait cannot miss it. The
        // join waits for the current send or backoff to finish. A second call finds no thread to
        // join.
        mVoiceRunning = false;
    }
    mVoiceCv.notify_all();
    if (mVoiceThread.joinable()) mVoiceThread.join();
}

void QmRv1106Dev::audio_deinit() {
    // The voice thread is stopped first, so no prompt is using AO while it is disabled.
    stop_player();
    mp().aoDisableChn(kAudioDev, kAudioChn);
    mp().aoDisable(kAudioDev);
    mp().aiDisableChn(kAudioDev, kAudioChn);
    mp().aiDisable(kAudioDev);
}

}  // namespace NSQmTools
}  // namespace RURaDizo
