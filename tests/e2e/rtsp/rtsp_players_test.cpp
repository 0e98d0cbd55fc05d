// Real players against the server library, inside a private network
// namespace (port 554 is the test's own).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <future>
#include <thread>
#include <regex>

#include "rtsp_test_support.h"
#include "utils.h"

using namespace rtsptest;

namespace {

const char* kUrl = "rtsp://127.0.0.1/live";
constexpr int kW = 320, kH = 240;

// Encodes or reuses a clip (50 frames if noisy, otherwise 100) and splits it into access units. It
// uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value. A failed
// encode yields readFile of an empty path, so the clip is empty.
std::vector<Bytes> clip(int w, int h, bool noisy = false) {
    std::string path = makeClip(w, h, noisy ? 50 : 100, noisy);
    EXPECT_FALSE(path.empty());
    return splitAccessUnits(readFile(path));
}

// The stream is decoded to raw 8-bit grey on stdout, so the stdout size divided by kW*kH is the
// number of decoded pictures. The `limit` options, for example {"-frames:v", "100"}, go between
// the input and the output options.
std::vector<std::string> ffmpegGray(const std::string& transport, const std::vector<std::string>& limit) {
    std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", transport,
                                  "-i", kUrl};
    a.insert(a.end(), limit.begin(), limit.end());
    a.insert(a.end(), {"-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    return a;
}

// The pipeline depayloads, parses and decodes H.264 into fakesink, which stops the run after
// `buffers` buffers.
std::vector<std::string> gst(const std::string& protocols, int buffers) {
    return {"gst-launch-1.0", "-q", "rtspsrc", "location=" + std::string(kUrl), "protocols=" + protocols, "!",
            "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "fakesink",
            "num-buffers=" + std::to_string(buffers)};
}

// Each test starts with a Streamer on its default port sending a 320x240 clip that must have more
// than 50 access units. Tests may switch the Streamer to another clip later.
class RtspPlayers : public ::testing::Test {
protected:
    void SetUp() override {
        frames = clip(kW, kH);
        ASSERT_GT(frames.size(), 50u);
        streamer = std::make_unique<Streamer>(frames);
        ASSERT_TRUE(streamer->ok());
    }
    std::vector<Bytes> frames;
    std::unique_ptr<Streamer> streamer;
};

// 100 grey pictures of 320x240 come to exactly 7,680,000 bytes, so a missing or extra picture
// changes the size.
TEST_F(RtspPlayers, FfmpegReceivesExactlyTheFramesAskedForOverUdpAndTcp) {
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        ProcResult r = run(ffmpegGray(transport, {"-frames:v", "100"}), 30000);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.size(), 100u * kW * kH) << r.err;
    }
}

