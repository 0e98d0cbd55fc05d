// ICE over libnice: one stream, one component (BUNDLE with rtcp-mux), the
// controlling role, consent freshness, STUN/TURN servers by the addresses the
// process already knows (impl/name_cache.hpp): host candidates never wait for
// DNS. Lives on the I/O thread; every callback runs there.
#pragma once

#include "rtc/candidate.hpp"
#include "rtc/common.hpp"
#include "rtc/configuration.hpp"

#include <gio/gio.h>
#include <nice/agent.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rtc::impl {

class IceTransport {
public:
    enum class State { New, Checking, Connected, Failed, Disconnected };
    struct Callbacks {
        std::function<void(Candidate)> onLocalCandidate;
        std::function<void()> onGatheringDone;
        std::function<void(State)> onStateChange;
        std::function<void(const Candidate& local, const Candidate& remote)> onSelectedPair;
        std::function<void(const byte*, size_t)> onData;
    };

    // The offering side controls; the controlled role exists for tests.
    IceTransport(GMainContext* context, const Configuration& config, std::string ufrag, std::string pwd,
                 Callbacks callbacks, bool controlling = true);
    ~IceTransport();
    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    // Gathers local candidates at once.
    void gather();
    void setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
    // Numeric UDP/TCP candidates of component 1 only.
    bool addRemoteCandidate(const Candidate& candidate);
    void remoteGatheringDone();
    bool send(const byte* data, size_t size);

    static std::string randomIceString(size_t size);

private:
    struct Server {
        IceServer config;
        std::string address;  // numeric when given so
    };
    static void onCandidateGatheringDone(NiceAgent*, guint streamId, gpointer self);
    static void onNewCandidate(NiceAgent*, NiceCandidate* candidate, gpointer self);
    static void onComponentStateChanged(NiceAgent*, guint streamId, guint componentId, guint state, gpointer self);
    static void onNewSelectedPair(NiceAgent*, guint streamId, guint componentId, NiceCandidate* local,
                                  NiceCandidate* remote, gpointer self);
    static void onReceive(NiceAgent*, guint streamId, guint componentId, guint size, gchar* data, gpointer self);
    std::optional<Candidate> toCandidate(NiceCandidate* candidate) const;
    void useServer(const IceServer& server, const std::string& address);
    void gatheringMayBeDone();

    GMainContext* mContext;
    NiceAgent* mAgent = nullptr;
    guint mStream = 0;
    Callbacks mCallbacks;
    std::vector<Server> mServers;
    bool mGathering = false;
    bool mHaveStun = false;
    // TURN servers whose names are still being looked up: gathering is done
    // when libnice says so and none is left.
    int mRelaysAwaited = 0;
    bool mNiceGatheringDone = false;
    bool mGatheringReported = false;
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
    State mState = State::New;
};

}  // namespace rtc::impl
