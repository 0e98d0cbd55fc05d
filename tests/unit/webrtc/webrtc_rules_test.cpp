// Scope matching, the winning scoped configuration, connection classes and
// the conversions of the WebRTC service, as tables.
#include <gtest/gtest.h>

#include "h264_sample.h"
#include "webrtc_ttl_rules.h"

using namespace RURaDizo::NSQmService;
using Type = ClientConnectionType;

namespace {

// Builds a sample from a list of ints, each narrowed to one byte, so the tables can be written as
// plain numbers.
rtc::binary bytes(std::initializer_list<int> list) {
    rtc::binary out;
    for (int b : list) out.push_back(std::byte(b));
    return out;
}

// The expected outputs below never begin with 0x55, so every case also checks that
// ConvertStartCodesToLengthPrefixed replaces what is in the output buffer rather than appending to
// it; "no start code", for instance, must give an empty buffer, not {0x55}.
rtc::binary convert(const rtc::binary& in) {
    rtc::binary out{std::byte(0x55)};  // a reused buffer starts over
    ConvertStartCodesToLengthPrefixed(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out);
    return out;
}

// Fills the scoped configuration in the same field order as the fallback below: the
// has-configuration flag as 0 or 1, then plan, video, 15, 0 and finally the scope that is matched
// against the connection type.
ClientTtlRecord record(const std::string& id, int scope, Type type, uint8_t plan, bool hasConfig = true,
                       int video = 2) {
    ClientTtlRecord r;
    r.clientId = id;
    r.connectionType = type;
    r.scoped = {static_cast<uint8_t>(hasConfig), plan, video, 15, 0, scope};
    return r;
}

}  // namespace

// Read from the table: scope 0 and 1 take TURN, 2 takes STUN, 3 takes P2P, 4 takes STUN and TURN,
// and 5 takes all three. Connecting counts only for scopes 0, 1, 4 and 5, and only when
// allowConnecting is set. Any other scope, such as 6 or -1, matches nothing.
TEST(WebRtcRules, ScopeMatchesConnection) {
    struct Case {
        int scope;
        Type type;
        bool allowConnecting;
        bool match;
    } cases[] = {
        {0, Type::TURN, false, true},        {0, Type::Connecting, true, true},   {0, Type::STUN, false, false},
        {1, Type::TURN, false, true},        {1, Type::STUN, false, false},       {1, Type::P2P, false, false},
        {1, Type::Connecting, true, true},   {1, Type::Connecting, false, false}, {2, Type::STUN, false, true},
        {2, Type::TURN, false, false},       {2, Type::Connecting, true, false},  {3, Type::P2P, false, true},
        {3, Type::STUN, false, false},       {3, Type::Connecting, true, false},  {4, Type::STUN, false, true},
        {4, Type::TURN, false, true},        {4, Type::P2P, false, false},        {4, Type::Connecting, true, true},
        {5, Type::P2P, false, true},         {5, Type::STUN, false, true},        {5, Type::TURN, false, true},
        {5, Type::Connecting, true, true},   {5, Type::Connecting, false, false}, {6, Type::TURN, true, false},
        {-1, Type::Connecting, true, false},
    };
    for (const auto& c : cases) {
        // The trace names the row through ConnectionTypeText, so a failing row can be found
        // without an index.
        SCOPED_TRACE("scope " + std::to_string(c.scope) + " type " + ConnectionTypeText(c.type) +
                     (c.allowConnecting ? " connecting counts" : ""));
        EXPECT_EQ(ScopeMatchesConnection(c.scope, c.type, c.allowConnecting), c.match);
    }
}

TEST(WebRtcRules, HighestPriorityScopedConfig) {
    // When no record qualifies, this configuration comes back unchanged, which is why the "0/1"
    // rows read its plan and video.
    const ClientScopedVideoConfig fallback{0, 0, 1, 10, 0, 4};
    struct Case {
        const char* name;
        std::vector<ClientTtlRecord> records;
        bool found;
        std::string winnerPlanVideo;  // "plan/video"
    } cases[] = {
        {"none", {}, false, "0/1"},
        {"higher plan wins", {record("a", 5, Type::P2P, 3, true, 1), record("b", 5, Type::TURN, 5, true, 3)}, true,
         "5/3"},
        {"equal plans: first registered",
         {record("a", 4, Type::STUN, 2, true, 2), record("b", 4, Type::TURN, 2, true, 3)}, true, "2/2"},
        {"connecting ignored", {record("a", 5, Type::Connecting, 9, true, 3)}, false, "0/1"},
        {"no configuration ignored", {record("a", 4, Type::STUN, 9, false, 3)}, false, "0/1"},
        {"scope must match", {record("a", 2, Type::TURN, 9, true, 3), record("b", 1, Type::TURN, 1, true, 2)},
         true, "1/2"},
        {"plan compared unsigned", {record("a", 5, Type::P2P, 1, true, 1), record("b", 5, Type::P2P, 200, true, 2)},
         true, "200/2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // found starts true, so the rows that expect false show that the function clears the flag
        // rather than leaving it as it was.
        bool found = true;
        // Records that are Connecting, that lack a configuration, or whose scope does not match
        // their own type are skipped. Among the rest the highest plan wins and a tie goes to the
        // earlier record. In the last row 200 beats 1, so plans compare as unsigned bytes.
        auto result = HighestPriorityScopedConfig(c.records, fallback, &found);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(std::to_string(result.plan) + "/" + std::to_string(result.video), c.winnerPlanVideo);
    }
}

TEST(WebRtcRules, ConnectionClassesAndCloudCodes) {
    struct Case {
        int local, remote;
        Type type;
    } cases[] = {
        {4, 1, Type::TURN}, {1, 4, Type::TURN}, {2, 4, Type::TURN}, {2, 1, Type::STUN}, {1, 3, Type::STUN},
        {1, 1, Type::P2P},  {1, 0, Type::P2P},  {0, 0, Type::P2P},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.local) + "/" + std::to_string(c.remote));
        // A 4 on either side gives TURN. Otherwise a 2 or 3 on either side gives STUN. Anything
        // else is P2P, so {2, 4} is TURN and {2, 1} is STUN.
        EXPECT_EQ(ClassifyConnection(c.local, c.remote), c.type);
    }
    // Candidate types 1 to 4 keep their value, 0 becomes 5, and anything else, such as 7 or -1,
    // becomes 0.
    const std::pair<int, int> codes[] = {{0, 5}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {7, 0}, {-1, 0}};
    for (const auto& [candidate, code] : codes) {
        SCOPED_TRACE(candidate);
        EXPECT_EQ(TranslateWebRTCConnectionTypeToProtobufEnum(candidate), code);
    }
}

