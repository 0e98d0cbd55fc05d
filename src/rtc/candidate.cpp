/*
 * Parses an ICE candidate line into a Candidate and writes it back as text. The constructor trims
 * the input and strips its prefixes, splits the rest on spaces with splitSpaces, and checks the
 * eight fixed fields in order before reading the raddr, rport and tcptype pairs. Any failure
 * throws std::invalid_argument. candidate() rebuilds the text from the stored fields, and the
 * string conversion and stream operator add "a=". Equality compares only foundation, component,
 * transport, address, port and type.
 */
#include "rtc/candidate.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace rtc {
namespace {

// These limits apply to input from outside: the raw text length, checked before any trimming, and
// the number of space-separated fields.
constexpr size_t kMaxCandidateLength = 1024;
constexpr size_t kMaxTokens = 40;

// A run of spaces counts as one separator, and leading or trailing spaces make no empty token, so
// "a  b " gives {"a","b"}. It throws as soon as a 41st token would be added.
std::vector<std::string> splitSpaces(const std::string& text) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) {
            if (tokens.size() == kMaxTokens) throw std::invalid_argument("candidate has too many fields");
            tokens.push_back(text.substr(start, i - start));
        }
    }
    return tokens;
}

// Only plain decimal digits that fill the whole token are accepted, with no sign or spaces, up to
// max inclusive. For a port with max 65535, "65536" throws, as does "12a". Parsing into unsigned
// long long first lets the range check happen before the value is narrowed to T.
template <typename T>
T parseNumber(const std::string& token, T max, const char* what) {
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size() || token.empty() || value > max)
        throw std::invalid_argument(std::string("invalid candidate ") + what);
    return static_cast<T>(value);
}

// Lowercases ASCII byte by byte; the cast to unsigned char keeps std::tolower defined for bytes
// above 0x7f.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isIceChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

bool isHostNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Tries the IPv4 text form, then IPv6, with inet_pton; anything else, such as a host name, is
// Unresolved. The 16-byte buffer fits either address.
Candidate::Family familyOf(const std::string& address) {
    unsigned char buffer[16];
    if (inet_pton(AF_INET, address.c_str(), buffer) == 1) return Candidate::Family::Ipv4;
    if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) return Candidate::Family::Ipv6;
    return Candidate::Family::Unresolved;
}

}  // namespace

Candidate::Candidate() = default;

// The single-string constructor parses first, so the mid is set only when parsing succeeds.
Candidate::Candidate(std::string candidate, std::string mid) : Candidate(std::move(candidate)) {
    mMid = std::move(mid);
}

