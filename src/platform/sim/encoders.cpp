/*
 * Wraps openh264 and libjpeg-turbo as the simulated camera's two encoders. H264Encoder::create
 * sets up an openh264 encoder for one fixed size, bit rate and GOP. Each encode call then feeds
 * I420 planes and gathers every layer's NAL units into the caller's buffer, reporting each NAL
 * size and whether the unit is IDR. JpegEncoder creates its turbojpeg compressor at construction
 * and compresses 4:2:0 planes into a buffer sized for the worst case. Both only grow `out`, never
 * shrink it, so the returned count, not out.size(), marks the valid bytes.
 */
#include "encoders.h"

#include <turbojpeg.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace sim {

std::unique_ptr<H264Encoder> H264Encoder::create(const Settings& s, std::string* error) {
    std::unique_ptr<H264Encoder> self(new H264Encoder);
    self->settings_ = s;
    // When creation fails or yields null, encoder_ stays null, so the destructor skips
    // Uninitialize and destroy.
    if (WelsCreateSVCEncoder(&self->encoder_) != 0 || !self->encoder_) {
        self->encoder_ = nullptr;
        if (error) *error = "cannot create the H.264 encoder";
        return nullptr;
    }
    int logLevel = WELS_LOG_ERROR;
    self->encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &logLevel);

    SEncParamExt p;
    self->encoder_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = s.width;
    p.iPicHeight = s.height;
    // Kbps become bps, e.g. 2000 gives 2 000 000. The same value is reused as the single layer's
    // bit rate.
    p.iTargetBitrate = s.bitRateKbps * 1000;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = s.frameRate;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = s.width;
    layer.iVideoHeight = s.height;
    layer.fFrameRate = s.frameRate;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    // The cheapest settings that keep 1080p25 in real time on one core: the
    // board does this in hardware, the host should not need more than a core.
    p.iComplexityMode = LOW_COMPLEXITY;
    // A gop of 0 or below is raised to 1, which makes every frame an IDR; gop 50 gives an IDR
    // every 50 frames.
    p.uiIntraPeriod = static_cast<unsigned>(std::max(1, s.gop));
    p.iNumRefFrame = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    p.bEnableSSEI = false;
    p.iEntropyCodingModeFlag = 0;  // CAVLC: Baseline has no CABAC
    p.bEnableFrameSkip = false;    // every input frame gives an access unit
    p.bEnableLongTermReference = false;
    p.iMultipleThreadIdc = 1;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableSceneChangeDetect = false;  // keyframes only on the GOP
    // Returning here drops `self`, whose destructor uninitializes and destroys the encoder.
    if (self->encoder_->InitializeExt(&p) != cmResultSuccess) {
        if (error) *error = "openh264 refused " + std::to_string(s.width) + "x" + std::to_string(s.height);
        return nullptr;
    }
    int format = videoFormatI420;
    self->encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    return self;
}

H264Encoder::~H264Encoder() {
    if (encoder_) {
        encoder_->Uninitialize();
        WelsDestroySVCEncoder(encoder_);
    }
}

std::size_t H264Encoder::encode(const Picture& picture, int64_t timestampMs, std::vector<uint8_t>& out,
                                std::vector<uint32_t>& nalSizes, bool& keyFrame) {
    SSourcePicture src;
    std::memset(&src, 0, sizeof src);
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = picture.width;
    src.iPicHeight = picture.height;
    for (int i = 0; i < 3; ++i) {
        // openh264 only reads the source planes.
        src.pData[i] = const_cast<unsigned char*>(picture.plane[i]);
        src.iStride[i] = picture.stride[i];
    }
    src.uiTimeStamp = timestampMs;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    // A skipped or invalid frame returns 0 and leaves out, nalSizes and keyFrame untouched.
    if (encoder_->EncodeFrame(&src, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip ||
        info.eFrameType == videoFrameTypeInvalid)
        return 0;
    // The first pass sums every NAL length to size `out`. The second pass copies each layer from
    // pBsBuf, where that layer's NALs lie back to back. For example, a layer with NALs of 20 and 8
    // bytes and a layer of 5000 bytes give a total of 5028, copied as 28 bytes then 5000.
    std::size_t total = 0;
    nalSizes.clear();
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        for (int n = 0; n < layer.iNalCount; ++n) {
            nalSizes.push_back(static_cast<uint32_t>(layer.pNalLengthInByte[n]));
            total += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        }
    }
    // Bytes past `total` may still hold an earlier frame's data.
    if (out.size() < total) out.resize(total);
    std::size_t at = 0;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        std::size_t bytes = 0;
        for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        std::memcpy(out.data() + at, layer.pBsBuf, bytes);
        at += bytes;
    }
    keyFrame = info.eFrameType == videoFrameTypeIDR;
    return total;
}

// tjInitCompress may give null. That shows up as an error from encode, not from the constructor.
JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
    if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

std::size_t JpegEncoder::encode(const Picture& picture, int quality, std::vector<uint8_t>& out, std::string* error) {
    if (!handle_) {
        if (error) *error = "cannot start the JPEG encoder";
        return 0;
    }
    // The worst case for the size, so turbojpeg writes straight into `out`.
    const unsigned long room = tjBufSize(picture.width, picture.height, TJSAMP_420);
    if (out.size() < room) out.resize(room);
    unsigned char* dst = out.data();
    unsigned long size = room;
    const unsigned char* planes[3] = {picture.plane[0], picture.plane[1], picture.plane[2]};
    const int strides[3] = {picture.stride[0], picture.stride[1], picture.stride[2]};
    // Out-of-range quality is clamped: 0 becomes 1, and 150 becomes 100.
    if (tjCompressFromYUVPlanes(static_cast<tjhandle>(handle_), planes, picture.width, strides, picture.height,
                                TJSAMP_420, &dst, &size, std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
        if (error) *error = tjGetErrorStr2(static_cast<tjhandle>(handle_));
        return 0;
    }
    return size;
}

}  // namespace sim
}  // namespace platform
