// Hostile and crowded clients cannot lock real viewers out: silent
// connections, connections that only ever ask OPTIONS, and a full house of
// playing viewers. Each test runs in its own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "rtsp_test_support.h"

using namespace rtsptest;

namespace {

const char* kUrl = "rtsp://127.0.0.1/live";
constexpr int kW = 320, kH = 240;

// ffmpeg decoding `frames` frames of the stream; its exit status and the
// bytes of grey pictures it wrote.
ProcResult play(const char* transport, int frames, int timeoutMs = 30000) {
    return run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", transport, "-i", kUrl, "-frames:v",
                std::to_string(frames), "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
               timeoutMs);
}

class RtspLockout : public ::testing::Test {
protected:
    void SetUp() override {
        std::string path = makeClip(kW, kH, 100);
        ASSERT_FALSE(path.empty());
        streamer = std::make_unique<Streamer>(splitAccessUnits(readFile(path)));
        ASSERT_TRUE(streamer->ok());
    }
    std::unique_ptr<Streamer> streamer;
};

TEST_F(RtspLockout, ThreeHundredSilentConnectionsDoNotKeepAViewerOut) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 1024) {
        rl.rlim_cur = std::min<rlim_t>(1024, rl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::vector<int> silent;
    for (int i = 0; i < 300; i++) {
        int fd = connectServer(0, 2);
        ASSERT_GE(fd, 0) << i;
        silent.push_back(fd);
    }
    ProcResult r = play("tcp", 50);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 50u * kW * kH) << r.err;
    for (int fd : silent) close(fd);
}

TEST_F(RtspLockout, ClientsThatOnlyAskOptionsDoNotKeepAViewerOut) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> pests;
    for (int i = 0; i < 8; i++) {
        pests.emplace_back([&stop, i] {
            int cseq = 0, fd = -1;
            while (!stop) {
                if (fd < 0) fd = connectServer(0, 2);  // come back when thrown out
                std::string req = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n\r\n";
                char buf[1024];
                if (fd >= 0 && (send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0 || recv(fd, buf, sizeof buf, 0) <= 0)) {
                    close(fd);
                    fd = -1;
                    continue;
                }
                for (int w = 0; w < 20 + i && !stop; w++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (fd >= 0) close(fd);
        });
    }
    ASSERT_TRUE(waitFor([&] { return streamer->clients() == 8; }, 5000));
    ProcResult r = play("udp", 50);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 50u * kW * kH) << r.err;
    stop = true;
    for (auto& t : pests) t.join();
}

TEST_F(RtspLockout, ANinthViewerIsRefusedAndTheEightKeepPlaying) {
    // The eight must still be playing when the ninth player has started up and
    // asked, however long a busy machine takes to start nine players.
    const int frames = 25 * camera_test::bound(10);
    std::vector<std::future<ProcResult>> viewers;
    for (int i = 0; i < 8; i++) {
        const char* transport = i % 2 ? "tcp" : "udp";
        viewers.push_back(std::async(std::launch::async, [transport, frames] { return play(transport, frames); }));
    }
    ASSERT_TRUE(waitFor([&] { return streamer->playing() == 8; }, 15000)) << streamer->playing();
    int ninth = connectServer(0, 2);
    ASSERT_GE(ninth, 0);
    char byte;
    EXPECT_LE(recv(ninth, &byte, 1, 0), 0) << "closed without a word";
    close(ninth);
    ProcResult refused = play("tcp", 1, 10000);
    EXPECT_NE(refused.status, 0);
    for (auto& v : viewers) {
        ProcResult r = v.get();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), (size_t)frames * kW * kH) << r.err;
    }
}

}  // namespace
