/*
 * Turns one decoded QR text into a Plan without side effects, and renders such texts for logs with
 * secrets masked. planPayload parses the text as strict JSON and first tries the setting keys
 * through checkQrCodeConfig: each table key is matched against its SettingEntry rows, and "volume"
 * is range-checked. If any setting matches, the plan is returned at once and the Wi-Fi keys are
 * ignored; otherwise "token", "ssid" and "pwd" are validated and copied into the plan. A
 * non-string value read as text throws WrongType, which planPayload turns into a full rejection.
 */
#include "qr_payload.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Util/util.h"

namespace qr_payload {

namespace {

using json = nlohmann::json;

// Every row whose value matches is applied, in table order: {"rtsp":"on"} yields
// set_rtsp_server_mode with 2 and its prompt, then set_webrtc_mode with 0 and no prompt; "off"
// yields only set_rtsp_server_mode with 1.
const SettingEntry kRtspTable[] = {
    {"on", "set_rtsp_server_mode", 2, ARG_INT32, "/oem/usr/etc/rtsp_enable.wav"},
    {"on", "set_webrtc_mode", 0, ARG_BOOL, ""},
    {"off", "set_rtsp_server_mode", 1, ARG_INT32, "/oem/usr/etc/rtsp_disable.wav"},
};
// Mirrors the rtsp table: "on" turns webrtc on and also sets the rtsp server mode to 1, so the two
// modes always switch together.
const SettingEntry kWebrtcTable[] = {
    {"on", "set_webrtc_mode", 1, ARG_BOOL, "/oem/usr/etc/webrtc_enable.wav"},
    {"on", "set_rtsp_server_mode", 1, ARG_INT32, ""},
    {"off", "set_webrtc_mode", 0, ARG_BOOL, "/oem/usr/etc/webrtc_disable.wav"},
};
const SettingEntry kVideoQualityTable[] = {
    {"sd", "save_video_size", 5, ARG_UINT8, "/oem/usr/etc/video_quality_sd.wav"},
    {"hd", "save_video_size", 6, ARG_UINT8, "/oem/usr/etc/video_quality_hd.wav"},
    {"fhd", "save_video_size", 7, ARG_UINT8, "/oem/usr/etc/video_quality_fhd.wav"},
};
const SettingEntry kFwUpdateTable[] = {
    {"start", "start_fw_update", 0, ARG_NONE, "/oem/usr/etc/fw_update.wav"},
};
// Arguments use the light-mode coding of Plan::lightMode; processTable copies the chosen one into
// lightMode as well as into a step.
const SettingEntry kLightControlTable[] = {
    {"auto", "light_control", 1, ARG_UINT8, "/oem/usr/etc/auto_night_mode.wav"},
    {"night", "light_control", 3, ARG_UINT8, "/oem/usr/etc/night_mode.wav"},
    {"day", "light_control", 2, ARG_UINT8, "/oem/usr/etc/day_mode.wav"},
};
const char* const kSelfDestructPrompt = "/oem/usr/etc/as.wav";
const char* const kVolumePrompt = "/oem/usr/etc/volume_changed.wav";
const char* const kMask = "********";

// A value of the wrong JSON type where text is read: the whole payload is refused.
struct WrongType {};

template <typename... Args>
std::string format(const char* fmt, Args... args) {
    // snprintf truncates at 511 bytes plus the terminator, so an overlong value only shortens the
    // log line.
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

void say(Plan& plan, LogLevel level, std::string text) { plan.log.push_back({level, std::move(text)}); }

// The key's text when the document is an object holding it, else "".
std::string stringAt(const json& doc, const char* key) {
    if (!doc.is_object()) return std::string();
    auto it = doc.find(key);
    if (it == doc.end()) return std::string();
    // This differs from a missing key: an absent key gives "", but a number or object under the
    // key throws and refuses the whole payload.
    if (!it->is_string()) throw WrongType{};
    return it->get<std::string>();
}

bool holds(const json& doc, const char* key) { return doc.is_object() && doc.find(key) != doc.end(); }

template <std::size_t N>
int processTable(const json& doc, const char* key, const SettingEntry (&table)[N], Plan& plan) {
    // A missing key, a non-object document and an empty string all count as not set, and each logs
    // its own warning.
    const std::string value = stringAt(doc, key);
    if (value.empty()) {
        say(plan, LogLevel::Warning, format("%s key is not set in QR code", key));
        return QR_REJECTED;
    }
    bool matched = false;
    // There is no break, so every matching row is pushed; this is how one value drives several
    // events.
    for (const auto& entry : table) {
        if (value != entry.value) continue;
        matched = true;
        say(plan, LogLevel::Info,
            format("%s: %s -> event: %s, value: %d", key, entry.value, entry.event, int(entry.argument)));
        plan.steps.push_back({entry.event, entry.kind, entry.argument, entry.prompt});
        // Only light_control rows set lightMode, and their values are distinct, so at most one row
        // sets it.
        if (std::string(entry.event) == "light_control") plan.lightMode = entry.argument;
    }
    if (!matched) {
        say(plan, LogLevel::Warning, format("Unknown %s key in QR code: %s", key, toolkit::escapeControlCharacters(value).c_str()));
        return QR_REJECTED;
    }
    // A match means the plan gained at least one step.
    return QR_SETTINGS_APPLIED;
}

// A decimal integer at the start of the text, after blanks; saturates far
// outside any volume. False when no digit comes.
bool leadingInteger(const std::string& text, long long& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // strtoll skips leading whitespace and stops at the first non-digit, so "37%" gives 37.
    value = std::strtoll(begin, &end, 10);
    // end equals begin only when no digit was read, as with "" or " x".
    return end != begin;
}

int processVolume(const json& doc, Plan& plan) {
    // An absent volume is refused without a warning, unlike the table keys.
    if (!holds(doc, "volume")) return QR_REJECTED;
    const json& v = doc.at("volume");
    long long volume = 0;
    bool inRange = false;
    std::string shown;  // the value as the number it was read as
    // Checked as the number it is, before any conversion can wrap it.
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        inRange = u >= uint64_t(kMinVolume) && u <= uint64_t(kMaxVolume);
        // The -1 only keeps a huge value out of the signed variable; the refusal below depends on
        // inRange, not on volume.
        volume = inRange ? (long long)u : -1;
        shown = std::to_string(u);
    } else if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        inRange = i >= kMinVolume && i <= kMaxVolume;
        volume = i;
        shown = std::to_string(i);
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        // The bound "< 101" with truncation admits 100.9 as 100 and refuses 4.99; NaN fails both
        // comparisons and is refused.
        inRange = d >= kMinVolume && d < kMaxVolume + 1;  // a fraction is cut off
        volume = inRange ? (long long)d : -1;
        // Casting a double beyond the long long range is undefined, so very large magnitudes are
        // printed with dump instead.
        shown = std::fabs(d) < 1e18 ? std::to_string((long long)d) : v.dump();
    } else if (v.is_string()) {
        const std::string text = v.get<std::string>();
        if (!leadingInteger(text, volume)) {
            say(plan, LogLevel::Warning, format("Failed to parse volume: %s", toolkit::escapeControlCharacters(text).c_str()));
            return QR_REJECTED;
        }
        // Text that saturates strtoll becomes LLONG_MAX or LLONG_MIN and fails this check.
        inRange = volume >= kMinVolume && volume <= kMaxVolume;
        shown = std::to_string(volume);
    } else {
        say(plan, LogLevel::Warning, "Invalid volume type in QR code");
        return QR_REJECTED;
    }
    if (!inRange) {
        say(plan, LogLevel::Warning, format("Volume out of range (%d-%d): %s", kMinVolume, kMaxVolume, shown.c_str()));
        return QR_REJECTED;
    }
    say(plan, LogLevel::Info, format("volume: %d", int(volume)));
    // After the range check the volume fits in a byte, so ARG_UINT8 carries 5..100 unchanged.
    plan.steps.push_back({"set_volume", ARG_UINT8, int32_t(volume), kVolumePrompt});
    return QR_SETTINGS_APPLIED;
}

int checkQrCodeConfig(const json& doc, Plan& plan) {
    // If "code" is present with any other value, the "order" check is skipped entirely and control
    // falls through to the setting keys.
    if (holds(doc, "code")) {
        if (stringAt(doc, "code") == "42") {
            say(plan, LogLevel::Warning,
                "Code 42 recognized\u2026 Life has no further meaning\u2026 Starting autodestruction system.");
            // A prompt-only step with no event; it counts as settings applied and ends the
            // decision.
            plan.steps.push_back({"", ARG_NONE, 0, kSelfDestructPrompt});
            return QR_SETTINGS_APPLIED;
        }
    } else if (stringAt(doc, "order") == "66") {
        say(plan, LogLevel::Warning,
            "Order 66 received\u2026 Jedi presence confirmed\u2026 Starting autodestruction system.");
        plan.steps.push_back({"", ARG_NONE, 0, kSelfDestructPrompt});
        return QR_SETTINGS_APPLIED;
    }
    int result = QR_REJECTED;
    // Any one applied key makes the whole result applied; a refused key beside it leaves only its
    // warning. Example: {"rtsp":"on","webrtc":"x"} applies rtsp and returns 2.
    auto apply = [&result](int r) {
        if (r == QR_SETTINGS_APPLIED) result = r;
    };
    // All six run whatever the earlier results, so steps follow this key order, not the order in
    // the JSON.
    apply(processTable(doc, "rtsp", kRtspTable, plan));
    apply(processTable(doc, "webrtc", kWebrtcTable, plan));
    apply(processTable(doc, "video_quality", kVideoQualityTable, plan));
    apply(processTable(doc, "fw_update", kFwUpdateTable, plan));
    apply(processTable(doc, "light_control", kLightControlTable, plan));
    apply(processVolume(doc, plan));
    return result;
}

// Bytes above 0x7F pass, so UTF-8 names are allowed in the token and the SSID.
bool hasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Stricter than hasControlCharacter: any byte outside 0x20..0x7E, including UTF-8, refuses the
// password.
bool isPrintableAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

void maskSecrets(json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Keys are matched at every depth, including objects inside arrays, and the mask
            // replaces a value of any type, such as a number.
            if (it.key() == "token" || it.key() == "pwd" || it.key() == "password") {
                it.value() = kMask;
            } else {
                maskSecrets(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) maskSecrets(item);
    }
}

// "WIFI:T:WPA;S:name;P:secret;;": every field kept but the password. A
// backslash escapes the next character, also ";".
std::string maskWifiCode(const std::string& text) {
    std::string out = "WIFI:";
    // Starts after the "WIFI:" prefix that the caller checked.
    std::size_t i = 5;
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && text[end] != ';') end += text[end] == '\\' ? 2 : 1;
        end = std::min(end, text.size());
        std::string field = text.substr(i, end - i);
        // Example: "WIFI:S:home;P:abc;;" yields fields "S:home", "P:abc" and "", and the function
        // returns "WIFI:S:home;P:********;;".
        if (field.size() >= 2 && (field[0] == 'P' || field[0] == 'p') && field[1] == ':') field = "P:" + std::string(kMask);
        out += toolkit::escapeControlCharacters(field);
        // A separator is copied only where the input had one, which keeps the empty trailing field
        // and the double ";".
        if (end < text.size()) out += ';';
        i = end + 1;
    }
    return out;
}

}  // namespace

