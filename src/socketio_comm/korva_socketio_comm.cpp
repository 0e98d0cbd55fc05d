// The cloud link's connection: server choice, start and stop, the connection
// listeners, the RUN thread, the lifecycle events and the send path.
#include "korva_socketio_comm.h"

#include <cstdlib>
#include <ctime>
#include <exception>

#include "Util/digests.h"
#include "Util/logger.h"
#include "Util/qm_fingerprint_generation_tool.h"
#include "Util/util.h"
#include "camera_build_settings.h"
#include "cloud_hooks.h"
#include "event/notice_center.h"
#include "korva_rtsp.h"
#include "server_override.h"
#include "system_time/system_time_manager.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"

namespace cm = cloud_messages;
using RURaDizo::NSQmService::KorvaRTSP;
using RURaDizo::NSQmService::VktPlatformDeviceService;
using RURaDizo::NSQmTools::QmVktConfig;
using RURaDizo::NSQmTools::SystemTimeManager;
namespace hooks = RURaDizo::NSQmService::cloud_hooks;

namespace {

// The server override file. CheckSioServerCfgFile reads its first and second lines, and
// chooseSioServer picks the host from them.
constexpr const char* kSioServerFile = "/mnt/sdcard/siosrv";
// runTick checks this before it counts, so the connection state is logged once every 61 ticks: 60
// ticks count stateTicks up from 0 to 60, and the 61st tick logs and resets it.
constexpr unsigned kStateReportTicks = 60;
// Works the same way as kStateReportTicks, so a connected socket gets a fresh authentication
// message every 43201 ticks.
constexpr unsigned kAuthRefreshTicks = 43200;
// Starts counting when startService sets mConnecting. If the socket has not opened after 300
// counted ticks, the next tick emits socketio_reconnect.
constexpr unsigned kConnectTimeoutTicks = 300;
// stopClient sleeps 100 ms per wait, so it waits at most about 3 seconds for running listeners
// before closing anyway.
constexpr unsigned kStopHandlerWaits = 30;

// The text that gets hashed is the configured HTTP fingerprint while the OTP is not burned, and
// the camera serial number after that. The MD5 hex digest of it is sent in every authentication
// message.
std::string deviceFingerprint() {
    auto& device = VktPlatformDeviceService::getInstance();
    std::string text = device.isOtpNotBurned() ? QmVktConfig::getInstance().getHttpFingerPrint() : device.getCameraSN();
    return toolkit::md5Hex(text);
}

// Builds the status report from the device, config, RTSP, time and logger singletons and from the
// cloud hooks' service snapshot. It is called through env_.collectStatus.
cm::CameraStatus collectDeviceStatus() {
    auto& device = VktPlatformDeviceService::getInstance();
    auto& config = QmVktConfig::getInstance();
    auto& rtsp = KorvaRTSP::getInstance();
    auto& time = SystemTimeManager::getInstance();
    auto& logger = toolkit::Logger::getInstance();
    hooks::ServiceStatus services = hooks::readServiceStatus();
    cm::CameraStatus s;
    s.timelapseEnabled = services.timelapseEnabled;
    s.timelapseInterval = services.timelapseInterval;
    s.photoCount = services.photoCount;
    s.folderName = services.folderName;
    s.videoMakeState = services.videoMakeState;
    s.videoFps = services.videoFps;
    s.irMode = device.getIrMode();
    s.uploadIntervalMs = services.uploadIntervalMs;
    s.uploadDisabled = services.uploadDisabled;
    s.volume = device.getVolume();
    s.ssid = config.getWifiApSsid();
    s.mac = toolkit::getInterfaceMac("wlan0");
    s.ipv4 = toolkit::getInterfaceIpv4("wlan0");
    // The raw wlan0 signal reading is converted to a quality figure before it is reported.
    s.linkQuality = toolkit::rssiToQuality(toolkit::getLinkSignal("wlan0"));
    s.firmwareVersion = services.firmwareVersion;
    s.hardwareVersion = device.getHwVersion();
    s.cameraName = services.cameraName;
    s.sdMounted = device.isSdCardMounted();
    // The SD space getters are only asked when a card is mounted. Without a card, the three sizes
    // keep their default of 0.
    if (s.sdMounted) {
        s.sdTotal = device.getSdCardSpace(RURaDizo::NSQmService::SD_SPACE_TOTAL);
        s.sdFree = device.getSdCardSpace(RURaDizo::NSQmService::SD_SPACE_FREE);
        s.sdUsed = device.getSdCardSpace(RURaDizo::NSQmService::SD_SPACE_USED);
    }
    s.sdMode = device.getSdCardMode();
    s.rtspMode = rtsp.GetRtspServerMode();
    s.rtspRunning = rtsp.GetRtspServerStatus();
    // The RTSP URL is built from the wlan0 address, so s.ipv4 must be filled before this line.
    s.rtspUrl = rtsp.GetRtspServerUrl(s.ipv4);
    s.fileLogging = logger.isFileLogging();
    s.logLevel = logger.getLevel();
    s.imageServer = services.imageServer;
    s.otaServer = services.otaServer;
    s.timezone = time.getTimezone();
    s.timezoneSynced = time.isTimezoneSynced();
    s.webrtcMode = hooks::webrtcMode();
    s.webrtcRunning = hooks::webrtcStatus();
    s.mcuTemperature = device.getMcuTemperature();
    s.uptimeSeconds = device.getUptimeSeconds();
    s.uptimeText = device.getUptimeString();
    s.load = device.getLoad();
    s.ramTotal = device.getRamTotal();
    s.ramFree = device.getRamFree();
    s.ramShared = device.getRamShared();
    s.ramBuffer = device.getRamBuffer();
    s.processes = device.getProc();
    return s;
}

// Gathers every host and device callback the service uses into one Environment. The service
// reaches tokens, device state and hooks only through these functions.
KorvaCommunicationService::Environment processEnvironment() {
    KorvaCommunicationService::Environment env;
    env.prodHost = build_settings::kSioHostProd;
    env.stageHost = build_settings::kSioHostStage;
    env.loadToken = [] { return QmVktConfig::getInstance().getHttpToken(); };
    env.fingerprint = deviceFingerprint;
    env.storedVideoQuality = [] { return QmVktConfig::getInstance().getVideoQuality(); };
    env.currentEncoderQuality = [] { return VktPlatformDeviceService::getInstance().get_current_venc_resolution(1); };
    env.hasMotor = [] { return VktPlatformDeviceService::getInstance().hasMotor(); };
    env.hardwareVersion = [] { return VktPlatformDeviceService::getInstance().getHwVersion(); };
    env.firmwareVersion = hooks::firmwareVersion;
    env.collectStatus = collectDeviceStatus;
    env.timelapseFileList = hooks::timelapseFileList;
    env.isLimitedClientConnected = hooks::webrtcIsLimitedClientConnected;
    env.processWebRtc = hooks::webrtcProcessingMessage;
    return env;
}

}  // namespace

