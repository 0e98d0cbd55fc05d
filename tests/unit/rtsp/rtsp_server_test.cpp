// The server's answers to raw clients on port 554 (each test in its own
// network namespace). The test thread drives the event loop itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "rtsp_internal.h"

namespace {

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        demo = rtsp_create_demo(554);
        ASSERT_NE(demo, nullptr);
        session = rtsp_new_h264_session(demo, "/live");
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        for (int fd : fds) close(fd);
        if (demo) rtsp_del_demo(demo);
    }
    int connectClient(const char* addr = "127.0.0.1") {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(554);
        inet_pton(AF_INET, addr, &a.sin_addr);
        EXPECT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
        fds.push_back(fd);
        pump(2);
        return fd;
    }
    void pump(int rounds = 1) {
        for (int i = 0; i < rounds; i++) rtsp_do_event(demo);
    }
    // Runs the loop until the client has a whole response, or 2 s pass.
    std::string response(int fd) {
        std::string got;
        for (int i = 0; i < 400; i++) {
            pump();
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5) == 1) {
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) return got + "<closed>";
                got.append(buf, (size_t)n);
            }
            size_t end = got.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::smatch m;
            size_t body = 0;
            std::string head = got.substr(0, end);
            if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)"))) body = std::stoul(m[1]);
            if (got.size() >= end + 4 + body) return got;
        }
        return got;
    }
    std::string ask(int fd, const std::string& req) {
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        return response(fd);
    }
    static int status(const std::string& resp) {
        return resp.size() > 12 && resp.compare(0, 9, "RTSP/1.0 ") == 0 ? std::stoi(resp.substr(9, 3)) : -1;
    }
    static std::string sessionOf(const std::string& resp) {
        std::smatch m;
        return std::regex_search(resp, m, std::regex("Session: ([0-9A-F]{8})")) ? m[1].str() : "";
    }
    std::string setupUdp(int fd, int port, int cseq = 2) {
        return ask(fd, "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                           "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
                           std::to_string(port + 1) + "\r\n\r\n");
    }
    bool closedByServer(int fd) {
        for (int i = 0; i < 200; i++) {
            pump();
            char c;
            ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
            usleep(5000);
        }
        return false;
    }
    rtsp_demo* demo = nullptr;
    rtsp_session* session = nullptr;
    std::vector<int> fds;
};

TEST_F(Server, StatusCodes) {
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"no cseq", "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\n\r\n", 400},
        {"accept without sdp", "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\nAccept: application/rtsl\r\n\r\n",
         406},
        {"unknown path", "DESCRIBE rtsp://127.0.0.1/other RTSP/1.0\r\nCSeq: 1\r\n\r\n", 454},
        {"root does not select /live", "DESCRIBE rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n", 454},
        {"play before setup", "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n", 455},
        {"pause before setup", "PAUSE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n", 455},
        {"no transport", "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 461},
        {"tcp without interleaved",
         "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast\r\n\r\n", 461},
        {"udp without client_port",
         "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast\r\n\r\n", 461},
        {"client_port 0",
         "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=0-1\r\n\r\n",
         461},
        {"client_port 65535",
         "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=65535\r\n\r\n",
         461},
        {"interleaved 255",
         "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=255-256\r\n\r\n",
         461},
        {"audio track of a video-only session",
         "SETUP rtsp://127.0.0.1/live/track2 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000\r\n\r\n",
         461},
        {"unsupported method", "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 9\r\n\r\n", 501},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectClient();
        std::string resp = ask(fd, c.request);
        EXPECT_EQ(status(resp), c.status) << resp;
        if (c.request.find("CSeq:") != std::string::npos)
            EXPECT_NE(resp.find("CSeq: "), std::string::npos) << "CSeq echoed";
        close(fd);
        fds.pop_back();
        pump(2);
    }
}

