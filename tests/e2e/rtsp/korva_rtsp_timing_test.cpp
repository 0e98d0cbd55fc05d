// Time stamps a viewer of the camera sees follow the capture time: the RTSP
// service on the device service and the simulated camera (25 fps), with the
// sender made late on purpose so a backlog builds up and is drained at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "korva_rtsp.h"
#include "rtsp_test_support.h"
#include "test_timing.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::KorvaRTSP;
using RURaDizo::NSQmService::VktPlatformDeviceService;
using namespace rtsptest;

namespace {

// Live video at 25 fps with a key frame every 50 frames: a player that joins
// waits up to one such group for its first frame.
constexpr int kFrameTicks = 3600;  // of the 90 kHz clock
constexpr int kGopMs = 50 * 40;

std::string request(int fd, const std::string& text) {
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[2048];
    ssize_t n;
    while (resp.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
        resp.append(buf, (size_t)n);
    return resp;
}

// Makes the sender late: it stops fetching for a while, as around an encoder
// change, and the encoder's frames wait for it.
void makeSenderLate(KorvaRTSP& rtsp) {
    rtsp.SetProcessingVideoStream(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rtsp.SetProcessingVideoStream(true);
}

TEST(KorvaRtspTiming, TimeStampsFollowTheCaptureTimeThroughABacklog) {
    std::string root = makeBoardRoot("[config]\r\nrtsp_server_mode=2\r\nwebrtc_mode=0\r\nvideo_quality=5\r\n");
    VktPlatformDeviceService::getInstance().startService();
    KorvaRTSP& rtsp = KorvaRTSP::getInstance();
    rtsp.startService();
    ASSERT_EQ(rtsp.GetRtspServerStatus(), 1);

    // Recorders over UDP and TCP: their muxer warns of any time stamp that
    // does not rise.
    const int seconds = 8;
    std::vector<std::future<ProcResult>> recorders;
    for (const char* transport : {"udp", "tcp"}) {
        recorders.push_back(std::async(std::launch::async, [transport] {
            return run({"ffmpeg", "-hide_banner", "-loglevel", "warning", "-rtsp_transport", transport, "-i",
                        "rtsp://127.0.0.1/live", "-t", std::to_string(seconds), "-c", "copy", "-f", "null", "-"},
                       (seconds + 30) * 1000);
        }));
    }

    // A raw UDP player that keeps every RTP packet.
    int rtp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rtp, (sockaddr*)&local, sizeof local), 0);
    socklen_t len = sizeof local;
    getsockname(rtp, (sockaddr*)&local, &len);
    // The longest silence is the wait for the first key frame; the bound leaves
    // that wait twice over for a busy machine.
    const int silenceMs = camera_test::bound(3 * kGopMs);
    timeval tv{silenceMs / 1000, silenceMs % 1000 * 1000};
    setsockopt(rtp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int fd = connectServer(0, silenceMs / 1000);
    ASSERT_GE(fd, 0);
    int port = ntohs(local.sin_port);
    std::string setup = request(fd, "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;"
                                    "client_port=" + std::to_string(port) + "-" + std::to_string(port + 1) + "\r\n\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(setup, m, std::regex("Session: ([0-9A-F]+)"))) << setup;
    ASSERT_NE(request(fd, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\nSession: " + m[1].str() + "\r\n\r\n")
                  .find("200 OK"),
              std::string::npos);

    // Time stamps of whole access units (the packet with the marker).
    std::vector<uint32_t> stamps;
    auto collect = [&](int frames) {
        uint8_t buf[2048];
        while ((int)stamps.size() < frames) {
            ssize_t n = recv(rtp, buf, sizeof buf, 0);
            if (n < 12) return false;
            if (buf[1] & 0x80) stamps.push_back((uint32_t)(buf[4] << 24 | buf[5] << 16 | buf[6] << 8 | buf[7]));
        }
        return true;
    };
    ASSERT_TRUE(collect(50));
    size_t lateAt = stamps.size();
    for (int i = 0; i < 3; i++) {
        makeSenderLate(rtsp);
        ASSERT_TRUE(collect((int)stamps.size() + 25));
    }
    close(fd);
    close(rtp);

    // A steady 25 fps source: whole frame intervals apart, also for the frames
    // drained after each late round. An interval is one frame, or more where a
    // busy machine made the camera miss a picture, never less and never a
    // fraction: stamps taken when a frame was sent would be.
    for (size_t i = 1; i < stamps.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i) + (i >= lateAt ? " (after a late round)" : ""));
        int32_t delta = (int32_t)(stamps[i] - stamps[i - 1]);
        int32_t frames = (delta + kFrameTicks / 2) / kFrameTicks;
        EXPECT_GE(frames, 1) << delta;
        EXPECT_NEAR(delta, frames * kFrameTicks, 1);
    }

    for (auto& f : recorders) {
        ProcResult r = f.get();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("monoton"), std::string::npos) << r.err;
    }
    rtsp.stopService();
    VktPlatformDeviceService::getInstance().stopService();
    std::filesystem::remove_all(root);
}

}  // namespace