// ------------------------------------------------------------------ lifecycle

KorvaCommunicationService& KorvaCommunicationService::getInstance() {
    // The singletons the destructor reaches are made first, so they are
    // destroyed after this one at exit.
    toolkit::Logger::getInstance();
    // Each singleton is touched before the static below is built, so it outlives the service
    // during static destruction.
    NS_ZToolKit::QmNoticeCenter::getInstance();
    platform::clock();
    // A function-local static is built on the first call only, and C++11 makes that first build
    // thread-safe. Later calls return the same object and do not build the Environment again.
    static KorvaCommunicationService instance(processEnvironment());
    return instance;
}

// A client object exists from construction onward. The server starts as the production host until
// CheckSioServerCfgFile or SetSioServerUrl changes it.
KorvaCommunicationService::KorvaCommunicationService(Environment env)
    : env_(std::move(env)), sio_client(new sio::client()), mSioServerUrl(env_.prodHost) {}

// The order matters. The links are detached and the notice listeners removed first, so no event
// can reach a half-destroyed object. stopService then closes the client and blocks restarts, and
// clearing mRunning ends waitTick within 100 ms, so the join returns after the current tick.
KorvaCommunicationService::~KorvaCommunicationService() {
    mWifiLink.detach();
    mLifecycleLink.detach();
    mReportLink.detach();
    if (mRegistered) NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
    stopService();
    mRunning = false;
    if (mRunThread && mRunThread->joinable()) mRunThread->join();
}

// Returns true only when the file selected a host and it was stored. A missing file resets the
// server to production. A file that selects nothing leaves the current server unchanged, and logs
// only when its first line contains SIO_SRV=.
bool KorvaCommunicationService::CheckSioServerCfgFile() {
    auto lines = RURaDizo::NSQmTools::readOverrideLines(kSioServerFile);
    if (!lines) {
        PrintE("Sio server cfg file does not exist. Set default server");
        SetSioServerUrl(env_.prodHost);
        return false;
    }
    PrintI("Sio server cfg file exists");
    auto host = cm::chooseSioServer(lines->line1, lines->line2, env_.prodHost, env_.stageHost);
    if (!host) {
        if (!lines->line1.empty() && lines->line1.find("SIO_SRV=") != std::string::npos)
            PrintE("Use default Sio server address %s", GetSioServerUrl().c_str());
        return false;
    }
    PrintW("Sio server address: %s", host->c_str());
    SetSioServerUrl(*host);
    return true;
}

