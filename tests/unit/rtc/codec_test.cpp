// SDP answers, candidates, ICE server URLs and DCEP: the pure codecs.
#include "impl/dcep.hpp"
#include "rtc/candidate.hpp"
#include "rtc/configuration.hpp"
#include "rtc/description.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace rtc;

namespace {

// The shape of a real answer (aiortc), with its candidates.
const char* kAnswer =
    "v=0\r\n"
    "o=- 3912345678 3912345678 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video-stream data\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=video 40125 UDP/TLS/RTP/SAVPF 102\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=recvonly\r\n"
    "a=mid:video-stream\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=rtcp-mux\r\n"
    "a=ssrc:2244 cname:1b1a7d5c\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=candidate:8a7b0e3d1c 1 udp 2130706431 127.0.0.1 40125 typ host\r\n"
    "a=candidate:1f3e 1 udp 1694498815 203.0.113.7 40125 typ srflx raddr 127.0.0.1 rport 40125\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:Wq2B\r\n"
    "a=ice-pwd:5SLRJ5jAY2b1kvxOvbHLmD\r\n"
    "a=fingerprint:sha-256 0a:1B:2c:3D:4e:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n"
    "a=setup:active\r\n"
    "m=application 40125 DTLS/SCTP 5000\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=mid:data\r\n"
    "a=sctp-port:5001\r\n"
    "a=max-message-size:65536\r\n";

}  // namespace

// The fingerprint comes back upper-cased though the text mixes cases. Each candidate takes the mid
// of the section it sits in, "video-stream". The application section is reported on its own:
// media() holds only the video section, while mids() lists both sections in their order.
TEST(RtcSdp, ParsesAnswerCredentialsRoleFingerprintAndCandidates) {
    Description answer(kAnswer, "answer");
    EXPECT_EQ(answer.type(), Description::Type::Answer);
    EXPECT_EQ(answer.typeString(), "answer");
    EXPECT_EQ(answer.iceUfrag().value_or(""), "Wq2B");
    EXPECT_EQ(answer.icePwd().value_or(""), "5SLRJ5jAY2b1kvxOvbHLmD");
    EXPECT_EQ(answer.fingerprint().value_or(""),
              "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9");
    EXPECT_EQ(answer.role(), Description::Role::Active);
    ASSERT_EQ(answer.candidates().size(), 2u);
    EXPECT_EQ(answer.candidates()[0].mid(), "video-stream");
    EXPECT_EQ(answer.candidates()[0].type(), Candidate::Type::Host);
    EXPECT_EQ(answer.candidates()[1].type(), Candidate::Type::ServerReflexive);
    EXPECT_TRUE(answer.endOfCandidates());
    ASSERT_TRUE(answer.application());
    // 5001 comes from the a=sctp-port attribute, not from the 5000 format on the m=application
    // line.
    EXPECT_EQ(answer.application()->sctpPort, 5001);
    EXPECT_EQ(answer.application()->mid, "data");
    EXPECT_EQ(answer.mids(), (std::vector<std::string>{"video-stream", "data"}));
    ASSERT_EQ(answer.media().size(), 1u);
    EXPECT_EQ(answer.media()[0].direction(), Description::Direction::RecvOnly);
}

// Every CR is removed, so each line ends in a bare LF. The ufrag must still come out as exactly
// "Wq2B", with no stray CR at its end.
TEST(RtcSdp, AcceptsBareLineFeeds) {
    std::string text = kAnswer;
    std::string lf;
    for (char c : text)
        if (c != '\r') lf += c;
    Description answer(lf, "answer");
    EXPECT_EQ(answer.iceUfrag().value_or(""), "Wq2B");
}

