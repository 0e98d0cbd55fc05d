#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cloud_messages.h"
#include "event/listener_link.h"
#include "event/notice_center.h"
#include "platform/clock.h"
#include "sio/sio_client.h"
#include "webrtc_types.h"

// The camera's link to the cloud service: one socket.io connection over
// wss://<host>, authenticated with the stored token and the device
// fingerprint. It reports status, features and errors, carries out the
// server's "trigger" and "configuration" commands, and carries WebRTC
// signaling both ways.
//
// Threads: the socket.io network thread runs the connection listeners and the
// command handlers; a timer worker sends the delayed acknowledgement of a
// configuration; the notice center's workers run the event listeners; the
// RUN thread ticks once a second for the state report, the 12-hour
// re-authentication, the connect time-out and the reconnect back-off.
class KorvaCommunicationService {
public:
    using IceConfigurationData = RURaDizo::NSQmService::IceConfigurationData;
    using ClientScopedVideoConfig = RURaDizo::NSQmService::ClientScopedVideoConfig;

    // Everything the link reads from the rest of the camera. The process uses
    // the settings, the device, RTSP and time-zone services and the hook slots
    // of cloud_hooks.h; tests stand in their own.
    struct Environment {
        std::string prodHost;
        std::string stageHost;
        std::function<std::string()> loadToken;
        std::function<std::string()> fingerprint;  // already the MD5 the server sees
        std::function<int()> storedVideoQuality;   // device code 5, 6, 7
        std::function<int()> currentEncoderQuality;
        std::function<bool()> hasMotor;
        std::function<std::string()> hardwareVersion;
        std::function<std::string()> firmwareVersion;
        // Every status value except the signaling server and the video quality.
        std::function<cloud_messages::CameraStatus()> collectStatus;
        std::function<std::string()> timelapseFileList;
        std::function<bool()> isLimitedClientConnected;
        std::function<int(const char* message, uint8_t type, const char* viewerId, const IceConfigurationData& ice,
                          const ClientScopedVideoConfig& video)>
            processWebRtc;

        // One counted second of the RUN thread and the back-off.
        std::chrono::milliseconds tick{1000};
        std::chrono::milliseconds wifiStartDelay{500};
        std::chrono::milliseconds restartDelay{1000};
        std::chrono::milliseconds closeWait{5000};
        std::chrono::milliseconds stopSettle{1000};
        std::chrono::milliseconds configAckDelay{2000};
        std::chrono::milliseconds volumePromptDelay{100};
        std::chrono::milliseconds fragmentPause{50};
        // The library's base reconnect delay once the namespace has opened.
        unsigned openReconnectDelayMs = 30000;
    };

    static KorvaCommunicationService& getInstance();

    explicit KorvaCommunicationService(Environment env);
    ~KorvaCommunicationService();
    KorvaCommunicationService(const KorvaCommunicationService&) = delete;
    KorvaCommunicationService& operator=(const KorvaCommunicationService&) = delete;

    // ---- lifecycle
    bool CheckSioServerCfgFile();
    void SetSioServerUrl(const std::string& host);
    std::string GetSioServerUrl();
    void regEventHandler();
    void startService(uint16_t intervalSeconds);
    // The stop at shut-down: closes the link for good, so no later event
    // starts it again.
    void stopService();
    void SetSocketReconnectIntervalMin(uint16_t intervalSeconds);
    void SetListeners();
    void SetEventHandler();
    bool CheckSocketServerConnection();
    void ResetConnectionClosedCount();
    void ResetConnectionFailedCount();
    static uint16_t getRandomRange(unsigned a, unsigned b);
    bool SendAuthMessage();

    // ---- commands and WebRTC signaling
    bool SetVideoQualityFromProtobuf(uint32_t quality);
    // Called by the WebRTC service for its offer and candidates.
    bool SendWebRTCMessage(const std::string& message, std::string& mid, std::string type, std::string requestId);

    // ---- reports
    bool SendCameraInfoMessage();
    bool SendCameraSupportedFeatures();
    bool SendProtobufSchemaVersion();
    bool SendClientTriggerBase(camera_protocol_ClientTrigger& trigger);
    bool SendClientTriggerTimelapseVideoMakeStatus(bool making);
    bool SendClientTriggerUpgradeProcess(int code);
    bool SendClientTriggerErrorCode(int code);
    bool SendTimelapseFileList();
    bool SendWebRtcConnectionTypeMessage(const std::string& viewerId, camera_protocol_WebRtcConnectionType local,
                                         camera_protocol_WebRtcConnectionType remote);