// An empty host is refused and the previous one is kept. mUrlMutex guards the text because
// startService reads it on other threads.
void KorvaCommunicationService::SetSioServerUrl(const std::string& host) {
    if (host.empty()) {
        PrintE("Server address is empty!");
        return;
    }
    std::lock_guard<std::mutex> lock(mUrlMutex);
    mSioServerUrl = host;
    PrintI("Set SetSioServer: %s", host.c_str());
}

std::string KorvaCommunicationService::GetSioServerUrl() {
    std::lock_guard<std::mutex> lock(mUrlMutex);
    return mSioServerUrl;
}

// Call this once. A second call only logs, thanks to mRegistered. Report events run on
// mReportStrand and first check that the socket is open, so nothing is sent while offline. The
// lifecycle and Wi-Fi events go straight to their handlers. Registration ends by starting the RUN
// thread.
void KorvaCommunicationService::regEventHandler() {
    if (mRegistered) {
        PrintW("KorvaCommunicationService event handlers already registered");
        return;
    }
    mRegistered = true;
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    using Self = KorvaCommunicationService;
    center->addListener(this, "send_sio_info", mReportStrand, mReportLink.bind<>([](Self& self) {
        PrintW("Sending camera info to server.");
        if (self.CheckSocketServerConnection()) self.SendCameraInfoMessage();
    }));
    center->addListener(this, "sd_card_missing", mReportStrand, mReportLink.bind<>([](Self& self) {
        // reportWithError receives the log text and a numeric error code. Each report event below
        // passes its own code.
        self.reportWithError("SD card not mounted. Sending message to server.", 1);
    }));
    center->addListener(this, "timelapse_sd_card_missing", mReportStrand, mReportLink.bind<>([](Self& self) {
        self.reportWithError("Timelapse SD card not mounted. Sending message to server.", 4);
    }));
    center->addListener(this, "rtsp_start_fail", mReportStrand, mReportLink.bind<>([](Self& self) {
        self.reportWithError("RTSP server start failed. Sending message to server.", 6);
    }));
    center->addListener(this, "sd_card_ro", mReportStrand, mReportLink.bind<>([](Self& self) {
        self.reportWithError("SD card in RO. Sending message to server.", 3);
    }));
    center->addListener(this, "sd_card_mounted", mReportStrand, mReportLink.bind<>([](Self& self) {
        PrintW("SD card mounted. Sending message to server.");
        if (self.CheckSocketServerConnection()) self.SendCameraInfoMessage();
    }));
    center->addListener(this, "sd_card_low_space", mReportStrand, mReportLink.bind<>([](Self& self) {
        self.reportWithError("SD card low space. Sending message to server.", 2);
    }));
    center->addListener(this, "ota_fw_download_failed", mReportStrand, mReportLink.bind<>([](Self& self) {
        PrintW("FW download failed. Sending message to server.");
        // SendClientTriggerUpgradeProcess gets one code for each OTA stage: 5 for a failed
        // download, 3 when the upgrade starts, 2 when the download starts.
        if (self.CheckSocketServerConnection()) self.SendClientTriggerUpgradeProcess(5);
    }));
    center->addListener(this, "ota_fw_upgrade_start", mReportStrand, mReportLink.bind<>([](Self& self) {
        PrintW("FW download successfull. Starting upgrade process. Sending message to server.");
        if (self.CheckSocketServerConnection()) self.SendClientTriggerUpgradeProcess(3);
    }));
    center->addListener(this, "ota_fw_download_start", mReportStrand, mReportLink.bind<>([](Self& self) {
        PrintW("FW download started. Sending message to server.");
        if (self.CheckSocketServerConnection()) self.SendClientTriggerUpgradeProcess(2);
    }));
    center->addListener(
        this, "timelapse_video_make_status", mReportStrand, mReportLink.bind<bool>([](Self& self, bool making) {
            PrintW("Timelapse video make status change: %d. Sending message to server.", making ? 1 : 0);
            if (self.CheckSocketServerConnection()) self.SendClientTriggerTimelapseVideoMakeStatus(making);
        }));
    center->addListener(this, "timelapse_get_file_list", mReportStrand, mReportLink.bind<>([](Self& self) {
        PrintW("Timelapse get file list. Sending message to server.");
        if (!self.CheckSocketServerConnection()) return;
        if (self.SendTimelapseFileList())
            PrintI("Timelapse file list sent successfully.");
        else
            PrintE("Failed to send timelapse file list.");
    }));
    // socketio_disconnect is handled by onDisconnect, which stops the client but does not shut the
    // service down.
    center->addListener(this, "socketio_disconnect", mLifecycleLink.bind<>([](Self& self) { self.onDisconnect(); }));
    // runTick and runBackoffIfDue emit socketio_reconnect with (false, 30). That means no token
    // check, and a 30-second interval if a new client gets created.
    center->addListener(this, "socketio_reconnect",
                        mLifecycleLink.bind<bool, uint16_t>([](Self& self, bool checkToken, uint16_t interval) {
                            self.onReconnect(checkToken, interval);
                        }));
    center->addListener(this, "MEVENT_WIFI_CONNECTED",
                        mWifiLink.bind<bool>([](Self& self, bool connected) { self.onWifiConnected(connected); }));
    // The local and remote bytes are cast to the connection-type enum as they arrive, with no
    // range check.
    center->addListener(this, "webrtc_connection_info",
                        mReportStrand, mReportLink.bind<std::string, uint8_t, uint8_t>(
                            [](Self& self, std::string viewerId, uint8_t local, uint8_t remote) {
                                PrintW("WebRTC connection info received for client %s: local=%d, remote=%d",
                                       cm::forLog(viewerId).c_str(), local, remote);
                                if (!self.CheckSocketServerConnection()) return;
                                self.SendWebRtcConnectionTypeMessage(
                                    viewerId, static_cast<camera_protocol_WebRtcConnectionType>(local),
                                    static_cast<camera_protocol_WebRtcConnectionType>(remote));
                            }));
    // mRunning is set before the thread starts, so the run loop does not exit on its first check.
    mRunning = true;
    mRunThread = std::make_shared<std::thread>([this] { run(); });
    // Seeds std::rand, which getRandomRange uses to spread back-off delays.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

// Runs under mLifecycleMutex, so it cannot interleave with stopClient. It does nothing once
// mShutDown is set. The token loaded here is kept in mToken, and onReconnect compares the stored
// token against it. A connect exception is only logged, so mClientStarted and mConnecting stay set
// and the connect time-out still leads to a reconnect.
void KorvaCommunicationService::startService(uint16_t intervalSeconds) {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    if (mShutDown) {
        PrintW("KorvaCommunicationService is shut down, not starting");
        return;
    }
    PrintI("Starting KorvaCommunicationService...");
    mToken = env_.loadToken();
    PrintD("Checking sio_client and locking mutex");
    {
        std::lock_guard<std::mutex> lock(mClientMutex);
        if (!sio_client) {
            PrintW("sio_client is null - creating new instance");
            // stopClient leaves sio_client null, so every restart after a stop comes through here.
            // Only a newly made client gets the reconnect interval; an existing client keeps its
            // earlier delay.
            sio_client.reset(new sio::client());
            mClientStarted = false;
            mConnected = false;
            setReconnectIntervalLocked(intervalSeconds);
        }
    }
    // Listeners and event handlers are installed again on each start, because stopClient clears
    // them from the client.
    SetListeners();
    SetEventHandler();
    std::string host = GetSioServerUrl();
    {
        std::lock_guard<std::mutex> lock(mClientMutex);
        // 1200000 ms caps the client's own reconnect delay at 20 minutes.
        sio_client->set_reconnect_delay_max(1200000);
        // mConnecting starts the connect time-out in runTick. The socket open listener or
        // stopClient clears it.
        mConnecting = true;
        mConnectingTimeoutCount = 0;
        mClientStarted = true;
        PrintI("Connecting to %s%s", "wss://", host.c_str());
        try {
            sio_client->connect("wss://" + host);
        } catch (const std::exception& e) {
            PrintE("Exception during sio_client->connect: %s", e.what());
        } catch (...) {
            PrintE("Unknown exception during sio_client->connect");
        }
    }
    PrintI("End of startService()");
}

// mShutDown is never cleared in the code shown. After this call, startService, onReconnect and
// onWifiConnected all refuse to start the link again.
void KorvaCommunicationService::stopService() {
    mShutDown = true;
    stopClient();
}

// The order matters. Pending back-off and time-out are cancelled first. Listeners get up to 3
// seconds to finish. Automatic reconnects are disabled and all listeners cleared, so force_close
// cannot schedule a back-off. Finally the client is moved out of sio_client and destroyed.
// sio_client is null afterwards.
void KorvaCommunicationService::stopClient() {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    PrintI("Stopping KorvaCommunicationService...");
    // A deliberate stop is not undone by a time-out or back-off that was
    // counting towards a reconnect.
    mConnecting = false;
    mConnectingTimeoutCount = 0;
    {
        std::lock_guard<std::mutex> lock(mBackoffMutex);
        mBackoff.reset();
    }
    std::unique_ptr<sio::client> client;
    {
        std::lock_guard<std::mutex> lock(mClientMutex);
        if (!sio_client) {
            PrintW("sio_client is null - nothing to stop");
            return;
        }
    }
    PrintI("Waiting for event handlers to complete...");
    // mActiveHandlers is raised by each HandlerScope in the connection listeners. The loop stops
    // as soon as it is 0, or after the 30th wait.
    for (unsigned waits = 1; mActiveHandlers.load() >= 1 && waits <= kStopHandlerWaits; ++waits) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        PrintI("Waiting... %d", static_cast<int>(waits));
    }
    try {
        // The lifecycle lock keeps sio_client in place here; the client lock
        // is not held, since force_close waits for the network thread, whose
        // listeners may be waiting for that lock.
        if (sio_client->opened())
            PrintI("Socket is active or reconnecting");
        else
            PrintW("Socket is not open or reconnecting");
        // Cleared before the close, so runBackoffIfDue and the report paths no longer treat the
        // link as up.
        mConnected = false;
        // Zero attempts and very short delays mean the client does not start a reconnect of its
        // own while it is being closed.
        sio_client->set_reconnect_attempts(0);
        sio_client->set_reconnect_delay(100);
        sio_client->set_reconnect_delay_max(110);
        sio_client->clear_con_listeners();
        sio_client->clear_socket_listeners();
        sio_client->socket()->off_all();
        PrintW("Calling force_close...");
        sio_client->force_close();
        PrintI("force_close completed.");
        // A client that never connected has no socket to wait for.
        if (mClientStarted) {
            PrintW("Waiting 5 seconds for socket to force close...");
            // Both waits are skipped when startService never ran for this client, because there is
            // no socket to let go.
            platform::clock().sleepFor(env_.closeWait);
        }
        PrintI("Destroying sio_client");
        {
            std::lock_guard<std::mutex> lock(mClientMutex);
            client = std::move(sio_client);
        }
        // Destroyed outside the lock: a listener still leaving the network
        // thread may be waiting for it.
        client.reset();
        PrintI("sio_client destroyed successfully");
    } catch (...) {
        PrintE("Exception during close");
    }
    PrintI("End of stopService()");
    if (mClientStarted) platform::clock().sleepFor(env_.stopSettle);
    mClientStarted = false;
}

