/*
 * Implements every MediaPlatform call for tests. Most calls return 0 and do nothing; the encoder
 * stream, the encoder attributes and the input frame hand back whatever the test loaded into the
 * public fields. Per-channel arrays are indexed by chn & 1, so only the low bit of the channel
 * tells channels apart. packs, getStreamResult, the encoder size and its result code, and the
 * input plane and its size are read under mutex, so a test changing them mid-run should hold it
 * too. The counters are atomic and can be read while calls are being made.
 */
#pragma once

// A media platform whose encoder and input hand out exactly what a test put
// in: packs with chosen blocks, lengths and offsets, unmappable blocks, and
// failing calls. Blocks are plain host memory; the handle is the address.

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/media_platform.h"

namespace device_test {

class FakeMediaPlatform : public platform::MediaPlatform {
public:
    // A block that maps to no address.
    static platform::MbHandle unmappable() { return reinterpret_cast<platform::MbHandle>(uintptr_t(0x10)); }
    // The handle is the vector's data address, so it stays valid only while the vector is not
    // resized or destroyed.
    static platform::MbHandle handleOf(std::vector<uint8_t>& bytes) {
        return reinterpret_cast<platform::MbHandle>(bytes.data());
    }

    std::mutex mutex;
    // What the next vencGetStream of each channel fills in.
    std::vector<platform::VencPack> packs[2];
    // A nonzero value makes vencGetStream of that channel return it without filling the stream;
    // startResult and releaseResult are returned by the start and release calls.
    int getStreamResult[2] = {0, 0};
    int startResult = 0;
    int releaseResult = 0;
    // Per-channel counts of start, get and release calls; the get and release counts are bumped
    // even when the call then returns an error.
    std::atomic<int> starts[2]{{0}, {0}};
    std::atomic<int> gets[2]{{0}, {0}};
    std::atomic<int> releases[2]{{0}, {0}};
    // Encoder picture size reported by vencGetChnAttr.
    uint32_t vencWidth = 1920, vencHeight = 1080;
    int vencGetAttrResult = 0;
    // The raw frame: a luminance plane of frameWidth x frameHeight.
    std::vector<uint8_t> viPlane;
    uint32_t frameWidth = 0, frameHeight = 0;
    std::atomic<int> viGets{0};

    int sysInit() override { return 0; }
    int sysExit() override { return 0; }
    int sysBind(const platform::MediaChannel&, const platform::MediaChannel&) override { return 0; }
    int sysUnBind(const platform::MediaChannel&, const platform::MediaChannel&) override { return 0; }
    // The handle is the data pointer itself, matching what mbHandle2VirAddr returns.
    int sysCreateMB(platform::MbHandle* block, void* data, uint32_t) override {
        *block = reinterpret_cast<platform::MbHandle>(data);
        return 0;
    }
    void* mbHandle2VirAddr(platform::MbHandle block) override {
        if (block == nullptr || block == unmappable()) return nullptr;
        return reinterpret_cast<void*>(block);
    }
    int mbReleaseMB(platform::MbHandle) override { return 0; }

    int viGetDevAttr(int) override { return 0; }
    int viSetDevAttr(int) override { return 0; }
    int viGetDevIsEnable(int) override { return 0; }
    int viEnableDev(int) override { return 0; }
    int viDisableDev(int) override { return 0; }
    int viSetDevBindPipe(int, uint32_t, int) override { return 0; }
    int viGetChnAttr(int, int, platform::ViChnAttr*) override { return 0; }
    int viSetChnAttr(int, int, const platform::ViChnAttr&) override { return 0; }
    int viEnableChn(int, int) override { return 0; }
    int viDisableChn(int, int) override { return 0; }
    // Returns kErrMediaNoData while no plane is loaded; otherwise the frame's block points into
    // viPlane, which must outlive the frame's use.
    int viGetChnFrame(int, int, platform::ViFrame* frame, int) override {
        ++viGets;
        std::lock_guard<std::mutex> lock(mutex);
        if (viPlane.empty()) return platform::kErrMediaNoData;
        frame->block = reinterpret_cast<platform::MbHandle>(viPlane.data());
        frame->width = frameWidth;
        frame->height = frameHeight;
        return 0;
    }
    int viReleaseChnFrame(int, int, const platform::ViFrame&) override { return 0; }

