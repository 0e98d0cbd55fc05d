// Helpers for the RTSP tests: H.264 test clips made with ffmpeg at test time,
// a streamer thread that drives the server library the way the camera's
// sender does (one frame and one event round every 40 ms), and a child
// process runner for the real players.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_timing.h"

struct rtsp_demo;
struct rtsp_session;

namespace rtsptest {

using Bytes = std::vector<uint8_t>;

// Makes (once per build tree) an Annex B H.264 clip of frames at 25 fps with
// an IDR every 25 frames, parameter sets before each IDR, no B-frames. A noisy
// clip carries about 3 MB/s, enough to fill socket buffers quickly.
std::string makeClip(int width, int height, int frames, bool noisy = false);
// Splits an Annex B stream into access units (one slice per frame).
std::vector<Bytes> splitAccessUnits(const Bytes& stream);
Bytes readFile(const std::string& path);
// The NAL units of one access unit, without start codes.
std::vector<Bytes> nalUnits(const Bytes& au);

struct ProcResult {
    int status = -1;  // exit code, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
    bool timedOut = false;
};

// Runs argv with its output captured, killing it after timeoutMs (stretched
// with camera_test::bound, as every wait here).
ProcResult run(const std::vector<std::string>& argv, int timeoutMs);

// A TCP connection to the server on 127.0.0.1 (receive buffer of rcvbuf
// bytes when above 0; reads time out after timeoutS); -1 when refused.
int connectServer(int rcvbuf = 0, int timeoutS = 5, int port = 554);

// Lays out a board root under /tmp with the given settings file text and
// points CAMERA_BOARD_ROOT at it; returns its path.
std::string makeBoardRoot(const std::string& settings);

// Serves clips at rtsp://127.0.0.1/live from its own thread.
class Streamer {
public:
    explicit Streamer(std::vector<Bytes> frames, int port = 554);
    ~Streamer();
    bool ok() const { return ok_; }
    // Continues with these frames from the next round (at their first frame).
    void switchTo(std::vector<Bytes> frames);
    // Frames sent so far.
    uint64_t framesSent() const { return sent_.load(); }
    // Clients in the playing state at the last round.
    int playing() const { return playing_.load(); }
    int clients() const { return clients_.load(); }
    // Applied on the streamer thread before the next round.
    void setTimeouts(uint64_t requestUs, uint64_t stallUs);
    void setMaxClients(int n);

private:
    void loop();
    std::vector<Bytes> frames_;
    std::vector<Bytes> next_;
    bool haveNext_ = false;
    std::mutex mutex_;
    std::atomic<bool> run_{true};
    std::atomic<uint64_t> sent_{0};
    std::atomic<int> playing_{0};
    std::atomic<int> clients_{0};
    std::atomic<uint64_t> requestUs_{0}, stallUs_{0};
    std::atomic<int> maxClients_{0};
    bool ok_ = false;
    struct rtsp_demo* demo_ = nullptr;
    struct rtsp_session* session_ = nullptr;
    std::thread thread_;
};

// Waits until pred() holds or timeoutMs (stretched) passes; returns pred().
template <typename P>
bool waitFor(P pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(camera_test::bound(timeoutMs));
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace rtsptest
