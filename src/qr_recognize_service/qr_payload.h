#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a QR code held in front of the lens asks of the camera, decided from
// its text alone: setting codes (each an event with its prompt), or a cloud
// token with the Wi-Fi network to join, or nothing. Pure functions; the QR
// service carries the plan out.
namespace qr_payload {

enum ResultCode : int { QR_REJECTED = 0, QR_WIFI_ACCEPTED = 1, QR_SETTINGS_APPLIED = 2 };

// How a setting code's event carries its argument.
enum ArgKind : int { ARG_NONE = 1, ARG_BOOL = 2, ARG_UINT8 = 3, ARG_INT32 = 4 };

// One row of a setting key's table.
struct SettingEntry {
    const char* value;
    const char* event;
    int32_t argument;
    ArgKind kind;
    const char* prompt;  // "" for none
};

// One thing to do, in order: an event (with its argument) and/or a prompt.
struct Step {
    std::string event;  // "" for a prompt alone
    ArgKind kind = ARG_NONE;
    int32_t argument = 0;
    std::string prompt;  // "" for none
};

enum class LogLevel { Debug, Info, Warning };
struct LogLine {
    LogLevel level;
    std::string text;
};

struct Plan {
    int result = QR_REJECTED;
    std::vector<Step> steps;  // setting codes
    // The light mode a "light_control" code chose (1 auto, 2 day, 3 night).
    std::optional<int> lightMode;
    // Wi-Fi provisioning (result 1): all three passed their checks.
    std::string token, ssid, pwd;
    // What the decision has to say, in order; secrets never appear here.
    std::vector<LogLine> log;
};

constexpr std::size_t kMaxTokenLength = 20;
constexpr std::size_t kMaxSsidLength = 32;
constexpr std::size_t kMinPwdLength = 8;
constexpr std::size_t kMaxPwdLength = 63;
constexpr int kMinVolume = 5;
constexpr int kMaxVolume = 100;

// The whole decision for one decoded text.
Plan planPayload(const std::string& text);

// The text fit for a log line: JSON with the values of "token", "pwd" and
// "password" masked at any depth; a Wi-Fi code ("WIFI:...;P:...;;") with its
// password masked; anything else only as its length and a short prefix.
// Control characters are escaped throughout.
std::string maskedForLog(const std::string& text);

// Control characters as \xNN, so outside text cannot forge log lines.
std::string escapeForLog(const std::string& text);

}  // namespace qr_payload
