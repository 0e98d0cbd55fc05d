/*
 * Declares the shared state behind a peer connection and the media tracks and data channels made
 * from it. TrackImpl and DataChannelImpl each hold a weak pointer back to the PeerConnectionImpl
 * and a weak pointer to their user-facing object, so neither side keeps the other alive. The
 * connection sends on their behalf through sendFrame, sendRtp and sendChannelMessage. Public
 * methods may be called from any thread. The private methods are split into callback-thread and
 * I/O-thread work, and only the I/O thread touches the ICE, DTLS, SRTP and SCTP transports.
 * Atomics and mMutex guard the state that both sides read.
 */
#pragma once

#include "impl/dtls_transport.hpp"
#include "impl/ice_transport.hpp"
#include "impl/sctp_transport.hpp"
#include "impl/srtp_session.hpp"
#include "rtc/peerconnection.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace rtc::impl {

class PeerConnectionImpl;

// Per-track state shared by the user's Track and the connection; the const fields are fixed at
// construction, and the rest are atomic or lock-guarded so any thread may read them.
class TrackImpl {
public:
    TrackImpl(std::weak_ptr<PeerConnectionImpl> pc, Description::Media description)
        : pc(std::move(pc)), description(std::move(description)) {}

    const std::weak_ptr<PeerConnectionImpl> pc;
    const Description::Media description;
    // Weak, so this does not keep the user object alive; the connection's strong references live
    // in mTracks.
    std::weak_ptr<Track> facade;

    // Guards handler alone; every other mutable field here is atomic.
    std::mutex handlerMutex;
    std::shared_ptr<MediaHandler> handler;
    std::atomic<bool> open{false};
    std::atomic<bool> closed{false};
    // Counts frames accepted but not yet handled on the I/O thread; once it reaches
    // kMaxQueuedFrames, new frames are dropped rather than queued.
    std::atomic<int> queuedFrames{0};
};

class DataChannelImpl {
public:
    DataChannelImpl(std::weak_ptr<PeerConnectionImpl> pc, std::string label, std::string protocol)
        : pc(std::move(pc)), label(std::move(label)), protocol(std::move(protocol)) {}

    const std::weak_ptr<PeerConnectionImpl> pc;
    const std::string label;
    const std::string protocol;
    std::weak_ptr<DataChannel> facade;
    // SCTP stream id as an int so that -1 can mean no stream yet; real ids are 16-bit.
    std::atomic<int> stream{-1};
    std::atomic<bool> open{false};
    std::atomic<bool> closed{false};
    // Checked against kMaxQueuedMessages in the same way that queuedFrames limits a track.
    std::atomic<int> queuedMessages{0};
};

class PeerConnectionImpl : public std::enable_shared_from_this<PeerConnectionImpl> {
public:
    using State = PeerConnection::State;
    using GatheringState = PeerConnection::GatheringState;
    using SignalingState = PeerConnection::SignalingState;

    // Remote candidates kept per connection, and before the answer.
    static constexpr size_t kMaxRemoteCandidates = 32;
    static constexpr size_t kMaxBufferedCandidates = 16;
    // Frames waiting for the I/O thread per track before new ones are dropped.
    static constexpr int kMaxQueuedFrames = 32;
    // Per-channel counterpart of kMaxQueuedFrames, counted in DataChannelImpl::queuedMessages.
    static constexpr int kMaxQueuedMessages = 256;
    // DTLS output held until ICE has a usable path (a whole handshake flight).
    static constexpr size_t kMaxPendingDtlsBytes = 64 * 1024;
    // How long a close waits for the remote side to complete the SCTP shutdown.
    static constexpr std::chrono::milliseconds kShutdownTimeout{1000};

    explicit PeerConnectionImpl(Configuration config);
    ~PeerConnectionImpl();

