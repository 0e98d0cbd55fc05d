/*
 * Runs the camera's WebRTC service. Viewers ask through cloud signaling, and each one gets its own
 * peer connection with a send-only H.264 track and a ping data channel; one shared camera stream
 * feeds every viewer in the Ready state. Signaling from the cloud hooks is copied into tasks on
 * the one-worker Main queue, which also clears viewers, adds them to the stream and stops an idle
 * stream. Peer-layer callbacks reach the object through link_. A loop thread started by
 * StartService expires viewers by their time-to-live, works out whether a scoped (limited) viewer
 * is present, and applies or restores frame rate and resolution. Where locks nest, clientsMutex_
 * comes before ttlMutex_, and ttlMutex_ before recoveryMutex_.
 */
#include "korva_webrtc.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>

#include "Util/logger.h"
#include "Util/util.h"
#include "camera_build_settings.h"
#include "cloud_hooks.h"
#include "event/notice_center.h"
#include "korva_socketio_comm.h"
#include "platform/clock.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"

namespace RURaDizo {
namespace NSQmService {

namespace {

// H.264 video track of every viewer.
constexpr uint8_t kPayloadType = 102;
// Each viewer's connection gets its own track built in addVideo from these same values.
constexpr uint32_t kSsrc = 1;
constexpr const char* kCname = "video-stream";
constexpr const char* kMsid = "stream1";
// RTP clock rate passed to the packetization config in addVideo.
constexpr uint32_t kClockRate = 90000;
// Label of the data channel made for each viewer. The camera sends kPing when the channel opens
// and answers every text message with another kPing; binary messages are ignored.
constexpr const char* kPingChannel = "ping-pong";
constexpr const char* kPing = "Ping";

}  // namespace

// Binds the Environment hooks to the device service and settings singletons; the constructor
// accepts any other Environment. In this file, the uses of loadMode, storeMode,
// currentVideoQuality, loadVideoQuality, the two translators and sendWebRTCMessage check for an
// empty function first.
KorvaWebRTC::Environment KorvaWebRTC::deviceEnvironment() {
    KorvaWebRTC::Environment env;
    env.startH264Stream = [] { return VktPlatformDeviceService::getInstance().start_h264_stream(); };
    env.getH264Frame = [](uint8_t* buf, uint32_t capacity, int timeoutMs, uint64_t* captureUs) {
        return VktPlatformDeviceService::getInstance().get_h264_frame(buf, capacity, timeoutMs, captureUs);
    };
    env.currentVideoQuality = [] { return VktPlatformDeviceService::getInstance().get_current_venc_resolution(1); };
    env.loadMode = [] { return NSQmTools::QmVktConfig::getInstance().getWebRtcMode(); };
    env.storeMode = [](bool on) { NSQmTools::QmVktConfig::getInstance().setWebRtcMode(on); };
    env.loadVideoQuality = [] { return NSQmTools::QmVktConfig::getInstance().getVideoQuality(); };
    env.sendWebRTCMessage = [](const std::string& text, const std::string& mid, const std::string& type,
                               const std::string& id) {
        std::string sentMid = mid;
        return KorvaCommunicationService::getInstance().SendWebRTCMessage(text, sentMid, type, id);
    };
    env.translateVideoProtobufToQmRv1106 = [](int video) {
        return KorvaCommunicationService::TranslateVideoProtobufToQmRv1106(static_cast<uint32_t>(video));
    };
    env.translateVideoProtobufToString = [](int video) {
        return KorvaCommunicationService::TranslateVideoProtobufToString(static_cast<uint32_t>(video));
    };
    // StartService pairs host i with the port at index i and skips an empty host.
    env.stunHosts = {build_settings::kStunHost1, build_settings::kStunHost2, build_settings::kStunHost3};
    return env;
}

namespace {

const char* candidateTypeText(rtc::Candidate::Type type) {
    switch (type) {
    case rtc::Candidate::Type::Host: return "Host";
    case rtc::Candidate::Type::ServerReflexive: return "Srflx (STUN)";
    case rtc::Candidate::Type::PeerReflexive: return "Prflx";
    case rtc::Candidate::Type::Relayed: return "Relay (TURN)";
    default: return "Unknown";
    }
}

const char* stateText(rtc::PeerConnection::State state) {
    switch (state) {
    case rtc::PeerConnection::State::New: return "New";
    case rtc::PeerConnection::State::Connecting: return "Connecting";
    case rtc::PeerConnection::State::Connected: return "Connected";
    case rtc::PeerConnection::State::Disconnected: return "Disconnected";
    case rtc::PeerConnection::State::Failed: return "Failed";
    case rtc::PeerConnection::State::Closed: return "Closed";
    }
    // Reached only for a value outside the listed states.
    return "Unknown";
}

// Network text goes into log lines with its control characters escaped.
std::string printable(const std::string& text, size_t max = 200) {
    std::string out;
    for (char c : text.substr(0, max)) {
        const auto u = static_cast<unsigned char>(c);
        // A tab becomes the four characters \x09 and DEL becomes \x7f. Bytes from 0x80 up are
        // copied as they are, so UTF-8 text stays readable.
        if (u < 0x20 || u == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    // The test uses the original length. For example, a 250-byte text gives its first 200 bytes,
    // escaped, then "...".
    if (text.size() > max) out += "...";
    return out;
}

// SDP for a log line: the ICE password is a credential.
std::string withoutSecrets(const std::string& sdp) {
    std::string out;
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t end = sdp.find('\n', pos);
        if (end == std::string::npos) end = sdp.size();
        std::string line = sdp.substr(pos, end - pos);
        // Lines are split on LF only, so a CR stays at the end of a line. An a=ice-pwd line still
        // matches, because the prefix is tested at position 0, and its whole content, CR included,
        // is replaced. Every output line ends in LF, even the last one.
        if (line.rfind("a=ice-pwd:", 0) == 0) line = "a=ice-pwd:********";
        out += line + "\n";
        pos = end + 1;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Client

Client::Client(std::shared_ptr<rtc::PeerConnection> pc)
    : peerConnection(std::move(pc)), createdAt(platform::clock().steadyNow()) {}

Client::State Client::getState() const {
    // A shared lock lets onSample read states on the stream's thread while the Main queue changes
    // them in addToStream.
    std::shared_lock<std::shared_mutex> lock(stateMutex_);
    return state_;
}

void Client::setState(State state) {
    std::unique_lock<std::shared_mutex> lock(stateMutex_);
    state_ = state;
}

// ---------------------------------------------------------------------------
// Service object

KorvaWebRTC* KorvaWebRTC::getInstance() {
    // The singletons the destructor reaches are made first, so they are
    // destroyed after this one at exit.
    toolkit::Logger::getInstance();
    NS_ZToolKit::QmNoticeCenter::getInstance();
    KorvaCommunicationService::getInstance();
    // Built once, on the first call; later calls only touch the three singletons above again.
    static KorvaWebRTC instance(deviceEnvironment());
    return &instance;
}

KorvaWebRTC::KorvaWebRTC(Environment env)
    : env_(std::move(env)), main_(std::make_unique<DispatchQueue>("Main", 1, "rtc_main")) {
    PrintI("KorvaWebRTC constructor called");
}

KorvaWebRTC::~KorvaWebRTC() {
    // The hooks are cleared and the link is detached before anything else, so no cloud call or
    // peer-layer callback reaches the object while it is taken apart.
    if (cloudHooksInstalled_) cloud_hooks::clearWebRtcHooks();
    link_.detach();
    NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
    StopService();
    // Lets the clearing of the viewers finish, then ends the queue.
    waitMainIdle();
    // Destroying the queue joins its worker; tasks still queued are dropped without running.
    main_.reset();
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard<std::mutex> lock(streamMutex_);
        stream.swap(stream_);
    }
    // The stream is taken out under the lock and released after it, so its shutdown runs without
    // streamMutex_ held.
    stream.reset();
}

void KorvaWebRTC::RegEventHandlers() {
    PrintI("KorvaWebRTC::RegEventHandlers called");
    // A second call returns here, so hooks and listeners are installed once.
    if (listening_) return;
    listening_ = true;
    // Signaling and status reach the service from the cloud link through its slot.
    cloud_hooks::WebRtcHooks hooks;
    hooks.processingMessage = [this](const char* message, uint8_t type, const char* viewerId,
                                     const IceConfigurationData& ice, const ClientScopedVideoConfig& scoped) {
        return ProcessingMessage(message, type, viewerId, ice, scoped);
    };
    hooks.isLimitedClientConnected = [this] { return IsLimitedClientConnected(); };
    hooks.getWebRtcMode = [this] { return static_cast<int32_t>(GetWebRtcMode()); };
    hooks.getWebRtcStatus = [this] { return static_cast<int32_t>(GetWebRtcStatus()); };
    cloud_hooks::installWebRtcHooks(std::move(hooks));
    cloudHooksInstalled_ = true;
    NS_ZToolKit::QmNoticeCenter::getInstance()->addListener(
        this, "set_webrtc_mode", link_.bind<bool>([](KorvaWebRTC& self, bool enable) {
            PrintI("Enable WebRTC: %d", enable ? 1 : 0);
            self.SetWebRtcMode(enable);
        }));
}

void KorvaWebRTC::UnRegEventHandlers() {
    NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
    std::lock_guard<std::mutex> lock(startStopMutex_);
    // A StartService that comes later, for example from a queued mode event, returns 0. A service
    // that is already running keeps running; only StopService stops it.
    shutDown_ = true;
}

int KorvaWebRTC::StartService() {
    std::lock_guard<std::mutex> lock(startStopMutex_);
    // Returns 1 when the service is already running or has just started, and 0 when it is shutting
    // down or disabled in the settings.
    if (running_) {
        PrintI("WebRTC server is already running");
        return 1;
    }
    if (shutDown_) {
        // A mode event still queued when the process stops.
        PrintI("WebRTC server is shutting down, not started");
        return 0;
    }
    PrintI("WebRTC full SDP send is disabled. Using trickle ICE/candidates");
    PrintI("Starting WebRTC server");
    // Without a loadMode hook, the service counts as enabled.
    const bool mode = env_.loadMode ? env_.loadMode() : true;
    mode_ = mode ? 1 : 0;
    if (!mode) {
        PrintI("WebRTC server is disabled in configuration");
        running_ = 0;
        return 0;
    }
    {
        std::lock_guard<std::mutex> config(configMutex_);
        // Built afresh on every start, so a restart does not add the servers twice.
        globalConfig_ = rtc::Configuration();
        // Host 0 gets 19302, host 1 gets 3478 and host 2 gets 5349; any host past the third is
        // ignored.
        static const uint16_t ports[] = {19302, 3478, 5349};
        for (size_t i = 0; i < env_.stunHosts.size() && i < 3; ++i) {
            if (env_.stunHosts[i].empty()) continue;
            const std::string url = "stun:" + env_.stunHosts[i] + ":" + std::to_string(ports[i]);
            PrintI("Adding STUN server: %s", url.c_str());
            try {
                // A URL that the peer layer cannot parse throws; that server is skipped and the
                // others are kept.
                globalConfig_.iceServers.emplace_back(url);
            } catch (const std::exception& e) {
                PrintE("STUN server %s not usable: %s", url.c_str(), e.what());
            }
        }
        // With negotiation left to the code, createPeerConnection calls setLocalDescription
        // itself, after the track and the data channel are added, so the offer carries both.
        globalConfig_.disableAutoNegotiation = true;
        globalConfig_.bindAddresses = env_.bindAddresses;
        // Looked up now, in the background, and kept for every viewer: a
        // viewer's candidates never wait for DNS.
        rtc::preloadIceServers(globalConfig_.iceServers);
    }
    // A loop thread left by an earlier stop is joined before a new one is assigned. Assigning to a
    // joinable std::thread would terminate the process.
    if (loopThread_.joinable()) loopThread_.join();
    loopRun_ = true;
    loopThread_ = std::thread([this] { Run(); });
    running_ = 1;
    PrintI("WebRTC server started");
    return 1;
}

int KorvaWebRTC::StopService() {
    std::lock_guard<std::mutex> lock(startStopMutex_);
    if (!running_) {
        PrintI("WebRTC server already stopped");
        return 1;
    }
    // running_ drops first, so from here on ProcessingMessage, queued message tasks and
    // addToStream refuse new work.
    running_ = 0;
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard<std::mutex> s(streamMutex_);
        stream.swap(stream_);
    }
    if (stream) {
        PrintI("Stopping AV stream...");
        try {
            stream->stop();
            stream.reset();
            PrintI("AV stream stopped and released");
        } catch (const std::exception& e) {
            PrintE("Failed to stop AV stream: %s", e.what());
        } catch (...) {
            PrintE("Unknown error occurred while stopping AV stream");
        }
    }
    // This only queues the clearing on Main; waitMainIdle below waits for it and for every task
    // queued before it.
    ForceStopAllClients();
    // The viewers are gone when the stop returns, so at shut-down their
    // connections close while the peer layer still runs.
    waitMainIdle();
    {
        std::lock_guard<std::mutex> wait(loopWaitMutex_);
        // loopRun_ changes under loopWaitMutex_, the lock that Run's wait predicate reads it
        // under, so the notify cannot be missed.
        loopRun_ = false;
    }
    loopWait_.notify_all();
    // The get_id check keeps a stop made on the loop thread from joining that thread, which would
    // throw.
    if (loopThread_.joinable() && loopThread_.get_id() != std::this_thread::get_id()) loopThread_.join();
    PrintI("WebRTC server stopped");
    return 1;
}

int KorvaWebRTC::SetWebRtcMode(bool enable) {
    // The branch is chosen on running_, not on the stored mode. Whatever the branch, mode_ and the
    // stored setting end up equal to enable. mode_ reports the request, while GetWebRtcStatus
    // reports whether the service runs.
    if (running_ && enable) {
        PrintI("WebRTC service is already enabled");
    } else if (running_ && !enable) {
        PrintI("Disabling WebRTC service");
        if (env_.storeMode) env_.storeMode(false);
        StopService();
    } else if (!running_ && enable) {
        PrintI("Enabling WebRTC service");
        // The setting is stored before the start, because StartService reads it back through
        // loadMode and would refuse to start if it still read false.
        if (env_.storeMode) env_.storeMode(true);
        StartService();
    } else {
        PrintI("WebRTC service is already disabled");
    }
    mode_ = enable ? 1 : 0;
    if (env_.storeMode) env_.storeMode(enable);
    return mode_;
}

int KorvaWebRTC::GetWebRtcMode() {
    PrintD("WebRtcMode: %d", mode_.load());
    return mode_;
}

int KorvaWebRTC::GetWebRtcStatus() {
    PrintD("WebRtcStatus: %d", running_.load());
    return running_;
}

void KorvaWebRTC::ForceStopAllClients() {
    // Run on Main, so the clearing comes after every signaling task queued before it.
    main_->dispatch([this] {
        std::unordered_map<std::string, std::shared_ptr<Client>> cleared;
        {
            std::unique_lock<std::shared_mutex> lock(clientsMutex_);
            // The map is swapped out under the lock; the connections close when cleared is emptied
            // below, with no lock held.
            cleared.swap(clients_);
        }
        // The records of the cleared viewers go with them; otherwise a
        // limited viewer that is gone would keep the camera limited.
        for (const auto& entry : cleared) {
            RemoveClientTtlVideoScopeData(entry.first);
            std::lock_guard<std::mutex> lock(recoveryMutex_);
            recovery_.erase(entry.first);
        }
        // No viewer is left, so no scoped limitation stays in force.
        limited_ = false;
        cleared.clear();
        PrintI("All clients stopped and cleared safely");
        if (!running_) {
            // A viewer that became ready while the service stopped may have
            // made a new stream: nothing would ever stop it.
            std::shared_ptr<Stream> stream;
            {
                std::lock_guard<std::mutex> lock(streamMutex_);
                stream.swap(stream_);
            }
            if (stream) stream->stop();
        }
    });
}

// ---------------------------------------------------------------------------
// Signaling

int KorvaWebRTC::ProcessingMessage(const char* message, uint8_t type, const char* clientId,
                                   const IceConfigurationData& ice, const ClientScopedVideoConfig& scoped) {
    // Not running means no viewer can be served: a request would otherwise
    // make a connection nobody ever clears.
    if (!running_) {
        PrintW("WebRTC service is disabled or not running");
        return 0;
    }
    if (!message) {
        PrintW("ProcessingMessage: null pointer!");
        return 0;
    }
    // An empty message is only logged; it is queued like any other.
    if (!*message) PrintW("ProcessingMessage: empty message!");
    // The task owns copies of the text and the id, so it does not depend on the caller's buffers
    // after this returns. ice and scoped are captured by value for the same reason.
    std::string text(message);
    std::string id(clientId ? clientId : "");
    main_->dispatch([this, text = std::move(text), type, id = std::move(id), ice, scoped] {
        // A stop may have come between the check above and this task: the
        // stop clears the viewers on this queue, and whatever this task made
        // after that clearing would outlive the stop.
        if (!running_) {
            PrintW("WebRTC server stopped, message of type %d for client %s dropped", type, printable(id).c_str());
            return;
        }
        try {
            rtc::Configuration config;
            // Only a new-viewer request (type 1) can bring its own ICE servers. Without them it
            // falls back to a copy of the global configuration.
            if (type != 1) {
                std::lock_guard<std::mutex> lock(configMutex_);
                config = globalConfig_;
            } else {
                if (ice.servers.empty()) {
                    PrintW("No ICE servers provided in request, using global default config");
                    std::lock_guard<std::mutex> lock(configMutex_);
                    config = globalConfig_;
                } else {
                    config = BuildConfiguration(ice);
                }
            }
            MessageHandler(text, type, id, config, ice.ttl, scoped);
        } catch (const std::exception& e) {
            PrintE("Exception in MessageHandler: %s, message: %s, client_id: %s", e.what(),
                   printable(withoutSecrets(text)).c_str(), printable(id).c_str());
        } catch (...) {
            PrintE("Unknown exception in MessageHandler, message: %s, client_id: %s",
                   printable(withoutSecrets(text)).c_str(), printable(id).c_str());
        }
    });
    // 1 means queued, not handled; the outcome of handling is only logged.
    return 1;
}

void KorvaWebRTC::MessageHandler(const std::string& message, uint8_t type, const std::string& clientId,
                                 const rtc::Configuration& config, uint32_t iceTtl,
                                 const ClientScopedVideoConfig& scoped) {
    // An empty name from the translator marks a type this file does not handle.
    const std::string name = translateWebRtcMsgTypeUintToString(type);
    const std::string id = printable(clientId);
    if (name.empty()) {
        PrintW("Unknown message type: %d for client %s, ignoring", type, id.c_str());
        return;
    }
    std::shared_ptr<Client> client;
    std::shared_ptr<Client> replaced;
    {
        std::unique_lock<std::shared_mutex> lock(clientsMutex_);
        if (clientId.empty()) {
            PrintW("Client ID is empty");
            return;
        }
        auto it = clients_.find(clientId);
        // Answers and candidates need an existing viewer. A new request for an id already present
        // replaces that viewer and is not counted against kMaxViewers. Example: with kMaxViewers
        // viewers connected, a repeat request from one of them is accepted, while a request from a
        // new id is refused.
        if (type != 1) {
            if (it == clients_.end()) {
                PrintW("PeerConnection not found for id=%s", id.c_str());
                return;
            }
            client = it->second;
        } else {
            if (it != clients_.end()) {
                PrintW("Client %s already exists - forcing reconnection", id.c_str());
                replaced = std::move(it->second);
                clients_.erase(it);
            } else if (clients_.size() >= kMaxViewers) {
                PrintW("Viewer limit of %zu reached, request of %s refused", kMaxViewers, id.c_str());
                return;
            }
        }
    }
    // The replaced viewer's connection closes outside the lock.
    replaced.reset();
    if (type == 1) {
        // Only an accepted request gets a record: a refused one would count
        // as a Connecting viewer and keep the camera limited.
        RegisterClientTtlVideoScope(clientId, iceTtl, scoped);
        PrintI("Creating new PeerConnection for id=%s", id.c_str());
        try {
            // The offer is sent from inside createPeerConnection, before the viewer is in the map.
            client = createPeerConnection(config, clientId);
        } catch (...) {
            // No viewer: nothing of the request may stay behind.
            RemoveClientTtlVideoScopeData(clientId);
            {
                std::lock_guard<std::mutex> lock(recoveryMutex_);
                recovery_.erase(clientId);
            }
            throw;
        }
        // Answers and candidates for it are handled on this queue, after this task.
        std::unique_lock<std::shared_mutex> lock(clientsMutex_);
        // A stop that came during this task clears viewers in a task queued behind it, so
        // ForceStopAllClients still finds this entry.
        clients_[clientId] = client;
        return;
    }
    auto& pc = client->peerConnection;
    // An answer is applied only in HaveLocalOffer, and only once. A second answer, or one in
    // another signaling state, is dropped with a warning. A parse error is caught here, so the
    // task still completes.
    if (type == 2) {
        try {
            const auto state = pc->signalingState();
            if (state != rtc::PeerConnection::SignalingState::HaveLocalOffer) {
                PrintW("Ignoring answer for id=%s - unexpected signaling state=%d (expected HaveLocalOffer)",
                       id.c_str(), static_cast<int>(state));
            } else if (pc->remoteDescription()) {
                PrintW("Ignoring duplicate answer for id=%s - PC already has remote description", id.c_str());
            } else {
                pc->setRemoteDescription(rtc::Description(message, "answer"));
                PrintI("Successfully set remote description for id=%s", id.c_str());
            }
        } catch (const std::exception& e) {
            PrintE("setRemoteDescription failed for id=%s: %s", id.c_str(), e.what());
        }
    } else {
        try {
            // Any type other than 1 and 2 is taken as a remote candidate line.
            pc->addRemoteCandidate(rtc::Candidate(message));
            PrintI("Successfully added candidate for id=%s", id.c_str());
        } catch (const std::exception& e) {
            PrintE("addCandidate failed for id=%s: %s", id.c_str(), e.what());
        } catch (...) {
            PrintE("Unknown error occurred while adding candidate for id=%s", id.c_str());
        }
    }
}

rtc::Configuration KorvaWebRTC::BuildConfiguration(const IceConfigurationData& ice) {
    rtc::Configuration config;
    // Returns a copy of the global configuration, so a caller may change it freely.
    if (ice.servers.empty()) {
        PrintW("No ICE servers received, using default configuration");
        std::lock_guard<std::mutex> lock(configMutex_);
        return globalConfig_;
    }
    PrintI("Building local configuration from %d ICE servers", static_cast<int>(ice.servers.size()));
    for (const auto& group : ice.servers) {
        for (const auto& url : group.urls) {
            // url.type 1 gives a STUN entry and 2 a TURN entry; other types are skipped. Example:
            // host h, port 3478, type 1 gives stun:h:3478.
            if (url.type == 1) {
                const std::string text = "stun:" + url.host + ":" + std::to_string(url.port);
                PrintD("Adding STUN: %s", printable(text).c_str());
                config.iceServers.emplace_back(text);
            } else if (url.type == 2) {
                // transport 2 means TCP and 3 means TLS; any other value means UDP.
                const auto relay = url.transport == 2   ? rtc::IceServer::RelayType::TurnTcp
                                   : url.transport == 3 ? rtc::IceServer::RelayType::TurnTls
                                                        : rtc::IceServer::RelayType::TurnUdp;
                // The user name is a credential of the cloud's TURN service too.
                PrintD("Adding TURN: %s:%d User: %s (Type: %d)", printable(url.host).c_str(),
                       static_cast<int>(url.port & 0xffff), "********", static_cast<int>(relay));
                // The port is cut to its low 16 bits before the cast. The group's user name and
                // credential apply to every TURN URL in the group.
                config.iceServers.emplace_back(url.host, static_cast<uint16_t>(url.port & 0xffff), group.username,
                                               group.credential, relay);
            }
        }
    }
    // Only 2 limits the viewer to relayed candidates; 1 and any other value allow all of them.
    switch (ice.transportPolicy) {
    case 1:
        PrintI("Setting ICE Transport Policy to ALL");
        config.iceTransportPolicy = rtc::TransportPolicy::All;
        break;
    case 2:
        PrintI("Setting ICE Transport Policy to RELAY");
        config.iceTransportPolicy = rtc::TransportPolicy::Relay;
        break;
    default:
        PrintI("Setting ICE Transport Policy to DEFAULT (All)");
        config.iceTransportPolicy = rtc::TransportPolicy::All;
        break;
    }
    // The same two settings as the global configuration, but the request's servers replace the
    // global STUN list rather than being added to it.
    config.disableAutoNegotiation = true;
    config.bindAddresses = env_.bindAddresses;
    return config;
}

std::shared_ptr<Client> KorvaWebRTC::createPeerConnection(const rtc::Configuration& config,
                                                          const std::string& clientId) {
    const std::string id = printable(clientId);
    auto pc = std::make_shared<rtc::PeerConnection>(config);
    auto client = std::make_shared<Client>(pc);
    // Callbacks hold only weak pointers. The connection keeps its callbacks, and the client keeps
    // the connection, so a strong capture of either would keep both alive in a cycle.
    std::weak_ptr<rtc::PeerConnection> weakPc = pc;
    std::weak_ptr<Client> weakClient = client;

    // The peer layer's callbacks reach the service through its link, so none
    // runs on a service that is being destroyed.
    pc->onStateChange(link_.bind<rtc::PeerConnection::State>(
        [clientId, weakPc, weakClient](KorvaWebRTC& self, rtc::PeerConnection::State state) {
            if (state == rtc::PeerConnection::State::Connected) {
                // established is set before the state is handled; dropStalledSetups reads it to
                // spare viewers that have connected.
                if (auto c = weakClient.lock()) c->established = true;
            }
            self.onStateChange(clientId, weakPc, state);
        }));
    // This callback captures no service state, so it needs no link.
    pc->onGatheringStateChange([id](rtc::PeerConnection::GatheringState state) {
        PrintI("PeerConnection %s changed gathering state to %d", id.c_str(), static_cast<int>(state));
    });
    pc->onLocalCandidate(link_.bind<rtc::Candidate>([clientId, weakClient](KorvaWebRTC& self, rtc::Candidate candidate) {
        self.onLocalCandidate(clientId, weakClient, std::move(candidate));
    }));

    auto video = addVideo(pc, kPayloadType, kSsrc, kCname, kMsid,
                          link_.bind<>([clientId, weakClient](KorvaWebRTC& self) {
                              self.onVideoTrackOpen(clientId, weakClient);
                          }));
    // Without a track, onVideoTrackOpen never fires, so this viewer never reaches Ready and
    // receives no samples.
    if (video) client->video = video;

    // The channel is made before setLocalDescription so that the offer includes it.
    auto channel = pc->createDataChannel(kPingChannel);
    std::weak_ptr<rtc::DataChannel> weakChannel = channel;
    channel->onOpen([id, weakChannel] {
        PrintI("Data channel to %s opened", id.c_str());
        if (auto c = weakChannel.lock()) c->send(std::string(kPing));
    });
    // Binary messages are ignored; every text message is answered with kPing.
    channel->onMessage([](rtc::binary) {},
                       [weakChannel](rtc::string) {
                           if (auto c = weakChannel.lock()) c->send(std::string(kPing));
                       });
    client->dataChannel = channel;

    try {
        // With no argument, the peer layer chooses the description type; it is read back below
        // rather than assumed.
        pc->setLocalDescription();
        if (auto description = pc->localDescription()) {
            const std::string sdp = StripCandidateLines(std::string(*description));
            const std::string type = description->typeString();
            PrintI("Sending initial WebRTC %s (Trickle ICE) immediately for id=%s", type.c_str(), id.c_str());
            // The SDP goes out without its candidate lines (StripCandidateLines); candidates go as
            // separate messages from onLocalCandidate and the loop below.
            send(sdp, "", type, clientId);
        }
    } catch (const std::exception& e) {
        // A failed description is only logged. The viewer is still returned and registered; if it
        // never connects, dropStalledSetups closes it once setupTimeout has passed.
        PrintE("setLocalDescription failed for id=%s: %s", id.c_str(), e.what());
    }
    // Candidates found meanwhile follow the offer, in the order found.
    std::lock_guard<std::mutex> lock(client->signalingMutex);
    // offerSent flips under signalingMutex, the lock onLocalCandidate takes, so each candidate is
    // either held and sent here or sent directly there, never both.
    client->offerSent = true;
    for (const auto& candidate : client->heldCandidates) sendCandidate(clientId, candidate);
    client->heldCandidates.clear();
    return client;
}

std::shared_ptr<ClientTrackData> KorvaWebRTC::addVideo(const std::shared_ptr<rtc::PeerConnection>& pc,
                                                       uint8_t payloadType, uint32_t ssrc, const std::string& cname,
                                                       const std::string& msid, std::function<void()> onOpen) {
    try {
        // Send-only: the camera sends video and never receives it.
        rtc::Description::Video media(cname, rtc::Description::Direction::SendOnly);
        media.addH264Codec(payloadType);
        media.addSSRC(ssrc, cname, msid, cname);
        auto track = pc->addTrack(media);
        auto rtpConfig = std::make_shared<rtc::RtpPacketizationConfig>(ssrc, cname, payloadType, kClockRate);
        // The packetizer expects each NAL unit behind a 4-byte length, and splits samples larger
        // than the default fragment size over several RTP packets.
        auto packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::Length, rtpConfig,
                                                                   rtc::H264RtpPacketizer::kDefaultMaxFragmentSize);
        auto reporter = std::make_shared<rtc::RtcpSrReporter>(rtpConfig);
        packetizer->addToChain(reporter);
        // The reporter sends RTCP sender reports; the responder keeps up to 512 packets to resend
        // when a viewer reports a loss.
        packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
        track->setMediaHandler(packetizer);
        track->onOpen(std::move(onOpen));
        auto data = std::make_shared<ClientTrackData>();
        data->track = track;
        data->sender = reporter;
        return data;
    } catch (const std::exception& e) {
        PrintE("Failed to add video track: %s", e.what());
    } catch (...) {
        PrintE("Unknown error occurred while adding video track");
    }
    // On any failure the viewer gets no video track.
    return nullptr;
}

bool KorvaWebRTC::send(const std::string& text, const std::string& mid, const std::string& type,
                       const std::string& id) {
    // false when no hook is installed, or when the hook reports failure.
    return env_.sendWebRTCMessage && env_.sendWebRTCMessage(text, mid, type, id);
}

void KorvaWebRTC::onLocalCandidate(const std::string& clientId, const std::weak_ptr<Client>& weakClient,
                                   rtc::Candidate candidate) {
    const std::string id = printable(clientId);
    PrintI("PeerConnection %s generated local candidate: %s, mid: %s", id.c_str(),
           std::string(candidate).c_str(), candidate.mid().c_str());
    auto client = weakClient.lock();
    // A viewer that is already gone loses its candidate.
    if (!client) return;
    std::lock_guard<std::mutex> lock(client->signalingMutex);
    // Candidates found before the offer is out are held, so none reaches the viewer ahead of the
    // offer.
    if (!client->offerSent) {
        client->heldCandidates.push_back(std::move(candidate));
        return;
    }
    sendCandidate(clientId, candidate);
}

void KorvaWebRTC::sendCandidate(const std::string& clientId, const rtc::Candidate& candidate) {
    const std::string id = printable(clientId);
    try {
        // The bool result of send is not checked; only exceptions are logged.
        send(std::string(candidate), candidate.mid(), "candidate", clientId);
        PrintD("Sent candidate for id=%s", id.c_str());
    } catch (const std::exception& e) {
        PrintE("Failed to send candidate for id=%s: %s", id.c_str(), e.what());
    } catch (...) {
        PrintE("Unknown error occurred while sending candidate for id=%s", id.c_str());
    }
}

void KorvaWebRTC::onStateChange(const std::string& clientId, std::weak_ptr<rtc::PeerConnection> weakPc,
                                rtc::PeerConnection::State state) {
    const std::string id = printable(clientId);
    PrintI("PeerConnection %s changed state to [%d] %s", id.c_str(), static_cast<int>(state), stateText(state));
    using State = rtc::PeerConnection::State;
    switch (state) {
    case State::Connected: {
        auto pc = weakPc.lock();
        if (!pc) return;
        rtc::Candidate local, remote;
        // Without a selected pair, both ends are reported as 0 and no connection type or scope is
        // applied.
        if (!pc->getSelectedCandidatePair(&local, &remote)) {
            PrintW("Failed to get selected candidate pair for %s", id.c_str());
            SendConnectionTypeEvent(clientId, 0, 0, false);
            return;
        }
        const std::string dashes(53, '-');
        PrintD("%s", dashes.c_str());
        PrintI("Connection established for %s via: Local [%s] <-> Remote [%s]", id.c_str(),
               candidateTypeText(local.type()), candidateTypeText(remote.type()));
        const auto type = ClassifyConnection(static_cast<int>(local.type()), static_cast<int>(remote.type()));
        // The record must hold the connection type, and is rebuilt from the recovery entry if it
        // is missing, before the scope check and the timer start below read it.
        SetClientConnectionType(clientId, type);
        SetScopedVideoConfigIfNeeded(clientId, type);
        PrintD("%s", dashes.c_str());
        SendConnectionTypeEvent(clientId, static_cast<uint8_t>(local.type()), static_cast<uint8_t>(remote.type()),
                                false);
        break;
    }
    case State::Disconnected:
    case State::Failed:
    case State::Closed:
        PrintI("PeerConnection %s is now %s", id.c_str(), stateText(state));
        if (state == State::Failed) {
            PrintW("PeerConnection %s failed", id.c_str());
            SendConnectionTypeEvent(clientId, 0, 0, true);
        }
        // Disconnected is handled like Failed and Closed: the viewer is removed, not waited for.
        // Removal is queued on Main, in order with signaling, and carries the connection so that a
        // replacement under the same id is left alone.
        main_->dispatch([this, clientId, weakPc] { onClientDisconnected(clientId, weakPc); });
        break;
    default: break;
    }
}

void KorvaWebRTC::onVideoTrackOpen(const std::string& clientId, std::weak_ptr<Client> weakClient) {
    const std::string id = printable(clientId);
    PrintI("Video track from %s opened", id.c_str());
    // Added on Main, where the loop's idle-stream stop also runs, so the two never interleave.
    main_->dispatch([this, id, weakClient] {
        try {
            if (auto client = weakClient.lock()) {
                PrintI("Calling addToStream for %s", id.c_str());
                addToStream(client, true);
            } else {
                PrintE("Failed to lock client for %s", id.c_str());
            }
        } catch (const std::exception& e) {
            PrintE("Exception in addToStream callback for %s: %s", id.c_str(), e.what());
        } catch (...) {
            PrintE("Unknown exception in addToStream callback for %s", id.c_str());
        }
    });
}

void KorvaWebRTC::onClientDisconnected(const std::string& clientId,
                                       const std::weak_ptr<rtc::PeerConnection>& weakPc) {
    const std::string id = printable(clientId);
    std::shared_ptr<Client> removed;
    try {
        std::unique_lock<std::shared_mutex> lock(clientsMutex_);
        auto it = clients_.find(clientId);
        if (it == clients_.end()) return;
        auto pc = weakPc.lock();
        // A viewer replaced under the same id has a different connection; its entry, records and
        // recovery data then stay.
        if (pc && pc == it->second->peerConnection) {
            RemoveClientTtlVideoScopeData(clientId);
            // A viewer that never connected would otherwise leave its entry for ever.
            {
                std::lock_guard<std::mutex> recovery(recoveryMutex_);
                recovery_.erase(clientId);
            }
            // Moved out so that the connection is released after the lock scope ends.
            removed = std::move(it->second);
            clients_.erase(it);
            PrintI("Removed disconnected client %s", id.c_str());
        } else {
            PrintW("Skipping removal of client %s - ID mismatch or replaced (Reconnection race condition)",
                   id.c_str());
        }
    } catch (const std::exception& e) {
        PrintE("Failed to remove client %s: %s", id.c_str(), e.what());
    } catch (...) {
        PrintE("Unknown error occurred while removing client %s", id.c_str());
    }
    // Its connection is released outside the lock.
}

void KorvaWebRTC::SendConnectionTypeEvent(const std::string& clientId, uint8_t localType, uint8_t remoteType,
                                          bool failed) {
    const std::string id = printable(clientId);
    PrintI("Sending connection type event for client %s: %d <-> %d", id.c_str(), localType, remoteType);
    // A failed connection reports 6 for both ends, with no translation.
    uint8_t local = 6, remote = 6;
    if (failed) {
        PrintI("Marking connection type as FAIL for client %s", id.c_str());
    } else {
        local = TranslateWebRTCConnectionTypeToProtobufEnum(localType);
        remote = TranslateWebRTCConnectionTypeToProtobufEnum(remoteType);
    }
    try {
        NS_ZToolKit::QmNoticeCenter::getInstance()->emit("webrtc_connection_info", std::string(clientId), local,
                                                         remote);
    } catch (const std::exception& e) {
        PrintE("Failed to emit webrtc_connection_info event for client %s: %s", id.c_str(), e.what());
    } catch (...) {
        PrintE("Unknown error occurred while emitting webrtc_connection_info event for client %s", id.c_str());
    }
}

// ---------------------------------------------------------------------------
// Time-to-live and scoped video rules

std::string KorvaWebRTC::videoText(int video) {
    // Without the hook, the local VideoProtobufToString is used; videoQuality below falls back the
    // same way.
    return env_.translateVideoProtobufToString ? env_.translateVideoProtobufToString(video) : VideoProtobufToString(video);
}

int KorvaWebRTC::videoQuality(int video) {
    return env_.translateVideoProtobufToQmRv1106 ? env_.translateVideoProtobufToQmRv1106(video)
                                                 : VideoProtobufToQuality(video);
}

void KorvaWebRTC::RegisterClientTtlVideoScope(const std::string& clientId, uint32_t iceTtl,
                                              const ClientScopedVideoConfig& scoped) {
    const std::string id = printable(clientId);
    uint32_t ttl = scoped.ttl;
    ClientScopedVideoConfig config = scoped;
    // A request without scoped settings keeps the ICE ttl and the default scoped configuration;
    // with them, the scoped ttl is used. Example: iceTtl 600 and scoped.ttl 120 give 120 s when
    // hasConfig is set, and 600 s when it is not.
    if (!scoped.hasConfig) {
        PrintW("Old TTL logic used for client %s", id.c_str());
        ttl = iceTtl;
        config = defaultScoped_;
    }
    {
        std::lock_guard<std::mutex> lock(ttlMutex_);
        auto it = std::find_if(ttlRecords_.begin(), ttlRecords_.end(),
                               [&](const ClientTtlRecord& r) { return r.clientId == clientId; });
        const char* format = nullptr;
        if (it != ttlRecords_.end()) {
            it->ttl = ttl;
            it->scoped = config;
            // The timer is restarted only when the viewer connects again and matches its scope.
            it->timerStarted = false;
            it->connectionType = ClientConnectionType::Connecting;
            format = "Updated TTL config for %s to %u sec. Video:%s, FPS:%d, Priority:%d, Scope:%s.(timer not "
                     "started yet)";
        } else {
            ClientTtlRecord record;
            record.clientId = clientId;
            record.ttl = ttl;
            record.scoped = config;
            ttlRecords_.push_back(record);
            format = "Registered TTL for %s: %u sec. Video:%s, FPS:%d, Priority:%d, Scope:%s.(timer not started yet)";
        }
        PrintI(format, id.c_str(), ttl, videoText(config.video).c_str(), config.fps, config.plan,
               ScopeText(config.scope).c_str());
    }
    // Recovery keeps the request as received (the ICE ttl and the raw scoped settings), so
    // SetClientConnectionType can make the same choice again if the record is gone.
    StoreClientTtlVideoScopeRecovery(clientId, iceTtl, scoped);
}

void KorvaWebRTC::StoreClientTtlVideoScopeRecovery(const std::string& clientId, uint32_t ttl,
                                                   const ClientScopedVideoConfig& scoped) {
    std::lock_guard<std::mutex> lock(recoveryMutex_);
    // A second request under the same id overwrites the earlier entry.
    recovery_[clientId] = ClientTtlRecovery{ttl, scoped};
    PrintD("Stored TTL recovery for %s: %u sec, VideoCfg: %s, Plan: %d, Ttl: %u, Fps: %d, Limitation %s",
           printable(clientId).c_str(), ttl, videoText(scoped.video).c_str(), scoped.plan, scoped.ttl, scoped.fps,
           ScopeText(scoped.scope).c_str());
}

ClientTtlRecovery KorvaWebRTC::GetClientTtlVideoScopeDataRecovery(const std::string& clientId) {
    // Without an entry, the result is ttl 0 with the default scoped configuration.
    ClientTtlRecovery result{0, defaultScoped_};
    std::lock_guard<std::mutex> lock(recoveryMutex_);
    auto it = recovery_.find(clientId);
    if (it == recovery_.end()) {
        PrintW("No TTL recovery found for client %s", printable(clientId).c_str());
        return result;
    }
    result = it->second;
    // The entry is consumed; a second call for the same id finds nothing.
    recovery_.erase(it);
    PrintI("Recovered original TTL[%s]: %u sec, VideoCfg: %d, Plan: %d, Ttl: %u, Fps: %d, Limitation %s",
           printable(clientId).c_str(), result.ttl, result.scoped.video, result.scoped.plan, result.scoped.ttl,
           result.scoped.fps, ScopeText(result.scoped.scope).c_str());
    return result;
}

void KorvaWebRTC::RemoveClientTtlVideoScopeDataRecovery(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(recoveryMutex_);
    auto it = recovery_.find(clientId);
    if (it != recovery_.end()) {
        PrintD("Cleaning up TTL map entry for client %s (normal flow)", printable(clientId).c_str());
        recovery_.erase(it);
    } else {
        PrintW("Attempted to remove TTL for client %s but it was not found in TTL map", printable(clientId).c_str());
    }
}

void KorvaWebRTC::SetClientConnectionType(const std::string& clientId, ClientConnectionType type) {
    const std::string id = printable(clientId);
    // ttlMutex_ stays held while the recovery calls below take recoveryMutex_; this is the
    // ttl-then-recovery order.
    std::lock_guard<std::mutex> lock(ttlMutex_);
    auto it = std::find_if(ttlRecords_.begin(), ttlRecords_.end(),
                           [&](const ClientTtlRecord& r) { return r.clientId == clientId; });
    if (it != ttlRecords_.end()) {
        it->connectionType = type;
        PrintI("Set connection type for client %s to %d", id.c_str(), static_cast<int>(type));
        // With a record in place, the recovery entry is no longer needed.
        RemoveClientTtlVideoScopeDataRecovery(clientId);
        return;
    }
    // With no record for the viewer, one is rebuilt from its recovery entry, which this consumes.
    const ClientTtlRecovery recovered = GetClientTtlVideoScopeDataRecovery(clientId);
    ClientTtlRecord record;
    record.clientId = clientId;
    record.connectionType = type;
    // The same choice as at registration: the entry holds the request as
    // received, whose scoped configuration (when it has one) carries the ttl.
    if (recovered.scoped.hasConfig) {
        record.ttl = recovered.scoped.ttl;
        record.scoped = recovered.scoped;
    } else {
        record.ttl = recovered.ttl;
        record.scoped = defaultScoped_;
    }
    ttlRecords_.push_back(record);
    PrintI("Not found TTL records. Reconstructed TTL record for %s: ttl=%u, type=%s, video=%s, fps=%d, prio=%d, "
           "scope=%s",
           id.c_str(), record.ttl, ConnectionTypeText(type).c_str(), videoText(record.scoped.video).c_str(),
           record.scoped.fps, record.scoped.plan, ScopeText(record.scoped.scope).c_str());
}

ClientScopedVideoConfig KorvaWebRTC::GetClientScopedVideoConfig(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(ttlMutex_);
    for (const auto& record : ttlRecords_) {
        if (record.clientId == clientId) return record.scoped;
    }
    PrintE("Missing config for client %s, using default", printable(clientId).c_str());
    return defaultScoped_;
}

void KorvaWebRTC::SetScopedVideoConfigIfNeeded(const std::string& clientId, ClientConnectionType type) {
    const std::string id = printable(clientId);
    const ClientScopedVideoConfig config = GetClientScopedVideoConfig(clientId);
    // Only a viewer whose scope matches its connection type limits the camera and starts its
    // timer.
    if (ScopeMatchesConnection(config.scope, type, true)) {
        PrintI("MATCH! Client %s applying scoped video config. S:%s - C:%s, APPLYING LIMITATION", id.c_str(),
               ScopeText(config.scope).c_str(), ConnectionTypeText(type).c_str());
        limited_ = true;
        StartClientTtlTimer(clientId);
        // The settings applied are chosen across all records by HighestPriorityScopedConfig, not
        // taken from this viewer alone.
        SetScopedVideoConfig(GetHighestPriorityScopedVideoConfig());
    } else {
        PrintD("DONT MATCH! Client %s scoped config present but connection type dont match. S:%s - C:%s. NOT "
               "APPLYING LIMITATION",
               id.c_str(), ScopeText(config.scope).c_str(), ConnectionTypeText(type).c_str());
    }
}

void KorvaWebRTC::StartClientTtlTimer(const std::string& clientId) {
    const std::string id = printable(clientId);
    std::lock_guard<std::mutex> lock(ttlMutex_);
    auto it = std::find_if(ttlRecords_.begin(), ttlRecords_.end(),
                           [&](const ClientTtlRecord& r) { return r.clientId == clientId; });
    if (it == ttlRecords_.end()) {
        PrintD("No TTL registered for client %s (unlimited session)", id.c_str());
    } else if (it->timerStarted) {
        PrintW("TTL timer already started for %s", id.c_str());
    } else if (it->ttl == 0) {
        PrintI("TTL is 0 for %s, no expiration will be set", id.c_str());
    } else {
        // Example: ttl 120 started at t expires at t+120 s, and the first loop pass at or after
        // that closes the viewer.
        it->expiry = platform::clock().steadyNow() + std::chrono::seconds(it->ttl);
        it->timerStarted = true;
        PrintI("Started TTL timer for %s: expires in %d seconds", id.c_str(), static_cast<int>(it->ttl));
    }
}

ClientScopedVideoConfig KorvaWebRTC::GetHighestPriorityScopedVideoConfig() {
    PrintI("GetHighestPriorityScopedVideoConfig called");
    bool found = false;
    ClientScopedVideoConfig result;
    {
        std::lock_guard<std::mutex> lock(ttlMutex_);
        result = HighestPriorityScopedConfig(ttlRecords_, defaultScoped_, &found);
    }
    PrintI("SCOPED video cfg: video=%d, fps=%d, prio=%d, found=%d", result.video, result.fps, result.plan,
           found ? 1 : 0);
    return result;
}

void KorvaWebRTC::SetScopedVideoConfig(const ClientScopedVideoConfig& config) {
    // With no stream, getStreamFps gives 0, and setStreamFps only warns.
    if (getStreamFps() != config.fps) setStreamFps(config.fps);
    // Without a currentVideoQuality hook, the current quality counts as 0.
    const int current = env_.currentVideoQuality ? env_.currentVideoQuality() : 0;
    const int wanted = videoQuality(config.video);
    if (current == wanted) return;
    PrintW("Changing video resolution to %s due to SCOPED usage", videoText(config.video).c_str());
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    // The change is made by the listeners of change_video_size; send_sio_info follows it.
    center->emit("change_video_size", static_cast<uint8_t>(wanted), false);
    center->emit("send_sio_info");
}

void KorvaWebRTC::UpdateClientConnectionStatus() {
    PrintI("called to check scoped clients");
    try {
        bool any = false;
        std::lock_guard<std::mutex> lock(ttlMutex_);
        for (const auto& record : ttlRecords_) {
            // Runs on every loop pass, so limited_ falls back to false once no record matches its
            // connection type.
            if (ScopeMatchesConnection(record.scoped.scope, record.connectionType, true)) {
                any = true;
                break;
            }
        }
        limited_ = any;
    } catch (const std::exception& e) {
        PrintE("Exception during scoped client check: %s", e.what());
        limited_ = false;
    } catch (...) {
        PrintE("Unknown exception during scoped client check");
        limited_ = false;
    }
}

void KorvaWebRTC::CheckApplyVideoConfig() {
    // While limited, the highest-priority scoped settings are applied again on each pass.
    if (limited_) {
        SetScopedVideoConfig(GetHighestPriorityScopedVideoConfig());
        return;
    }
    const int fps = getStreamFps();
    // 0 means no stream or no camera source, and nothing is reset.
    if (fps != static_cast<int>(kStreamFps) && fps != 0) {
        PrintI("No SCOPED clients connected, resetting FPS from %u to %u", static_cast<unsigned>(fps), kStreamFps);
        setStreamFps(kStreamFps);
    }
    const int current = env_.currentVideoQuality ? env_.currentVideoQuality() : 0;
    // Without a loadVideoQuality hook, the configured quality equals the current one, so no change
    // is emitted.
    const int configured = env_.loadVideoQuality ? env_.loadVideoQuality() : current;
    if (current != configured) {
        PrintI("No SCOPED clients connected, resetting video resolution from %d to %d", current, configured);
        auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
        center->emit("change_video_size", static_cast<uint8_t>(configured), false);
        center->emit("send_sio_info");
    }
}

void KorvaWebRTC::CheckClientTtlExpiry() {
    std::vector<std::string> expired;
    try {
        const auto now = platform::clock().steadyNow();
        std::lock_guard<std::mutex> lock(ttlMutex_);
        for (auto it = ttlRecords_.begin(); it != ttlRecords_.end();) {
            // Only a started timer with a nonzero ttl can expire.
            if (it->ttl > 0 && it->timerStarted && now >= it->expiry) {
                PrintW("Client %s TTL expired", printable(it->clientId).c_str());
                expired.push_back(it->clientId);
                it = ttlRecords_.erase(it);
            } else {
                ++it;
            }
        }
    } catch (const std::exception& e) {
        PrintE("Exception during TTL check: %s", e.what());
    } catch (...) {
        PrintE("Unknown exception during TTL check");
    }
    if (expired.empty()) return;
    // closed keeps the clients until this function returns, so their last references drop after
    // clientsMutex_ is released.
    std::vector<std::shared_ptr<Client>> closed;
    {
        std::unique_lock<std::shared_mutex> lock(clientsMutex_);
        for (const auto& id : expired) {
            auto it = clients_.find(id);
            // A viewer already removed by another path is skipped.
            if (it == clients_.end()) continue;
            PrintW("Closing PeerConnection for expired client %s", printable(id).c_str());
            it->second->peerConnection->close();
            closed.push_back(std::move(it->second));
            clients_.erase(it);
        }
    }
}

void KorvaWebRTC::RemoveClientTtlVideoScopeData(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(ttlMutex_);
    const auto before = ttlRecords_.size();
    // Every record with that id is removed, not only the first.
    ttlRecords_.erase(std::remove_if(ttlRecords_.begin(), ttlRecords_.end(),
                                     [&](const ClientTtlRecord& r) { return r.clientId == clientId; }),
                      ttlRecords_.end());
    if (ttlRecords_.size() != before) PrintI("Removed TTL record for client %s", printable(clientId).c_str());
}

void KorvaWebRTC::setStreamFps(int fps) {
    auto stream = currentStream();
    if (!stream) {
        PrintW("setStreamFps: No active stream");
        return;
    }
    if (!stream->video) {
        PrintW("setStreamFps: No video source in stream");
        return;
    }
    auto camera = std::dynamic_pointer_cast<H264CameraSource>(stream->video);
    if (!camera) {
        PrintW("setStreamFps: Video source is not H264CameraSource");
        return;
    }
    const uint32_t old = camera->getFps();
    // A negative rate is ignored. Example: fps 15 with the camera at 30 calls setFps(15) and logs
    // "from 30 to 15".
    if (fps >= 0 && static_cast<uint32_t>(fps) != old) {
        // A rate of 0 from the cloud is refused by the source with its warning;
        // only a change that took place is reported.
        camera->setFps(static_cast<uint32_t>(fps));
        if (camera->getFps() != old) PrintI("Stream FPS changed from %u to %u", old, static_cast<unsigned>(fps));
    }
}

int KorvaWebRTC::getStreamFps() {
    auto stream = currentStream();
    // CheckApplyVideoConfig takes 0 as "no stream" and resets nothing.
    if (!stream) return 0;
    if (!stream->video) {
        PrintW("getStreamFps: No video source in stream");
        return 0;
    }
    auto camera = std::dynamic_pointer_cast<H264CameraSource>(stream->video);
    if (!camera) {
        PrintW("getStreamFps: Video source is not H264CameraSource");
        return 0;
    }
    return static_cast<int>(camera->getFps());
}

// ---------------------------------------------------------------------------
// The media stream

std::shared_ptr<Stream> KorvaWebRTC::createStream(uint32_t fps) {
    try {
        // The camera source pulls frames through the same two device hooks the Environment
        // supplies.
        H264CameraSource::FrameApi api{env_.startH264Stream, env_.getH264Frame};
        auto video = std::make_shared<H264CameraSource>(fps, kFrameBufferSize, kFrameTimeoutMs, std::move(api));
        auto audio = std::make_shared<DummyAudioSource>();
        auto stream = std::make_shared<Stream>(video, audio);
        std::weak_ptr<Stream> weak = stream;
        // The handler holds the stream weakly, since the stream keeps its handler; samples that
        // arrive after the stream is released are dropped.
        stream->setSampleHandler([this, weak](Stream::StreamSourceType type, uint64_t time, rtc::binary sample) {
            if (weak.lock()) onSample(type, time, std::move(sample));
        });
        return stream;
    } catch (const std::exception& e) {
        PrintE("Failed to create stream: %s", e.what());
    }
    return nullptr;
}

void KorvaWebRTC::startStream() {
    std::shared_ptr<Stream> stream = currentStream();
    try {
        // A stream that exists and is running is shared by every Ready viewer, so nothing more is
        // done.
        if (stream && stream->isRunning()) {
            PrintI("Stream is already running, skipping start");
            return;
        }
        if (stream) {
            PrintI("Stream exists but not running, starting it");
        } else {
            PrintI("Creating new stream");
            stream = createStream(kStreamFps);
            if (!stream) return;
            std::lock_guard<std::mutex> lock(streamMutex_);
            // Stored before the start, so StopService and the idle-stream stop can find and stop
            // it.
            stream_ = stream;
        }
        PrintI("Starting stream...");
        stream->start();
        PrintI("Stream started successfully");
    } catch (const std::exception& e) {
        // On failure the stored stream is dropped, and the next viewer to become Ready creates a
        // new one.
        PrintE("Failed to start stream: %s", e.what());
        std::lock_guard<std::mutex> lock(streamMutex_);
        stream_.reset();
    } catch (...) {
        PrintE("Unknown error occurred while starting stream");
        std::lock_guard<std::mutex> lock(streamMutex_);
        stream_.reset();
    }
}

void KorvaWebRTC::addToStream(const std::shared_ptr<Client>& client, bool isAddingVideo) {
    using State = Client::State;
    const State state = client->getState();
    PrintI("addToStream called, isAddingVideo=%d, current state=%d", isAddingVideo ? 1 : 0, static_cast<int>(state));
    PrintI("addToStream: client->video.has_value()=%d, client->audio.has_value()=%d", client->video.has_value() ? 1 : 0,
           client->audio.has_value() ? 1 : 0);
    // Waiting plus video gives Ready, or WaitingForAudio when an audio track exists; Waiting plus
    // audio gives WaitingForVideo; the missing track then gives Ready. In this file only video is
    // added and client->audio is never set, so a viewer goes from Waiting to Ready on its first
    // video open.
    if (state == State::Waiting) {
        PrintI("addToStream: Client is in Waiting state");
        if (isAddingVideo) {
            client->setState(client->audio ? State::WaitingForAudio : State::Ready);
        } else {
            PrintI("addToStream: Not adding video, setting state to WaitingForVideo");
            client->setState(State::WaitingForVideo);
        }
    } else if ((state == State::WaitingForAudio && !isAddingVideo) || (state == State::WaitingForVideo && isAddingVideo)) {
        PrintI("addToStream: Client is in WaitingForAudio/WaitingForVideo state, transitioning to Ready");
        // The second step to Ready still needs the video track.
        if (!client->video) {
            PrintE("Video track is required but not available");
            return;
        }
        client->setState(State::Ready);
    } else {
        PrintW("addToStream: Client is in unexpected state=%d, isAddingVideo=%d", static_cast<int>(state),
               isAddingVideo ? 1 : 0);
    }
    const State now = client->getState();
    // A viewer that opened during a stop ends up Ready, but no stream is started for it.
    if (!running_) {
        PrintI("WebRTC server stopped, stream not started");
        return;
    }
    if (now != State::Ready) {
        PrintI("Client is NOT Ready (state=%d), stream will not start yet", static_cast<int>(now));
        return;
    }
    PrintI("Client is Ready, starting stream");
    try {
        startStream();
        PrintI("startStream() returned successfully");
    } catch (const std::exception& e) {
        PrintE("startStream() threw exception: %s", e.what());
    } catch (...) {
        PrintE("startStream() threw unknown exception");
    }
}

void KorvaWebRTC::onSample(Stream::StreamSourceType type, uint64_t sampleTimeUs, rtc::binary sample) {
    // The shared lock is held for the whole send, so no viewer can be removed from the map while
    // its track is in use.
    std::shared_lock<std::shared_mutex> lock(clientsMutex_);
    const bool isVideo = type == Stream::StreamSourceType::Video;
    const char* kind = isVideo ? "video" : "audio";
    if (isVideo) {
        const auto now = std::chrono::steady_clock::now();
        // The first video sample starts the measuring period; a default time point means no period
        // has begun.
        if (fpsCount_ == 0 && fpsPeriodStart_ == std::chrono::steady_clock::time_point{}) fpsPeriodStart_ = now;
        ++fpsCount_;
        const auto elapsed = now - fpsPeriodStart_;
        // A report comes every 5 s or more. Example: 150 frames over 5.2 s; the duration is
        // floored to 5 s, giving 30.0.
        if (elapsed > std::chrono::nanoseconds(4999999999LL)) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
            PrintI("WebRTC Video FPS: %.1f", static_cast<double>(fpsCount_) / static_cast<double>(seconds));
            fpsPeriodStart_ = now;
            fpsCount_ = 0;
        }
    }
    // The key pointers stay valid because the shared lock is held until the sends finish.
    std::vector<std::pair<const std::string*, std::shared_ptr<rtc::Track>>> targets;
    for (const auto& entry : clients_) {
        const auto& client = entry.second;
        if (client->getState() != Client::State::Ready) continue;
        const auto& data = isVideo ? client->video : client->audio;
        if (data && *data && (*data)->track) targets.emplace_back(&entry.first, (*data)->track);
    }
    // The capture time in microseconds becomes seconds; for example, 2500000 gives 2.5.
    const rtc::FrameInfo info(static_cast<double>(sampleTimeUs) / 1000000.0);
    for (size_t i = 0; i < targets.size(); ++i) {
        try {
            // The last viewer takes the sample itself; the others a copy.
            if (i + 1 == targets.size())
                targets[i].second->sendFrame(std::move(sample), info);
            else
                targets[i].second->sendFrame(sample, info);
        } catch (const std::exception& e) {
            PrintE("Unable to send %s packet to %s: %s", kind, printable(*targets[i].first).c_str(), e.what());
        } catch (...) {
            PrintE("Unknown error occurred while sending %s packet to %s", kind, printable(*targets[i].first).c_str());
        }
    }
}

// ---------------------------------------------------------------------------
// Service loop

void KorvaWebRTC::dropStalledSetups() {
    const auto now = platform::clock().steadyNow();
    std::vector<std::shared_ptr<Client>> dropped;
    {
        std::unique_lock<std::shared_mutex> lock(clientsMutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            const auto& client = it->second;
            // established is set only on Connected, so a viewer that connected and later stalled
            // is not dropped here. Example: with a setupTimeout of 30 s, a viewer created at t and
            // never connected is closed on the first Main pass at or after t+30 s.
            if (!client->established && now - client->createdAt >= env_.setupTimeout) {
                // Never answered or never connected: it would keep the camera
                // limited and hold a viewer place for ever.
                PrintW("Viewer %s not connected within %lld s, closed", printable(it->first).c_str(),
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::seconds>(env_.setupTimeout).count()));
                RemoveClientTtlVideoScopeData(it->first);
                {
                    std::lock_guard<std::mutex> recovery(recoveryMutex_);
                    recovery_.erase(it->first);
                }
                // Closed under the lock, but released only after it, through dropped.
                client->peerConnection->close();
                dropped.push_back(std::move(it->second));
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void KorvaWebRTC::Run() {
    toolkit::setThreadName("webrtc_loop");
    PrintI("KorvaWebRTC::Run thread started");
    auto lastReport = platform::clock().steadyNow();
    bool hadViewers = false;
    while (loopRun_) {
        size_t count = 0;
        try {
            // A failure to count is treated as 0 viewers for this pass.
            count = viewerCount();
        } catch (const std::exception& e) {
            PrintE("Exception while getting client count: %s", e.what());
        } catch (...) {
            PrintE("Unknown exception while getting client count");
        }
        const auto now = platform::clock().steadyNow();
        if (now - lastReport >= env_.reportInterval) {
            if (count > 0)
                PrintD("WebRTC: %zu active viewer(s). Limited client: %s", count, limited_ ? "Yes" : "No");
            else
                PrintD("WebRTC: No active viewers");
            lastReport = now;
        }
        // Expiry runs first and removes records, so the status check that follows can clear
        // limited_ and CheckApplyVideoConfig can restore the camera on the same pass.
        CheckClientTtlExpiry();
        UpdateClientConnectionStatus();
        // hadViewers gives one more pass after the last viewer has gone, so the frame rate and
        // resolution are put back; with no viewers before or now, nothing is checked.
        if (count > 0 || hadViewers) CheckApplyVideoConfig();
        // On "Main", where viewers join the stream, so that a viewer joining
        // now is never left with a stopped stream.
        main_->dispatch([this] {
            dropStalledSetups();
            std::shared_ptr<Stream> stream = currentStream();
            // Viewers are counted again on Main, since some may have joined after count was taken.
            if (!stream || viewerCount() > 0) return;
            try {
                if (stream->isRunning()) {
                    PrintI("Last client disconnected, stopping stream to save resources");
                    stream->stop();
                }
            } catch (const std::exception& e) {
                PrintE("Failed to stop stream: %s", e.what());
            } catch (...) {
                PrintE("Unknown error occurred while stopping stream");
            }
        });
        std::unique_lock<std::mutex> lock(loopWaitMutex_);
        // StopService's notify ends the wait early; with loopRun_ already false, the predicate
        // returns at once.
        loopWait_.wait_for(lock, env_.loopInterval, [this] { return !loopRun_; });
        hadViewers = count > 0;
    }
    PrintI("KorvaWebRTC::Run thread exiting");
}

// ---------------------------------------------------------------------------
// For tests

size_t KorvaWebRTC::viewerCount() {
    // Also read by Run and by the idle-stream task on Main.
    std::shared_lock<std::shared_mutex> lock(clientsMutex_);
    return clients_.size();
}

std::shared_ptr<Client> KorvaWebRTC::viewer(const std::string& id) {
    std::shared_lock<std::shared_mutex> lock(clientsMutex_);
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second;
}

std::vector<ClientTtlRecord> KorvaWebRTC::ttlRecords() {
    std::lock_guard<std::mutex> lock(ttlMutex_);
    return ttlRecords_;
}

size_t KorvaWebRTC::recoveryCount() {
    std::lock_guard<std::mutex> lock(recoveryMutex_);
    return recovery_.size();
}

std::shared_ptr<Stream> KorvaWebRTC::currentStream() {
    std::lock_guard<std::mutex> lock(streamMutex_);
    return stream_;
}

rtc::Configuration KorvaWebRTC::globalConfiguration() {
    std::lock_guard<std::mutex> lock(configMutex_);
    return globalConfig_;
}

// Queues a marker task and blocks until it runs; with one worker, every task queued earlier has
// finished by then. It must not be called from a task on Main, which would wait for itself.
void KorvaWebRTC::waitMainIdle() {
    std::promise<void> done;
    auto future = done.get_future();
    // done lives on this stack until the future is ready, and setting the value is the task's only
    // use of it.
    main_->dispatch([&done] { done.set_value(); });
    future.wait();
}

}  // namespace NSQmService
}  // namespace RURaDizo
