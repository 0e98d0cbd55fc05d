// The RTSP service on the device service and the simulated camera, in one
// process: a player keeps playing through a resolution change, and a new
// client's SDP carries the new parameter sets.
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

#include "event/notice_center.h"
#include "korva_rtsp.h"
#include "rtsp_test_support.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::KorvaRTSP;
using RURaDizo::NSQmService::VktPlatformDeviceService;
using namespace rtsptest;

namespace {

// Opens a fresh TCP connection to port 554 on loopback and sends one DESCRIBE. It returns the
// sprop-parameter-sets value from the SDP, or an empty string if the connection, the read or the
// match fails.
std::string describe() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(554);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The 5 s receive timeout bounds each recv, so a server that never finishes its answer ends
    // the loop instead of hanging the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string resp;
    if (connect(fd, (sockaddr*)&a, sizeof a) == 0) {
        std::string req = "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[2048];
        ssize_t n;
        // Reading stops once the track's control attribute has arrived, or when recv times out or
        // the server closes.
        while (resp.find("a=control:rtsp://127.0.0.1/live/track1") == std::string::npos &&
               (n = recv(fd, buf, sizeof buf, 0)) > 0)
            resp.append(buf, (size_t)n);
    }
    close(fd);
    std::smatch m;
    // The capture runs up to the next carriage return, so the result is the whole comma-joined
    // value as the server wrote it. Comparing two results shows whether the parameter sets
    // changed.
    return std::regex_search(resp, m, std::regex("sprop-parameter-sets=([^\\r]+)")) ? m[1].str() : "";
}

TEST(KorvaRtspCamera, PlayerFollowsAResolutionChange) {
    std::string root = makeBoardRoot("[config]\r\nrtsp_server_mode=2\r\nwebrtc_mode=0\r\nvideo_quality=5\r\n");

    VktPlatformDeviceService::getInstance().startService();
    KorvaRTSP& rtsp = KorvaRTSP::getInstance();
    rtsp.startService();
    ASSERT_EQ(rtsp.GetRtspServerStatus(), 1);

    // The player runs on its own thread for 200 frames. showinfo logs each decoded frame's size to
    // stderr, which is checked after the player exits.
    auto player = std::async(std::launch::async, [] {
        return run({"ffmpeg", "-hide_banner", "-loglevel", "info", "-rtsp_transport", "tcp", "-i",
                    "rtsp://127.0.0.1/live", "-frames:v", "200", "-vf", "showinfo", "-fps_mode", "passthrough", "-f",
                    "null", "-"},
                   60000);
    });
    // Playing, and past a key frame so the parameter sets are known.
    ASSERT_TRUE(waitFor([&] { return rtsp.framesSent() >= 60; }, 20000));
    std::string before = describe();
    EXPECT_FALSE(before.empty());

    // The frame count at the moment of the request is the base for waiting another 60 sent frames.
    // That way the second DESCRIBE comes after the change has had time to reach the stream.
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("change_video_size", (uint8_t)6, false);
    uint64_t at = rtsp.framesSent();
    ASSERT_TRUE(waitFor([&] { return rtsp.framesSent() >= at + 60; }, 20000));
    std::string after = describe();
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, before) << "the SDP follows the new parameter sets";

    ProcResult r = player.get();
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> sizes;
    std::regex re(" s:(\\d+x\\d+) ");
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), re), end; it != end; ++it) sizes.push_back((*it)[1]);
    ASSERT_GE(sizes.size(), 200u);
    EXPECT_EQ(sizes.front(), "640x480");
    // Once the first 1280x720 frame appears, no 640x480 frame may follow: the player switched once
    // and never fell back. On failure only the last 3000 characters of the log are printed.
    auto first = std::find(sizes.begin(), sizes.end(), "1280x720");
    ASSERT_NE(first, sizes.end()) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    EXPECT_EQ(std::count(first, sizes.end(), "640x480"), 0);

    rtsp.stopService();
    VktPlatformDeviceService::getInstance().stopService();
    std::filesystem::remove_all(root);
}

}  // namespace
