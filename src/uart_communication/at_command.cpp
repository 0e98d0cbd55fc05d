/*
 * Turns one received AT message into a command kind and its value, reads numeric values the way
 * atoi does, and makes messages safe to log. parseAtCommand strips the line ending and then walks
 * the kCommands table in order, stopping at the first entry that matches. atValue and
 * maskUartSecrets stand alone: the first reads a parsed value, and the second hides secrets in any
 * text before it is logged.
 */
#include "at_command.h"

#include <cctype>

#include "Util/util.h"

namespace RURaDizo {
namespace NSQmService {

namespace {

// One table row. When prefix is false the name must equal the whole text; when true the text must
// begin with it, and what follows becomes the value.
struct Entry {
    const char* name;
    bool prefix;
    bool onlyAtStart;  // the prefix must not occur again later in the text
    AtCommandKind kind;
};

// The first matching row wins. Exact rows must equal the whole text, so "AT" never catches "ATI"
// or "AT+STATUS".
const Entry kCommands[] = {
    {"AT", false, false, AtCommandKind::At},
    {"AT+VERSION?", false, false, AtCommandKind::Version},
    {"ATI", false, false, AtCommandKind::Info},
    {"AT+IR=", true, false, AtCommandKind::Ir},
    {"AT+RTSP=", true, false, AtCommandKind::Rtsp},
    {"AT+WEBRTC=", true, false, AtCommandKind::WebRtc},
    {"AT+TOKEN=", true, false, AtCommandKind::Token},
    {"AT+WIFISSID=", true, true, AtCommandKind::WifiSsid},
    {"AT+WIFIPWD=", true, true, AtCommandKind::WifiPwd},
    {"AT+WIFICONNECT", false, false, AtCommandKind::WifiConnect},
    {"AT+REBOOT", false, false, AtCommandKind::Reboot},
    {"AT+UPGRADE", false, false, AtCommandKind::Upgrade},
    {"AT+STATUS", false, false, AtCommandKind::Status},
    {"AT+CLAC", false, false, AtCommandKind::Clac},
};

// Only the text side is upper-cased, so word must be given in upper case. Running past the end of
// text counts as a mismatch: "PW" against "PWD=" is false.
bool startsWithNoCase(const std::string& text, std::size_t at, const char* word) {
    for (std::size_t i = 0; word[i] != '\0'; ++i) {
        if (at + i >= text.size()) return false;
        if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

}  // namespace

AtCommand parseAtCommand(const std::string& message) {
    AtCommand command;
    command.text = message;
    // Removes any run of trailing CR and LF bytes, so "AT\r\n\r\n" becomes "AT". The kept text is
    // what the Unknown warning logs.
    while (!command.text.empty() && (command.text.back() == '\r' || command.text.back() == '\n')) {
        command.text.pop_back();
    }
    const std::string& text = command.text;
    for (const Entry& e : kCommands) {
        if (!e.prefix) {
            if (text == e.name) {
                command.kind = e.kind;
                return command;
            }
            continue;
        }
        // A text shorter than the name compares unequal and is skipped. Unlike masking, this match
        // is case-sensitive, so "at+ir=2" stays Unknown.
        if (text.compare(0, std::char_traits<char>::length(e.name), e.name) != 0) continue;
        // The search starts at 1, so it finds only a repeat after the start.
        // "AT+WIFISSID=aAT+WIFISSID=b" is skipped here, and with no other row matching it stays
        // Unknown.
        if (e.onlyAtStart && text.find(e.name, 1) != std::string::npos) continue;
        command.kind = e.kind;
        // The value may be empty: "AT+IR=" yields "".
        command.value = text.substr(std::char_traits<char>::length(e.name));
        return command;
    }
    return command;
}

// The digits accumulate in unsigned arithmetic, which wraps modulo 2^32, and a minus sign is
// applied as 0u - n. For example, "-5" gives n = 5, then 4294967291, which reads back as -5. "
// +12x" gives 12, and "4294967297" wraps to 1.
int32_t atValue(const std::string& value) {
    std::size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    uint32_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) n = n * 10u + static_cast<uint32_t>(value[i] - '0');
    if (negative) n = 0u - n;
    return static_cast<int32_t>(n);
}

// Copies bytes up to the first key; "TOKEN=" is tried before "PWD=". "AT+WIFIPWD=abc\r\n" is
// caught at the "PWD=" inside "WIFIPWD=" and becomes "AT+WIFIPWD=********\r\n".
std::string maskUartSecrets(const std::string& text) {
    std::string masked;
    masked.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t keyLength = startsWithNoCase(text, i, "TOKEN=") ? 6 : startsWithNoCase(text, i, "PWD=") ? 4 : 0;
        if (keyLength == 0) {
            masked.push_back(text[i++]);
            continue;
        }
        masked.append(text, i, keyLength);
        i += keyLength;
        // A message ends only at a pause, so a secret may hold line breaks:
        // all that follows is hidden, save the final line ending.
        std::size_t end = text.size();
        while (end > i && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
        // Stars appear only when something stands between the key and the line ending, so
        // "AT+TOKEN=\r\n" is logged as it came.
        if (end > i) masked += "********";
        masked.append(text, end, std::string::npos);
        break;
    }
    // Escaping comes after masking, so the kept CR LF is also escaped and the message stays on one
    // log line.
    return toolkit::escapeControlCharacters(masked);
}

}  // namespace NSQmService
}  // namespace RURaDizo