Plan planPayload(const std::string& text) {
    Plan plan;
    // Strict JSON: no comments; the parse never throws here.
    json doc = json::parse(text, nullptr, false);
    // Returns a copy with every setting and provisioning output cleared but the log kept, so
    // earlier warnings stay ahead of the reason.
    auto reject = [&plan](const char* why) {
        plan.steps.clear();
        plan.lightMode.reset();
        plan.token.clear();
        plan.ssid.clear();
        plan.pwd.clear();
        plan.result = QR_REJECTED;
        say(plan, LogLevel::Warning, why);
        return plan;
    };
    if (doc.is_discarded()) return reject("wrong qr info");
    try {
        // A settings result returns at once; token, ssid and pwd are never read even when present.
        if (checkQrCodeConfig(doc, plan) == QR_SETTINGS_APPLIED) {
            plan.result = QR_SETTINGS_APPLIED;
            return plan;
        }
        // Nothing of a refused setting is carried out with the Wi-Fi keys.
        plan.steps.clear();
        plan.lightMode.reset();
        std::string token = stringAt(doc, "token");
        std::string ssid = stringAt(doc, "ssid");
        std::string pwd = stringAt(doc, "pwd");
        // Limits come from the header: token 1..20 bytes, SSID 1..32 bytes, password 8..63 bytes.
        if (token.empty() || token.size() > kMaxTokenLength) return reject("Token is empty or too long");
        if (hasControlCharacter(token)) return reject("Token holds control characters");
        if (ssid.empty() || ssid.size() > kMaxSsidLength) return reject("SSID is empty or too long");
        if (hasControlCharacter(ssid)) return reject("SSID holds control characters");
        if (pwd.size() < kMinPwdLength || pwd.size() > kMaxPwdLength) return reject("Password is empty or too long");
        if (!isPrintableAscii(pwd)) return reject("Password must be printable ASCII");
        plan.token = std::move(token);
        plan.ssid = std::move(ssid);
        plan.pwd = std::move(pwd);
        plan.result = QR_WIFI_ACCEPTED;
        return plan;
    } catch (const WrongType&) {
        return reject("wrong qr info");
    } catch (const json::exception&) {
        return reject("wrong qr info");
    }
}

std::string maskedForLog(const std::string& text) {
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_discarded()) {
        maskSecrets(doc);
        // The replace handler substitutes invalid UTF-8 instead of letting dump throw, so any text
        // that parses can be logged.
        return toolkit::escapeControlCharacters(doc.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (text.compare(0, 5, "WIFI:") == 0) return maskWifiCode(text);
    // Unrecognized text shows only its length and its first four bytes.
    constexpr std::size_t kPrefix = 4;
    return format("<%zu bytes, not JSON: %s...>", text.size(), toolkit::escapeControlCharacters(text.substr(0, kPrefix)).c_str());
}

}  // namespace qr_payload