TEST(WebRtcRules, MessageTypesAndTexts) {
    EXPECT_STREQ(translateWebRtcMsgTypeUintToString(1), "request");
    EXPECT_STREQ(translateWebRtcMsgTypeUintToString(2), "answer");
    EXPECT_STREQ(translateWebRtcMsgTypeUintToString(4), "candidate");
    // EXPECT_STREQ needs a real pointer, so an unnamed message type must give an empty string,
    // never null.
    EXPECT_STREQ(translateWebRtcMsgTypeUintToString(3), "");
    EXPECT_STREQ(translateWebRtcMsgTypeUintToString(0), "");
    EXPECT_EQ(ScopeText(4), "TURN & STUN");
    EXPECT_EQ(ScopeText(9), "Unknown: 9");
    EXPECT_EQ(ConnectionTypeText(static_cast<Type>(7)), "Undefined: 7");
    // Videos 1 to 3 map to qualities 5 to 7 with their names. Any other value falls back to
    // quality 5 and "Unknown".
    const std::pair<int, std::pair<int, const char*>> videos[] = {
        {1, {5, "SD"}}, {2, {6, "HD"}}, {3, {7, "FHD"}}, {0, {5, "Unknown"}}, {4, {5, "Unknown"}}};
    for (const auto& [video, expected] : videos) {
        SCOPED_TRACE(video);
        EXPECT_EQ(VideoProtobufToQuality(video), expected.first);
        EXPECT_EQ(VideoProtobufToString(video), expected.second);
    }
}

TEST(WebRtcRules, OfferLosesCandidateLinesAndEndsLinesWithCrlf) {
    const std::string sdp =
        "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\na=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\n"
        "a=end-of-candidates\r\na=mid:video-stream\na=ice-ufrag:x";
    // Both candidate lines are dropped. The bare "\n" after the mid line and the unterminated last
    // line both come out ending in CRLF.
    EXPECT_EQ(StripCandidateLines(sdp), "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\na=mid:video-stream\r\na=ice-ufrag:x\r\n");
    EXPECT_EQ(StripCandidateLines(""), "");
}

TEST(WebRtcRules, StartCodesBecomeLengthPrefixes) {
    struct Case {
        const char* name;
        rtc::binary in;
        rtc::binary out;
    } cases[] = {
        {"4-byte then 3-byte start code", bytes({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}),
         bytes({0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 2, 0x68, 0xBB})},
        {"bytes before the first start code dropped", bytes({9, 9, 0, 0, 1, 0x65, 1, 2}),
         bytes({0, 0, 0, 3, 0x65, 1, 2})},
        {"no start code", bytes({1, 2, 3, 4, 5}), bytes({})},
        {"empty", bytes({}), bytes({})},
        {"start code in the last three bytes stays in the unit", bytes({0, 0, 1, 0x41, 7, 0, 0, 1}),
         bytes({0, 0, 0, 5, 0x41, 7, 0, 0, 1})},
        {"empty unit between start codes skipped", bytes({0, 0, 1, 0, 0, 1, 0x09, 0x10}),
         bytes({0, 0, 0, 2, 0x09, 0x10})},
        {"start code alone", bytes({0, 0, 0, 1}), bytes({})},
        {"zero before a 3-byte code ends the unit there", bytes({0, 0, 1, 0x41, 0, 0, 0, 1, 0x42}),
         bytes({0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x42})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convert(c.in), c.out);
    }
}

TEST(WebRtcRules, KeyFramesAreTheAccessUnitsWithAnIdrSlice) {
    struct Case {
        const char* name;
        rtc::binary sample;
        bool key;
    } cases[] = {
        {"parameter sets, then an IDR slice",
         bytes({0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 2, 0x65, 0x88}), true},
        {"an IDR slice with another reference level", bytes({0, 0, 0, 2, 0x25, 0x88}), true},
        {"a P slice", bytes({0, 0, 0, 2, 0x41, 0x9A}), false},
        {"parameter sets alone", bytes({0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 0xCE}), false},
        {"a length past the end", bytes({0, 0, 0, 9, 0x41, 0, 0, 0, 2, 0x65, 0x88}), false},
        {"empty", bytes({}), false},
    };
    // Each unit's type is the low five bits of its first byte: 0x65 and 0x25 both give 5, an IDR
    // slice. A length of 9 that runs past the end stops the walk before the later 0x65, so that
    // sample is not a key frame.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsKeyFrame(c.sample), c.key);
    }
}
