// The RTSP message parser and builder.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "rtsp_msg.h"

namespace {

// Owns one message for the length of a test: the constructor initialises it and the destructor
// frees it, so each case starts from a fresh struct and nothing a parse allocated outlives the
// test.
struct Msg {
    rtsp_msg_s m;
    Msg() { rtsp_msg_init(&m); }
    ~Msg() { rtsp_msg_free(&m); }
    // Returns what the parser returns: the size of the first whole message or interleaved frame, 0
    // when more bytes are needed, or -1 on an error; the cast to int limits the input to INT_MAX
    // bytes.
    int parse(const std::string& s) { return rtsp_msg_parse_from_array(&m, s.data(), (int)s.size()); }
};

TEST(RtspMsg, ParsesRequestLinesAndHeaders) {
    Msg a;
    std::string opt = "OPTIONS rtsp://192.168.1.5/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_EQ(a.parse(opt), (int)opt.size());
    EXPECT_EQ(a.m.type, RTSP_MSG_TYPE_REQUEST);
    EXPECT_EQ(a.m.method, RTSP_MSG_METHOD_OPTIONS);
    EXPECT_STREQ(a.m.uri.host, "192.168.1.5");
    // A URI without an explicit port leaves port at 0, with no default port filled in.
    EXPECT_EQ(a.m.uri.port, 0);
    EXPECT_STREQ(a.m.uri.path, "/live");
    uint32_t cseq = 0;
    // The getter returns 0 on success and writes the value through the pointer.
    EXPECT_EQ(rtsp_msg_get_cseq(&a.m, &cseq), 0);
    EXPECT_EQ(cseq, 1u);

    Msg b;
    std::string desc =
        "DESCRIBE rtsp://cam:8554/live/ RTSP/1.0\r\nCSeq: 7\r\nAccept: application/sdp, application/rtsl\r\n"
        "Authorization: Basic dXNlcjpwYXNz\r\nUser-Agent: LibVLC/3.0\r\nX-Other: 1\r\nSession: 1234ABCD;timeout=60\r\n\r\n";
    // Unknown headers such as X-Other are passed over without failing the parse, so the whole
    // string is still consumed.
    ASSERT_EQ(b.parse(desc), (int)desc.size());
    EXPECT_EQ(b.m.uri.port, 8554);
    EXPECT_STREQ(b.m.uri.path, "/live/");
    // Accept is kept as one number summarising the recognised media types; this pair of types
    // yields 3.
    EXPECT_EQ(b.m.accept, 3u);
    EXPECT_STREQ(b.m.user_agent, "LibVLC/3.0");
    uint32_t session = 0;
    EXPECT_EQ(rtsp_msg_get_session(&b.m, &session), 0);
    // The session id is read as hexadecimal, and the ;timeout parameter after it does not become
    // part of the id.
    EXPECT_EQ(session, 0x1234ABCDu);
}

struct FrameCase {
    const char* name;
    std::string bytes;
    int expected;  // frame size, 0 incomplete, -1 error
};

TEST(RtspMsg, FrameSizeAndParseResults) {
    const std::string body10 = "OPTIONS rtsp://h/live RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\n";
    // Interleaved binary frame: '$', channel 1, then a 16-bit big-endian length 0x001C = 28, so
    // the whole frame is 4 + 28 = 32 bytes, and the same bytes cut to 31 must give 0.
    std::string frame28 = std::string("$\x01\x00\x1C", 4) + std::string(28, 'x');
    // A body counts only after the blank line: 10 declared and 5 present gives 0. A line with no
    // CRLF is still awaited at 200 bytes but fails at 300. Version 2.0 parses so a caller can
    // answer it. Example total: the version row is 32 + 9 + 2 = 43 bytes, and the lower-case
    // length row is 67 header bytes plus the 4-byte body, 71.
    const FrameCase cases[] = {
        {"body incomplete", body10 + "12345", 0},
        {"body complete", body10 + "1234567890", (int)body10.size() + 10},
        {"interleaved complete", frame28, 32},
        {"interleaved short", frame28.substr(0, 31), 0},
        {"300 bytes without CRLF", std::string(300, 'A'), -1},
        {"200 bytes without CRLF", std::string(200, 'A'), 0},
        {"version 2.0 parses, to be answered 505", "OPTIONS rtsp://h/live RTSP/2.0\r\nCSeq: 1\r\n\r\n", 43},
        {"no version", "OPTIONS rtsp://h/live HTTP/1.1\r\nCSeq: 1\r\n\r\n", -1},
        {"other protocol status", "HTTP/1.1 200 OK\r\nCSeq: 1\r\n\r\n", -1},
        {"unknown content type", "OPTIONS rtsp://h/live RTSP/1.0\r\nCSeq: 1\r\nContent-Type: text/plain\r\n\r\n", 69},
        {"lower-case content length",
         "SET_PARAMETER rtsp://h/live RTSP/1.0\r\nCSeq: 1\r\ncontent-length:4\r\n\r\nab\r\n", 71},
        {"negative length", "OPTIONS rtsp://h/live RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -5\r\n\r\n", -1},
        {"huge length", "OPTIONS rtsp://h/live RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999999\r\n\r\n", -1},
        {"length past the buffer", "OPTIONS rtsp://h/live RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 1000\r\n\r\n", -1},
        {"bad cseq", "OPTIONS rtsp://h/live RTSP/1.0\r\nCSeq: x\r\n\r\n", -1},
        {"unknown method", "FETCH rtsp://h/live RTSP/1.0\r\nCSeq: 1\r\n\r\n", -1},
        {"bad port", "OPTIONS rtsp://h:99999/live RTSP/1.0\r\nCSeq: 1\r\n\r\n", -1},
        {"response", "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", 28},
    };
    // Each case gets its own Msg so state left by a failed parse cannot reach the next row, and
    // SCOPED_TRACE names the row that fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Msg m;
        EXPECT_EQ(m.parse(c.bytes), c.expected);
    }
}