TEST_F(RtspPlayers, GstreamerPlaysOverUdpAndTcp) {
    for (const char* protocols : {"udp", "tcp"}) {
        SCOPED_TRACE(protocols);
        ProcResult r = run(gst(protocols, 100), 30000);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

// Presentation times of the frames a player decoded: ffmpeg's showinfo
// lines ("pts_time:1.234"), GStreamer identity's chain lines
// ("pts: 0:00:01.234000000").
std::vector<double> frameTimes(const std::string& log) {
    // Matches of both patterns are appended, ffmpeg's first and then GStreamer's. The list is not
    // merged or sorted beyond the order of each log.
    std::vector<double> t;
    std::regex ff("pts_time:([0-9.]+)");
    for (std::sregex_iterator it(log.begin(), log.end(), ff), end; it != end; ++it) t.push_back(std::stod((*it)[1]));
    std::regex gst("chain .*pts: (\\d+):(\\d+):([0-9.]+),");
    for (std::sregex_iterator it(log.begin(), log.end(), gst), end; it != end; ++it)
        t.push_back(std::stod((*it)[1]) * 3600 + std::stod((*it)[2]) * 60 + std::stod((*it)[3]));
    return t;
}

TEST_F(RtspPlayers, FourMixedClientsEachGetTheFullFrameRate) {
    // The rate each player sees is the number of decoded frames over the span
    // of their time stamps: frames are stamped with their capture time, so
    // lost packets show as missing frames. GStreamer is asked for the RTP
    // time stamps as they are (buffer-mode=none), not retimed by arrival.
    const int frames = 100;
    struct Player {
        std::string name;
        std::vector<std::string> argv;
    };
    std::vector<Player> list;
    for (std::string transport : {"udp", "tcp"}) {
        list.push_back({"ffmpeg " + transport,
                        {"ffmpeg", "-hide_banner", "-loglevel", "info", "-rtsp_transport", transport, "-i", kUrl,
                         "-frames:v", std::to_string(frames), "-vf", "showinfo", "-fps_mode", "passthrough", "-f",
                         "null", "-"}});
        list.push_back({"gstreamer " + transport,
                        {"gst-launch-1.0", "-v", "rtspsrc", "location=" + std::string(kUrl), "protocols=" + transport,
                         "buffer-mode=none", "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "identity", "silent=false",
                         "!", "fakesink", "num-buffers=" + std::to_string(frames)}});
    }
    std::vector<std::future<ProcResult>> players;
    for (const auto& p : list) {
        // Each task gets its own copy of the argument vector.
        auto argv = p.argv;
        players.push_back(std::async(std::launch::async, [argv] { return run(argv, 30000); }));
    }
    for (size_t i = 0; i < players.size(); i++) {
        SCOPED_TRACE(list[i].name);
        ProcResult r = players[i].get();
        EXPECT_EQ(r.status, 0) << r.err;
        // ffmpeg's showinfo lines go to stderr and gst-launch -v prints to stdout, so both streams
        // are searched.
        std::vector<double> t = frameTimes(r.out + r.err);
        ASSERT_GE(t.size(), (size_t)frames);
        // The rate is taken over the first `frames` stamps. For example, 100 frames spanning 3.96
        // s give 99 / 3.96 = 25 fps. A lost frame widens the span that 100 decoded frames cover
        // and so lowers the rate.
        double fps = (frames - 1) / (t[frames - 1] - t[0]);
        EXPECT_GE(fps, 24.0);
    }
}

// Only the receive buffer size is chosen; the timeout and port are connectServer's defaults.
int connectSmall(int rcvbuf) { return connectServer(rcvbuf); }

// Sends one request and reads its response (headers and body).
std::string request(int fd, const std::string& text) {
    // A short send gives an empty string, and callers then find no "200 OK".
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != (ssize_t)text.size()) return "";
    std::string resp;
    char c;
    while (resp.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) resp += c;
    std::smatch m;
    if (std::regex_search(resp, m, std::regex("Content-Length: (\\d+)"))) {
        size_t n = std::stoul(m[1]);
        std::string body(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t k = recv(fd, &body[got], n - got, 0);
            if (k <= 0) break;
            got += (size_t)k;
        }
        resp += body;
    }
    return resp;
}

// Takes the hex session id, or an empty string if there is none. In that case a following PLAY
// carries an empty Session header.
std::string sessionOf(const std::string& resp) {
    std::smatch m;
    return std::regex_search(resp, m, std::regex("Session: ([0-9A-F]+)")) ? m[1].str() : "";
}

TEST_F(RtspPlayers, StalledTcpReaderThenReadsOnlyWholeFrames) {
    // The noisy 640x480 clip gives large frames, and the 4096-byte receive buffer fills quickly,
    // so the server's queue backs up soon after the test stops reading.
    streamer->switchTo(clip(640, 480, true));
    int fd = connectSmall(4096);
    ASSERT_GE(fd, 0);
    ASSERT_NE(request(fd, "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n").find("200 OK"),
              std::string::npos);
    std::string setup = request(fd,
                                "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 2\r\n"
                                "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_NE(setup.find("200 OK"), std::string::npos) << setup;
    std::string play =
        request(fd, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\nSession: " + sessionOf(setup) + "\r\n\r\n");
    ASSERT_NE(play.find("200 OK"), std::string::npos) << play;

    // Stop reading long enough for the server's queue to overrun.
    std::this_thread::sleep_for(std::chrono::seconds(5));

    // Everything after the PLAY response must be whole "$" frames.
    Bytes data;
    // Reads for two seconds, or until recv returns 0 or an error.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    uint8_t buf[65536];
    while (std::chrono::steady_clock::now() < until) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    close(fd);
    size_t pos = 0, rtp = 0, rtcp = 0;
    // Each interleaved frame is '$', a channel byte, a 16-bit big-endian length and the payload.
    // For example, 24 00 05 A0 is channel 0 with 1440 bytes.
    while (pos + 4 <= data.size()) {
        // Any byte other than '$' at a frame boundary means a frame was cut partway and another
        // began.
        ASSERT_EQ(data[pos], '$') << "at byte " << pos;
        uint8_t channel = data[pos + 1];
        size_t len = (size_t)data[pos + 2] << 8 | data[pos + 3];
        if (pos + 4 + len > data.size()) break;  // the last frame may be cut by our own read window
        const uint8_t* p = &data[pos + 4];
        if (channel == 0) {
            // 13 is the 12-byte RTP header plus one payload byte. 0x80 is version 2 with no
            // padding, extension or CSRCs. 96 is the payload type with the marker bit masked off.
            ASSERT_GE(len, 13u);
            ASSERT_LE(len, 1456u);
            EXPECT_EQ(p[0], 0x80);
            EXPECT_EQ(p[1] & 0x7F, 96);
            rtp++;
        } else {
            // A sender report and a source description in one compound packet.
            ASSERT_EQ(channel, 1);
            // A sender report with no report blocks is 28 bytes: header, SSRC and 20 bytes of
            // sender info. The source description therefore starts at offset 28, and its packet
            // type is its second byte.
            ASSERT_GT(len, 28u + 8u);
            EXPECT_EQ(p[1], 200);
            EXPECT_EQ(p[28 + 1], 202);
            rtcp++;
        }
        pos += 4 + len;
    }
    // More than 100 RTP packets in the two-second window show the stream kept flowing after the
    // overrun.
    EXPECT_GT(rtp, 100u);
    EXPECT_GE(rtcp, 1u);
}

// A TCP relay between a player and the server that stops carrying the
// server's bytes for a while, as a congested link would.
class StallingRelay {
public:
    // Binds and listens on the given loopback port, then starts the relay thread. The thread runs
    // even if bind or listen failed; ok() reports that failure.
    StallingRelay(int listenPort, std::chrono::milliseconds after, std::chrono::milliseconds stall) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)listenPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(listener_, (sockaddr*)&a, sizeof a) == 0 && listen(listener_, 1) == 0;
        thread_ = std::thread([this, after, stall] { relay(after, stall); });
    }
    // Setting stop_ ends the relay within one poll period (100 ms while waiting for the player, 20
    // ms while relaying), so join does not wait long.
    ~StallingRelay() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    bool ok() const { return ok_; }
    bool stalled() const { return stalled_; }

private:
    // Accepts one player and connects to the server with an 8192-byte receive buffer, so bytes
    // pile up on the server's side quickly during the hold. Times are measured from that moment.
    // With after = 2500 ms and stall = 3000 ms, server bytes are held from 2.5 s to 5.5 s. The
    // player's bytes keep flowing to the server the whole time.
    void relay(std::chrono::milliseconds after, std::chrono::milliseconds stall) {
        pollfd lp{listener_, POLLIN, 0};
        while (!stop_ && poll(&lp, 1, 100) == 0) {
        }
        if (stop_) return;
        int player = accept(listener_, nullptr, nullptr);
        int server = connectSmall(8192);
        auto start = std::chrono::steady_clock::now();
        char buf[16384];
        while (!stop_) {
            auto elapsed = std::chrono::steady_clock::now() - start;
            bool holding = elapsed >= after && elapsed < after + stall;
            if (holding) stalled_ = true;
            // While holding, the server socket is polled for no events, so its data stays unread.
            // poll still reports POLLHUP, which the check below acts on.
            pollfd p[2] = {{player, POLLIN, 0}, {server, (short)(holding ? 0 : POLLIN), 0}};
            if (poll(p, 2, 20) < 0) break;
            if (p[0].revents & POLLIN) {
                ssize_t n = recv(player, buf, sizeof buf, 0);
                // A closed side or a short send ends the relay, and both sockets are closed.
                if (n <= 0 || send(server, buf, (size_t)n, MSG_NOSIGNAL) != n) break;
            }
            if (p[1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = recv(server, buf, sizeof buf, 0);
                if (n <= 0 || send(player, buf, (size_t)n, MSG_NOSIGNAL) != n) break;
            }
        }
        close(player);
        close(server);
    }
    // stop_ and stalled_ are atomic because the relay thread and the test thread both use them.
    int listener_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false}, stalled_{false};
    std::thread thread_;
};

TEST_F(RtspPlayers, TcpPlayerBehindACongestedLinkDecodesWithoutErrors) {
    streamer->switchTo(clip(640, 480, true));
    // The 8-second playback runs through the whole 2.5 s to 5.5 s hold. relay.stalled() confirms
    // that the hold did happen.
    StallingRelay relay(8554, std::chrono::milliseconds(2500), std::chrono::milliseconds(3000));
    ASSERT_TRUE(relay.ok());
    // -xerror: the first broken picture or stream error ends ffmpeg with a failure.
    ProcResult r = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-xerror", "-rtsp_transport", "tcp", "-i",
                        "rtsp://127.0.0.1:8554/live", "-t", "8", "-f", "null", "-"},
                       30000);
    EXPECT_TRUE(relay.stalled());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(RtspPlayers, StalledReaderIsDroppedAfterTheStallTimeout) {
    // Both values are in microseconds: a 60 s request timeout and a 1 s stall timeout. The loop
    // applies them on its next tick.
    streamer->setTimeouts(60'000'000, 1'000'000);
    streamer->switchTo(clip(640, 480, true));
    // A 2048-byte receive buffer, and no reads after PLAY, leave the server's queue for this
    // client full.
    int fd = connectSmall(2048);
    ASSERT_GE(fd, 0);
    std::string setup = request(fd,
                                "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 1\r\n"
                                "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    request(fd, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\nSession: " + sessionOf(setup) + "\r\n\r\n");
    // The client must first be counted, so that reaching zero afterwards means it was dropped
    // rather than never admitted.
    ASSERT_TRUE(waitFor([&] { return streamer->clients() == 1; }, 2000));
    EXPECT_TRUE(waitFor([&] { return streamer->clients() == 0; }, 10000));
    close(fd);
}