TEST_F(Server, SessionRulesAfterSetup) {
    int fd = connectClient();
    std::string setup = setupUdp(fd, 5000);
    ASSERT_EQ(status(setup), 200) << setup;
    EXPECT_TRUE(std::regex_search(
        setup, std::regex("Transport: RTP/AVP;ssrc=[0-9A-F]{8};unicast;client_port=5000-5001;server_port=49152-49153")))
        << setup;
    std::string id = sessionOf(setup);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(status(ask(fd, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\n\r\n")), 454);
    EXPECT_EQ(status(ask(fd, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\nSession: 0BADBAD0\r\n\r\n")), 454);
    EXPECT_EQ(status(ask(fd, "PLAY rtsp://127.0.0.1/other RTSP/1.0\r\nCSeq: 4\r\nSession: " + id + "\r\n\r\n")), 451);
    EXPECT_EQ(status(ask(fd, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 5\r\nSession: " + id + "\r\n\r\n")), 200);
    EXPECT_EQ(demo->clients_head->state, 2);
    EXPECT_EQ(status(ask(fd, "TEARDOWN rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 6\r\nSession: " + id + "\r\n\r\n")),
              200);
    EXPECT_EQ(demo->clients_head->state, 0);
    EXPECT_EQ(demo->clients_head->vrtp, nullptr);
    // A later SETUP gets a new session id.
    std::string again = setupUdp(fd, 5002, 7);
    EXPECT_NE(sessionOf(again), id);
}

TEST_F(Server, DescribeCarriesTheSessionUrlAndLearntParameterSets) {
    int fd = connectClient();
    std::string before = ask(fd, "DESCRIBE rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    EXPECT_EQ(status(before), 200);
    EXPECT_NE(before.find("a=control:rtsp://127.0.0.1:554/live\r\n"), std::string::npos) << before;
    EXPECT_NE(before.find("a=fmtp:96 packetization-mode=1\r\na=control:rtsp://127.0.0.1:554/live/track1\r\n"),
              std::string::npos);
    const uint8_t frame[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80,
                             0, 0, 1,    0x65, 0x88, 0x80, 0x10};
    ASSERT_EQ(rtsp_tx_video(session, frame, sizeof frame, 0), (int)sizeof frame);
    std::string after = ask(fd, "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_NE(after.find("sprop-parameter-sets=Z0IAHg==,aM44gA==\r\n"), std::string::npos) << after;
}

TEST_F(Server, SplitAndBatchedRequests) {
    int fd = connectClient();
    std::string req = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    send(fd, req.data(), 20, 0);
    pump(3);
    std::string resp = ask(fd, req.substr(20));
    EXPECT_EQ(status(resp), 200);
    EXPECT_NE(resp.find("Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN\r\n"), std::string::npos);
    std::string two = req + "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    send(fd, two.data(), two.size(), 0);
    // Both answers come out of one round of the loop.
    pump();
    std::string both;
    char buf[4096];
    for (int i = 0; i < 100 && both.find("CSeq: 2\r\n") == std::string::npos; i++) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) both.append(buf, (size_t)n);
        usleep(1000);
    }
    EXPECT_NE(both.find("CSeq: 1\r\n"), std::string::npos);
    EXPECT_NE(both.find("CSeq: 2\r\n"), std::string::npos);
}

TEST_F(Server, ClientsThatMustGo) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"unparseable", "HELLO\r\n\r\n"},
        {"content length past the buffer", "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 5000\r\n\r\n"},
        {"negative content length", "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n"},
        {"buffer full without a message", "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\n" + std::string(1100, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectClient();
        send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(closedByServer(fd));
    }
    EXPECT_EQ(rtsp_client_count(demo), 0);
}

TEST_F(Server, SilentClientIsDroppedAfterTheRequestTimeout) {
    rtsp_set_timeouts(demo, 100000, 0);
    int fd = connectClient();
    EXPECT_TRUE(closedByServer(fd));
}

TEST_F(Server, OversizedInterleavedFramesArePassedOver) {
    int fd = connectClient();
    std::string frame = std::string("$\x01\x08\x00", 4) + std::string(2048, 'z');
    send(fd, frame.data(), frame.size(), 0);
    pump(5);
    EXPECT_EQ(status(ask(fd, "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200);
}

TEST_F(Server, FailedTransportGives500) {
    int fd = connectClient();
    std::string req =
        "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=5000\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), (ssize_t)req.size());
    usleep(10000);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    // No descriptor left for the RTP sockets while the server handles it.
    int probe = dup(0);
    rlimit low = {(rlim_t)probe, old.rlim_max};
    close(probe);
    setrlimit(RLIMIT_NOFILE, &low);
    pump(3);
    setrlimit(RLIMIT_NOFILE, &old);
    std::string resp = response(fd);
    EXPECT_EQ(status(resp), 500) << resp;
}

TEST_F(Server, SecondSessionOverlappingAPathIsRefused) {
    EXPECT_EQ(rtsp_new_session(demo, "/live/hd"), nullptr);
    EXPECT_EQ(rtsp_new_session(demo, "/"), nullptr);
    EXPECT_NE(rtsp_new_session(demo, "/lives"), nullptr);
    EXPECT_EQ(rtsp_path_match("/live", "/live/track1"), 1);
    EXPECT_EQ(rtsp_path_match("/live/track1", "/live"), 0);
    EXPECT_EQ(rtsp_path_match("/live", "/liv"), 0);
}

TEST_F(Server, SecondBindOfThePortFails) { EXPECT_EQ(rtsp_create_demo(554), nullptr); }

// RTP reaches a UDP player; a port change is taken only from its own address.
TEST_F(Server, UdpPortChangeOnlyFromTheClientsAddress) {
    int rtp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rtp, (sockaddr*)&a, sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(rtp, (sockaddr*)&a, &len);
    int port = ntohs(a.sin_port);
    int fd = connectClient();
    std::string setup = setupUdp(fd, port);
    ASSERT_EQ(status(setup), 200);
    ASSERT_EQ(status(ask(fd, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\nSession: " + sessionOf(setup) + "\r\n\r\n")),
              200);
    rtp_connection* c = demo->clients_head->vrtp;
    ASSERT_NE(c, nullptr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(c->udp_localport[0]);

    // From another loopback address: ignored.
    int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
    ASSERT_EQ(bind(stranger, (sockaddr*)&other, sizeof other), 0);
    sendto(stranger, "x", 1, 0, (sockaddr*)&server, sizeof server);
    pump(5);
    usleep(10000);
    pump(5);
    EXPECT_EQ(c->udp_peerport[0], port);

    // From the client's own address on a new port (a NAT rebinding): taken.
    int moved = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in m{};
    m.sin_family = AF_INET;
    m.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(moved, (sockaddr*)&m, sizeof m), 0);
    len = sizeof m;
    getsockname(moved, (sockaddr*)&m, &len);
    sendto(moved, "x", 1, 0, (sockaddr*)&server, sizeof server);
    for (int i = 0; i < 50 && c->udp_peerport[0] == port; i++) {
        pump();
        usleep(2000);
    }
    EXPECT_EQ(c->udp_peerport[0], ntohs(m.sin_port));

    const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    rtsp_tx_video(session, frame, sizeof frame, 0);
    uint8_t pkt[1500];
    timeval tv{1, 0};
    setsockopt(moved, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(moved, pkt, sizeof pkt, 0);
    ASSERT_EQ(n, 12 + 4);
    EXPECT_EQ(pkt[12], 0x65);
    EXPECT_EQ((uint32_t)(pkt[8] << 24 | pkt[9] << 16 | pkt[10] << 8 | pkt[11]), c->ssrc);
    close(rtp);
    close(stranger);
    close(moved);
}

}  // namespace
