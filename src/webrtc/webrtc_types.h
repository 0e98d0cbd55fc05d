#pragma once

// What the cloud link hands the WebRTC service with every "webrtc" message:
// the request's ICE servers and the viewer's scoped video limit. Plain values,
// so both sides can be built and tested on their own. All zero by default:
// what a message without a scoped configuration carries.
#include <cstdint>
#include <string>
#include <vector>

namespace RURaDizo {
namespace NSQmService {

struct IceUrlEntry {
    int type = 0;            // 1 STUN, 2 TURN, any other value is skipped
    std::string host;        // at most 127 characters
    uint32_t port = 0;       // a TURN server uses its low 16 bits
    int transport = 0;       // 2 TCP, 3 TLS, any other value UDP (TURN only)
};

struct IceServerGroup {
    std::string username;
    std::string credential;
    std::vector<IceUrlEntry> urls;
};

struct IceConfigurationData {
    std::vector<IceServerGroup> servers;
    int transportPolicy = 0;  // 1 all, 2 relay only, anything else all
    uint32_t ttl = 0;         // seconds
};

struct ClientScopedVideoConfig {
    uint8_t hasConfig = 0;  // the message carried a scoped configuration
    uint8_t plan = 0;       // the higher plan wins
    int video = 0;          // protobuf coding: 1 SD, 2 HD, 3 FHD
    uint8_t fps = 0;
    uint32_t ttl = 0;       // seconds; 0 never expires
    int scope = 0;          // 0 Unspecified, 1 TURN, 2 STUN, 3 P2P, 4 TURN & STUN, 5 Any
};

}  // namespace NSQmService
}  // namespace RURaDizo