    // The feature list of this camera (asks the device service for the motor);
    // the camera record of the upload service embeds it.
    static std::string GetSupportedFeatures();

    static int TranslateVideoProtobufToQmRv1106(uint32_t quality);
    static uint32_t TranslateVideoQmRv1106ToProtobuf(int quality);
    static std::string TranslateVideoProtobufToString(uint32_t quality);
    static uint32_t TranslateLogLevelToProtobuf(int level);

    // For tests.
    bool connected() const { return mConnected.load(); }
    bool connecting() const { return mConnecting.load(); }
    std::string requestId();
    int closedCount() const { return mConnectionClosedCount.load(); }
    int failedCount() const { return mConnectionFailedCount.load(); }
    bool backoffPending();

private:
    // Counts a library callback of this service while it runs, so a stop can
    // wait for it.
    class HandlerScope {
    public:
        explicit HandlerScope(std::atomic<int32_t>& count) : count_(count) { ++count_; }
        ~HandlerScope() { --count_; }

    private:
        std::atomic<int32_t>& count_;
    };

    void stopClient();
    void setReconnectIntervalLocked(uint16_t intervalSeconds);
    void scheduleBackoff(bool closed);
    void runBackoffIfDue();
    void run();
    void runTick(unsigned& stateTicks, unsigned& authTicks);
    bool waitTick();

    bool send(const char* event, const std::optional<std::string>& bytes);
    bool emitBytes(const char* event, const std::string& bytes, const sio::socket::ack_listener& ack);
    void setRequestId(const std::string& id);
    std::string fingerprint();

    // Command handlers (network thread).
    void rememberRequestId(const std::string& id);
    void onTrigger(sio::event& ev);
    void onConfiguration(sio::event& ev);
    void onWebRtc(sio::event& ev);
    int handleTrigger(const cloud_messages::TriggerCommand& command);
    int handleConfiguration(const cloud_messages::ConfigurationCommand& command);
    void handleWebRtc(const cloud_messages::WebRtcCommand& command);

    // Event listeners (notice-center workers).
    void onWifiConnected(bool connected);
    void onReconnect(bool checkToken, uint16_t intervalSeconds);
    void onDisconnect();
    void reportWithError(const char* log, int errorCode);

    Environment env_;

    std::unique_ptr<sio::client> sio_client;
    std::atomic<bool> mRunning{false};
    std::shared_ptr<std::thread> mRunThread;
    std::mutex mUrlMutex;
    std::string mSioServerUrl;  // guarded by mUrlMutex
    std::string mToken;         // guarded by mLifecycleMutex
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mWiFiConnected{false};
    std::mutex mRequestIdMutex;
    std::string mRequestId;  // guarded by mRequestIdMutex
    std::atomic<uint8_t> mConnectionClosedCount{0};
    std::atomic<uint8_t> mConnectionFailedCount{0};
    std::mutex mClientMutex;  // guards sio_client
    std::atomic<int32_t> mActiveHandlers{0};
    std::atomic<uint16_t> mConnectingTimeoutCount{0};
    std::atomic<bool> mConnecting{false};

    // startService and stopService never overlap.
    std::mutex mLifecycleMutex;
    std::atomic<bool> mShutDown{false};
    bool mClientStarted = false;  // connect was called on sio_client; guarded by mLifecycleMutex
    bool mRegistered = false;

    // The back-off runs on the RUN thread, so the network thread keeps
    // answering pings meanwhile, and a stop can cancel it.
    struct Backoff {
        platform::Clock::steady_time due;
        bool closed;
    };
    std::mutex mBackoffMutex;
    std::optional<Backoff> mBackoff;  // guarded by mBackoffMutex

    std::mutex mWifiLogMutex;
    std::optional<std::pair<bool, bool>> mLastWifiPair;  // guarded by mWifiLogMutex

    // Separate links, so a long restart holds one notice-center worker only.
    NS_ZToolKit::ListenerLink<KorvaCommunicationService> mWifiLink{this};
    NS_ZToolKit::ListenerLink<KorvaCommunicationService> mLifecycleLink{this};
    NS_ZToolKit::ListenerLink<KorvaCommunicationService> mReportLink{this};
    // The reports go out in the order their events were raised: a service's
    // "started" never reaches the cloud after its "failed".
    std::shared_ptr<NS_ZToolKit::EventStrand> mReportStrand = std::make_shared<NS_ZToolKit::EventStrand>();
};