    int vencCreateChn(int, const platform::VencChnAttr&) override { return 0; }
    int vencDestroyChn(int) override { return 0; }
    // Reports 1920x1080 unless the test changes it, or returns vencGetAttrResult when that is
    // nonzero.
    int vencGetChnAttr(int, platform::VencChnAttr* attr) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (vencGetAttrResult != 0) return vencGetAttrResult;
        attr->width = vencWidth;
        attr->height = vencHeight;
        return 0;
    }
    int vencSetChnAttr(int, const platform::VencChnAttr&) override { return 0; }
    int vencStartRecvFrame(int chn, int32_t) override {
        ++starts[chn & 1];
        return startResult;
    }
    int vencStopRecvFrame(int) override { return 0; }
    int vencGetStream(int chn, platform::VencStream* stream, int) override {
        ++gets[chn & 1];
        std::lock_guard<std::mutex> lock(mutex);
        if (getStreamResult[chn & 1] != 0) return getStreamResult[chn & 1];
        const auto& p = packs[chn & 1];
        // Copies no more packs than the caller has room for and rewrites packCount to the number
        // copied: with 3 packs loaded and room for 2, packCount becomes 2.
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(p.size()), stream->packCount);
        for (uint32_t i = 0; i < n; ++i) stream->packs[i] = p[i];
        stream->packCount = n;
        return 0;
    }
    int vencReleaseStream(int chn, platform::VencStream*) override {
        ++releases[chn & 1];
        return releaseResult;
    }

    int aoSetPubAttr(int, const platform::AudioAttr&) override { return 0; }
    int aoEnable(int) override { return 0; }
    int aoSetChnParams(int, int) override { return 0; }
    int aoEnableChn(int, int) override { return 0; }
    int aoSetTrackMode(int, int) override { return 0; }
    // Only the last volume is kept; lastAoVolume stays -1 until the first call.
    int aoSetVolume(int, int volume) override {
        lastAoVolume = volume;
        return 0;
    }
    int aoSendFrame(int, int, const platform::AudioFrame&, int) override { return 0; }
    int aoWaitEos(int, int, int) override { return 0; }
    int aoDisableChn(int, int) override { return 0; }
    int aoDisable(int) override { return 0; }
    std::atomic<int> lastAoVolume{-1};

    int aiSetPubAttr(int, const platform::AudioAttr&) override { return 0; }
    int aiEnable(int) override { return 0; }
    int aiSetChnParam(int, int) override { return 0; }
    int aiEnableChn(int, int) override { return 0; }
    int aiEnableReSmp(int, int, uint32_t) override { return 0; }
    int aiSetVqeAttr(int, int, const platform::AiVqeConfig&) override { return 0; }
    int aiGetVqeAttr(int, int, platform::AiVqeConfig*) override { return 0; }
    int aiEnableVqe(int, int) override { return 0; }
    int aiSetVolume(int, int) override { return 0; }
    int aiSetTrackMode(int, int) override { return 0; }
    int aiDisableChn(int, int) override { return 0; }
    int aiDisable(int) override { return 0; }

    // Enumeration names "fake", the init returns a null context, and every later call returns 0
    // whatever context it gets.
    int aiqEnumStaticMetas(int, std::string* name) override {
        *name = "fake";
        return 0;
    }
    platform::AiqContext* aiqSysctlInit(const std::string&, const std::string&, platform::AiqErrorCallback,
                                        platform::AiqMetadataCallback) override {
        return nullptr;
    }
    int aiqSysctlPrepare(platform::AiqContext*, uint32_t, uint32_t, int) override { return 0; }
    int aiqSysctlStart(platform::AiqContext*) override { return 0; }
    int aiqSysctlStop(platform::AiqContext*, bool) override { return 0; }
    int aiqSysctlDeinit(platform::AiqContext*) override { return 0; }
    int aieGetAttrib(platform::AiqContext*, platform::AieAttrib*) override { return 0; }
    int aieSetAttrib(platform::AiqContext*, const platform::AieAttrib&) override { return 0; }
};

}  // namespace device_test