TEST(RtspMsg, HeaderNamesIgnoreCaseAndBlanks) {
    Msg m;
    // Header names match without regard to case and blanks around the colon are skipped ("cseq:7"
    // has none, "SESSION :  " has extra); the Content-Type value also matches without regard to
    // case.
    ASSERT_GT(m.parse("GET_PARAMETER * RTSP/1.0\r\ncseq:7\r\nSESSION :  1234ABCD\r\ncontent-type: Text/Parameters\r\n"
                      "Content-Length: 0\r\n\r\n"),
              0);
    uint32_t cseq = 0, session = 0;
    EXPECT_EQ(rtsp_msg_get_cseq(&m.m, &cseq), 0);
    EXPECT_EQ(cseq, 7u);
    EXPECT_EQ(rtsp_msg_get_session(&m.m, &session), 0);
    EXPECT_EQ(session, 0x1234ABCDu);
    EXPECT_EQ(m.m.content_type, RTSP_MSG_CONTENT_TYPE_PARAMETERS);
    // A "*" request target is stored as the path itself.
    EXPECT_STREQ(m.m.uri.path, "*");
    EXPECT_EQ(m.m.version, RTSP_MSG_VERSION_1_0);
}

TEST(RtspMsg, SessionCarriesItsTimeout) {
    Msg m;
    // Status 200 gives the reason "OK"; with no CSeq set, the built text has no CSeq line.
    rtsp_msg_set_response(&m.m, 200);
    rtsp_msg_set_session(&m.m, 0x12345678);
    // The timeout is appended to the Session header as ;timeout=60, after the id printed as eight
    // upper-case hex digits.
    rtsp_msg_set_session_timeout(&m.m, 60);
    char out[256];
    // The builder returns a positive length and, as the string comparison shows, NUL-terminates
    // the text.
    ASSERT_GT(rtsp_msg_build_to_array(&m.m, out, sizeof out), 0);
    EXPECT_STREQ(out, "RTSP/1.0 200 OK\r\nSession: 12345678;timeout=60\r\n\r\n");
}

// Expected results for one Transport value: the parsed type, the flag set, and the port or channel
// that should be stored.
struct TransportCase {
    const char* who;
    const char* value;
    int type;
    uint32_t flags;
    uint32_t port;
};

