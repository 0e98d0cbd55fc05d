#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace RURaDizo {
namespace NSQmService {

// The longest message the AT service takes; longer input is dropped and
// answered "ERROR".
inline constexpr std::size_t kMaxAtMessage = 4096;

enum class AtCommandKind {
    Unknown,
    At,           // "AT"
    Version,      // "AT+VERSION?"
    Info,         // "ATI"
    Ir,           // "AT+IR=<mode>"
    Rtsp,         // "AT+RTSP=<0|1>"
    WebRtc,       // "AT+WEBRTC=<0|1>"
    Token,        // "AT+TOKEN=<token>"
    WifiSsid,     // "AT+WIFISSID=<ssid>"
    WifiPwd,      // "AT+WIFIPWD=<password>"
    WifiConnect,  // "AT+WIFICONNECT"
    Reboot,       // "AT+REBOOT"
    Upgrade,      // "AT+UPGRADE"
    Status,       // "AT+STATUS"
    Clac,         // "AT+CLAC"
};

struct AtCommand {
    AtCommandKind kind = AtCommandKind::Unknown;
    std::string value;  // what follows "=" for the commands that take a value
    std::string text;   // the message without its trailing CR and LF
};

// One complete message, its trailing CR and LF removed, matched against the
// commands in a fixed order: exact commands must be the whole text, prefixed
// ones begin it (the Wi-Fi name and password commands must occur only there).
// Commands are upper case; anything else is Unknown.
AtCommand parseAtCommand(const std::string& message);

// A command value as C's atoi reads it (blanks, a sign, digits; anything else
// ends it), wrapping to 32 bits instead of overflowing.
int32_t atValue(const std::string& value);

// A message made fit for one log line: everything after the first "TOKEN="
// or "PWD=" (any case) up to the message's final line ending is masked, and
// control bytes escaped.
std::string maskUartSecrets(const std::string& text);

}  // namespace NSQmService
}  // namespace RURaDizo
