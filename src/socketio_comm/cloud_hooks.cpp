/*
 * Keeps one set of std::function hooks per hook type in a process-wide slot and answers each
 * cloud-side query from the set currently installed. A query holds the slot's shared lock for the
 * whole hook call, while install and clear take it exclusively, so replacing or clearing hooks
 * waits for queries in flight. An empty function yields the fallback value, which is how a service
 * with nothing installed reads as zero, false or empty.
 */
#include "cloud_hooks.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace RURaDizo {
namespace NSQmService {
namespace cloud_hooks {

namespace {

// Calls share the lock; installing and clearing take it alone, so they wait
// for every call under way.
template <typename Hooks>
class Slot {
public:
    void install(Hooks hooks) {
        // The whole set is swapped at once. A hook must not install or clear its own slot while it
        // runs, since the exclusive lock would wait for the very call making it.
        std::unique_lock<std::shared_mutex> lock(mutex_);
        hooks_ = std::move(hooks);
    }
    // A default-constructed set has every function empty, so later queries all get their
    // fallbacks.
    void clear() { install(Hooks{}); }
    template <typename Body>
    auto with(Body body) {
        // The hook runs with the shared lock held; the lock is released only after body returns
        // its value.
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return body(static_cast<const Hooks&>(hooks_));
    }

private:
    std::shared_mutex mutex_;
    Hooks hooks_;
};

// Never destroyed: services above clear their slots from their own static
// destructors, which may run after this unit's.
template <typename Hooks>
Slot<Hooks>& slot() {
    static auto* s = new Slot<Hooks>();
    return *s;
}

template <typename R, typename F>
R callOr(const F& f, R fallback) {
    // An empty function gives fallback; otherwise the hook's result is converted to R, e.g.
    // callOr<int32_t>(h.getWebRtcMode, 0) returns the hook's int32_t or 0.
    return f ? static_cast<R>(f()) : fallback;
}

}  // namespace

void installWebRtcHooks(WebRtcHooks hooks) { slot<WebRtcHooks>().install(std::move(hooks)); }
void clearWebRtcHooks() { slot<WebRtcHooks>().clear(); }

int webrtcProcessingMessage(const char* message, uint8_t type, const char* viewerId, const IceConfigurationData& ice,
                            const ClientScopedVideoConfig& video) {
    return slot<WebRtcHooks>().with([&](const WebRtcHooks& h) {
        return h.processingMessage ? h.processingMessage(message, type, viewerId, ice, video) : 0;
    });
}

bool webrtcIsLimitedClientConnected() {
    return slot<WebRtcHooks>().with([](const WebRtcHooks& h) { return callOr(h.isLimitedClientConnected, false); });
}

int32_t webrtcMode() {
    return slot<WebRtcHooks>().with([](const WebRtcHooks& h) { return callOr<int32_t>(h.getWebRtcMode, 0); });
}

int32_t webrtcStatus() {
    return slot<WebRtcHooks>().with([](const WebRtcHooks& h) { return callOr<int32_t>(h.getWebRtcStatus, 0); });
}

void installUploadHooks(UploadHooks hooks) { slot<UploadHooks>().install(std::move(hooks)); }
void clearUploadHooks() { slot<UploadHooks>().clear(); }
void installTimelapseHooks(TimelapseHooks hooks) { slot<TimelapseHooks>().install(std::move(hooks)); }
void clearTimelapseHooks() { slot<TimelapseHooks>().clear(); }
void installUpgradeHooks(UpgradeHooks hooks) { slot<UpgradeHooks>().install(std::move(hooks)); }
void clearUpgradeHooks() { slot<UpgradeHooks>().clear(); }

ServiceStatus readServiceStatus() {
    ServiceStatus s;
    // Each service is read under its own slot's lock in turn, not all at once, so another service
    // may change its hooks between reads. The lambdas return 0 only because with() hands back the
    // body's value, which is discarded here.
    slot<UploadHooks>().with([&](const UploadHooks& h) {
        s.uploadIntervalMs = callOr(h.getUploadIntervalMs, 0);
        s.uploadDisabled = callOr(h.isUploadDisabled, false);
        s.cameraName = callOr(h.getCameraName, std::string());
        s.imageServer = callOr(h.getImageSvcUrl, std::string());
        return 0;
    });
    slot<TimelapseHooks>().with([&](const TimelapseHooks& h) {
        s.timelapseEnabled = callOr(h.getTimelapsEnable, false);
        s.timelapseInterval = callOr(h.getTimelapsInterval, 0);
        s.photoCount = callOr(h.getPhotoCount, 0);
        s.folderName = callOr(h.getFolderName, std::string());
        s.videoMakeState = callOr(h.getVideoMakeState, 0);
        s.videoFps = callOr(h.getVideoFps, 0.0);
        return 0;
    });
    slot<UpgradeHooks>().with([&](const UpgradeHooks& h) {
        s.firmwareVersion = callOr(h.getFirmwareVersion, std::string());
        s.otaServer = callOr(h.getOtaServerAddress, std::string());
        return 0;
    });
    return s;
}

std::string firmwareVersion() {
    return slot<UpgradeHooks>().with([](const UpgradeHooks& h) { return callOr(h.getFirmwareVersion, std::string()); });
}

std::string timelapseFileList() {
    return slot<TimelapseHooks>().with(
        [](const TimelapseHooks& h) { return callOr(h.getTimelapseFileList, std::string()); });
}

}  // namespace cloud_hooks
}  // namespace NSQmService
}  // namespace RURaDizo
