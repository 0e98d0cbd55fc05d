/*
 * Builds IceServer entries, either from a stun:, stuns:, turn: or turns: URL or from an explicit
 * host, port and credentials. The URL constructor peels off the scheme, then a ?query, then
 * user:password@, then the host and optional port. It fills in the default port and relay type for
 * any part that is absent.
 */
#include "rtc/configuration.hpp"

#include <charconv>
#include <stdexcept>

namespace rtc {
namespace {

// Accepts only decimal digits that fill the whole text, with a value from 1 through 65535.
uint16_t parsePort(const std::string& text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        throw std::invalid_argument("invalid ICE server port");
    return static_cast<uint16_t>(value);
}

}  // namespace

IceServer::IceServer(const std::string& url) {
    std::string rest;
    // Only turns: sets secure. stuns: is read as plain Stun and gets the default port 3478.
    bool secure = false;
    if (url.rfind("stun:", 0) == 0) {
        type = Type::Stun;
        rest = url.substr(5);
    } else if (url.rfind("stuns:", 0) == 0) {
        type = Type::Stun;
        rest = url.substr(6);
    } else if (url.rfind("turn:", 0) == 0) {
        type = Type::Turn;
        rest = url.substr(5);
    } else if (url.rfind("turns:", 0) == 0) {
        type = Type::Turn;
        secure = true;
        rest = url.substr(6);
    } else {
        throw std::invalid_argument("ICE server URL must start with stun:, stuns:, turn: or turns:");
    }
    std::string query;
    if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest.erase(q);
    }
    // The last '@' splits the credentials from the host, and the first ':' splits user from
    // password. A password may therefore contain ':', and both parts may contain '@'.
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        auto credentials = rest.substr(0, at);
        rest.erase(0, at + 1);
        auto colon = credentials.find(':');
        username = credentials.substr(0, colon);
        if (colon != std::string::npos) password = credentials.substr(colon + 1);
    }
    port = secure ? 5349 : 3478;
    // A bracketed host is taken whole up to ']' so that its colons are not read as a port
    // separator; the brackets are not kept in hostname.
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) throw std::invalid_argument("invalid ICE server address");
        hostname = rest.substr(1, close - 1);
        rest.erase(0, close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') throw std::invalid_argument("invalid ICE server address");
            port = parsePort(rest.substr(1));
        }
    } else {
        auto colon = rest.find(':');
        hostname = rest.substr(0, colon);
        if (colon != std::string::npos) port = parsePort(rest.substr(colon + 1));
    }
    if (hostname.empty() || hostname.size() > 253) throw std::invalid_argument("invalid ICE server host");
    relayType = secure ? RelayType::TurnTls : RelayType::TurnUdp;
    // Example: "turn:u:p@[::1]:3479?transport=tcp" gives Turn, username "u", password "p",
    // hostname "::1", port 3479 and TurnTcp. Any other query, or the turns: scheme, leaves TurnUdp
    // or TurnTls.
    if (query == "transport=tcp" && !secure) relayType = RelayType::TurnTcp;
}

// The host-and-port form is always Stun and has no credentials.
IceServer::IceServer(std::string host, uint16_t p) : hostname(std::move(host)), port(p), type(Type::Stun) {}

IceServer::IceServer(std::string host, uint16_t p, std::string user, std::string pass, RelayType relay)
    : hostname(std::move(host)), port(p), type(Type::Turn), username(std::move(user)),
      password(std::move(pass)), relayType(relay) {}

}  // namespace rtc
