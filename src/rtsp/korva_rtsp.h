#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct rtsp_demo;
struct rtsp_session;

namespace RURaDizo {
namespace NSQmService {

// 1: server stopped; 2: runs from start-up on; 3: runs between
// "start_rtsp_server" and "stop_rtsp_server". Stored in config.rtsp_server_mode.
enum RtspServerMode : int32_t {
    RTSP_SERVER_MODE_OFF = 1,
    RTSP_SERVER_MODE_ON = 2,
    RTSP_SERVER_MODE_TRIGGER = 3,
};

// Live H.264 video on the local network at rtsp://<camera>/live: owns one RTSP
// server (port 554, session "/live"), feeds it frames from the device service
// while a client is connected, and obeys the mode events.
class KorvaRTSP {
public:
    static constexpr int kRtspPort = 554;
    static constexpr const char* kStreamPath = "/live";
    static constexpr uint32_t kFrameBufferSize = 358400;

    // Where the service takes its frames, settings and client count from. The
    // process uses the device service, the settings file and /proc; tests
    // stand in their own.
    struct Environment {
        std::function<bool()> startH264Stream;
        // Copies one access unit into buf; its size, 0 for none, < 0 on
        // failure. *captureUs: when it was captured (monotonic clock), 0 when
        // the encoder did not say.
        std::function<int(uint8_t* buf, uint32_t capacity, int timeoutMs, uint64_t* captureUs)> getH264Frame;
        std::function<int32_t()> loadMode;
        std::function<void(uint8_t)> storeMode;
        std::function<int()> countClients;
        int port = kRtspPort;
        std::chrono::milliseconds checkInterval{1000};
    };

    // Frames taken from the encoder in one round at most: all it holds, within reason.
    static constexpr int kMaxFramesPerRound = 16;

    static KorvaRTSP& getInstance();

    explicit KorvaRTSP(Environment env);
    ~KorvaRTSP();
    KorvaRTSP(const KorvaRTSP&) = delete;
    KorvaRTSP& operator=(const KorvaRTSP&) = delete;

    void startService();
    void stopService();
    void StartRtspServer();
    int32_t GetRtspServerStatus();
    int32_t GetRtspServerMode();
    void SetRtspServerMode(int32_t mode);
    std::string GetRtspServerUrl(const std::string& ipv4);
    // Pauses (false) or resumes (true) frame fetching around an encoder
    // change; returns 80 ms later so a round under way has ended.
    void SetProcessingVideoStream(bool processing);
    void SetEventHandler();

    // For tests: frames handed to the server so far, and whether a client is counted.
    uint64_t framesSent() const { return framesSent_.load(); }
    bool clientConnectedNow() const { return clientConnected.load(); }

private:
    void run();
    // Fetches and sends every frame the encoder holds; false after a failed fetch.
    bool sendRound();
    void runCheckClient();
    void joinThreads();

    Environment env_;
    std::atomic<bool> sendRun{false};
    std::atomic<bool> checkRun{false};
    std::atomic<bool> processingVideo{true};
    std::atomic<bool> clientConnected{false};
    std::atomic<int32_t> mode{RTSP_SERVER_MODE_OFF};
    std::atomic<bool> started{false};
    std::atomic<uint32_t> frameCounter{0};
    std::atomic<uint64_t> framesSent_{0};
    std::shared_ptr<std::thread> sendThread;
    std::shared_ptr<std::thread> checkThread;
    std::mutex serviceMutex;
    // Wakes the client-count thread at once when it must stop.
    std::mutex checkWaitMutex;
    std::condition_variable checkWait;

    // Touched by the send thread while the server runs, by start and stop
    // (under serviceMutex) otherwise.
    rtsp_demo* demo_ = nullptr;
    rtsp_session* session_ = nullptr;
    std::unique_ptr<uint8_t[]> frameBuffer_;
    uint64_t lastFrameUs_ = 0;
    bool hookInstalled_ = false;
};

// The time a frame is stamped with (RTP and sender reports): its capture time,
// or the fetch time when the encoder gave none; always at least one 90 kHz
// tick after the previous frame's, so a viewer's time stamps strictly rise.
uint64_t rtspFrameTimeUs(uint64_t captureUs, uint64_t fetchUs, uint64_t previousUs);

}  // namespace NSQmService
}  // namespace RURaDizo
