// One ICE candidate as carried in SDP ("a=candidate:...").
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace rtc {

// Holds one candidate as separate fields; every accessor returns a copy, so callers never hold
// references into it.
class Candidate {
public:
    enum class Family { Unresolved, Ipv4, Ipv6 };
    enum class Type { Unknown = 0, Host = 1, ServerReflexive = 2, PeerReflexive = 3, Relayed = 4 };
    enum class TransportType { Unknown, Udp, TcpActive, TcpPassive, TcpSo, TcpUnknown };

    // Yields component 1, priority 0, port 0, Unknown type and transport and an unresolved family,
    // as the field initializers set.
    Candidate();
    // Parses "a=candidate:...", "candidate:..." or the bare attribute value.
    // Throws std::invalid_argument on malformed text.
    explicit Candidate(std::string candidate);
    // Takes the media section id together with the candidate text instead of setting it later
    // through hintMid().
    Candidate(std::string candidate, std::string mid);

    std::string foundation() const { return mFoundation; }
    uint32_t component() const { return mComponent; }
    uint32_t priority() const { return mPriority; }
    Type type() const { return mType; }
    TransportType transportType() const { return mTransportType; }
    Family family() const { return mFamily; }
    // Numeric address (IPv4/IPv6) given in the candidate.
    bool isResolved() const { return mFamily != Family::Unresolved; }
    std::string address() const { return mAddress; }
    uint16_t port() const { return mPort; }
    std::optional<std::string> relatedAddress() const { return mRelatedAddress; }
    std::optional<uint16_t> relatedPort() const { return mRelatedPort; }
    std::string mid() const { return mMid; }
    // Sets the media section id that mid() returns.
    void hintMid(std::string mid);

    // Attribute value without "a=" ("candidate:...").
    std::string candidate() const;
    // The SDP attribute line ("a=candidate:...").
    operator std::string() const;
    bool operator==(const Candidate& other) const;

private:
    std::string mFoundation;
    uint32_t mComponent = 1;
    uint32_t mPriority = 0;
    TransportType mTransportType = TransportType::Unknown;
    // Kept beside mTransportType, but only the enum has a public accessor.
    std::string mTransportText;
    std::string mAddress;
    uint16_t mPort = 0;
    Type mType = Type::Unknown;
    Family mFamily = Family::Unresolved;
    // Optionals, so an absent related address or port differs from an empty string or port 0.
    std::optional<std::string> mRelatedAddress;
    std::optional<uint16_t> mRelatedPort;
    // Has no accessor; callers see the TCP variant only through transportType().
    std::optional<std::string> mTcpType;
    std::string mMid;
};

// Stream output for logging and tests.
std::ostream& operator<<(std::ostream& out, const Candidate& candidate);
const char* typeToString(Candidate::Type type);

}  // namespace rtc
