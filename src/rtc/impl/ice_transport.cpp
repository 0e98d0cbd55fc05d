/*
 * Wraps a libnice agent with one stream and one component and turns its GLib signals into the
 * owner's callbacks. The constructor configures the agent, sets local credentials and the port
 * range, and records the ICE servers, keeping numeric hosts as given. gather hands each server to
 * libnice by a cached address, by name, or later when a TURN name lookup answers, then starts
 * gathering. Gathering is reported done once, only after libnice finishes and no awaited relay
 * remains. The shared mAlive flag lets lookup callbacks that outlive the transport do nothing.
 */
#include "impl/ice_transport.hpp"

#include "impl/log_text.hpp"
#include "impl/name_cache.hpp"

#include "Util/logger.h"

#include <openssl/rand.h>

#include <arpa/inet.h>

namespace rtc::impl {
namespace {

// A host counts as numeric when it parses as an IPv4 or IPv6 literal; only such hosts bypass the
// name cache.
bool isNumeric(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

const char* relayTypeName(IceServer::RelayType type) {
    switch (type) {
    case IceServer::RelayType::TurnTcp: return "TCP";
    case IceServer::RelayType::TurnTls: return "TLS";
    default: return "UDP";
    }
}

}  // namespace

// Maps each random byte to one of 64 characters. Since 256 is a multiple of 64, every character is
// equally likely; for example byte 200 gives 200 % 64 = 8, the letter I.
std::string IceTransport::randomIceString(size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(size, 'A');
    std::vector<unsigned char> random(size);
    RAND_bytes(random.data(), static_cast<int>(size));
    for (size_t i = 0; i < size; ++i) out[i] = alphabet[random[i] % 64];
    return out;
}

IceTransport::IceTransport(GMainContext* context, const Configuration& config, std::string ufrag, std::string pwd,
                           Callbacks callbacks, bool controlling)
    : mContext(context), mCallbacks(std::move(callbacks)) {
    mAgent = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245,
                                 NiceAgentOption(NICE_AGENT_OPTION_CONSENT_FRESHNESS |
                                                 NICE_AGENT_OPTION_REGULAR_NOMINATION));
    // libnice maps ports on the user's router through UPnP unless told not to.
    g_object_set(G_OBJECT(mAgent), "controlling-mode", controlling ? TRUE : FALSE, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE,
                 "force-relay", config.iceTransportPolicy == TransportPolicy::Relay ? TRUE : FALSE, nullptr);
    // Bind addresses must be numeric; names are logged and skipped.
    for (const auto& address : config.bindAddresses) {
        NiceAddress nice;
        nice_address_init(&nice);
        if (nice_address_set_from_string(&nice, address.c_str()))
            nice_agent_add_local_address(mAgent, &nice);
        else
            PrintW("ignoring local address %s: not numeric", logText(address).c_str());
    }
    // A single component, since everything (BUNDLE with rtcp-mux) runs over component 1.
    mStream = nice_agent_add_stream(mAgent, 1);
    nice_agent_set_local_credentials(mAgent, mStream, ufrag.c_str(), pwd.c_str());
    // A port range is applied only when its start is nonzero and its end is not below the start.
    if (config.portRangeBegin && config.portRangeEnd >= config.portRangeBegin)
        nice_agent_set_port_range(mAgent, mStream, 1, config.portRangeBegin, config.portRangeEnd);

    for (const auto& server : config.iceServers) {
        if (server.type == IceServer::Type::Turn && server.relayType == IceServer::RelayType::TurnTls) {
            // libnice's "TLS" relay is not real TLS (no certificate or name
            // check); the entry is skipped rather than sent as plain TCP.
            PrintW("TURN over TLS (%s:%u) is not supported, entry skipped", logText(server.hostname).c_str(),
                   unsigned(server.port));
            continue;
        }
        // A non-numeric host is stored with an empty address and is resolved in gather.
        mServers.push_back({server, isNumeric(server.hostname) ? server.hostname : std::string()});
    }

