// Sessions longer than the server's 60 s request timeout: the players'
// keep-alives (and their RTCP reports) keep them open to the end.
#include <gtest/gtest.h>

#include <future>

#include "rtsp_test_support.h"

using namespace rtsptest;

namespace {

// Four players, ffmpeg and GStreamer each over UDP and over TCP, play the same stream at the same
// time for the whole run. Each one must end by itself, before run kills it, with exit status 0.
TEST(RtspLongSession, PlayersStayConnectedPastTheRequestTimeout) {
    const int seconds = 70;
    const int w = 320, h = 240;
    std::string path = makeClip(w, h, 100);
    ASSERT_FALSE(path.empty());
    // The Streamer sends from its own thread for as long as it lives, which here is the whole
    // test.
    Streamer streamer(splitAccessUnits(readFile(path)));
    ASSERT_TRUE(streamer.ok());
    const std::string url = "rtsp://127.0.0.1/live";
    std::vector<std::future<ProcResult>> players;
    std::vector<std::string> names;
    for (const char* transport : {"udp", "tcp"}) {
        names.push_back(std::string("ffmpeg ") + transport);
        std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", transport,
                                         "-i", url, "-t", std::to_string(seconds), "-fps_mode", "passthrough",
                                         "-f", "rawvideo", "-pix_fmt", "gray", "-"};
        // The argument vector is copied into the task, so the thread keeps its own copy after this
        // loop iteration ends. Each task gets seconds + 30 s before run kills the player.
        players.push_back(std::async(std::launch::async, [argv] { return run(argv, (seconds + 30) * 1000); }));
    }
    for (const char* protocols : {"udp", "tcp"}) {
        names.push_back(std::string("gstreamer ") + protocols);
        std::vector<std::string> argv = {"gst-launch-1.0", "-q", "rtspsrc", "location=" + url,
                                         std::string("protocols=") + protocols, "!", "rtph264depay", "!", "h264parse",
                                         "!", "avdec_h264", "!", "fakesink",
                                         "num-buffers=" + std::to_string(seconds * 25)};
        players.push_back(std::async(std::launch::async, [argv] { return run(argv, (seconds + 30) * 1000); }));
    }
    for (size_t i = 0; i < players.size(); i++) {
        SCOPED_TRACE(names[i]);
        ProcResult r = players[i].get();
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << r.err;
        // Only ffmpeg writes raw grey frames to stdout, at w*h bytes each, so only its output size
        // counts frames. At least 24 frames are required for each second but the last, for example
        // 24 * 69 = 1656 frames of 76800 bytes. GStreamer ends in fakesink, so only its exit
        // status is checked.
        if (names[i].rfind("ffmpeg", 0) == 0) EXPECT_GE(r.out.size() / (w * h), 24u * (seconds - 1)) << r.err;
    }
}

}  // namespace