TEST(RtspMsg, TransportFormsOfRealPlayers) {
    // Both a port pair and a single port set the client port flag and store the first port; the
    // parser keeps 70000 unchanged, so port range is not checked at this stage.
    const TransportCase cases[] = {
        {"ffmpeg udp", "RTP/AVP/UDP;unicast;client_port=5000-5001", RTSP_MSG_TRANSPORT_TYPE_RTP_AVP,
         RTSP_MSG_TRANSPORT_FLAG_UNICAST | RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT, 5000},
        {"ffmpeg tcp", "RTP/AVP/TCP;unicast;interleaved=0-1", RTSP_MSG_TRANSPORT_TYPE_RTP_AVP_TCP,
         RTSP_MSG_TRANSPORT_FLAG_UNICAST | RTSP_MSG_TRANSPORT_FLAG_INTERLEAVED, 0},
        {"gstreamer udp", "RTP/AVP;unicast;client_port=41234-41235", RTSP_MSG_TRANSPORT_TYPE_RTP_AVP,
         RTSP_MSG_TRANSPORT_FLAG_UNICAST | RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT, 41234},
        {"gstreamer tcp", "RTP/AVP/TCP;unicast;interleaved=2-3", RTSP_MSG_TRANSPORT_TYPE_RTP_AVP_TCP,
         RTSP_MSG_TRANSPORT_FLAG_UNICAST | RTSP_MSG_TRANSPORT_FLAG_INTERLEAVED, 2},
        {"single port", "RTP/AVP;unicast;client_port=5000", RTSP_MSG_TRANSPORT_TYPE_RTP_AVP,
         RTSP_MSG_TRANSPORT_FLAG_UNICAST | RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT, 5000},
        {"out of range kept", "RTP/AVP;unicast;client_port=70000-70001", RTSP_MSG_TRANSPORT_TYPE_RTP_AVP,
         RTSP_MSG_TRANSPORT_FLAG_UNICAST | RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT, 70000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        Msg m;
        ASSERT_GT(m.parse(std::string("SETUP rtsp://h/live/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: ") + c.value +
                          "\r\n\r\n"),
                  0);
        rtsp_msg_transport_s t;
        ASSERT_EQ(rtsp_msg_get_transport(&m.m, &t), 0);
        EXPECT_EQ(t.type, c.type);
        EXPECT_EQ(t.flags, c.flags);
        // Only one of client_port and interleaved applies to a given type, so the row's number is
        // compared with the field its type uses.
        EXPECT_EQ(c.type == RTSP_MSG_TRANSPORT_TYPE_RTP_AVP ? t.client_port : t.interleaved, c.port);
    }
    Msg bad;
    // An unknown transport profile makes the whole request fail to parse, not just the transport
    // lookup.
    EXPECT_EQ(bad.parse("SETUP rtsp://h/live RTSP/1.0\r\nCSeq: 2\r\nTransport: RAW/RAW/UDP\r\n\r\n"), -1);
}

TEST(RtspMsg, BuildsResponses) {
    Msg m;
    // Code 299 maps to the reason text "Option not support" in the status line.
    rtsp_msg_set_response(&m.m, 299);
    rtsp_msg_set_cseq(&m.m, 4);
    rtsp_msg_set_session(&m.m, 0x12345678);
    // The builder writes each given port as a pair with the next one: 5000 becomes 5000-5001 and
    // 49152 becomes 49152-49153, with the ssrc in upper-case hex.
    rtsp_msg_set_transport_udp(&m.m, 0x22345678, 5000, 49152);
    // Public takes a bit mask indexed by the method enum and lists the set bits by name, joined by
    // ", ".
    rtsp_msg_set_public(&m.m, (1u << RTSP_MSG_METHOD_OPTIONS) | (1u << RTSP_MSG_METHOD_TEARDOWN));
    rtsp_msg_set_server(&m.m, "rtsp_demo");
    rtsp_msg_set_content_type(&m.m, RTSP_MSG_CONTENT_TYPE_SDP);
    // Content-Length is set apart from the body; both are 3 here, so the output ends right after
    // "v=0".
    rtsp_msg_set_content_length(&m.m, 3);
    rtsp_msg_set_body(&m.m, "v=0", 3);
    char buf[1024];
    int n = rtsp_msg_build_to_array(&m.m, buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, n),
              "RTSP/1.0 299 Option not support\r\nCSeq: 4\r\nSession: 12345678\r\n"
              "Transport: RTP/AVP;ssrc=22345678;unicast;client_port=5000-5001;server_port=49152-49153\r\n"
              "Public: OPTIONS, TEARDOWN\r\nServer: rtsp_demo\r\nContent-Type: application/sdp\r\n"
              "Content-Length: 3\r\n\r\nv=0");
    // A message that does not fit is not cut short.
    EXPECT_EQ(rtsp_msg_build_to_array(&m.m, buf, 100), -1);

    Msg t;
    rtsp_msg_set_response(&t.m, 200);
    // Channel 0 is written as interleaved=0-1, the next channel following it.
    rtsp_msg_set_transport_tcp(&t.m, 0xABCDEF01, 0);
    n = rtsp_msg_build_to_array(&t.m, buf, sizeof buf);
    EXPECT_NE(std::string(buf, n).find("Transport: RTP/AVP/TCP;ssrc=ABCDEF01;interleaved=0-1\r\n"), std::string::npos);

    // Parse what was built: the round trip keeps the fields.
    Msg back;
    // Parsing the built text back consumes all n bytes, and the status and channel survive the
    // round trip.
    ASSERT_EQ(rtsp_msg_parse_from_array(&back.m, buf, n), n);
    EXPECT_EQ(back.m.status, 200u);
    EXPECT_EQ(back.m.transport.interleaved, 0u);
}

// The Authorization value is replaced by *** so the credential bytes do not appear, CR and LF show
// as two-character escapes, and other control bytes such as ESC become \x1B in upper-case hex, so
// the text cannot drive a terminal.
TEST(RtspMsg, LogTextMasksAuthorizationAndEscapesControls) {
    std::string req = "DESCRIBE rtsp://h/live RTSP/1.0\r\nAuthorization: Basic c2VjcmV0\r\nX: \x1b[2J\r\n\r\n";
    char out[512];
    // The output size bounds what is written; the result is then read as a NUL-terminated string.
    rtsp_msg_log_text(out, sizeof out, req.data(), (int)req.size());
    std::string s = out;
    EXPECT_EQ(s.find("c2VjcmV0"), std::string::npos);
    EXPECT_NE(s.find("Authorization: ***\\r\\n"), std::string::npos) << s;
    EXPECT_EQ(s.find('\x1b'), std::string::npos);
    EXPECT_NE(s.find("\\x1B[2J"), std::string::npos);
}

}  // namespace