TEST_F(RtspPlayers, ResolutionChangeReachesPlayingAndNewClients) {
    auto big = clip(640, 480);
    auto probe = std::async(std::launch::async, [] {
        return run({"ffmpeg", "-hide_banner", "-loglevel", "info", "-rtsp_transport", "tcp", "-i", kUrl, "-frames:v",
                    "120", "-vf", "showinfo", "-fps_mode", "passthrough", "-f", "null", "-"},
                   30000);
    });
    ASSERT_TRUE(waitFor([&] { return streamer->playing() == 1; }, 10000));
    // The count is taken once the probe is playing, so at least 30 small frames go out before the
    // switch.
    uint64_t at = streamer->framesSent();
    ASSERT_TRUE(waitFor([&] { return streamer->framesSent() >= at + 30; }, 5000));
    streamer->switchTo(big);
    ProcResult r = probe.get();
    EXPECT_EQ(r.status, 0) << r.err;

    // Frame sizes in the order shown; once the new size appears it stays.
    std::vector<std::string> sizes;
    std::regex re(" s:(\\d+x\\d+) ");
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), re), end; it != end; ++it) sizes.push_back((*it)[1]);
    ASSERT_GE(sizes.size(), 120u) << r.err;
    EXPECT_EQ(sizes.front(), "320x240");
    auto first = std::find(sizes.begin(), sizes.end(), "640x480");
    ASSERT_NE(first, sizes.end());
    EXPECT_EQ(std::count(first, sizes.end(), "320x240"), 0);

    // A new client's SDP carries the new parameter sets.
    Bytes sps, pps;
    // The parameter sets are read from the first access unit of the new clip, the first one the
    // Streamer sends after the switch. NAL type 7 is a sequence parameter set and type 8 a picture
    // parameter set.
    for (auto& nal : nalUnits(big[0])) {
        if ((nal[0] & 0x1F) == 7) sps = nal;
        if ((nal[0] & 0x1F) == 8) pps = nal;
    }
    char spsText[128], ppsText[128];
    // The encoder writes into 128-byte buffers and returns nullptr when it fails.
    ASSERT_NE(rtsp_base64_encode(spsText, sizeof spsText, sps.data(), sps.size()), nullptr);
    ASSERT_NE(rtsp_base64_encode(ppsText, sizeof ppsText, pps.data(), pps.size()), nullptr);
    int fd = connectSmall(65536);
    ASSERT_GE(fd, 0);
    std::string sdp = request(fd, "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    close(fd);
    // The SDP must list the new sets as base64 SPS, a comma, then base64 PPS.
    EXPECT_NE(sdp.find(std::string("sprop-parameter-sets=") + spsText + "," + ppsText), std::string::npos) << sdp;
}

TEST_F(RtspPlayers, IdleConnectionsGiveWayToANewcomer) {
    // With a limit of two, the two silent connections fill the server. The third connection must
    // then push out a, the older idle one.
    streamer->setMaxClients(2);
    int a = connectSmall(65536), b = connectSmall(65536);
    ASSERT_TRUE(waitFor([&] { return streamer->clients() == 2; }, 2000));
    int c = connectSmall(65536);
    ASSERT_GE(c, 0);
    // The oldest idle connection is closed; the newcomer is served.
    char byte;
    // A result of 0 or less means the connection was closed or the read failed.
    EXPECT_LE(recv(a, &byte, 1, 0), 0);
    EXPECT_NE(request(c, "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n").find("200 OK"),
              std::string::npos);
    EXPECT_NE(request(b, "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n").find("200 OK"),
              std::string::npos);
    close(a);
    close(b);
    close(c);
}

}  // namespace