// The caller must hold mClientMutex. Values of 10 and above are used as given, so 10 becomes 10000
// ms. Values from 0 to 9 fall back to 30000 ms. The largest value, 65535 × 1000, still fits in
// unsigned.
void KorvaCommunicationService::setReconnectIntervalLocked(uint16_t intervalSeconds) {
    if (!sio_client) {
        PrintE("Socket client not initialized");
        return;
    }
    if (intervalSeconds > 9) {
        PrintI("Setting socket reconnect interval to %d seconds", intervalSeconds);
        sio_client->set_reconnect_delay(intervalSeconds * 1000u);
    } else {
        PrintW("Socket reconnect interval is too small. Setting to default value: %d seconds", 30);
        sio_client->set_reconnect_delay(30000);
    }
}

// Locking wrapper for callers that do not already hold mClientMutex.
void KorvaCommunicationService::SetSocketReconnectIntervalMin(uint16_t intervalSeconds) {
    std::lock_guard<std::mutex> lock(mClientMutex);
    setReconnectIntervalLocked(intervalSeconds);
}

// Each listener holds a HandlerScope while it runs, which is how stopClient knows when listeners
// are still active. A close schedules a back-off on the closed counter, and a failure on the
// failed counter.
void KorvaCommunicationService::SetListeners() {
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (!sio_client) {
        PrintE("Socket client not initialized");
        return;
    }
    PrintI("Setting up listeners");
    sio_client->set_open_listener([this] {
        HandlerScope scope(mActiveHandlers);
        PrintI("WebSocket connected");
    });
    sio_client->set_close_listener([this](const sio::client::close_reason& reason) {
        HandlerScope scope(mActiveHandlers);
        if (reason == sio::client::close_reason_normal)
            PrintI("WebSocket closed normally (user or server closed).");
        else if (reason == sio::client::close_reason_drop)
            PrintE("WebSocket connection DROPPED! (Network issue or server unavailable)");
        else
            PrintE("WebSocket closed with UNKNOWN reason: %d", static_cast<int>(reason));
        scheduleBackoff(true);
    });
    sio_client->set_fail_listener([this] {
        HandlerScope scope(mActiveHandlers);
        PrintE("WebSocket connection FAILED!");
        scheduleBackoff(false);
    });
    sio_client->set_socket_open_listener([this](const std::string& nsp) {
        HandlerScope scope(mActiveHandlers);
        PrintI("Socket opened: %s . Start sending authentication message", nsp.c_str());
        // Sent before the client lock is taken, because SendAuthMessage locks mClientMutex itself
        // in emitBytes, and std::mutex cannot be locked twice by one thread.
        SendAuthMessage();
        mConnected = true;
        std::lock_guard<std::mutex> lock(mClientMutex);
        // stopClient may already have moved the client out by the time this listener gets the
        // lock.
        if (!sio_client) return;
        // Once the socket is open, the client's reconnect delay switches to the Environment's
        // value, and clearing mConnecting stops the connect time-out.
        sio_client->set_reconnect_delay(env_.openReconnectDelayMs);
        mConnecting = false;
        PrintI("Camera socketId: %s", cm::forLog(sio_client->get_sessionid()).c_str());
    });
    sio_client->set_reconnecting_listener([this] {
        HandlerScope scope(mActiveHandlers);
        PrintW("WebSocket reconnecting...");
    });
    sio_client->set_reconnect_listener([this](unsigned attempt, unsigned delay) {
        HandlerScope scope(mActiveHandlers);
        PrintW("WebSocket reconnecting... Attempt: %u, Delay: %u ms", attempt, delay);
    });
}

