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

// Fixture with one server and one video session per test; client sockets are tracked in fds so
// TearDown can close them.
class Server : public ::testing::Test {
protected:
    void SetUp() override {
        // Binds the server on port 554; every test connects over loopback to that port.
        demo = rtsp_create_demo(554);
        ASSERT_NE(demo, nullptr);
        // Registers an H.264 session at "/live", the only path the requests below can select.
        session = rtsp_new_h264_session(demo, "/live");
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override {
        // Clients still in fds are closed before the server is deleted; a test that closes a
        // client itself pops it from fds first so it is not closed twice.
        for (int fd : fds) close(fd);
        if (demo) rtsp_del_demo(demo);
    }
    // Opens a blocking TCP connection, tracks it for TearDown and runs two rounds so the server
    // accepts it before the test sends anything.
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
        // One call to rtsp_do_event is one round of the server loop; the server does nothing
        // between calls, since this thread drives it.
        for (int i = 0; i < rounds; i++) rtsp_do_event(demo);
    }
    // Runs the loop until the client has a whole response, or 2 s pass.
    std::string response(int fd) {
        std::string got;
        // 400 rounds with a 5 ms poll each give the 2 s limit; the answer is whole once the blank
        // line and, if Content-Length is present, that many body bytes have arrived.
        for (int i = 0; i < 400; i++) {
            pump();
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5) == 1) {
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                // EOF or a receive error ends the wait, marked by "<closed>" so status() finds no
                // status line.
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
        // MSG_NOSIGNAL keeps a send on a connection the server has closed from raising SIGPIPE in
        // the test process.
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        return response(fd);
    }
    static int status(const std::string& resp) {
        // Reads the three digits after "RTSP/1.0 "; any other text, including "<closed>", gives
        // -1, and "RTSP/1.0 454 ..." gives 454.
        return resp.size() > 12 && resp.compare(0, 9, "RTSP/1.0 ") == 0 ? std::stoi(resp.substr(9, 3)) : -1;
    }
    static std::string sessionOf(const std::string& resp) {
        std::smatch m;
        // Finds only an id of exactly eight upper-case hex digits; an empty string means none was
        // found.
        return std::regex_search(resp, m, std::regex("Session: ([0-9A-F]{8})")) ? m[1].str() : "";
    }
    std::string setupUdp(int fd, int port, int cseq = 2) {
        // Asks for the given RTP port and the next for RTCP: port 5000 gives
        // client_port=5000-5001.
        return ask(fd, "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                           "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
                           std::to_string(port + 1) + "\r\n\r\n");
    }
    bool closedByServer(int fd) {
        // Up to 200 rounds 5 ms apart, about 1 s: a read of 0 is an orderly close and an error
        // other than EAGAIN a reset, while a byte read just continues the wait.
        for (int i = 0; i < 200; i++) {
            pump();
            char c;
            ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
            usleep(5000);
        }
        return false;
    }
    // TearDown deletes only demo; session is not freed separately.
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
    // Ports 0 and 65535 and channel 255 are all refused with 461, as are a track the session lacks
    // and multicast; an unknown parameter in GET_PARAMETER or SET_PARAMETER gets 451, while an
    // empty body or no body is a plain 200.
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
        {"unsupported method", "ANNOUNCE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 9\r\n\r\n", 501},
        {"keep-alive GET_PARAMETER", "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 9\r\n\r\n", 200},
        {"GET_PARAMETER with an empty text/parameters body",
         "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 9\r\nContent-Type: text/parameters\r\n"
         "Content-Length: 2\r\n\r\n\r\n",
         200},
        {"GET_PARAMETER of an unknown parameter",
         "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 9\r\nContent-Type: text/parameters\r\n"
         "Content-Length: 13\r\n\r\npacket_loss\r\n",
         451},
        {"SET_PARAMETER of an unknown parameter",
         "SET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 9\r\nContent-Type: text/parameters\r\n"
         "Content-Length: 11\r\n\r\nbarparam: 1",
         451},
        {"empty SET_PARAMETER", "SET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 9\r\n\r\n", 200},
        {"OPTIONS *", "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n", 200},
        {"other version", "OPTIONS rtsp://127.0.0.1/live RTSP/2.0\r\nCSeq: 9\r\n\r\n", 505},
        {"lower-case header names", "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\ncseq: 9\r\n\r\n", 200},
        {"multicast",
         "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 9\r\nTransport: RTP/AVP;multicast;port=5000-5001\r\n\r\n",
         461},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectClient();
        std::string resp = ask(fd, c.request);
        EXPECT_EQ(status(resp), c.status) << resp;
        // The echo check looks for "CSeq:" with that exact case, so the row without CSeq and the
        // lower-case row are not checked.
        if (c.request.find("CSeq:") != std::string::npos)
            EXPECT_NE(resp.find("CSeq: "), std::string::npos) << "CSeq echoed";
        close(fd);
        // The fd leaves fds so TearDown does not close it again, and two rounds let the server
        // drop the connection before the next row.
        fds.pop_back();
        pump(2);
    }
}

