#include "impl/ice_transport.hpp"

#include "Util/logger.h"

#include <openssl/rand.h>

#include <arpa/inet.h>

namespace rtc::impl {
namespace {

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

struct ResolveRequest {
    IceTransport* self;
    std::shared_ptr<bool> alive;
    size_t index;
};

}  // namespace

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
    for (const auto& address : config.bindAddresses) {
        NiceAddress nice;
        nice_address_init(&nice);
        if (nice_address_set_from_string(&nice, address.c_str()))
            nice_agent_add_local_address(mAgent, &nice);
        else
            PrintW("ignoring local address %s: not numeric", address.c_str());
    }
    mStream = nice_agent_add_stream(mAgent, 1);
    nice_agent_set_local_credentials(mAgent, mStream, ufrag.c_str(), pwd.c_str());
    if (config.portRangeBegin && config.portRangeEnd >= config.portRangeBegin)
        nice_agent_set_port_range(mAgent, mStream, 1, config.portRangeBegin, config.portRangeEnd);

    for (const auto& server : config.iceServers) {
        if (server.type == IceServer::Type::Turn && server.relayType == IceServer::RelayType::TurnTls) {
            // libnice's "TLS" relay is not real TLS (no certificate or name
            // check); the entry is skipped rather than sent as plain TCP.
            PrintW("TURN over TLS (%s:%u) is not supported, entry skipped", server.hostname.c_str(),
                   unsigned(server.port));
            continue;
        }
        mServers.push_back({server, isNumeric(server.hostname) ? server.hostname : std::string()});
    }

    g_signal_connect(G_OBJECT(mAgent), "candidate-gathering-done", G_CALLBACK(onCandidateGatheringDone), this);
    g_signal_connect(G_OBJECT(mAgent), "new-candidate-full", G_CALLBACK(onNewCandidate), this);
    g_signal_connect(G_OBJECT(mAgent), "component-state-changed", G_CALLBACK(onComponentStateChanged), this);
    g_signal_connect(G_OBJECT(mAgent), "new-selected-pair-full", G_CALLBACK(onNewSelectedPair), this);
    nice_agent_attach_recv(mAgent, mStream, 1, mContext, onReceive, this);
}

IceTransport::~IceTransport() {
    *mAlive = false;
    if (mCancellable) {
        g_cancellable_cancel(mCancellable);
        g_object_unref(mCancellable);
    }
    nice_agent_attach_recv(mAgent, mStream, 1, mContext, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(G_OBJECT(mAgent), this);
    nice_agent_remove_stream(mAgent, mStream);
    g_object_unref(mAgent);
}

void IceTransport::gather() {
    if (mGathering) return;
    mGathering = true;
    for (const auto& server : mServers)
        if (server.address.empty()) ++mResolving;
    if (mResolving == 0) return startGathering();
    mCancellable = g_cancellable_new();
    resolveNext();
}

void IceTransport::resolveNext() {
    GResolver* resolver = g_resolver_get_default();
    for (size_t i = 0; i < mServers.size(); ++i) {
        if (!mServers[i].address.empty()) continue;
        auto* request = new ResolveRequest{this, mAlive, i};
        g_resolver_lookup_by_name_async(resolver, mServers[i].config.hostname.c_str(), mCancellable, onResolved,
                                        request);
    }
    g_object_unref(resolver);
}

void IceTransport::onResolved(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ResolveRequest> request(static_cast<ResolveRequest*>(data));
    GError* error = nullptr;
    GList* addresses = g_resolver_lookup_by_name_finish(G_RESOLVER(source), result, &error);
    if (!*request->alive) {
        if (error) g_error_free(error);
        g_resolver_free_addresses(addresses);
        return;
    }
    IceTransport* self = request->self;
    auto& server = self->mServers[request->index];
    if (error) {
        PrintW("cannot resolve ICE server %s: %s", server.config.hostname.c_str(), error->message);
        g_error_free(error);
    } else {
        // IPv4 first: that is what most STUN/TURN deployments answer on.
        std::string v6;
        for (GList* l = addresses; l; l = l->next) {
            GInetAddress* address = G_INET_ADDRESS(l->data);
            gchar* text = g_inet_address_to_string(address);
            if (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4 && server.address.empty())
                server.address = text;
            else if (v6.empty())
                v6 = text;
            g_free(text);
        }
        if (server.address.empty()) server.address = v6;
        g_resolver_free_addresses(addresses);
    }
    if (--self->mResolving == 0) self->startGathering();
}

void IceTransport::startGathering() {
    bool haveStun = false;
    for (const auto& server : mServers) {
        if (server.address.empty()) continue;
        if (server.config.type == IceServer::Type::Stun) {
            // libnice takes one STUN server.
            if (haveStun) continue;
            haveStun = true;
            g_object_set(G_OBJECT(mAgent), "stun-server", server.address.c_str(), "stun-server-port",
                         guint(server.config.port), nullptr);
            PrintD("ICE uses STUN server %s:%u", server.address.c_str(), unsigned(server.config.port));
        } else {
            const NiceRelayType type = server.config.relayType == IceServer::RelayType::TurnTcp
                                           ? NICE_RELAY_TYPE_TURN_TCP
                                           : NICE_RELAY_TYPE_TURN_UDP;
            nice_agent_set_relay_info(mAgent, mStream, 1, server.address.c_str(), server.config.port,
                                      server.config.username.c_str(), server.config.password.c_str(), type);
            PrintD("ICE uses TURN server %s:%u over %s", server.address.c_str(), unsigned(server.config.port),
                   relayTypeName(server.config.relayType));
        }
    }
    if (!nice_agent_gather_candidates(mAgent, mStream)) {
        PrintE("ICE candidate gathering failed to start");
        if (mCallbacks.onGatheringDone) mCallbacks.onGatheringDone();
    }
}

void IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
    nice_agent_set_remote_credentials(mAgent, mStream, ufrag.c_str(), pwd.c_str());
}

