/*
 * Tests planPayload, which turns a scanned QR text into a Plan without carrying anything out: a
 * result code, ordered steps that pair an event and argument with a voice prompt, Wi-Fi
 * credentials, an optional light mode, and log lines. Result 2 comes with setting steps, 1 with
 * accepted credentials and no steps, and 0 with a refusal and no steps. maskedForLog is tested for
 * the text a log line may show.
 */
#include "qr_payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace qr_payload;

namespace {

// A plan's steps as "event:argument|prompt" texts.
std::vector<std::string> stepsOf(const Plan& plan) {
    std::vector<std::string> out;
    for (const auto& s : plan.steps) {
        std::string text = s.event;
        // A step with an empty event is a prompt alone, written as "|name"; the argument is added
        // only when there is an event whose kind is not ARG_NONE.
        if (!s.event.empty() && s.kind != ARG_NONE) text += ":" + std::to_string(s.argument);
        // Keeps only the prompt's file name, so "a/b.wav" gives "b.wav"; with no slash, rfind
        // gives npos and npos + 1 wraps to 0, keeping the prompt whole.
        if (!s.prompt.empty()) text += "|" + s.prompt.substr(s.prompt.rfind('/') + 1);
        out.push_back(text);
    }
    return out;
}

// True if any log line contains the text, so a case can name a stable part of a longer message.
bool logged(const Plan& plan, const std::string& text) {
    for (const auto& line : plan.log)
        if (line.text.find(text) != std::string::npos) return true;
    return false;
}

using Steps = std::vector<std::string>;

}  // namespace

