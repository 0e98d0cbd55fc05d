#pragma once

// The decisions of the WebRTC service as plain functions over values: scope
// matching, the winning scoped configuration, connection classification and
// the texts that go into log lines and messages.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "webrtc_types.h"

namespace RURaDizo {
namespace NSQmService {

enum class ClientConnectionType { P2P = 0, STUN = 1, TURN = 2, Connecting = 3 };

// One viewer's time-to-live and scoped limit.
struct ClientTtlRecord {
    std::string clientId;
    uint32_t ttl = 0;  // seconds; 0 never expires
    std::chrono::steady_clock::time_point expiry{};
    bool timerStarted = false;
    ClientConnectionType connectionType = ClientConnectionType::Connecting;
    ClientScopedVideoConfig scoped;
};

// A request's values as received, to rebuild a record removed before the
// connection came up.
struct ClientTtlRecovery {
    uint32_t ttl = 0;
    ClientScopedVideoConfig scoped;
};

// Whether a scope (0..5) applies to a connection; a Connecting viewer counts
// for the scopes that include TURN when allowConnecting is set.
bool ScopeMatchesConnection(int scope, ClientConnectionType type, bool allowConnecting);

// The configuration of the highest plan among the records whose scope matches
// their established connection and that carry a configuration; the first
// registered wins a tie. fallback when none does.
ClientScopedVideoConfig HighestPriorityScopedConfig(const std::vector<ClientTtlRecord>& records,
                                                    const ClientScopedVideoConfig& fallback, bool* found = nullptr);

// Candidate types as rtc::Candidate::Type numbers (0 unknown .. 4 relayed).
ClientConnectionType ClassifyConnection(int localType, int remoteType);
// The cloud's connection-type code of a candidate type (5 unknown .. 4 relayed, 0 other).
uint8_t TranslateWebRTCConnectionTypeToProtobufEnum(int candidateType);

const char* translateWebRtcMsgTypeUintToString(uint8_t type);
std::string ConnectionTypeText(ClientConnectionType type);
std::string ScopeText(int scope);

// The offer as sent through the cloud: no candidate or end-of-candidates
// lines (they are trickled), every line ending in CRLF.
std::string StripCandidateLines(const std::string& sdp);

// The cloud link's translations of the protobuf video code, as the WebRTC
// side needs them where the cloud link does not provide its own.
int VideoProtobufToQuality(int video);
std::string VideoProtobufToString(int video);

}  // namespace NSQmService
}  // namespace RURaDizo