Candidate::Candidate(std::string text) {
    if (text.size() > kMaxCandidateLength) throw std::invalid_argument("candidate too long");
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Trailing CR, LF and spaces are already gone; removing an "a=" prefix and then a "candidate:"
    // prefix lets the SDP attribute form and the bare form parse to the same fields.
    if (text.rfind("a=", 0) == 0) text.erase(0, 2);
    if (text.rfind("candidate:", 0) == 0) text.erase(0, 10);
    // Only bytes 0x20 through 0x7e pass, so tabs are rejected and spaces are the only separators
    // splitSpaces sees.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            throw std::invalid_argument("candidate contains control or non-ASCII characters");

    auto tokens = splitSpaces(text);
    if (tokens.size() < 8) throw std::invalid_argument("candidate has too few fields");

    mFoundation = tokens[0];
    if (mFoundation.size() > 32) throw std::invalid_argument("invalid candidate foundation");
    for (char c : mFoundation)
        if (!isIceChar(c)) throw std::invalid_argument("invalid candidate foundation");
    // The component must be 1 through 256.
    mComponent = parseNumber<uint32_t>(tokens[1], 256, "component");
    if (mComponent == 0) throw std::invalid_argument("invalid candidate component");
    mTransportText = lower(tokens[2]);
    // The transport is stored lowercased for output. A tcp candidate stays TcpUnknown unless a
    // tcptype attribute follows.
    if (mTransportText == "udp")
        mTransportType = TransportType::Udp;
    else if (mTransportText == "tcp")
        mTransportType = TransportType::TcpUnknown;
    else
        throw std::invalid_argument("invalid candidate transport");
    mPriority = parseNumber<uint32_t>(tokens[3], UINT32_MAX, "priority");
    mAddress = tokens[4];
    if (mAddress.size() > 253) throw std::invalid_argument("invalid candidate address");
    mFamily = familyOf(mAddress);
    // An address that is not an IP literal must still consist only of letters, digits, '-', '.'
    // and '_'.
    if (mFamily == Family::Unresolved)
        for (char c : mAddress)
            if (!isHostNameChar(c)) throw std::invalid_argument("invalid candidate address");
    mPort = parseNumber<uint16_t>(tokens[5], 65535, "port");
    // The literal "typ" is compared case-sensitively, unlike the type value after it.
    if (tokens[6] != "typ") throw std::invalid_argument("candidate lacks typ");
    const auto type = lower(tokens[7]);
    if (type == "host")
        mType = Type::Host;
    else if (type == "srflx")
        mType = Type::ServerReflexive;
    else if (type == "prflx")
        mType = Type::PeerReflexive;
    else if (type == "relay")
        mType = Type::Relayed;
    else
        throw std::invalid_argument("invalid candidate type");

    // Extension attributes come in name/value pairs; only the ones used are kept.
    for (size_t i = 8; i + 1 < tokens.size(); i += 2) {
        // A trailing name with no value is ignored. Unrecognized names are skipped, and a repeated
        // name overwrites the earlier value.
        const auto& key = tokens[i];
        const auto& value = tokens[i + 1];
        if (key == "raddr") {
            // raddr must be an IP literal, not a host name.
            if (familyOf(value) == Family::Unresolved) throw std::invalid_argument("invalid candidate raddr");
            mRelatedAddress = value;
        } else if (key == "rport") {
            mRelatedPort = parseNumber<uint16_t>(value, 65535, "rport");
        } else if (key == "tcptype") {
            const auto tcpType = lower(value);
            // A tcptype on a udp candidate is ignored entirely, even an invalid value, and
            // mTcpType stays empty.
            if (mTransportType == TransportType::Udp) continue;
            if (tcpType == "active")
                mTransportType = TransportType::TcpActive;
            else if (tcpType == "passive")
                mTransportType = TransportType::TcpPassive;
            else if (tcpType == "so")
                mTransportType = TransportType::TcpSo;
            else
                throw std::invalid_argument("invalid candidate tcptype");
            mTcpType = tcpType;
        }
    }
}

void Candidate::hintMid(std::string mid) {
    // An existing mid is kept; only a candidate without one takes the hint.
    if (mMid.empty()) mMid = std::move(mid);
}

std::string Candidate::candidate() const {
    static const char* types[] = {"host", "host", "srflx", "prflx", "relay"};
    // The output always starts with "candidate:" and no "a=", and uses lowercase type names. It
    // falls back to "udp" when no transport text is stored, as for a default-constructed
    // candidate. Optional attributes follow in the fixed order raddr, rport, tcptype.
    std::string out = "candidate:" + mFoundation + " " + std::to_string(mComponent) + " " +
                      (mTransportText.empty() ? "udp" : mTransportText) + " " + std::to_string(mPriority) + " " +
                      mAddress + " " + std::to_string(mPort) + " typ " + types[static_cast<int>(mType)];
    if (mRelatedAddress) out += " raddr " + *mRelatedAddress;
    if (mRelatedPort) out += " rport " + std::to_string(*mRelatedPort);
    if (mTcpType) out += " tcptype " + *mTcpType;
    return out;
}

Candidate::operator std::string() const { return "a=" + candidate(); }

// Priority, related address and port, and mid are not compared, so the same candidate with a new
// priority counts as equal.
bool Candidate::operator==(const Candidate& other) const {
    return mFoundation == other.mFoundation && mComponent == other.mComponent &&
           mTransportType == other.mTransportType && mAddress == other.mAddress && mPort == other.mPort &&
           mType == other.mType;
}

std::ostream& operator<<(std::ostream& out, const Candidate& candidate) {
    return out << std::string(candidate);
}

// Values outside the four named types give "unknown".
const char* typeToString(Candidate::Type type) {
    switch (type) {
    case Candidate::Type::Host: return "host";
    case Candidate::Type::ServerReflexive: return "srflx";
    case Candidate::Type::PeerReflexive: return "prflx";
    case Candidate::Type::Relayed: return "relay";
    default: return "unknown";
    }
}

}  // namespace rtc
