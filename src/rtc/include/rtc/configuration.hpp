// What a peer connection is built from: ICE servers and transport policy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtc {

struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp = 0, TurnTcp = 1, TurnTls = 2 };

    // "stun:host:port", "turn:host:port?transport=tcp", "turns:host:port" and the
    // forms with "user:password@" before the host. Throws std::invalid_argument.
    IceServer(const std::string& url);
    // STUN server by host and port.
    IceServer(std::string hostname, uint16_t port);
    // TURN server.
    IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
              RelayType relayType = RelayType::TurnUdp);

    std::string hostname;
    uint16_t port = 3478;
    Type type = Type::Stun;
    std::string username;
    std::string password;
    RelayType relayType = RelayType::TurnUdp;
};

enum class TransportPolicy { All = 0, Relay = 1 };

struct Configuration {
    std::vector<IceServer> iceServers;
    TransportPolicy iceTransportPolicy = TransportPolicy::All;
    // The local description is made only when setLocalDescription() is called.
    bool disableAutoNegotiation = false;
    // Local addresses (numeric) to gather host candidates on; empty = all interfaces.
    std::vector<std::string> bindAddresses;
    // UDP port range for host candidates; 0 = any.
    uint16_t portRangeBegin = 0;
    uint16_t portRangeEnd = 0;
};

}  // namespace rtc
