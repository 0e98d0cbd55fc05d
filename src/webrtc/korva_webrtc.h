#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dispatch_queue.h"
#include "event/listener_link.h"
#include "rtc/rtc.hpp"
#include "stream.h"
#include "webrtc_ttl_rules.h"
#include "webrtc_types.h"

namespace RURaDizo {
namespace NSQmService {

// The viewer's video track and the reporter that sends its sender reports.
struct ClientTrackData {
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtcpSrReporter> sender;
};

// One remote viewer: its peer connection, track and data channel.
class Client {
public:
    enum class State { Waiting = 0, WaitingForVideo = 1, WaitingForAudio = 2, Ready = 3 };

    explicit Client(std::shared_ptr<rtc::PeerConnection> pc);

    State getState() const;
    void setState(State state);

    const std::shared_ptr<rtc::PeerConnection> peerConnection;
    std::optional<std::shared_ptr<ClientTrackData>> video;
    std::optional<std::shared_ptr<ClientTrackData>> audio;  // never set: no audio is offered
    std::optional<std::shared_ptr<rtc::DataChannel>> dataChannel;

    // Local candidates wait here until the offer has gone out, so that none
    // reaches the viewer before the offer it belongs to.
    std::mutex signalingMutex;
    bool offerSent = false;
    std::vector<rtc::Candidate> heldCandidates;

    const std::chrono::steady_clock::time_point createdAt;
    std::atomic<bool> established{false};

private:
    mutable std::shared_mutex stateMutex_;
    State state_ = State::Waiting;
};

// Live H.264 video to remote viewers over WebRTC. Signaling reaches it from
// the cloud link (ProcessingMessage) and leaves through the cloud link's
// sender; one peer connection per viewer id, all fed from one media stream.
class KorvaWebRTC {
public:
    // A further request beyond this many viewers is refused (no offer).
    static constexpr size_t kMaxViewers = 4;
    static constexpr uint32_t kStreamFps = 24;
    static constexpr uint32_t kFrameBufferSize = 1048576;
    static constexpr uint32_t kFrameTimeoutMs = 100;

    struct Environment {
        // The device service's frame API and encoder size (5 SD, 6 HD, 7 FHD, 4 other).
        std::function<bool()> startH264Stream;
        std::function<int(uint8_t* buf, uint32_t capacity, int timeoutMs, uint64_t* captureUs)> getH264Frame;
        std::function<int()> currentVideoQuality;
        // Settings: config.webrtc_mode and config.video_quality.
        std::function<bool()> loadMode;
        std::function<void(bool)> storeMode;
        std::function<int()> loadVideoQuality;
        // The cloud link: one "webrtc" message (text, mid, "offer"/"candidate",
        // viewer id); true when handed to the socket.io client.
        std::function<bool(const std::string& text, const std::string& mid, const std::string& type,
                           const std::string& clientId)>
            sendWebRTCMessage;
        // The cloud link's video-size translations of the protobuf coding.
        std::function<int(int video)> translateVideoProtobufToQmRv1106;
        std::function<std::string(int video)> translateVideoProtobufToString;
        // Default STUN hosts (ports 19302, 3478, 5349).
        std::vector<std::string> stunHosts;
        // Local addresses ICE gathers on; empty for every interface.
        std::vector<std::string> bindAddresses;
        std::chrono::milliseconds loopInterval{2000};
        std::chrono::milliseconds reportInterval{10000};
        // A viewer whose connection is not up within this time is dropped.
        std::chrono::milliseconds setupTimeout{45000};
    };

    static KorvaWebRTC* getInstance();
    // What the process runs on: the device service, the settings file, the
    // cloud link and the build's STUN hosts.
    static Environment deviceEnvironment();

    explicit KorvaWebRTC(Environment env);
    ~KorvaWebRTC();
    KorvaWebRTC(const KorvaWebRTC&) = delete;
    KorvaWebRTC& operator=(const KorvaWebRTC&) = delete;

    // Also installs the service's calls in the cloud link's hook slot.
    void RegEventHandlers();
    // At shut-down, before the last StopService: from then on no event starts
    // the service again.
    void UnRegEventHandlers();
    int StartService();
    int StopService();
    int SetWebRtcMode(bool enable);
    int GetWebRtcMode();
    int GetWebRtcStatus();
    bool IsLimitedClientConnected() const { return limited_.load(); }
    int ProcessingMessage(const char* message, uint8_t type, const char* clientId, const IceConfigurationData& ice,
                          const ClientScopedVideoConfig& scoped);
    void ForceStopAllClients();
    void SendConnectionTypeEvent(const std::string& clientId, uint8_t localType, uint8_t remoteType, bool failed);