TEST(RtcSdp, RefusesHostileAnswers) {
    const std::string base = kAnswer;
    // Each case rewrites the first occurrence of one fragment in the good answer, so a refusal can
    // only come from that one change.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = base;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    std::string manyCandidates = base;
    // 70 extra host candidates, each on its own port from 1 to 70, so none is a duplicate of
    // another.
    for (int i = 0; i < 70; ++i) manyCandidates += "a=candidate:1 1 udp 1 10.0.0.1 " + std::to_string(i + 1) + " typ host\r\n";
    std::string manySections = base;
    // 20 extra m=audio sections on top of the two real ones.
    for (int i = 0; i < 20; ++i) manySections += "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n";
    // Examples of the numeric cases: a fingerprint of 31 bytes instead of 32, a one-character
    // ufrag, port 70000 above 65535, payload type 300 above the 7-bit RTP range of 0 to 127,
    // sctp-port 99999, a 2002-character session line, and 70000 bare newlines appended to an
    // otherwise good answer.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"no version", replaced("v=0\r\n", "")},
        {"wrong version", replaced("v=0", "v=1")},
        {"line without =", replaced("s=-", "s-")},
        {"upper-case type", replaced("s=-", "S=-")},
        {"control character", replaced("s=-", std::string("s=\x01", 3))},
        {"short fingerprint", replaced("E8:F9\r\na=setup", "E8\r\na=setup")},
        {"fingerprint not hex", replaced("0a:1B", "zz:1B")},
        {"bad setup", replaced("setup:active", "setup:sideways")},
        {"ufrag too short", replaced("ice-ufrag:Wq2B", "ice-ufrag:W")},
        {"ufrag bad characters", replaced("ice-ufrag:Wq2B", "ice-ufrag:W;2B")},
        {"candidate port", replaced("40125 typ host", "70000 typ host")},
        {"candidate type", replaced("typ host", "typ bogus")},
        {"candidate raddr not numeric", replaced("raddr 127.0.0.1", "raddr evil.example")},
        {"payload type", replaced("SAVPF 102", "SAVPF 300")},
        {"sctp-port", replaced("sctp-port:5001", "sctp-port:99999")},
        {"too many candidates", manyCandidates},
        {"too many sections", manySections},
        {"too long line", replaced("s=-", "s=" + std::string(2000, 'x'))},
        {"too large", base + std::string(70000, '\n')},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // Every case must fail with std::invalid_argument, not with some other exception and not
        // by building a partial Description.
        EXPECT_THROW(Description(text, "answer"), std::invalid_argument);
    }
}

TEST(RtcSdp, TypeNames) {
    EXPECT_EQ(Description::stringToType("answer"), Description::Type::Answer);
    EXPECT_EQ(Description::stringToType("offer"), Description::Type::Offer);
    // An unknown type name maps to Unspec rather than throwing.
    EXPECT_EQ(Description::stringToType("bogus"), Description::Type::Unspec);
    EXPECT_EQ(Description::typeToString(Description::Type::Offer), "offer");
}

TEST(RtcCandidate, ParsesFormsAndKeepsMid) {
    struct Case {
        const char* text;
        Candidate::Type type;
        Candidate::TransportType transport;
        const char* address;
        uint16_t port;
        const char* canonical;
    };
    // The four inputs come with "a=candidate:", with "candidate:", with no prefix and with a
    // trailing CRLF. Each must give the canonical "a=candidate:" form with the transport in lower
    // case. Trailing generation and ufrag attributes are dropped, while raddr/rport and tcptype
    // are kept.
    const Case cases[] = {
        {"a=candidate:1 1 UDP 2130706431 192.168.1.4 5000 typ host", Candidate::Type::Host,
         Candidate::TransportType::Udp, "192.168.1.4", 5000, "a=candidate:1 1 udp 2130706431 192.168.1.4 5000 typ host"},
        {"candidate:ab+/ 1 udp 100 ::1 9 typ srflx raddr ::1 rport 8 generation 0 ufrag x", Candidate::Type::ServerReflexive,
         Candidate::TransportType::Udp, "::1", 9, "a=candidate:ab+/ 1 udp 100 ::1 9 typ srflx raddr ::1 rport 8"},
        {"3 1 tcp 5 10.0.0.1 443 typ relay tcptype passive", Candidate::Type::Relayed,
         Candidate::TransportType::TcpPassive, "10.0.0.1", 443, "a=candidate:3 1 tcp 5 10.0.0.1 443 typ relay tcptype passive"},
        {"a=candidate:4 1 udp 7 10.0.0.2 1 typ prflx\r\n", Candidate::Type::PeerReflexive, Candidate::TransportType::Udp,
         "10.0.0.2", 1, "a=candidate:4 1 udp 7 10.0.0.2 1 typ prflx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The mid is passed separately from the line and must be kept as given.
        Candidate candidate(c.text, "video-stream");
        EXPECT_EQ(candidate.type(), c.type);
        EXPECT_EQ(candidate.transportType(), c.transport);
        EXPECT_EQ(candidate.address(), c.address);
        EXPECT_EQ(candidate.port(), c.port);
        EXPECT_TRUE(candidate.isResolved());
        EXPECT_EQ(candidate.mid(), "video-stream");
        EXPECT_EQ(std::string(candidate), c.canonical);
        // The reparsed copy has no mid, so this check requires equal candidates even when their
        // mids differ.
        EXPECT_EQ(Candidate(std::string(candidate)), candidate);
    }
    // A ".local" host is accepted as a candidate, but it is not counted as resolved.
    Candidate mdns("a=candidate:1 1 udp 1 0f1e2d3c-aaaa-bbbb-cccc-0123456789ab.local 5000 typ host");
    EXPECT_FALSE(mdns.isResolved());
}

TEST(RtcCandidate, RefusesMalformed) {
    // Each string breaks one rule: an empty line, a prefix alone, typ with no value, "type" in
    // place of "typ", component 0, sctp as transport, a priority above 32 bits (99999999999 >
    // 4294967295), a negative priority, port 65536, a non-numeric port, '!' in the address, ';' in
    // the foundation, a trailing control byte, and an unknown tcptype.
    const char* cases[] = {
        "",
        "a=candidate:",
        "a=candidate:1 1 udp 1 10.0.0.1 5000 typ",
        "a=candidate:1 1 udp 1 10.0.0.1 5000 type host",
        "a=candidate:1 0 udp 1 10.0.0.1 5000 typ host",
        "a=candidate:1 1 sctp 1 10.0.0.1 5000 typ host",
        "a=candidate:1 1 udp 99999999999 10.0.0.1 5000 typ host",
        "a=candidate:1 1 udp -1 10.0.0.1 5000 typ host",
        "a=candidate:1 1 udp 1 10.0.0.1 65536 typ host",
        "a=candidate:1 1 udp 1 10.0.0.1 5x typ host",
        "a=candidate:1 1 udp 1 ev!l 5000 typ host",
        "a=candidate:f;o 1 udp 1 10.0.0.1 5000 typ host",
        "a=candidate:1 1 udp 1 10.0.0.1 5000 typ host\x01",
        "a=candidate:1 1 tcp 1 10.0.0.1 5000 typ host tcptype sideways",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Candidate{std::string(text)}, std::invalid_argument);
    }
    // 2000 digits with no structure: refused as too long before any field is read.
    EXPECT_THROW(Candidate(std::string(2000, '1')), std::invalid_argument);
    std::string many = "a=candidate:1 1 udp 1 10.0.0.1 5000 typ host";
    // Forty extra " k v" pairs push the token count past what the parser accepts.
    for (int i = 0; i < 40; ++i) many += " k v";
    EXPECT_THROW(Candidate{many}, std::invalid_argument);
}