// Sends the server's three commands, configuration, trigger and webrtc, to their handlers. This is
// repeated on each start because stopClient calls off_all.
void KorvaCommunicationService::SetEventHandler() {
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (!sio_client) {
        PrintE("Socket client not initialized");
        return;
    }
    auto socket = sio_client->socket();
    socket->on("configuration", sio::socket::event_listener([this](sio::event& ev) { onConfiguration(ev); }));
    socket->on("trigger", sio::socket::event_listener([this](sio::event& ev) { onTrigger(ev); }));
    socket->on("webrtc", sio::socket::event_listener([this](sio::event& ev) { onWebRtc(ev); }));
}

// Report listeners call this first. It gives false when there is no client or its socket is not
// open, and the message is then dropped rather than queued.
bool KorvaCommunicationService::CheckSocketServerConnection() {
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (!sio_client) {
        PrintE("Socket client not initialized");
        return false;
    }
    if (!sio_client->opened()) {
        PrintW("SocketIO not connected. Cannot send message to server.");
        return false;
    }
    return true;
}

// Called when authentication succeeds, or when a closed-kind back-off finds the link up again. The
// next close report then starts the back-off from the beginning.
void KorvaCommunicationService::ResetConnectionClosedCount() {
    PrintI("Resetting connection closed count");
    mConnectionClosedCount = 0;
}