// Volume takes a number or a string whose leading number is read, skipping leading spaces and
// ignoring trailing text (" 77 dB" gives 77). The fraction is dropped before the 5 to 100 range
// check, so 100.5 passes as 100 while 4.99 fails as 4, and very large values are refused rather
// than wrapped into range.
TEST(QrPayload, SettingCodesAndTheirEvents) {
    // The cases also show the rules for keys and values. Values compare case-sensitively. An
    // unknown value for one key is logged without stopping the other keys. A value of the wrong
    // type anywhere refuses the whole payload. Wi-Fi keys beside a setting key are ignored. Text
    // that is not plain JSON (a link, words, a comment, empty) is refused, while "[1,2]" reaches
    // the Wi-Fi checks and "{}" logs the missing rtsp key.
    struct Case {
        std::string payload;
        // 2 when setting steps are planned, 0 when refused; result 1 for Wi-Fi codes is checked in
        // a later test.
        int result;
        // Compared in order: turning RTSP on adds a silent second step turning WebRTC off, and
        // turning WebRTC on likewise sets RTSP to mode 1, the value "off" gives.
        Steps steps;
        std::string logLine;  // one line the decision must log ("" for none to check)
    } cases[] = {
        {R"({"rtsp":"on"})", 2, {"set_rtsp_server_mode:2|rtsp_enable.wav", "set_webrtc_mode:0"}, ""},
        {R"({"rtsp":"off"})", 2, {"set_rtsp_server_mode:1|rtsp_disable.wav"}, ""},
        {R"({"webrtc":"on"})", 2, {"set_webrtc_mode:1|webrtc_enable.wav", "set_rtsp_server_mode:1"}, ""},
        {R"({"webrtc":"off"})", 2, {"set_webrtc_mode:0|webrtc_disable.wav"}, ""},
        {R"({"video_quality":"sd"})", 2, {"save_video_size:5|video_quality_sd.wav"}, ""},
        {R"({"video_quality":"hd"})", 2, {"save_video_size:6|video_quality_hd.wav"}, ""},
        {R"({"video_quality":"fhd"})", 2, {"save_video_size:7|video_quality_fhd.wav"}, ""},
        {R"({"fw_update":"start"})", 2, {"start_fw_update|fw_update.wav"}, ""},
        {R"({"light_control":"auto"})", 2, {"light_control:1|auto_night_mode.wav"}, ""},
        {R"({"light_control":"night"})", 2, {"light_control:3|night_mode.wav"}, ""},
        {R"({"light_control":"day"})", 2, {"light_control:2|day_mode.wav"}, ""},
        {R"({"rtsp":"ON"})", 0, {}, "Unknown rtsp key in QR code: ON"},
        {R"({"rtsp":"on","video_quality":"uhd"})", 2, {"set_rtsp_server_mode:2|rtsp_enable.wav", "set_webrtc_mode:0"},
         "Unknown video_quality key in QR code: uhd"},
        {R"({"volume":"50"})", 2, {"set_volume:50|volume_changed.wav"}, "volume: 50"},
        {R"({"volume":50})", 2, {"set_volume:50|volume_changed.wav"}, ""},
        {R"({"volume":" 77 dB"})", 2, {"set_volume:77|volume_changed.wav"}, ""},
        {R"({"volume":99.9})", 2, {"set_volume:99|volume_changed.wav"}, ""},
        {R"({"volume":100.5})", 2, {"set_volume:100|volume_changed.wav"}, ""},
        {R"({"volume":4})", 0, {}, "Volume out of range (5-100): 4"},
        {R"({"volume":101})", 0, {}, "Volume out of range (5-100): 101"},
        {R"({"volume":4.99})", 0, {}, "Volume out of range (5-100): 4"},
        {R"({"volume":"4 dB"})", 0, {}, "Volume out of range (5-100): 4"},
        {R"({"volume":-50})", 0, {}, "Volume out of range (5-100): -50"},
        {R"({"volume":4294967346})", 0, {}, "Volume out of range"},  // 2^32 + 50 must not wrap to 50
        {R"({"volume":18446744073709551615})", 0, {}, "Volume out of range"},
        {R"({"volume":1e300})", 0, {}, "Volume out of range"},
        {R"({"volume":"99999999999999999999999"})", 0, {}, "Volume out of range"},
        {R"({"volume":"loud"})", 0, {}, "Failed to parse volume: loud"},
        {R"({"volume":true})", 0, {}, "Invalid volume type in QR code"},
        {R"({"code":"42","order":"66"})", 2, {"|as.wav"}, "Code 42 recognized"},
        {R"({"order":"66"})", 2, {"|as.wav"}, "Order 66 received"},
        {R"({"code":"1","order":"66","rtsp":"off"})", 2, {"set_rtsp_server_mode:1|rtsp_disable.wav"}, ""},
        {R"({"code":"42","rtsp":"on"})", 2, {"|as.wav"}, ""},
        {R"({"code":42})", 0, {}, "wrong qr info"},
        {R"({"rtsp":1})", 0, {}, "wrong qr info"},
        // A wrong type anywhere refuses the whole payload: nothing of it is carried out.
        {R"({"rtsp":"on","webrtc":["on"]})", 0, {}, "wrong qr info"},
        {R"({"video_quality":"hd","token":"t","ssid":"net","pwd":"password1"})", 2,
         {"save_video_size:6|video_quality_hd.wav"}, ""},
        {"https://example.com/setup", 0, {}, "wrong qr info"},
        {"just words", 0, {}, "wrong qr info"},
        {R"({"rtsp":"on" /* comment */})", 0, {}, "wrong qr info"},
        {"", 0, {}, "wrong qr info"},
        {"[1,2]", 0, {}, "Token is empty or too long"},
        {"{}", 0, {}, "rtsp key is not set in QR code"},
    };
    // SCOPED_TRACE names the payload in any failure, since all cases share one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        Plan plan = planPayload(c.payload);
        EXPECT_EQ(c.result, plan.result);
        EXPECT_EQ(c.steps, stepsOf(plan));
        if (!c.logLine.empty()) EXPECT_TRUE(logged(plan, c.logLine));
    }
}

TEST(QrPayload, LightCodeNamesTheModeToKeep) {
    // value_or(-1) makes an empty optional fail the comparison instead of throwing.
    EXPECT_EQ(3, planPayload(R"({"light_control":"night"})").lightMode.value_or(-1));
    EXPECT_FALSE(planPayload(R"({"rtsp":"on"})").lightMode.has_value());
    // The light_control key is valid here, but the wrong-typed keys refuse the payload, so no mode
    // is named.
    EXPECT_FALSE(planPayload(R"({"light_control":"night","volume":true,"rtsp":5})").lightMode.has_value());
}