TEST_F(Server, SessionRulesAfterSetup) {
    int fd = connectClient();
    std::string setup = setupUdp(fd, 5000);
    ASSERT_EQ(status(setup), 200) << setup;
    // A UDP SETUP answer reports the server port pair 49152-49153 and an ssrc of eight hex digits.
    EXPECT_TRUE(std::regex_search(
        setup, std::regex("Transport: RTP/AVP;ssrc=[0-9A-F]{8};unicast;client_port=5000-5001;server_port=49152-49153")))
        << setup;
    std::string id = sessionOf(setup);
    ASSERT_FALSE(id.empty());
    // Without a Session header or with a foreign id PLAY gets 454, while the right id on a path
    // other than the session's gets 451.
    EXPECT_EQ(status(ask(fd, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\n\r\n")), 454);
    EXPECT_EQ(status(ask(fd, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\nSession: 0BADBAD0\r\n\r\n")), 454);
    EXPECT_EQ(status(ask(fd, "PLAY rtsp://127.0.0.1/other RTSP/1.0\r\nCSeq: 4\r\nSession: " + id + "\r\n\r\n")), 451);
    EXPECT_EQ(status(ask(fd, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 5\r\nSession: " + id + "\r\n\r\n")), 200);
    // The only client is clients_head: its state is 2 after PLAY and 0 after TEARDOWN, which also
    // releases its RTP connection.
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
    // The control attribute repeats the URL as the client wrote it, port included, and the track
    // URL adds "/track1".
    std::string before = ask(fd, "DESCRIBE rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    EXPECT_EQ(status(before), 200);
    EXPECT_NE(before.find("a=control:rtsp://127.0.0.1:554/live\r\n"), std::string::npos) << before;
    EXPECT_NE(before.find("a=fmtp:96 packetization-mode=1\r\na=control:rtsp://127.0.0.1:554/live/track1\r\n"),
              std::string::npos);
    const uint8_t frame[] = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80,
                             0, 0, 1,    0x65, 0x88, 0x80, 0x10};
    // rtsp_tx_video returns the number of bytes taken; this frame carries parameter sets, so the
    // server learns them before the second DESCRIBE.
    ASSERT_EQ(rtsp_tx_video(session, frame, sizeof frame, 0), (int)sizeof frame);
    std::string after = ask(fd, "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    // Once learnt, the parameter sets appear in the SDP, which the first answer lacked.
    EXPECT_NE(after.find("sprop-parameter-sets=Z0IAHg==,aM44gA==\r\n"), std::string::npos) << after;
}

TEST_F(Server, SplitAndBatchedRequests) {
    int fd = connectClient();
    std::string req = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // Only the first 20 bytes go out and three rounds pass; the server must hold the partial
    // request until the rest arrives.
    send(fd, req.data(), 20, 0);
    pump(3);
    std::string resp = ask(fd, req.substr(20));
    EXPECT_EQ(status(resp), 200);
    // Public lists all eight supported methods in this order.
    EXPECT_NE(resp.find("Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, SET_PARAMETER, GET_PARAMETER\r\n"),
              std::string::npos);
    std::string two = req + "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    send(fd, two.data(), two.size(), 0);
    // Both answers come out of one round of the loop.
    pump();
    std::string both;
    char buf[4096];
    // Up to 100 reads 1 ms apart, stopping as soon as the second answer is seen.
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
    // Rows: a first line that is not RTSP, a length the buffer cannot hold, a negative length, and
    // a request line followed by 1100 bytes with no CRLF.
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
    // Each rejected connection was removed, so no client remains.
    EXPECT_EQ(rtsp_client_count(demo), 0);
}

TEST_F(Server, SilentClientIsDroppedAfterTheRequestTimeout) {
    // A short request timeout closes a connection that never sends; only the first timeout is set
    // here.
    rtsp_set_timeouts(demo, 100000, 0);
    int fd = connectClient();
    EXPECT_TRUE(closedByServer(fd));
}

TEST_F(Server, OversizedInterleavedFramesArePassedOver) {
    int fd = connectClient();
    // '$', channel 1, length 0x0800 = 2048: a 2052-byte frame, longer than the input that filled
    // the buffer in ClientsThatMustGo, so the server must skip it rather than hold it.
    std::string frame = std::string("$\x01\x08\x00", 4) + std::string(2048, 'z');
    send(fd, frame.data(), frame.size(), 0);
    pump(5);
    // After the skip, the next request on the same connection is parsed normally.
    EXPECT_EQ(status(ask(fd, "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200);
}

TEST_F(Server, FailedTransportGives500) {
    int fd = connectClient();
    std::string req =
        "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=5000\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), (ssize_t)req.size());
    // The pause lets the request reach the server's socket before the limit drops.
    usleep(10000);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    // No descriptor left for the RTP sockets while the server handles it.
    int probe = dup(0);
    rlimit low = {(rlim_t)probe, old.rlim_max};
    close(probe);
    setrlimit(RLIMIT_NOFILE, &low);
    pump(3);
    // The old limit comes back right after the rounds so the rest of the test can open descriptors
    // again.
    setrlimit(RLIMIT_NOFILE, &old);
    std::string resp = response(fd);
    // Failing to open the RTP sockets is answered with 500 rather than by dropping the client.
    EXPECT_EQ(status(resp), 500) << resp;
}

TEST_F(Server, SecondSessionOverlappingAPathIsRefused) {
    // A new path may neither lie under an existing one ("/live/hd") nor contain it ("/"), but
    // "/lives" only shares letters with "/live" and is allowed.
    EXPECT_EQ(rtsp_new_session(demo, "/live/hd"), nullptr);
    EXPECT_EQ(rtsp_new_session(demo, "/"), nullptr);
    EXPECT_NE(rtsp_new_session(demo, "/lives"), nullptr);
    // rtsp_path_match is 1 when the second path lies under the first, not the reverse, and a
    // shorter second path such as "/liv" does not match.
    EXPECT_EQ(rtsp_path_match("/live", "/live/track1"), 1);
    EXPECT_EQ(rtsp_path_match("/live/track1", "/live"), 0);
    EXPECT_EQ(rtsp_path_match("/live", "/liv"), 0);
}

// Port 554 is already held by the fixture's server, so a second server on it cannot be created.
TEST_F(Server, SecondBindOfThePortFails) { EXPECT_EQ(rtsp_create_demo(554), nullptr); }

// RTP reaches a UDP player; a port change is taken only from its own address.
TEST_F(Server, UdpPortChangeOnlyFromTheClientsAddress) {
    // The player's RTP socket, bound to port 0 so the kernel picks a free port, which getsockname
    // reads back.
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
    // The client's RTP connection; udp_localport[0] is the server's RTP port, the target of the
    // datagrams below.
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
    // Rounds before and after a short sleep give the datagram time to arrive and be handled, so an
    // unchanged port means it was ignored, not missed.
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
    // Up to 50 rounds 2 ms apart for the server to adopt the new port.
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
    // One RTP packet: a 12-byte header and the 4-byte unit with its start code removed.
    ASSERT_EQ(n, 12 + 4);
    EXPECT_EQ(pkt[12], 0x65);
    EXPECT_EQ((uint32_t)(pkt[8] << 24 | pkt[9] << 16 | pkt[10] << 8 | pkt[11]), c->ssrc);
    close(rtp);
    close(stranger);
    close(moved);
}

// Packets of one RTP stream as a player receives them.
struct Rtp {
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    bool marker;
    std::vector<uint8_t> payload;
};
// Reads only the fixed 12-byte header: marker is the top bit of byte 1, sequence bytes 2-3,
// timestamp 4-7, SSRC 8-11, all big-endian; everything after byte 12 becomes payload, so n must be
// at least 12.
Rtp parseRtp(const uint8_t* p, size_t n) {
    Rtp r;
    r.marker = (p[1] & 0x80) != 0;
    r.seq = (uint16_t)(p[2] << 8 | p[3]);
    r.ts = (uint32_t)(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
    r.ssrc = (uint32_t)(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]);
    r.payload.assign(p + 12, p + n);
    return r;
}

// A start code, the header byte and len - 1 filler bytes, 4 + len bytes in all; filler cycles
// through 1 to 250 and is never 0, so it cannot form a start code inside the unit.
std::vector<uint8_t> nal(uint8_t header, size_t len) {
    std::vector<uint8_t> v = {0, 0, 0, 1, header};
    for (size_t i = 1; i < len; i++) v.push_back((uint8_t)(1 + i % 250));
    return v;
}
// Three units, two of four bytes and a slice of sliceLen, so idrFrame(5000) is 8 + 8 + 5004 = 5020
// bytes.
std::vector<uint8_t> idrFrame(size_t sliceLen) {
    std::vector<uint8_t> f = nal(0x67, 4), pps = nal(0x68, 4), slice = nal(0x65, sliceLen);
    f[5] = 0x42, f[6] = 0x00, f[7] = 0x1e;
    f.insert(f.end(), pps.begin(), pps.end());
    f.insert(f.end(), slice.begin(), slice.end());
    return f;
}

// port is read and written: 0 asks for any free port and the chosen one is stored back; -1 means
// bind failed, e.g. when the requested port is taken. Reads time out after 1 s so a missing packet
// fails instead of hanging.
int udpSocket(int* port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)*port);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

TEST_F(Server, TenPipelinedRequestsAreAnsweredInOneRound) {
    int fd = connectClient();
    std::string all;
    for (int i = 1; i <= 10; i++) all += "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
    // All ten requests go in one send; the 20 ms sleep lets them all arrive before the single
    // round.
    ASSERT_EQ(send(fd, all.data(), all.size(), 0), (ssize_t)all.size());
    usleep(20000);
    pump();
    std::string got;
    char buf[8192];
    for (int i = 0; i < 50; i++) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, (size_t)n);
        usleep(1000);
    }
    for (int i = 1; i <= 10; i++) EXPECT_NE(got.find("CSeq: " + std::to_string(i) + "\r\n"), std::string::npos) << i;
}

TEST_F(Server, SessionHeaderCarriesTheEnforcedTimeout) {
    int fd = connectClient();
    std::string setup = setupUdp(fd, 5000);
    EXPECT_TRUE(std::regex_search(setup, std::regex("Session: [0-9A-F]{8};timeout=60\r\n"))) << setup;
    std::string keep = ask(fd, "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\nSession: " + sessionOf(setup) +
                                   "\r\n\r\n");
    EXPECT_EQ(status(keep), 200);
    EXPECT_NE(keep.find(";timeout=60\r\n"), std::string::npos) << keep;
}

TEST_F(Server, ConnectionWithoutAFirstRequestIsClosedSoon) {
    // The silent connection is dropped by this short limit while the one that sent OPTIONS stays,
    // leaving one client.
    rtsp_set_first_request_timeout(demo, 100000);
    int silent = connectClient();
    int talking = connectClient();
    EXPECT_EQ(status(ask(talking, "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200);
    EXPECT_TRUE(closedByServer(silent));
    EXPECT_EQ(rtsp_client_count(demo), 1);
}

TEST_F(Server, NewcomerReplacesTheOldestIdleConnectionNeverAPlayingOne) {
    // Two slots: playing takes one, and idle, which only asks OPTIONS, takes the other.
    rtsp_set_max_clients(demo, 2);
    int playing = connectClient();
    std::string setup = setupUdp(playing, 5000);
    ASSERT_EQ(status(ask(playing, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\nSession: " + sessionOf(setup) +
                                      "\r\n\r\n")),
              200);
    int idle = connectClient();
    EXPECT_EQ(status(ask(idle, "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n")), 200);
    int newcomer = connectClient();
    // The newcomer's arrival closes idle, the oldest connection that is not playing, instead of
    // being refused.
    EXPECT_TRUE(closedByServer(idle));
    std::string s2 = setupUdp(newcomer, 5002);
    ASSERT_EQ(status(s2), 200) << s2;
    ASSERT_EQ(status(ask(newcomer, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\nSession: " + sessionOf(s2) +
                                       "\r\n\r\n")),
              200);
    // Both slots play: a third is refused and the two keep their sessions.
    int refused = connectClient();
    // With both slots playing no one can be replaced, so the new connection is closed and the
    // count stays 2.
    EXPECT_TRUE(closedByServer(refused));
    EXPECT_EQ(rtsp_client_count(demo), 2);
    // The first player's session still answers, so the refusal did not disturb it.
    EXPECT_EQ(status(ask(playing, "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 4\r\nSession: " +
                                      sessionOf(setup) + "\r\n\r\n")),
              200);
}

// One IDR access unit through the server as a UDP player sees it: parameter
// sets and a fragmented slice, one marker, consecutive sequence numbers, and a
// compound sender report with a CNAME.
TEST_F(Server, OneIdrOnTheWire) {
    int rtpPort = 0;
    // RTCP goes to the RTP port + 1, so that port is bound as well; if it is taken the test stops
    // at the assertion.
    int rtp = udpSocket(&rtpPort);
    int rtcpPort = rtpPort + 1;
    int rtcp = udpSocket(&rtcpPort);
    ASSERT_GE(rtcp, 0) << "port above the RTP port taken";
    int fd = connectClient();
    std::string setup = setupUdp(fd, rtpPort);
    ASSERT_EQ(status(ask(fd, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\nSession: " + sessionOf(setup) + "\r\n\r\n")),
              200);
    std::vector<uint8_t> p = nal(0x41, 300);
    // A client starts at a key frame: this P-frame is not sent to it.
    ASSERT_GT(rtsp_tx_video(session, p.data(), (int)p.size(), 1000000), 0);
    std::vector<uint8_t> idr = idrFrame(5000);
    // Every packet of this unit must carry 1040000 × 90000 / 1000000 = 93600 as its timestamp.
    ASSERT_GT(rtsp_tx_video(session, idr.data(), (int)idr.size(), 1040000), 0);
    std::vector<Rtp> pkts;
    uint8_t buf[2000];
    // Six packets expected: the two short units sent whole, then four fragments of the 5004-byte
    // slice.
    for (int i = 0; i < 6; i++) {
        ssize_t n = recv(rtp, buf, sizeof buf, 0);
        ASSERT_GT(n, 12) << i;
        pkts.push_back(parseRtp(buf, (size_t)n));
    }
    // A non-blocking read must find nothing more, so the earlier P frame was never sent.
    EXPECT_EQ(recv(rtp, buf, sizeof buf, MSG_DONTWAIT), -1) << "nothing more";
    ASSERT_EQ(pkts.size(), 6u);
    EXPECT_EQ(pkts[0].payload[0], 0x67);
    EXPECT_EQ(pkts[1].payload[0], 0x68);
    for (size_t i = 0; i < pkts.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pkts[i].marker, i + 1 == pkts.size());
        EXPECT_EQ(pkts[i].ts, 93600u);
        EXPECT_EQ(pkts[i].ssrc, demo->clients_head->vrtp->ssrc);
        // The difference is taken in uint16_t so a wrap from 65535 to 0 still counts as 1.
        if (i) EXPECT_EQ((uint16_t)(pkts[i].seq - pkts[i - 1].seq), 1);
    }
    // FU-A: start bit on the first fragment, end bit on the last.
    for (size_t i = 2; i < 6; i++) {
        // Fragments carry indicator type 28 and, in the second byte, the fragmented unit's type 5.
        EXPECT_EQ(pkts[i].payload[0] & 0x1F, 28);
        EXPECT_EQ(pkts[i].payload[1] & 0x1F, 5);
        EXPECT_EQ((pkts[i].payload[1] & 0x80) != 0, i == 2);
        EXPECT_EQ((pkts[i].payload[1] & 0x40) != 0, i == 5);
    }
    // The sender report with no report blocks is 28 bytes (8 of header and SSRC, 20 of sender
    // info); the SDES follows with its item type at 36, length at 37 and text from 38.
    ssize_t n = recv(rtcp, buf, sizeof buf, 0);
    ASSERT_GT(n, 28 + 8);
    EXPECT_EQ(buf[1], 200);
    EXPECT_EQ(buf[28 + 1], 202) << "SDES follows the sender report";
    EXPECT_EQ(buf[28 + 8], 1) << "CNAME item";
    // RTCP lengths count 32-bit words minus one, so a length field of 5 means 24 bytes; sender
    // report plus SDES must fill the datagram.
    int sdesLen = 4 * ((buf[28 + 2] << 8 | buf[28 + 3]) + 1);
    EXPECT_EQ(n, 28 + sdesLen) << "lengths cover the whole compound packet";
    std::string cname((char*)buf + 28 + 10, buf[28 + 9]);
    EXPECT_EQ(cname.rfind("rtsp@", 0), 0u) << cname;
    close(rtp);
    close(rtcp);
}

// A TCP player that stops reading falls behind; once it reads again, it gets
// whole access units and resumes at a key frame after its gap.
TEST_F(Server, StalledTcpReaderResumesAtAKeyFrame) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A 4096-byte receive buffer lets the server's send side back up quickly while the test does
    // not read.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(554);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
    fds.push_back(fd);
    pump(2);
    std::string setup =
        ask(fd, "SETUP rtsp://127.0.0.1/live/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n");
    ASSERT_EQ(status(setup), 200);
    ASSERT_EQ(status(ask(fd, "PLAY rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\nSession: " + sessionOf(setup) + "\r\n\r\n")),
              200);
    // Ten seconds of frames, an IDR each second, without the client reading.
    uint64_t t = 0;
    // 250 frames 40000 apart with a key frame every 25th, so ten of them; a round after each lets
    // the server keep trying to send.
    for (int i = 0; i < 250; i++, t += 40000) {
        std::vector<uint8_t> f = i % 25 == 0 ? idrFrame(20000) : nal(0x41, 6000 + i);
        ASSERT_GT(rtsp_tx_video(session, f.data(), (int)f.size(), t), 0);
        pump();
    }
    // Now it reads everything; frames keep coming.
    std::vector<uint8_t> stream;
    uint8_t buf[65536];
    for (int i = 0; i < 100; i++, t += 40000) {
        std::vector<uint8_t> f = i % 25 == 0 ? idrFrame(20000) : nal(0x41, 6000 + i);
        rtsp_tx_video(session, f.data(), (int)f.size(), t);
        pump();
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) stream.insert(stream.end(), buf, buf + n);
    }
    // Walk the interleaved frames (RTCP on channel 1 is passed over).
    size_t pos = 0;
    std::vector<Rtp> pkts;
    // Each interleaved frame is '$', channel, 16-bit big-endian length and payload; channel 0
    // carries RTP, and other channels are skipped.
    while (pos + 4 <= stream.size()) {
        ASSERT_EQ(stream[pos], '$') << pos;
        size_t len = (size_t)(stream[pos + 2] << 8 | stream[pos + 3]);
        ASSERT_LE(pos + 4 + len, stream.size());
        if (stream[pos + 1] == 0) pkts.push_back(parseRtp(&stream[pos + 4], len));
        pos += 4 + len;
    }
    ASSERT_FALSE(pkts.empty());
    EXPECT_EQ(pkts.front().payload[0], 0x67) << "starts at a key frame";
    int gaps = 0;
    for (size_t i = 1; i < pkts.size(); i++) {
        // Any jump other than 1 is where the server dropped data; each such gap must follow a
        // packet with the marker and precede the start of a key frame.
        if ((uint16_t)(pkts[i].seq - pkts[i - 1].seq) == 1) continue;
        gaps++;
        SCOPED_TRACE(i);
        EXPECT_TRUE(pkts[i - 1].marker) << "the gap follows a whole access unit";
        EXPECT_EQ(pkts[i].payload[0], 0x67) << "and is followed by a key frame";
    }
    EXPECT_GE(gaps, 1) << "the reader did fall behind";
    EXPECT_TRUE(pkts.back().marker || pkts.size() > 10);
}

}  // namespace