void KorvaCommunicationService::ResetConnectionFailedCount() {
    PrintI("Resetting connection failed count");
    mConnectionFailedCount = 0;
}

// The bounds may come in either order. For (10, 5): lo 5, hi 10, and 5 + rand() % 6 gives a value
// from 5 to 10. The result is cut to 16 bits.
uint16_t KorvaCommunicationService::getRandomRange(unsigned a, unsigned b) {
    unsigned lo = std::min(a, b);
    unsigned hi = std::max(a, b);
    auto value = static_cast<uint16_t>(lo + static_cast<unsigned>(std::rand()) % (hi - lo + 1));
    PrintD("Random number generated: %d (range: %d - %d)", value, lo, hi);
    return value;
}

bool KorvaCommunicationService::SendAuthMessage() {
    PrintI("Starting to send authentication message");
    // The token is loaded fresh on every authentication, not taken from mToken, so a token changed
    // since the connect is what gets sent.
    std::string token = env_.loadToken();
    std::string print = fingerprint();
    // Token and fingerprint are masked in the log line.
    PrintD("Authentication message: token %s, fingerprint %s", "********", "********");
    camera_protocol_CameraAuthentication auth = camera_protocol_CameraAuthentication_init_zero;
    // setText only points the fields at the locals, which stay alive until encode returns.
    cm::setText(auth.token, token);
    cm::setText(auth.fingerprint, print);
    auto bytes = cm::encode(camera_protocol_CameraAuthentication_fields, &auth);
    if (!bytes) return false;
    // The return value only says the message was handed to the socket. The result of the
    // acknowledgement arrives later, and a code of 0 resets both back-off counters.
    return emitBytes("camera_authentication", *bytes, [this](const sio::message::list& ack) {
        if (cm::HandleSocketIoAck(ack)) {
            PrintI("Authentication successful");
            ResetConnectionClosedCount();
            ResetConnectionFailedCount();
            PrintI("Auth message sent");
        } else {
            PrintE("Authentication failed");
        }
    });
}

