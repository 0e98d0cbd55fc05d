#include "server_override.h"

#include <fstream>

#include "platform/board_path.h"

namespace RURaDizo {
namespace NSQmTools {

namespace {

// Only ASCII A to Z change, byte by byte, so "PROD" becomes "prod" while "Prod\r" becomes "prod\r"
// and no longer matches any choice.
std::string lowerCased(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The lower-cased rest of the line after the key; nullopt without the key.
std::optional<std::string> valueAfter(const std::string& line, const std::string& key) {
    // find takes the first occurrence anywhere on the line, not only at its start: with key
    // "SERVER=", the line "xSERVER=Dev" still yields "dev".
    std::size_t at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    return lowerCased(line.substr(at + key.size()));
}

}  // namespace

std::optional<ServerOverride> parseServerOverride(const std::string& key, const std::string& line1,
                                                  const std::optional<std::string>& line2) {
    auto value = valueAfter(line1, key + "=");
    if (!value) return std::nullopt;
    ServerOverride out;
    out.value = *value;
    if (out.value == "prod" || out.value == "stable") {
        out.choice = ServerOverride::Choice::Production;
    } else if (out.value == "dev" || out.value == "unstable" || out.value == "stage") {
        out.choice = ServerOverride::Choice::Staging;
    } else if (out.value == "custom") {
        out.choice = ServerOverride::Choice::Custom;
        auto host = line2 ? valueAfter(*line2, "URL=") : std::nullopt;
        if (!line2) {
            out.customLine = ServerOverride::CustomLine::Missing;
        } else if (!host) {
            out.customLine = ServerOverride::CustomLine::NoUrlKey;
        } else if (host->empty()) {
            out.customLine = ServerOverride::CustomLine::Empty;
        } else if (!isValidHostPort(*host)) {
            out.customLine = ServerOverride::CustomLine::NotAHost;
        } else {
            out.host = *host;
        }
    }
    return out;
}

std::optional<OverrideLines> readOverrideLines(const std::string& path) {
    std::ifstream in(platform::boardPath(path));
    if (!in.is_open()) return std::nullopt;
    OverrideLines lines;
    std::getline(in, lines.line1);
    std::string second;
    if (std::getline(in, second)) lines.line2 = second;
    return lines;
}

bool isValidHostPort(const std::string& host) {
    std::size_t colon = host.find(':');
    std::string name = host.substr(0, colon);
    // The name is everything before the first colon, or the whole text when there is none, so
    // "cam.local:8080" checks "cam.local" here and "8080" below.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
    for (unsigned char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    }
    if (colon == std::string::npos) return true;
    std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (unsigned char c : port)
        if (c < '0' || c > '9') return false;
    // At most five digits reach stol, so it cannot overflow; the range test then refuses "0" and
    // "65536" up to "99999".
    long value = std::stol(port);
    return value >= 1 && value <= 65535;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
