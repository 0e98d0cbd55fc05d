// The RTSP service: modes and events, the sender's pacing and pauses, the
// client count, failures. Frames, settings and the client count come from
// fakes; the server is real (port 554 in the test's own network namespace).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "event/notice_center.h"
#include "frame_time.h"
#include "korva_rtsp.h"
#include "log_capture.h"
#include "rtsp_client_counter.h"
#include "rtsp_pause_slot.h"
#include "test_timing.h"

using namespace RURaDizo::NSQmService;
using namespace std::chrono_literals;

namespace {

template <typename P>
bool waitFor(P pred, std::chrono::milliseconds timeout = 3000ms) {
    auto until = std::chrono::steady_clock::now() + timeout * camera_test::slowdown();
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Waits until `count` has stood still for three frame intervals: a round
// already under way when the sender was told to stop may still finish, however
// late a busy machine lets it. A sender that never stops never settles.
bool settles(const std::atomic<int>& count) {
    return waitFor([&] {
        const int seen = count.load();
        std::this_thread::sleep_for(120ms);
        return count.load() == seen;
    }, 5000ms);
}

struct Fakes {
    std::atomic<int32_t> storedMode{1};
    std::vector<int> stores;
    std::mutex storesMutex;
    std::atomic<int> clients{0};
    std::atomic<int> fetches{0};
    std::atomic<int> fetchDelayMs{0};
    std::atomic<bool> throwInFetch{false};
    std::atomic<bool> throwInCount{false};
    std::atomic<int> streamStarts{0};
    std::chrono::steady_clock::time_point nextFrame{};

    KorvaRTSP::Environment env() {
        KorvaRTSP::Environment e;
        e.startH264Stream = [this] {
            streamStarts++;
            return true;
        };
        // A 25 fps encoder: a frame every 40 ms, kept until read; a read
        // waits for the next frame up to its time-out, then takes
        // fetchDelayMs to copy.
        e.getH264Frame = [this](uint8_t* buf, uint32_t capacity, int timeoutMs, uint64_t* captureUs) -> int {
            fetches++;
            if (throwInFetch) throw std::runtime_error("encoder gone");
            auto now = std::chrono::steady_clock::now();
            if (nextFrame.time_since_epoch().count() == 0) nextFrame = now;  // only the send thread reads
            auto due = nextFrame;
            if (due > now) {
                if (due - now > std::chrono::milliseconds(timeoutMs)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
                    return 0;
                }
                std::this_thread::sleep_until(due);
            }
            nextFrame = due + 40ms;
            if (int d = fetchDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(d));
            static const uint8_t au[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80,
                                         0, 0, 1,    0x65, 0x88, 0x84, 0x21};
            if (capacity < sizeof au) return 0;
            memcpy(buf, au, sizeof au);
            if (captureUs)
                *captureUs = (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(due.time_since_epoch()).count();
            return (int)sizeof au;
        };
        e.loadMode = [this] { return storedMode.load(); };
        e.storeMode = [this](uint8_t m) {
            std::lock_guard<std::mutex> lock(storesMutex);
            stores.push_back(m);
        };
        e.countClients = [this] {
            if (throwInCount) throw std::runtime_error("no proc");
            return clients.load();
        };
        e.checkInterval = 50ms;
        return e;
    }
    std::vector<int> storedValues() {
        std::lock_guard<std::mutex> lock(storesMutex);
        return stores;
    }
};

auto* center() { return NS_ZToolKit::QmNoticeCenter::getInstance(); }

TEST(KorvaRtsp, ModeAtStartUp) {
    for (int32_t m : {1, 2, 3, 0}) {
        SCOPED_TRACE(m);
        Fakes f;
        f.storedMode = m;
        KorvaRTSP rtsp(f.env());
        rtsp.startService();
        EXPECT_EQ(rtsp.GetRtspServerStatus(), m == 2 ? 1 : 0);
        EXPECT_EQ(rtsp.GetRtspServerMode(), m);
        EXPECT_EQ(f.streamStarts, m == 2 ? 1 : 0);
        rtsp.stopService();
        EXPECT_EQ(rtsp.GetRtspServerStatus(), 0);
    }
}

TEST(KorvaRtsp, ModeEvents) {
    Fakes f;
    KorvaRTSP rtsp(f.env());
    rtsp.startService();
    auto status = [&] { return rtsp.GetRtspServerStatus(); };

    // Trigger events do nothing outside mode 3, but log the mode they found.
    {
        test_support::ScopedLogCapture log;
        center()->emit("start_rtsp_server");
        center()->emit("stop_rtsp_server");
        // (Repeats of one record within 500 ms are folded by the logger.)
        EXPECT_TRUE(waitFor([&] { return log.count("I RTSP server mode: 1") >= 1; }));
        EXPECT_EQ(status(), 0);
    }

    center()->emit("set_rtsp_server_mode", (int32_t)2);
    ASSERT_TRUE(waitFor([&] { return status() == 1; }));
    center()->emit("stop_rtsp_server");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(status(), 1) << "stop event ignored in mode 2";

    center()->emit("set_rtsp_server_mode", (int32_t)3);
    ASSERT_TRUE(waitFor([&] { return status() == 0; }));
    center()->emit("start_rtsp_server");
    ASSERT_TRUE(waitFor([&] { return status() == 1; }));
    center()->emit("stop_rtsp_server");
    ASSERT_TRUE(waitFor([&] { return status() == 0; }));

    // An invalid mode is stored and leaves the server as it was.
    center()->emit("set_rtsp_server_mode", (int32_t)4);
    ASSERT_TRUE(waitFor([&] { return rtsp.GetRtspServerMode() == 4; }));
    EXPECT_EQ(status(), 0);
    center()->emit("set_rtsp_server_mode", (int32_t)1);
    ASSERT_TRUE(waitFor([&] { return f.storedValues().size() == 4; }));
    EXPECT_EQ(f.storedValues(), (std::vector<int>{2, 3, 4, 1}));
    center()->removeListeners(&rtsp);
}

TEST(KorvaRtsp, FramesFlowOnlyWithClientsAndWhileProcessing) {
    Fakes f;
    f.storedMode = 2;
    KorvaRTSP rtsp(f.env());
    rtsp.startService();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(f.fetches, 0) << "nobody connected";

    f.clients = 1;
    ASSERT_TRUE(waitFor([&] { return rtsp.framesSent() >= 3; }));

    // The device service's resolution change reaches the sender through its hook.
    rtsp_pause_slot::rtspSetProcessingVideoStream(false);
    ASSERT_TRUE(settles(f.fetches)) << "paused around a resolution change";
    int before = f.fetches;
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(f.fetches, before) << "paused around a resolution change";
    rtsp_pause_slot::rtspSetProcessingVideoStream(true);
    ASSERT_TRUE(waitFor([&] { return f.fetches > before; }));

    f.clients = 0;
    ASSERT_TRUE(waitFor([&] { return !rtsp.clientConnectedNow(); }));
    ASSERT_TRUE(settles(f.fetches)) << "no clients left";
    before = f.fetches;
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(f.fetches, before);
    rtsp.stopService();
    center()->removeListeners(&rtsp);
}

// The server answers a new viewer by itself: the client count (here never
// above 0) is not waited for, and frames are fetched while it is connected.
TEST(KorvaRtsp, NewViewerIsAnsweredWithoutTheClientCount) {
    Fakes f;
    f.storedMode = 2;
    KorvaRTSP rtsp(f.env());
    rtsp.startService();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(554);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
    std::string req = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), (ssize_t)req.size());
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n).rfind("RTSP/1.0 200 OK", 0), 0u);
    EXPECT_FALSE(rtsp.clientConnectedNow());
    EXPECT_TRUE(waitFor([&] { return rtsp.framesSent() >= 3; }));
    close(fd);
    rtsp.stopService();
    center()->removeListeners(&rtsp);
}