// A payload with token, ssid and pwd and no setting key yields result 1 and the three strings for
// the caller, with no steps. The cases show the limits: token 1 to 20 bytes, SSID 1 to 32 bytes,
// password 8 to 63 bytes. Token and SSID may hold UTF-8 but no control characters, an embedded NUL
// included. The password must be printable ASCII, and a number in place of any string refuses the
// payload.
TEST(QrPayload, WifiProvisioningChecks) {
    // Strings exactly at the upper limits of 20, 32 and 63 bytes, with p8 the shortest password
    // accepted.
    const std::string t20(20, 't'), s32(32, 's'), p8(8, 'p'), p63(63, 'p');
    struct Case {
        // Built as JSON and dumped, so control characters such as the NUL in an SSID reach
        // planPayload as JSON escapes.
        nlohmann::json payload;
        int result;
        std::string why;
    } cases[] = {
        {{{"token", t20}, {"ssid", s32}, {"pwd", p63}}, 1, ""},
        {{{"token", "abc"}, {"ssid", "Caf\u00e9 net"}, {"pwd", p8}}, 1, ""},  // UTF-8 names are fine
        {{{"token", t20 + "x"}, {"ssid", "net"}, {"pwd", p8}}, 0, "Token is empty or too long"},
        {{{"ssid", "net"}, {"pwd", p8}}, 0, "Token is empty or too long"},
        {{{"token", ""}, {"ssid", "net"}, {"pwd", p8}}, 0, "Token is empty or too long"},
        {{{"token", "ab\ncd"}, {"ssid", "net"}, {"pwd", p8}}, 0, "Token holds control characters"},
        {{{"token", "abc"}, {"ssid", s32 + "s"}, {"pwd", p8}}, 0, "SSID is empty or too long"},
        {{{"token", "abc"}, {"pwd", p8}}, 0, "SSID is empty or too long"},
        {{{"token", "abc"}, {"ssid", "net\r\nx"}, {"pwd", p8}}, 0, "SSID holds control characters"},
        {{{"token", "abc"}, {"ssid", std::string("n\0t", 3)}, {"pwd", p8}}, 0, "SSID holds control characters"},
        {{{"token", "abc"}, {"ssid", "net"}, {"pwd", "1234567"}}, 0, "Password is empty or too long"},
        {{{"token", "abc"}, {"ssid", "net"}, {"pwd", p63 + "p"}}, 0, "Password is empty or too long"},
        {{{"token", "abc"}, {"ssid", "net"}, {"pwd", "pass\tword"}}, 0, "Password must be printable ASCII"},
        {{{"token", "abc"}, {"ssid", "net"}, {"pwd", "p\u00e4ssword"}}, 0, "Password must be printable ASCII"},
        {{{"token", 12345}, {"ssid", "net"}, {"pwd", p8}}, 0, "wrong qr info"},
        {{{"token", "abc"}, {"ssid", "net"}, {"pwd", 12345678}}, 0, "wrong qr info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        Plan plan = planPayload(c.payload.dump());
        EXPECT_EQ(c.result, plan.result);
        // Credentials never become steps, whether accepted or not.
        EXPECT_TRUE(plan.steps.empty());
        if (c.result == 1) {
            // Compared with the JSON values, so the plan holds each string exactly as sent, not
            // trimmed or altered.
            EXPECT_EQ(c.payload["token"], plan.token);
            EXPECT_EQ(c.payload["ssid"], plan.ssid);
            EXPECT_EQ(c.payload["pwd"], plan.pwd);
        } else {
            // A refusal leaves all three empty, so a caller never sees a partly checked value.
            EXPECT_TRUE(plan.token.empty() && plan.ssid.empty() && plan.pwd.empty());
            EXPECT_TRUE(logged(plan, c.why));
        }
    }
}

// JSON is written back with its keys sorted and with every token, pwd or password value replaced
// by eight asterisks, at any depth and of any type; control characters stay escaped. A WIFI: text
// keeps its fields but masks P up to the next unescaped semicolon or the end. Any other text shows
// only its byte count and first four bytes, with control bytes as \xNN, so "tok123-secret99 plain"
// becomes 21 bytes and "tok1".
TEST(QrPayload, LoggedTextMasksSecretsAndEscapesControlCharacters) {
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {R"({"token":"tok123","ssid":"net","pwd":"secret99"})", R"({"pwd":"********","ssid":"net","token":"********"})"},
        {R"({"a":{"b":[{"token":"tok123"},{"password":"secret99"}]},"pwd":7})",
         R"({"a":{"b":[{"token":"********"},{"password":"********"}]},"pwd":"********"})"},
        {R"({"ssid":"line\nbreak"})", R"({"ssid":"line\nbreak"})"},
        {"WIFI:T:WPA;S:home;P:secret99;;", "WIFI:T:WPA;S:home;P:********;;"},
        {"WIFI:S:my\\;net;P:sec\\;ret99;H:false;;", "WIFI:S:my\\;net;P:********;H:false;;"},
        {"WIFI:P:secret99", "WIFI:P:********"},
        {"tok123-secret99 plain", "<21 bytes, not JSON: tok1...>"},
        {"\x1b[2J\nfake", "<9 bytes, not JSON: \\x1B[2J...>"},
        {"", "<0 bytes, not JSON: ...>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.logged, maskedForLog(c.text));
    }
}