// Runs from the close and fail listeners. nextBackoff advances the counter of that kind. A random
// delay within its range sets when the reconnect is due, for example 12 × env_.tick from now. A
// newer back-off replaces any that is still pending.
void KorvaCommunicationService::scheduleBackoff(bool closed) {
    mConnected = false;
    auto& counter = closed ? mConnectionClosedCount : mConnectionFailedCount;
    auto step = cm::nextBackoff(counter.load());
    counter = step.count;
    uint16_t delay = getRandomRange(step.minSeconds, step.maxSeconds);
    PrintW("Emitting socketio_reconnect event after %d sec. attempt: %d", delay, step.count);
    std::lock_guard<std::mutex> lock(mBackoffMutex);
    mBackoff = Backoff{platform::clock().steadyNow() + env_.tick * delay, closed};
}

bool KorvaCommunicationService::backoffPending() {
    std::lock_guard<std::mutex> lock(mBackoffMutex);
    return mBackoff.has_value();
}

// The pending back-off is read and cleared under the lock, so it fires only once. If the link came
// back up in the meantime, only the counter of that kind is reset. Otherwise socketio_reconnect
// leads to onReconnect without a token check.
void KorvaCommunicationService::runBackoffIfDue() {
    bool closed;
    {
        std::lock_guard<std::mutex> lock(mBackoffMutex);
        if (!mBackoff || platform::clock().steadyNow() < mBackoff->due) return;
        closed = mBackoff->closed;
        mBackoff.reset();
    }
    if (mConnected) {
        if (closed) {
            PrintI("WebSocket connection re-established. Resetting connection closed count.");
            ResetConnectionClosedCount();
        } else {
            PrintI("WebSocket connection re-established. Resetting connection failed count.");
            ResetConnectionFailedCount();
        }
        return;
    }
    PrintI("Emitting socketio_reconnect event");
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("socketio_reconnect", false, static_cast<uint16_t>(30));
}

// Sleeps in slices of 100 ms or less, so clearing mRunning ends the wait quickly. It returns false
// in that case. The deadline is taken on entry, so the work of a tick adds to the tick's length.
bool KorvaCommunicationService::waitTick() {
    auto& clock = platform::clock();
    auto deadline = clock.steadyNow() + env_.tick;
    while (mRunning) {
        auto now = clock.steadyNow();
        if (now >= deadline) return true;
        clock.sleepUntil(std::min(deadline, now + std::chrono::milliseconds(100)));
    }
    return false;
}

// An exception in one tick is logged, and the loop goes on to the next tick.
void KorvaCommunicationService::run() {
    toolkit::setThreadName("sio_run");
    PrintI("KorvaCommunicationService RUN thread started...");
    unsigned stateTicks = 0;
    unsigned authTicks = 0;
    while (mRunning) {
        try {
            runTick(stateTicks, authTicks);
        } catch (const std::exception& e) {
            PrintE("KorvaCommunicationService RUN exception: %s", e.what());
        } catch (...) {
            PrintE("KorvaCommunicationService RUN exception");
        }
        if (!waitTick()) break;
    }
    PrintW("KorvaCommunicationService thread exiting...");
}

// Runs one tick in order: the state log, re-authentication, the connect time-out, then any
// back-off that is due.
void KorvaCommunicationService::runTick(unsigned& stateTicks, unsigned& authTicks) {
    if (stateTicks >= kStateReportTicks) {
        stateTicks = 0;
        // A failed report must not cost the tick its re-authentication,
        // connect time-out and back-off.
        try {
            // The state check has its own try block, so a throw here does not skip the steps after
            // it.
            std::lock_guard<std::mutex> lock(mClientMutex);
            if (sio_client) {
                if (sio_client->opened())
                    PrintD("SocketIO connected");
                else
                    PrintW("SocketIO not connected.");
            }
        } catch (...) {
            PrintE("KorvaCommunicationService RUN exception");
        }
    } else {
        ++stateTicks;
    }
    if (authTicks >= kAuthRefreshTicks) {
        authTicks = 0;
        bool exists, opened;
        {
            // The state is read under the lock, but the send happens after it is released, because
            // SendAuthMessage takes mClientMutex itself.
            std::lock_guard<std::mutex> lock(mClientMutex);
            exists = sio_client != nullptr;
            opened = exists && sio_client->opened();
        }
        if (exists) {
            if (opened) {
                PrintW("Resending auth message to server...");
                if (!SendAuthMessage()) PrintE("Failed to resend auth message to server");
            } else {
                PrintW("SocketIO not connected. Cannot resend auth message to server.");
            }
        }
    } else {
        ++authTicks;
    }
    if (mConnecting) {
        // The counter was reset to 0 by startService. 300 ticks count it up, and the 301st tick
        // emits the reconnect and restarts the count.
        if (mConnectingTimeoutCount >= kConnectTimeoutTicks) {
            PrintW("Connecting timeout reached. Emitting socketio_reconnect event");
            mConnectingTimeoutCount = 0;
            NS_ZToolKit::QmNoticeCenter::getInstance()->emit("socketio_reconnect", false, static_cast<uint16_t>(30));
        } else {
            PrintI("Connecting timeout count: %d", static_cast<int>(++mConnectingTimeoutCount));
        }
    }
    runBackoffIfDue();
}