    // Any thread.
    void close();
    void userGone();
    State state() const { return mState.load(); }
    GatheringState gatheringState() const { return mGatheringState.load(); }
    SignalingState signalingState() const { return mSignalingState.load(); }
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;
    bool hasMedia() const;
    void setLocalDescription(Description::Type type);
    void setRemoteDescription(Description description);
    void addRemoteCandidate(Candidate candidate);
    std::shared_ptr<Track> addTrack(Description::Media description);
    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init);
    bool getSelectedCandidatePair(Candidate* local, Candidate* remote);

    bool sendFrame(const std::shared_ptr<TrackImpl>& track, binary frame, FrameInfo info);
    bool sendRtp(const std::shared_ptr<TrackImpl>& track, binary packet);
    bool sendChannelMessage(const std::shared_ptr<DataChannelImpl>& channel, message_variant message);
    void closeChannel(const std::shared_ptr<DataChannelImpl>& channel);

    synchronized_callback<State> stateCallback;
    synchronized_callback<GatheringState> gatheringStateCallback;
    synchronized_callback<SignalingState> signalingStateCallback;
    synchronized_callback<Candidate> localCandidateCallback;
    synchronized_callback<Description> localDescriptionCallback;
    synchronized_callback<std::shared_ptr<DataChannel>> dataChannelCallback;

private:
    // Callback thread.
    void emit(std::function<void()> task);
    void changeState(State state);
    void changeGatheringState(GatheringState state);
    void changeSignalingState(SignalingState state);

    // I/O thread.
    void startIce();
    void applyRemote(Description description, std::vector<Candidate> buffered);
    void addRemoteOnIo(Candidate candidate);
    void onIceState(IceTransport::State state);
    void onIceData(const byte* data, size_t size);
    void startDtls();
    void onDtlsConnected();
    void onDtlsFailed(const std::string& reason);
    void onSctpConnected();
    void onSctpMessage(uint16_t stream, uint32_t ppid, binary data);
    void onSctpStreamReset(uint16_t stream);
    void openChannels();
    void sendPacket(message_ptr packet);
    bool sendDtls(const byte* data, size_t size);
    void flushDtls();
    void doClose();
    void teardown();
    void finishClose();

    const Configuration mConfig;
    const std::shared_ptr<Certificate> mCertificate;
    const std::string mUfrag;
    const std::string mPwd;

    // Atomic so that state(), gatheringState() and signalingState() read without taking mMutex.
    std::atomic<State> mState{State::New};
    std::atomic<GatheringState> mGatheringState{GatheringState::New};
    std::atomic<SignalingState> mSignalingState{SignalingState::Stable};
    std::atomic<bool> mUserGone{false};
    std::atomic<bool> mClosing{false};

    mutable std::mutex mMutex;  // everything below up to the I/O-thread members
    std::optional<Description> mLocal;
    std::optional<Description> mRemote;
    std::vector<std::shared_ptr<Track>> mTracks;
    std::vector<std::shared_ptr<TrackImpl>> mTrackImpls;
    std::vector<std::shared_ptr<DataChannel>> mChannels;
    std::vector<std::shared_ptr<DataChannelImpl>> mChannelImpls;
    // Remote candidates that arrive before the remote description, capped at
    // kMaxBufferedCandidates; they have the same type as the buffered list that applyRemote()
    // takes.
    std::vector<Candidate> mBufferedCandidates;
    // Capped by kMaxRemoteCandidates so that a peer cannot grow the candidate set without bound.
    size_t mRemoteCandidateCount = 0;
    // Set once a pair is chosen and read by getSelectedCandidatePair() under mMutex; while empty
    // there is no pair to report.
    std::optional<std::pair<Candidate, Candidate>> mSelectedPair;

    // I/O thread only.
    std::unique_ptr<IceTransport> mIce;
    std::unique_ptr<DtlsTransport> mDtls;
    std::unique_ptr<SrtpSession> mSrtp;
    std::unique_ptr<SctpTransport> mSctp;
    bool mRemoteApplied = false;
    bool mDtlsClient = false;
    std::string mRemoteFingerprint;
    // Starts at 5000, the customary SCTP port for data channels, until a remote description gives
    // another.
    uint16_t mRemoteSctpPort = 5000;
    bool mWantSctp = false;
    bool mSctpTimersHeld = false;
    // Timer ids as returned by Runtime::addTimer; 0 means no timer, which cancelTimer() skips.
    guint mDtlsTimer = 0;
    guint mConnectTimer = 0;
    guint mShutdownTimer = 0;
    bool mClosed = false;
    bool mShuttingDown = false;  // SCTP SHUTDOWN sent, waiting for its completion
    bool mIceConnected = false;
    // DTLS datagrams made before ICE could carry them, sent once it can.
    std::vector<binary> mPendingDtls;
    // Running byte total of mPendingDtls, so the kMaxPendingDtlsBytes cap is checked without
    // summing the list.
    size_t mPendingDtlsBytes = 0;
};

}  // namespace rtc::impl
