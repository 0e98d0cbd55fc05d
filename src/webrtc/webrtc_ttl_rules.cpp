/*
 * Pure decisions over values for the WebRTC service, with logging as the only side effect. Scope
 * matching and connection classification feed the choice of the winning scoped configuration:
 * ClassifyConnection turns a selected candidate pair into a ClientConnectionType, and
 * HighestPriorityScopedConfig keeps only the records whose scope matches that type. The remaining
 * functions map codes to the cloud's numbers or to log text, and strip candidate lines from an
 * offer.
 */
#include "webrtc_ttl_rules.h"

#include "Util/logger.h"

namespace RURaDizo {
namespace NSQmService {

bool ScopeMatchesConnection(int scope, ClientConnectionType type, bool allowConnecting) {
    // Connecting counts only when the caller asks, and only in the scopes that include TURN; scope
    // 2 or 3 never matches a Connecting viewer.
    const bool connecting = allowConnecting && type == ClientConnectionType::Connecting;
    switch (scope) {
    // Scope 0 matches exactly as scope 1 does, but logs a warning on every call.
    case 0:
        PrintW("Unspecified scope!");
        return type == ClientConnectionType::TURN || connecting;
    case 1: return type == ClientConnectionType::TURN || connecting;
    case 2: return type == ClientConnectionType::STUN;
    case 3: return type == ClientConnectionType::P2P;
    case 4: return type == ClientConnectionType::STUN || type == ClientConnectionType::TURN || connecting;
    case 5:
        return type == ClientConnectionType::P2P || type == ClientConnectionType::STUN ||
               type == ClientConnectionType::TURN || connecting;
    default: PrintW("Unknown scope %d, no match!", scope); return false;
    }
}

ClientScopedVideoConfig HighestPriorityScopedConfig(const std::vector<ClientTtlRecord>& records,
                                                    const ClientScopedVideoConfig& fallback, bool* found) {
    const ClientTtlRecord* best = nullptr;
    for (const auto& record : records) {
        // allowConnecting is false here, so a record still Connecting never wins, whatever its
        // plan.
        if (!record.scoped.hasConfig || !ScopeMatchesConnection(record.scoped.scope, record.connectionType, false))
            continue;
        // The strict greater-than keeps the first record on a tie. For example, plans 4 (scope 3,
        // P2P), 4 (scope 5, STUN) and 6 (scope 2, TURN) give the first record: the third fails its
        // scope and the second does not exceed 4.
        if (!best || record.scoped.plan > best->scoped.plan) best = &record;
    }
    if (found) *found = best != nullptr;
    return best ? best->scoped : fallback;
}

ClientConnectionType ClassifyConnection(int local, int remote) {
    // Numbered as rtc::Candidate::Type. Relay is checked first, so any relayed side makes the
    // connection TURN even if the other side is host.
    constexpr int kServerReflexive = 2, kPeerReflexive = 3, kRelayed = 4, kHost = 1;
    if (local == kRelayed || remote == kRelayed) {
        PrintW("!!! WARNING: Connection using TURN server (Relay) !!!");
        return ClientConnectionType::TURN;
    }
    if (local == kServerReflexive || local == kPeerReflexive || remote == kServerReflexive ||
        remote == kPeerReflexive) {
        PrintI("Connection using STUN (Server/Peer Reflexive)");
        return ClientConnectionType::STUN;
    }
    if (local == kHost && remote == kHost) {
        PrintI("Connection Local/P2P");
        return ClientConnectionType::P2P;
    }
    // Pairs with an unknown type on either side, for example local 0 and remote 1, fall through to
    // P2P.
    PrintI("Connection Unknown/mixed. Set P2P");
    return ClientConnectionType::P2P;
}

uint8_t TranslateWebRTCConnectionTypeToProtobufEnum(int candidateType) {
    switch (candidateType) {
    // Only candidate type 0 is renumbered (to 5); types 1 to 4 keep their numbers and anything
    // else gives 0.
    case 0: PrintI("Translating connection type to WEBRTC_CONNECTION_TYPE_UNKNOWN"); return 5;
    case 1: PrintI("Translating connection type to WEBRTC_CONNECTION_TYPE_HOST"); return 1;
    case 2: PrintI("Translating connection type to WEBRTC_CONNECTION_TYPE_SERVER_REFLEXIVE"); return 2;
    case 3: PrintI("Translating connection type to WEBRTC_CONNECTION_TYPE_PEER_REFLEXIVE"); return 3;
    case 4: PrintI("Translating connection type to WEBRTC_CONNECTION_TYPE_RELAYED"); return 4;
    default: PrintW("Translating connection type to WEBRTC_CONNECTION_TYPE_UNDEFINED"); return 0;
    }
}

// The returned texts are literals, so the pointer stays valid. Type 3 and every value above 4 take
// the default branch and give an empty text.
const char* translateWebRtcMsgTypeUintToString(uint8_t type) {
    switch (type) {
    case 1: PrintD("Processing request message"); return "request";
    case 2: PrintD("Processing answer message"); return "answer";
    case 4: PrintD("Processing candidate message"); return "candidate";
    case 0: PrintW("Unknown message type received: %d", type); return "";
    default: PrintW("Unhandled message type: %d", type); return "";
    }
}

std::string ConnectionTypeText(ClientConnectionType type) {
    switch (type) {
    case ClientConnectionType::P2P: return "P2P";
    case ClientConnectionType::STUN: return "STUN";
    case ClientConnectionType::TURN: return "TURN";
    case ClientConnectionType::Connecting: return "Connecting";
    }
    // Reached only for a value outside the four enumerators, for example a cast 7 gives
    // "Undefined: 7".
    return "Undefined: " + std::to_string(static_cast<int>(type));
}

std::string ScopeText(int scope) {
    switch (scope) {
    case 0: return "Unspecified";
    case 1: return "TURN";
    case 2: return "STUN";
    case 3: return "P2P";
    case 4: return "TURN & STUN";
    case 5: return "Any";
    default: return "Unknown: " + std::to_string(scope);
    }
}

std::string StripCandidateLines(const std::string& sdp) {
    std::string out;
    out.reserve(sdp.size());
    size_t pos = 0;
    // Splits on LF alone and drops a trailing CR, so LF and CRLF input both come out as CRLF. For
    // example "v=0\na=candidate:1 x\r\ns=-" gives "v=0\r\ns=-\r\n". A final newline adds no empty
    // line, an empty line in the middle is kept, and empty input gives empty output.
    while (pos < sdp.size()) {
        size_t end = sdp.find('\n', pos);
        if (end == std::string::npos) end = sdp.size();
        std::string line = sdp.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("a=candidate:", 0) == 0 || line.rfind("a=end-of-candidates", 0) == 0) continue;
        out += line;
        out += "\r\n";
    }
    return out;
}

int VideoProtobufToQuality(int video) {
    switch (video) {
    case 1: return 5;
    case 2: return 6;
    case 3: return 7;
    // An unknown code gets the same value as code 1, with an error logged.
    default: PrintE("Unknown protobuf video quality %d, using SD", video); return 5;
    }
}

std::string VideoProtobufToString(int video) {
    switch (video) {
    case 1: return "SD";
    case 2: return "HD";
    case 3: return "FHD";
    default: return "Unknown";
    }
}

}  // namespace NSQmService
}  // namespace RURaDizo