// Only the change from disconnected to connected starts the link. A repeated connected event, or
// one after shutdown, does nothing. The log line is written only when the (connected, previous)
// pair differs from the last one logged.
void KorvaCommunicationService::onWifiConnected(bool connected) {
    bool was = mWiFiConnected.load();
    {
        std::lock_guard<std::mutex> lock(mWifiLogMutex);
        auto pair = std::make_pair(connected, was);
        if (mLastWifiPair != pair) {
            PrintI("WiFi connect state: %d, mWiFiConnected: %d", connected ? 1 : 0, was ? 1 : 0);
            mLastWifiPair = pair;
        }
    }
    // Losing Wi-Fi only clears the flag and leaves the client as it is. The next connected event
    // does the restart.
    if (!connected) {
        mWiFiConnected = false;
        return;
    }
    if (was || mShutDown) return;
    mWiFiConnected = true;
    // A link that was still marked connected is closed first, so startService creates and connects
    // a fresh client.
    if (mConnected) {
        PrintW("SocketIO reconnecting...");
        stopClient();
    } else {
        PrintW("SocketIO connecting...");
    }
    platform::clock().sleepFor(env_.wifiStartDelay);
    // Passing 10 means a newly made client reconnects every 10000 ms.
    startService(10);
}

// With checkToken, the stored token is compared with the one used by the last startService, under
// the lock that startService writes it under, and an unchanged token ends the call. Otherwise the
// client is stopped, the service waits restartDelay, and starts again. When there is no client,
// startService creates one.
void KorvaCommunicationService::onReconnect(bool checkToken, uint16_t intervalSeconds) {
    if (mShutDown) return;
    PrintW("SocketIO reconnecting...");
    if (checkToken) {
        PrintD("Check token");
        std::string stored = env_.loadToken();
        bool same;
        {
            std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
            same = stored == mToken;
        }
        if (same) {
            PrintW("Token not changed.");
            PrintW("Token not changed. No need to reconnect.");
            return;
        }
        PrintW("Token changed. Reconnecting to server...");
    } else {
        PrintD("No check token");
    }
    PrintW("Reconnecting to server...");
    bool exists;
    {
        std::lock_guard<std::mutex> lock(mClientMutex);
        exists = sio_client != nullptr;
    }
    if (exists) {
        stopClient();
        platform::clock().sleepFor(env_.restartDelay);
    } else {
        PrintE("Socket client not initialized. Creating new instance.");
    }
    startService(intervalSeconds);
}

// Stops the client and clears mWiFiConnected, so the next Wi-Fi connected event starts the link
// again. mShutDown is not set.
void KorvaCommunicationService::onDisconnect() {
    PrintW("SocketIO disconnected.");
    {
        std::lock_guard<std::mutex> lock(mClientMutex);
        if (!sio_client) {
            PrintE("Socket client not initialized");
            return;
        }
    }
    stopClient();
    mWiFiConnected = false;
}

// ------------------------------------------------------------------ sending

std::string KorvaCommunicationService::fingerprint() { return env_.fingerprint(); }

// Guarded by mRequestIdMutex, because command handlers and senders may run on different threads.
void KorvaCommunicationService::setRequestId(const std::string& id) {
    std::lock_guard<std::mutex> lock(mRequestIdMutex);
    mRequestId = id;
}

std::string KorvaCommunicationService::requestId() {
    std::lock_guard<std::mutex> lock(mRequestIdMutex);
    return mRequestId;
}

// The bytes are copied into a shared string that the emitted message list holds. Emitting under
// mClientMutex keeps stopClient from destroying the client mid-call. Returning true means the
// message was handed to the socket, even if it is not open.
bool KorvaCommunicationService::emitBytes(const char* event, const std::string& bytes,
                                          const sio::socket::ack_listener& ack) {
    PrintD("Encoded message successfully. Sending message");
    auto payload = std::make_shared<const std::string>(bytes);
    PrintD("Checking sio_client and locking mutex");
    std::lock_guard<std::mutex> lock(mClientMutex);
    if (!sio_client) {
        PrintE("Socket client not initialized");
        return false;
    }
    sio_client->socket()->emit(event, sio::message::list(payload), ack);
    return true;
}

// An encoder that failed gives nullopt, which becomes false here with nothing sent. The server's
// acknowledgement is only logged.
bool KorvaCommunicationService::send(const char* event, const std::optional<std::string>& bytes) {
    if (!bytes) return false;
    return emitBytes(event, *bytes, [](const sio::message::list& ack) { cm::HandleSocketIoAck(ack); });
}

