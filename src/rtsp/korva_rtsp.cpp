/*
 * Serves live H.264 video from the device encoder over RTSP, switched on and off by a stored mode
 * and notice-center events. startService installs the pause hook, loads the mode, starts the
 * server when it is ON and registers the listeners. StartRtspServer opens the server and its
 * session, then spawns a send thread (run, which calls sendRound) and a client-count thread
 * (runCheckClient). stopService clears the run flags, wakes the checker, joins both threads and
 * frees the session and server. Start and stop serialize on serviceMutex, and started turns a
 * repeated call into a no-op; frames, settings and client counts all come through Environment.
 */
#include "korva_rtsp.h"

#include <exception>
#include <new>

#include "Util/logger.h"
#include "Util/util.h"
#include "event/notice_center.h"
#include "frame_time.h"
#include "rtsp_client_counter.h"
#include "rtsp_demo.h"
#include "rtsp_pause_slot.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"

namespace RURaDizo {
namespace NSQmService {

namespace {

// Binds each Environment hook to the device service, the settings singleton or the client counter
// on kRtspPort; port and checkInterval keep their defaults.
KorvaRTSP::Environment deviceEnvironment() {
    KorvaRTSP::Environment env;
    env.startH264Stream = [] { return VktPlatformDeviceService::getInstance().start_h264_stream(); };
    env.getH264Frame = [](uint8_t* buf, uint32_t capacity, int timeoutMs, uint64_t* captureUs) {
        return VktPlatformDeviceService::getInstance().get_h264_frame(buf, capacity, timeoutMs, captureUs);
    };
    env.loadMode = [] { return static_cast<int32_t>(NSQmTools::QmVktConfig::getInstance().getRtspServerMode()); };
    env.storeMode = [](uint8_t mode) { NSQmTools::QmVktConfig::getInstance().setRtspServerMode(mode); };
    env.countClients = [] { return countRtspClients(KorvaRTSP::kRtspPort); };
    return env;
}

// Runs a worker body; an exception that escapes it ends the thread and is
// reported as "rtsp_start_fail".
template <typename Body>
void guarded(const char* crashed, const char* crashedUnknown, Body body) {
    try {
        body();
    } catch (const std::exception& e) {
        PrintE(crashed, e.what());
        NS_ZToolKit::QmNoticeCenter::getInstance()->emit("rtsp_start_fail");
    } catch (...) {
        PrintE("%s", crashedUnknown);
        NS_ZToolKit::QmNoticeCenter::getInstance()->emit("rtsp_start_fail");
    }
}

}  // namespace

KorvaRTSP& KorvaRTSP::getInstance() {
    // The singletons the destructor reaches are made first, so they are
    // destroyed after this one at exit.
    toolkit::Logger::getInstance();
    NS_ZToolKit::QmNoticeCenter::getInstance();
    static KorvaRTSP instance(deviceEnvironment());
    return instance;
}

KorvaRTSP::KorvaRTSP(Environment env) : env_(std::move(env)) {}

// Listeners are removed before anything else is torn down, and the pause hook is cleared only if
// startService set it; stopService then joins the threads.
KorvaRTSP::~KorvaRTSP() {
    NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
    if (hookInstalled_) rtsp_pause_slot::setRtspProcessingVideoStreamHandler(nullptr);
    stopService();
}

void KorvaRTSP::startService() {
    PrintI("Starting RTSP service...");
    // The device service pauses the sender around a resolution change.
    rtsp_pause_slot::setRtspProcessingVideoStreamHandler([this](bool on) { SetProcessingVideoStream(on); });
    hookInstalled_ = true;
    // Only ON starts the server here; OFF leaves it stopped, and TRIGGER waits for
    // start_rtsp_server, whose listener is registered just below.
    mode = env_.loadMode();
    PrintI("RTSP server mode: %d", mode.load());
    if (mode == RTSP_SERVER_MODE_ON) {
        PrintI("RTSP server is ON.");
        StartRtspServer();
    }
    SetEventHandler();
}

void KorvaRTSP::StartRtspServer() {
    // Takes the same mutex as stopService, so event-driven starts and stops never interleave. A
    // failed startH264Stream is only logged, and the server still starts.
    std::lock_guard<std::mutex> lock(serviceMutex);
    PrintI("Starting RTSP server...");
    if (started) {
        PrintI("RTSP server is already started.");
        return;
    }
    if (env_.startH264Stream()) {
        PrintI("H264 stream started for RTSP");
    } else {
        PrintE("Failed to start H264 stream for RTSP");
    }
    demo_ = rtsp_create_demo(env_.port);
    if (!demo_) {
        // The library has said why (port in use, no permission); without a
        // listening socket there is nothing to serve, so nothing runs.
        PrintE("RTSP server could not open port %d, not started", env_.port);
        return;
    }
    session_ = rtsp_new_session(demo_, kStreamPath);
    if (!session_ || rtsp_set_video(session_, RTSP_CODEC_ID_VIDEO_H264, nullptr, 0) < 0) {
        PrintE("RTSP session %s could not be made, not started", kStreamPath);
        // Both handles are freed and nulled while started stays false, so a later stopService
        // returns early without touching them.
        if (session_) rtsp_del_session(session_);
        rtsp_del_demo(demo_);
        session_ = nullptr;
        demo_ = nullptr;
        return;
    }
    rtsp_sync_video_clock(session_, rtsp_clock_monotonic_us(), rtsp_clock_ntp_us());

    PrintI("Starting RTSP thread...");
    // Destroying a std::thread that is still joinable calls std::terminate, so any earlier thread
    // is joined before its pointer is replaced; the flags are set before the threads start so
    // their loops do not exit at once.
    joinThreads();
    clientConnected = false;
    sendRun = true;
    checkRun = true;
    sendThread = std::make_shared<std::thread>([this] {
        guarded("RTSP thread crashed with exception: %s", "RTSP thread crashed with unknown exception",
                [this] { run(); });
    });
    checkThread = std::make_shared<std::thread>([this] {
        guarded("RTSP client checker crashed: %s", "RTSP client checker crashed with unknown error",
                [this] { runCheckClient(); });
    });
    started = true;
    PrintI("RTSP server started on port %d", env_.port);
    PrintI("RTSP stream path: rtsp://IP/%s", kStreamPath + 1);  // path without its leading "/"
}

// Returns only after the loops have seen sendRun and checkRun false, since nothing else ends them;
// the send thread is joined first.
void KorvaRTSP::joinThreads() {
    if (sendThread && sendThread->joinable()) {
        PrintI("Waiting for RTSP main thread to finish...");
        sendThread->join();
        PrintI("RTSP main thread finished.");
    }
    sendThread.reset();
    if (checkThread && checkThread->joinable()) checkThread->join();
    checkThread.reset();
}

void KorvaRTSP::stopService() {
    std::lock_guard<std::mutex> lock(serviceMutex);
    PrintW("Stopping RTSP service...");
    if (!started) {
        PrintI("RTSP service is already stopped.");
        return;
    }
    started = false;
    // The send thread reads sendRun once per round, so it stops within one round. checkRun is
    // cleared under checkWaitMutex so the checker cannot test its predicate, miss the notify and
    // then sleep a full interval.
    sendRun = false;
    {
        std::lock_guard<std::mutex> wait(checkWaitMutex);
        checkRun = false;
    }
    checkWait.notify_all();
    joinThreads();
    clientConnected = false;
    // Session and server are freed only after the joins, because the send thread uses both until
    // it ends.
    try {
        rtsp_del_session(session_);
        rtsp_del_demo(demo_);
    } catch (const std::exception& e) {
        PrintE("Exception during RTSP cleanup: %s", e.what());
    } catch (...) {
        PrintE("Unknown exception during RTSP cleanup");
    }
    session_ = nullptr;
    demo_ = nullptr;
    PrintW("RTSP service stopped.");
}

int32_t KorvaRTSP::GetRtspServerStatus() {
    int32_t status = started ? 1 : 0;
    PrintD("RTSP server status: %d", status);
    return status;
}

int32_t KorvaRTSP::GetRtspServerMode() {
    int32_t m = mode;
    PrintI("RTSP server mode: %d", m);
    return m;
}

void KorvaRTSP::SetRtspServerMode(int32_t newMode) {
    PrintI("RTSP server mode set to: %d", newMode);
    mode = newMode;
    // Memory keeps the full value but only its low byte is persisted: 258 is held as 258 and
    // stored as 2.
    env_.storeMode(static_cast<uint8_t>(newMode & 0xFF));
}

std::string KorvaRTSP::GetRtspServerUrl(const std::string& ipv4) {
    if (ipv4.empty()) {
        PrintE("IPv4 address is empty!");
        return "";
    }
    std::string url = "rtsp://" + ipv4 + kStreamPath;
    PrintI("RTSP server URL: %s", url.c_str());
    return url;
}

void KorvaRTSP::SetProcessingVideoStream(bool processing) {
    processingVideo = processing;
    PrintI("Setting processing video stream to: %d", processing ? 1 : 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
}

void KorvaRTSP::SetEventHandler() {
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    // The value is stored first, even an invalid one; ON starts the server, while OFF and TRIGGER
    // stop it, TRIGGER then waiting for the start event.
    center->addListener(this, "set_rtsp_server_mode", [this](int32_t newMode) {
        PrintI("RTSP server mode set to: %d", newMode);
        SetRtspServerMode(newMode);
        switch (newMode) {
            case RTSP_SERVER_MODE_OFF:
                PrintI("RTSP server is OFF.");
                stopService();
                break;
            case RTSP_SERVER_MODE_ON:
                PrintI("RTSP server is ON.");
                StartRtspServer();
                break;
            case RTSP_SERVER_MODE_TRIGGER:
                PrintI("RTSP server is in TRIGGER mode.");
                stopService();
                break;
            default:
                PrintW("RTSP server mode is invalid.");
                break;
        }
    });
    // The trigger events read the mode through its getter, so each one leaves
    // the mode it found in the log.
    center->addListener(this, "start_rtsp_server", [this]() {
        if (GetRtspServerMode() != RTSP_SERVER_MODE_TRIGGER) return;
        PrintD("RTSP server is in AUTO mode.");
        StartRtspServer();
    });
    center->addListener(this, "stop_rtsp_server", [this]() {
        if (GetRtspServerMode() != RTSP_SERVER_MODE_TRIGGER) return;
        PrintD("RTSP server is in AUTO mode.");
        stopService();
    });
}

bool KorvaRTSP::sendRound() {
    // Every frame the encoder already holds goes out now: the first is waited
    // for, the rest are taken as they are, so a backlog never turns into
    // lasting delay.
    for (int i = 0; i < kMaxFramesPerRound; i++) {
        uint64_t captureUs = 0;
        int size = env_.getH264Frame(frameBuffer_.get(), kFrameBufferSize, i == 0 ? 100 : 0, &captureUs);
        if (size < 0) {
            PrintE("RTSP. Failed to get H264 frame");
            return false;
        }
        // An empty first fetch still goes on to the send below; an empty later one ends the round.
        if (size == 0 && i > 0) break;
        // ts stays the previous frame's time until a frame arrives; when it is 0, as before the
        // first frame, the send uses the current monotonic time.
        uint64_t ts = lastFrameUs_;
        if (size > 0) ts = lastFrameUs_ = liveFrameTimeUs(captureUs, rtsp_clock_monotonic_us(), lastFrameUs_);
        // A round without a frame still sends what is due (reports, packets
        // a client could not take before).
        int ret = rtsp_tx_video(session_, frameBuffer_.get(), size, ts ? ts : rtsp_clock_monotonic_us());
        if (ret < 0) {
            PrintE("RTSP. Video send failed, ret: %d", ret);
            // A send error still returns true, so run does not take the 100 ms pause kept for
            // fetch failures.
            return true;
        }
        if (size == 0) break;
        // frameCounter is emptied by the client-count thread at each check, while framesSent_ only
        // grows.
        frameCounter++;
        framesSent_++;
    }
    return true;
}

void KorvaRTSP::run() {
    toolkit::setThreadName("rtsp_send");
    PrintI("RTSP service thread started...");
    // The buffer is allocated once and kept across restarts of the server.
    if (!frameBuffer_) {
        frameBuffer_.reset(new (std::nothrow) uint8_t[kFrameBufferSize]);
        if (!frameBuffer_) {
            PrintE("Buffer allocation failed!");
            return;
        }
    }
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(40);
    while (sendRun) {
        auto next = clock::now() + period;
        try {
            // Requests are answered every round, so a new viewer does not
            // wait for the client count; frames are fetched while anyone is
            // connected.
            const bool anyone = clientConnected || rtsp_client_count(demo_) > 0;
            if (anyone && processingVideo) {
                const auto fetchStart = clock::now();
                if (!sendRound()) {
                    rtsp_do_event(demo_);
                    // After a failed fetch the pending requests are still served, then 100 ms
                    // pass; continue skips this round's sleep_until.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                // The fetch waits for the encoder, so the next round may start
                // at once after a wait; after a frame that was already there,
                // a short pause lets the next one arrive.
                const auto fetched = clock::now();
                // A fetch that took 15 ms (it waited) starts the next round at once; one that took
                // 1 ms waits 30 ms.
                next = fetched - fetchStart >= std::chrono::milliseconds(2) ? fetched
                                                                           : fetched + std::chrono::milliseconds(30);
            }
            rtsp_do_event(demo_);
        } catch (const std::exception& e) {
            PrintE("RTSP thread exception: %s", e.what());
        } catch (...) {
            PrintE("RTSP thread unknown exception");
        }
        std::this_thread::sleep_until(next);
    }
    PrintI("RTSP service thread stopped.");
}

void KorvaRTSP::runCheckClient() {
    toolkit::setThreadName("rtsp_check");
    PrintI("RTSP check client thread started...");
    while (checkRun) {
        int clients = env_.countClients();
        // exchange makes each change of the flag log exactly once.
        if (clients > 0 && !clientConnected) {
            if (!clientConnected.exchange(true)) PrintD("RTSP client connected. clients: %d", clients);
        } else if (clients == 0 && clientConnected) {
            if (clientConnected.exchange(false)) PrintD("RTSP client disconnected. clients: %d", clients);
        }
        // frameCounter is read and reset together, so with the default 1000 ms interval the logged
        // count is frames per second.
        if (clientConnected) PrintW("RTSP FPS: %d", (int)frameCounter.exchange(0));
        std::unique_lock<std::mutex> lock(checkWaitMutex);
        // Waits checkInterval, or wakes early once stopService clears checkRun.
        checkWait.wait_for(lock, env_.checkInterval, [this] { return !checkRun; });
    }
    PrintI("RTSP client thread stopped.");
}

}  // namespace NSQmService
}  // namespace RURaDizo
