#pragma once

#include "rtc/candidate.hpp"
#include "rtc/common.hpp"
#include "rtc/configuration.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/description.hpp"
#include "rtc/track.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace rtc {

namespace impl { class PeerConnectionImpl; }

// One WebRTC peer connection that always offers: ICE (libnice), DTLS 1.2, SRTP
// for media and SCTP for data channels, all run by the layer's I/O thread.
// Callbacks run on the layer's callback thread, never inside the call that
// caused them. Destroying the object closes the connection without blocking.
class PeerConnection final {
public:
    enum class State : int { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
    enum class GatheringState : int { New = 0, InProgress = 1, Complete = 2 };
    enum class SignalingState : int {
        Stable = 0, HaveLocalOffer = 1, HaveRemoteOffer = 2, HaveLocalPranswer = 3, HaveRemotePranswer = 4
    };

    PeerConnection();
    explicit PeerConnection(Configuration config);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    void close();

    State state() const;
    GatheringState gatheringState() const;
    SignalingState signalingState() const;
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;
    bool hasMedia() const;

    // Makes the offer (only offers are made) and starts gathering candidates.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // Applies the answer to our offer. Throws std::logic_error when no offer is
    // outstanding and std::invalid_argument for an unusable answer.
    void setRemoteDescription(Description description);
    // Numeric addresses only; ".local" names are skipped. Throws
    // std::invalid_argument for other host names.
    void addRemoteCandidate(Candidate candidate);

    std::shared_ptr<Track> addTrack(Description::Media description);
    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {});

    // The nominated pair, once ICE has one.
    bool getSelectedCandidatePair(Candidate* local, Candidate* remote);

    void onStateChange(std::function<void(State state)> callback);
    void onGatheringStateChange(std::function<void(GatheringState state)> callback);
    void onSignalingStateChange(std::function<void(SignalingState state)> callback);
    void onLocalCandidate(std::function<void(Candidate candidate)> callback);
    void onLocalDescription(std::function<void(Description description)> callback);
    // Data channels opened by the remote side are refused, so this never fires;
    // it exists for callers written against the usual interface.
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);

private:
    std::shared_ptr<impl::PeerConnectionImpl> mImpl;
};

const char* stateToString(PeerConnection::State state);

}  // namespace rtc