bool IceTransport::addRemoteCandidate(const Candidate& candidate) {
    if (!candidate.isResolved() || candidate.component() != 1) return false;
    NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
    switch (candidate.type()) {
    case Candidate::Type::ServerReflexive: type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE; break;
    case Candidate::Type::PeerReflexive: type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE; break;
    case Candidate::Type::Relayed: type = NICE_CANDIDATE_TYPE_RELAYED; break;
    default: break;
    }
    NiceCandidate* nice = nice_candidate_new(type);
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
    g_strlcpy(nice->foundation, candidate.foundation().c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (!nice_address_set_from_string(&nice->addr, candidate.address().c_str())) {
        nice_candidate_free(nice);
        return false;
    }
    nice_address_set_port(&nice->addr, candidate.port());
    if (auto related = candidate.relatedAddress()) {
        if (nice_address_set_from_string(&nice->base_addr, related->c_str()))
            nice_address_set_port(&nice->base_addr, candidate.relatedPort().value_or(0));
    }
    GSList* list = g_slist_append(nullptr, nice);
    const int added = nice_agent_set_remote_candidates(mAgent, mStream, 1, list);
    g_slist_free(list);
    nice_candidate_free(nice);
    return added > 0;
}

void IceTransport::remoteGatheringDone() { nice_agent_peer_candidate_gathering_done(mAgent, mStream); }

bool IceTransport::send(const byte* data, size_t size) {
    // Before libnice calls the component connected, a checked pair may already
    // carry the peer's first DTLS flight: answering it saves a retransmission.
    return nice_agent_send(mAgent, mStream, 1, guint(size), reinterpret_cast<const gchar*>(data)) >= 0;
}

std::optional<Candidate> IceTransport::toCandidate(NiceCandidate* candidate) const {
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
    if (self->mCallbacks.onGatheringDone) self->mCallbacks.onGatheringDone();
}

void IceTransport::onNewCandidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
    auto* self = static_cast<IceTransport*>(data);
    if (auto c = self->toCandidate(candidate); c && self->mCallbacks.onLocalCandidate)
        self->mCallbacks.onLocalCandidate(std::move(*c));
}

void IceTransport::onComponentStateChanged(NiceAgent*, guint, guint, guint state, gpointer data) {
    auto* self = static_cast<IceTransport*>(data);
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
    if (l && r && self->mCallbacks.onSelectedPair) self->mCallbacks.onSelectedPair(*l, *r);
}

void IceTransport::onReceive(NiceAgent*, guint, guint, guint size, gchar* data, gpointer self) {
    auto* ice = static_cast<IceTransport*>(self);
    if (ice->mCallbacks.onData) ice->mCallbacks.onData(reinterpret_cast<const byte*>(data), size);
}

}  // namespace rtc::impl