TEST(RtcIceServer, ParsesUrls) {
    IceServer stun("stun:stun.example.org:19302");
    EXPECT_EQ(stun.type, IceServer::Type::Stun);
    EXPECT_EQ(stun.hostname, "stun.example.org");
    EXPECT_EQ(stun.port, 19302);
    // Credentials before '@' become the username and password, and "?transport=tcp" selects the
    // TCP relay type.
    IceServer turn("turn:user:secret@192.0.2.1:3479?transport=tcp");
    EXPECT_EQ(turn.type, IceServer::Type::Turn);
    EXPECT_EQ(turn.username, "user");
    EXPECT_EQ(turn.password, "secret");
    EXPECT_EQ(turn.relayType, IceServer::RelayType::TurnTcp);
    // A "turns:" URL with no port gets 5349 and TLS as the relay type.
    EXPECT_EQ(IceServer("turns:relay.example.org").relayType, IceServer::RelayType::TurnTls);
    EXPECT_EQ(IceServer("turns:relay.example.org").port, 5349);
    // The brackets around an IPv6 literal are stripped from the stored hostname.
    EXPECT_EQ(IceServer("stun:[::1]:3478").hostname, "::1");
    // Refused: a non-ICE scheme, an empty host, port 0, a port above 65535, a port with letters in
    // it, and an unclosed bracket.
    for (const char* bad : {"http://x", "stun:", "stun:host:0", "stun:host:70000", "stun:host:12ab", "stun:[::1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(IceServer{std::string(bad)}, std::invalid_argument);
    }
    // The part-wise constructor always yields a Turn server carrying the given relay type.
    IceServer relay("relay.example.org", 443, "u", "p", IceServer::RelayType::TurnTls);
    EXPECT_EQ(relay.type, IceServer::Type::Turn);
    EXPECT_EQ(relay.relayType, IceServer::RelayType::TurnTls);
}

TEST(RtcDcep, OpenRoundTripAndAck) {
    impl::DcepOpenMessage open;
    open.label = "ping-pong";
    open.protocol = "";
    auto bytes = impl::makeDcepOpen(open);
    // 12 bytes of fixed header, then the 9 bytes of "ping-pong"; the empty protocol adds nothing.
    ASSERT_EQ(bytes.size(), 12u + 9u);
    EXPECT_EQ(bytes[0], std::byte{0x03});
    auto parsed = impl::parseDcepOpen(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->label, "ping-pong");
    // No channel type was set, so the parsed type stays 0.
    EXPECT_EQ(parsed->channelType, 0);
    // A label length running past the end is refused.
    bytes.resize(15);
    // 15 bytes hold the 12-byte header and only 3 of the 9 label bytes the header promises.
    EXPECT_FALSE(impl::parseDcepOpen(bytes.data(), bytes.size()));
    // The acknowledgement is the single type byte 0x02.
    EXPECT_EQ(impl::makeDcepAck(), binary{std::byte{0x02}});
    // Empty input yields no type at all instead of reading past the end.
    EXPECT_EQ(impl::dcepType(nullptr, 0), std::nullopt);
}