TEST(KorvaRtsp, SenderKeepsTwentyFiveFramesPerSecondWhenFetchingTakesTime) {
    Fakes f;
    f.storedMode = 2;
    f.clients = 1;
    f.fetchDelayMs = 30;  // a slow encoder read
    KorvaRTSP rtsp(f.env());
    rtsp.startService();
    ASSERT_TRUE(waitFor([&] { return rtsp.framesSent() >= 1; }));
    // Counted against the time that really passed, which a busy machine
    // stretches. Never more than one per 40 ms; and far more than the 14 a
    // second a sender would make that waited its 40 ms after each 30 ms read
    // (20 a second leaves a busy machine room to fall a few frames behind).
    const auto begun = std::chrono::steady_clock::now();
    uint64_t start = rtsp.framesSent();
    std::this_thread::sleep_for(2000ms);
    uint64_t frames = rtsp.framesSent() - start;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_GE(frames + 2, static_cast<uint64_t>(ms / 50));
    EXPECT_LE(frames, static_cast<uint64_t>(ms / 40 + 2));
    rtsp.stopService();
    center()->removeListeners(&rtsp);
}

TEST(KorvaRtsp, FrameTimesFollowCaptureAndAlwaysRise) {
    struct Case {
        const char* name;
        uint64_t capture, fetch, previous, expected;
    };
    const Case cases[] = {
        {"first frame, capture time", 1000000, 1030000, 0, 1000000},
        {"next frame one interval later", 1040000, 1041000, 1000000, 1040000},
        {"fetched together after a late round: capture times apart", 1080000, 1200000, 1040000, 1080000},
        {"no capture time: fetch time", 0, 1250000, 1080000, 1250000},
        {"no capture time, fetched at once again: one tick on", 0, 1250000, 1250000, 1250012},
        {"capture clock repeats a value: one tick on", 1300000, 1300500, 1300000, 1300012},
        {"capture clock goes back: one tick on", 1290000, 1300500, 1300000, 1300012},
        {"first frame without capture time", 0, 5000, 0, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t t = liveFrameTimeUs(c.capture, c.fetch, c.previous);
        EXPECT_EQ(t, c.expected);
        if (c.previous) EXPECT_GT(t * 90000 / 1000000, c.previous * 90000 / 1000000) << "90 kHz stamps rise";
    }
}

TEST(KorvaRtsp, FailedBindLeavesTheServerStopped) {
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(554);
    ASSERT_EQ(bind(blocker, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    Fakes f;
    f.storedMode = 2;
    KorvaRTSP rtsp(f.env());
    rtsp.startService();
    EXPECT_EQ(rtsp.GetRtspServerStatus(), 0);
    close(blocker);
    // Once the port is free a new start succeeds.
    rtsp.StartRtspServer();
    EXPECT_EQ(rtsp.GetRtspServerStatus(), 1);
    rtsp.stopService();
    center()->removeListeners(&rtsp);
}

TEST(KorvaRtsp, WorkerFailuresRaiseStartFail) {
    std::atomic<int> fails{0};
    int tag;
    center()->addListener(&tag, "rtsp_start_fail", [&fails]() { fails++; });
    Fakes f;
    f.storedMode = 2;
    f.clients = 1;
    f.throwInFetch = true;
    KorvaRTSP rtsp(f.env());
    rtsp.startService();
    // A failing round is logged and the sender goes on.
    ASSERT_TRUE(waitFor([&] { return f.fetches >= 3; }));
    EXPECT_EQ(fails, 0);
    f.throwInCount = true;
    EXPECT_TRUE(waitFor([&] { return fails == 1; }));
    EXPECT_EQ(rtsp.GetRtspServerStatus(), 1) << "stays started until the next stop";
    rtsp.stopService();
    center()->removeListeners(&tag);
    center()->removeListeners(&rtsp);
}

TEST(KorvaRtsp, ServerUrl) {
    Fakes f;
    KorvaRTSP rtsp(f.env());
    EXPECT_EQ(rtsp.GetRtspServerUrl("192.168.1.20"), "rtsp://192.168.1.20/live");
    EXPECT_EQ(rtsp.GetRtspServerUrl(""), "");
}

TEST(RtspClientCounter, CountsEstablishedConnectionsOnTheExactLocalPort) {
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000:022A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"  // listening
        "   1: 0100007F:022A 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2\n"  // client
        "   2: 0100007F:9C40 0100007F:022A 01 00000000:00000000 00:00000000 00000000     0        0 3\n"  // its peer side
        "   3: 0100007F:15A4 0100007F:9C41 01 00000000:00000000 00:00000000 00000000     0        0 4\n"  // :5540
        "   4: 0100007F:D868 0100007F:9C42 01 00000000:00000000 00:00000000 00000000     0        0 5\n"  // :55400
        "   5: 0100007F:022A 0100007F:9C43 06 00000000:00000000 00:00000000 00000000     0        0 6\n";  // TIME_WAIT
    EXPECT_EQ(countEstablishedOnLocalPort(tcp, 554), 1);
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st\n"
        "   0: 00000000000000000000000001000000:022A 00000000000000000000000001000000:A000 01 0\n";
    EXPECT_EQ(countEstablishedOnLocalPort(tcp6, 554), 1);
    std::string many = tcp.substr(0, tcp.find('\n') + 1);
    for (int i = 0; i < 300; i++) many += "   1: 0100007F:022A 0100007F:9C40 01 0\n";
    EXPECT_EQ(countEstablishedOnLocalPort(many, 554), 300) << "no wrap at 256";
}

TEST(RtspClientCounter, SeesARealConnection) {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(554);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(server, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(server, 1), 0);
    EXPECT_EQ(countRtspClients(554), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, (sockaddr*)&a, sizeof a), 0);
    EXPECT_EQ(countRtspClients(554), 1) << "established by the kernel before accept";
    close(client);
    close(server);
}

}  // namespace