    // Time-to-live and scoped video rules.
    void RegisterClientTtlVideoScope(const std::string& id, uint32_t iceTtl, const ClientScopedVideoConfig& scoped);
    void StoreClientTtlVideoScopeRecovery(const std::string& id, uint32_t ttl, const ClientScopedVideoConfig& scoped);
    ClientTtlRecovery GetClientTtlVideoScopeDataRecovery(const std::string& id);
    void RemoveClientTtlVideoScopeDataRecovery(const std::string& id);
    void SetClientConnectionType(const std::string& id, ClientConnectionType type);
    void SetScopedVideoConfigIfNeeded(const std::string& id, ClientConnectionType type);
    ClientScopedVideoConfig GetClientScopedVideoConfig(const std::string& id);
    void StartClientTtlTimer(const std::string& id);
    ClientScopedVideoConfig GetHighestPriorityScopedVideoConfig();
    void SetScopedVideoConfig(const ClientScopedVideoConfig& config);
    void UpdateClientConnectionStatus();
    void CheckApplyVideoConfig();
    void CheckClientTtlExpiry();
    void RemoveClientTtlVideoScopeData(const std::string& id);
    void setStreamFps(int fps);
    int getStreamFps();
    // Queued on "Main" when a viewer's connection ends.
    void onClientDisconnected(const std::string& id, const std::weak_ptr<rtc::PeerConnection>& weakPc);

    // For tests.
    size_t viewerCount();
    std::shared_ptr<Client> viewer(const std::string& id);
    std::vector<ClientTtlRecord> ttlRecords();
    size_t recoveryCount();
    std::shared_ptr<Stream> currentStream();
    rtc::Configuration globalConfiguration();
    // Runs on "Main" after every task queued before it.
    void waitMainIdle();

private:
    void Run();
    void MessageHandler(const std::string& message, uint8_t type, const std::string& clientId,
                        const rtc::Configuration& config, uint32_t iceTtl, const ClientScopedVideoConfig& scoped);
    rtc::Configuration BuildConfiguration(const IceConfigurationData& ice);
    std::shared_ptr<Client> createPeerConnection(const rtc::Configuration& config, const std::string& clientId);
    std::shared_ptr<ClientTrackData> addVideo(const std::shared_ptr<rtc::PeerConnection>& pc, uint8_t payloadType,
                                              uint32_t ssrc, const std::string& cname, const std::string& msid,
                                              std::function<void()> onOpen);
    void onStateChange(const std::string& id, std::weak_ptr<rtc::PeerConnection> weakPc,
                       rtc::PeerConnection::State state);
    void onLocalCandidate(const std::string& id, const std::weak_ptr<Client>& weakClient, rtc::Candidate candidate);
    void sendCandidate(const std::string& id, const rtc::Candidate& candidate);
    void onVideoTrackOpen(const std::string& id, std::weak_ptr<Client> weakClient);
    void dropStalledSetups();
    bool send(const std::string& text, const std::string& mid, const std::string& type, const std::string& id);

    std::shared_ptr<Stream> createStream(uint32_t fps);
    void startStream();
    void addToStream(const std::shared_ptr<Client>& client, bool isAddingVideo);
    void onSample(Stream::StreamSourceType type, uint64_t sampleTimeUs, rtc::binary sample);

    std::string videoText(int video);
    int videoQuality(int video);

    Environment env_;
    std::unordered_map<std::string, std::shared_ptr<Client>> clients_;
    std::shared_mutex clientsMutex_;
    rtc::Configuration globalConfig_;  // under startStopMutex_
    std::mutex configMutex_;
    const ClientScopedVideoConfig defaultScoped_{0, 0, 1, 10, 0, 4};
    std::atomic<bool> loopRun_{false};
    std::thread loopThread_;
    std::mutex loopWaitMutex_;
    std::condition_variable loopWait_;
    std::atomic<uint8_t> mode_{0};
    std::atomic<uint8_t> running_{0};
    std::mutex startStopMutex_;
    std::atomic<bool> limited_{false};

    std::mutex streamMutex_;  // guards the pointer; the stream has its own lock
    std::shared_ptr<Stream> stream_;

    std::mutex ttlMutex_;
    std::vector<ClientTtlRecord> ttlRecords_;
    std::mutex recoveryMutex_;
    std::map<std::string, ClientTtlRecovery> recovery_;

    // Frame-rate report, touched only by the "StreamQueue" worker.
    int fpsCount_ = 0;
    std::chrono::steady_clock::time_point fpsPeriodStart_{};

    bool listening_ = false;
    bool cloudHooksInstalled_ = false;
    std::atomic<bool> shutDown_{false};
    NS_ZToolKit::ListenerLink<KorvaWebRTC> link_{this};
    // Last: destroyed first, so no task runs on a half-destroyed service.
    std::unique_ptr<DispatchQueue> main_;
};

}  // namespace NSQmService
}  // namespace RURaDizo