    g_signal_connect(G_OBJECT(mAgent), "candidate-gathering-done", G_CALLBACK(onCandidateGatheringDone), this);
    g_signal_connect(G_OBJECT(mAgent), "new-candidate-full", G_CALLBACK(onNewCandidate), this);
    g_signal_connect(G_OBJECT(mAgent), "component-state-changed", G_CALLBACK(onComponentStateChanged), this);
    g_signal_connect(G_OBJECT(mAgent), "new-selected-pair-full", G_CALLBACK(onNewSelectedPair), this);
    nice_agent_attach_recv(mAgent, mStream, 1, mContext, onReceive, this);
}

// mAlive is cleared first so pending lookup callbacks see the transport is gone. The receive
// callback and signal handlers are then detached before the agent is released, so libnice cannot
// call into a destroyed object.
IceTransport::~IceTransport() {
    *mAlive = false;
    nice_agent_attach_recv(mAgent, mStream, 1, mContext, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(G_OBJECT(mAgent), this);
    nice_agent_remove_stream(mAgent, mStream);
    g_object_unref(mAgent);
}

void IceTransport::gather() {
    // Runs once per transport; later calls are ignored.
    if (mGathering) return;
    mGathering = true;
    for (const auto& server : mServers) {
        if (!server.address.empty()) {
            useServer(server.config, server.address);
            continue;
        }
        const std::string& name = server.config.hostname;
        std::string address;
        // The cache answers with a known address, with FirstAsker for a name nobody has looked up
        // yet, with Pending while a lookup runs, or with None when the name has no address.
        switch (NameCache::instance().lookup(name, &address)) {
        case NameCache::Answer::Address: useServer(server.config, address); break;
        case NameCache::Answer::FirstAsker:
            if (server.config.type == IceServer::Type::Stun) {
                // The first connection that names a new STUN server lets
                // libnice look it up as well: that does not hold back the
                // host candidates, and a STUN server cannot be added once
                // gathering runs.
                useServer(server.config, name);
                break;
            }
            // A TURN server falls through here whether this connection is the first asker or the
            // lookup is already pending; either way it waits for the answer.
            [[fallthrough]];
        case NameCache::Answer::Pending:
            // A STUN server cannot be added once gathering runs, so one that is still being looked
            // up is dropped for this connection.
            if (server.config.type == IceServer::Type::Turn) {
                // A relay can join while gathering runs: it does when the
                // process's lookup answers.
                ++mRelaysAwaited;
                NameCache::instance().whenAnswered(
                    name, [this, alive = mAlive, config = server.config](const std::string& found) {
                        if (!*alive) return;
                        // Every answer, found or not, reduces the count, and the last one may let
                        // gathering be reported.
                        --mRelaysAwaited;
                        if (found.empty())
                            PrintD("TURN server %s not used: its name has no address", logText(config.hostname).c_str());
                        else
                            useServer(config, found);
                        gatheringMayBeDone();
                    });
            } else {
                PrintD("STUN server %s not used by this connection: its name is being looked up",
                       logText(name).c_str());
            }
            break;
        case NameCache::Answer::None:
            PrintD("ICE server %s not used: its name has no address", logText(name).c_str());
            break;
        }
    }
    // If gathering fails to start, libnice's done signal is not relied on: it is marked done here
    // and reported unless relays are still awaited.
    if (!nice_agent_gather_candidates(mAgent, mStream)) {
        PrintE("ICE candidate gathering failed to start");
        mNiceGatheringDone = true;
        gatheringMayBeDone();
    }
}

void IceTransport::useServer(const IceServer& server, const std::string& address) {
    if (server.type == IceServer::Type::Stun) {
        // libnice takes one STUN server.
        if (mHaveStun) return;
        mHaveStun = true;
        g_object_set(G_OBJECT(mAgent), "stun-server", address.c_str(), "stun-server-port", guint(server.port),
                     nullptr);
        PrintD("ICE uses STUN server %s:%u", logText(address).c_str(), unsigned(server.port));
        return;
    }
    // Any relay type other than TCP is sent as UDP; TLS entries never get here because the
    // constructor dropped them.
    const NiceRelayType type =
        server.relayType == IceServer::RelayType::TurnTcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
    nice_agent_set_relay_info(mAgent, mStream, 1, address.c_str(), server.port, server.username.c_str(),
                              server.password.c_str(), type);
    PrintD("ICE uses TURN server %s:%u over %s", logText(address).c_str(), unsigned(server.port),
           relayTypeName(server.relayType));
}

void IceTransport::gatheringMayBeDone() {
    // Reported once: a relay that joined late may still bring its candidate after it.
    if (mGatheringReported || !mNiceGatheringDone || mRelaysAwaited > 0) return;
    mGatheringReported = true;
    if (mCallbacks.onGatheringDone) mCallbacks.onGatheringDone();
}

void IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
    nice_agent_set_remote_credentials(mAgent, mStream, ufrag.c_str(), pwd.c_str());
}

bool IceTransport::addRemoteCandidate(const Candidate& candidate) {
    // Unresolved names and components other than 1 are refused, since the stream has only one
    // component.
    if (!candidate.isResolved() || candidate.component() != 1) return false;
    // Host is the default for any candidate type not listed below.
    NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
    switch (candidate.type()) {
    case Candidate::Type::ServerReflexive: type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE; break;
    case Candidate::Type::PeerReflexive: type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE; break;
    case Candidate::Type::Relayed: type = NICE_CANDIDATE_TYPE_RELAYED; break;
    default: break;
    }
    NiceCandidate* nice = nice_candidate_new(type);
    // A transport type outside these four drops the candidate before it reaches libnice.
    switch (candidate.transportType()) {
    case Candidate::TransportType::Udp: nice->transport = NICE_CANDIDATE_TRANSPORT_UDP; break;
    case Candidate::TransportType::TcpActive: nice->transport = NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE; break;
    case Candidate::TransportType::TcpPassive: nice->transport = NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE; break;
    case Candidate::TransportType::TcpSo: nice->transport = NICE_CANDIDATE_TRANSPORT_TCP_SO; break;
    default:
        nice_candidate_free(nice);
        return false;
    }
    nice->stream_id = mStream;
    nice->component_id = 1;
    nice->priority = candidate.priority();
    // The foundation is truncated to libnice's maximum length.
    g_strlcpy(nice->foundation, candidate.foundation().c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (!nice_address_set_from_string(&nice->addr, candidate.address().c_str())) {
        nice_candidate_free(nice);
        return false;
    }
    nice_address_set_port(&nice->addr, candidate.port());
    // The related address is optional: a missing related port becomes 0, and an unparsable related
    // address is left unset.
    if (auto related = candidate.relatedAddress()) {
        if (nice_address_set_from_string(&nice->base_addr, related->c_str()))
            nice_address_set_port(&nice->base_addr, candidate.relatedPort().value_or(0));
    }
    GSList* list = g_slist_append(nullptr, nice);
    const int added = nice_agent_set_remote_candidates(mAgent, mStream, 1, list);
    g_slist_free(list);
    nice_candidate_free(nice);
    // The returned count says how many candidates were accepted, so true means this one was added.
    return added > 0;
}

void IceTransport::remoteGatheringDone() { nice_agent_peer_candidate_gathering_done(mAgent, mStream); }

bool IceTransport::send(const byte* data, size_t size) {
    // Before libnice calls the component connected, a checked pair may already
    // carry the peer's first DTLS flight: answering it saves a retransmission.
    return nice_agent_send(mAgent, mStream, 1, guint(size), reinterpret_cast<const gchar*>(data)) >= 0;
}

std::optional<Candidate> IceTransport::toCandidate(NiceCandidate* candidate) const {
    // Local candidates are rendered to SDP text by libnice and parsed back into Candidate; a parse
    // failure is logged and yields nothing.
    gchar* sdp = nice_agent_generate_local_candidate_sdp(mAgent, candidate);
    if (!sdp) return std::nullopt;
    std::optional<Candidate> out;
    try {
        out = Candidate(sdp);
    } catch (const std::exception& e) {
        PrintW("unusable ICE candidate %s: %s", sdp, e.what());
    }
    g_free(sdp);
    return out;
}

void IceTransport::onCandidateGatheringDone(NiceAgent*, guint, gpointer data) {
    auto* self = static_cast<IceTransport*>(data);
    // libnice's signal alone does not report gathering: relays still awaited can hold it back.
    self->mNiceGatheringDone = true;
    self->gatheringMayBeDone();
}

void IceTransport::onNewCandidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
    auto* self = static_cast<IceTransport*>(data);
    if (auto c = self->toCandidate(candidate); c && self->mCallbacks.onLocalCandidate)
        self->mCallbacks.onLocalCandidate(std::move(*c));
}

void IceTransport::onComponentStateChanged(NiceAgent*, guint, guint, guint state, gpointer data) {
    auto* self = static_cast<IceTransport*>(data);
    // CONNECTING maps to Checking, and CONNECTED or READY to Connected. FAILED becomes
    // Disconnected after a connection and Failed before one. Other libnice states are ignored, and
    // a state equal to the current one is not reported.
    State next = self->mState;
    switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING: next = State::Checking; break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY: next = State::Connected; break;
    case NICE_COMPONENT_STATE_FAILED:
        next = self->mState == State::Connected ? State::Disconnected : State::Failed;
        break;
    default: return;
    }
    if (next == self->mState) return;
    self->mState = next;
    if (self->mCallbacks.onStateChange) self->mCallbacks.onStateChange(next);
}

void IceTransport::onNewSelectedPair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote,
                                     gpointer data) {
    auto* self = static_cast<IceTransport*>(data);
    auto l = self->toCandidate(local);
    auto r = self->toCandidate(remote);
    // The pair is reported only when both candidates convert.
    if (l && r && self->mCallbacks.onSelectedPair) self->mCallbacks.onSelectedPair(*l, *r);
}

void IceTransport::onReceive(NiceAgent*, guint, guint, guint size, gchar* data, gpointer self) {
    auto* ice = static_cast<IceTransport*>(self);
    // Received datagrams go straight to onData on the thread that runs the context.
    if (ice->mCallbacks.onData) ice->mCallbacks.onData(reinterpret_cast<const byte*>(data), size);
}

}  // namespace rtc::impl
