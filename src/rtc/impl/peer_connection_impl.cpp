/*
 * Drives one offering WebRTC peer connection: user calls on any thread check state under mMutex
 * and post work to the runtime's I/O thread, and user callbacks go out through emit on the
 * callback thread. The offer made by setLocalDescription starts ICE gathering; the answer from
 * setRemoteDescription is applied in applyRemote, which builds the DTLS transport and arms the
 * connect timer. Once ICE connects, DTLS runs over it, onDtlsConnected derives SRTP keys, opens
 * the tracks and, if the answer has a data section, brings up SCTP for data channels. Closing goes
 * from close to doClose, optionally through a graceful SCTP shutdown, then teardown and
 * finishClose, which drops every callback.
 */
#include "impl/peer_connection_impl.hpp"

#include "impl/dcep.hpp"
#include "impl/log_text.hpp"
#include "impl/rtp_codec.hpp"
#include "impl/runtime.hpp"

#include "Util/logger.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace rtc::impl {
namespace {

// ICE and DTLS must be through within this time after the answer.
constexpr std::chrono::seconds kConnectTimeout{30};

// True when suffix is empty or equals the tail of text, e.g. "host.local" ends with ".local"; a
// text shorter than the suffix never matches.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string randomSessionId() {
    uint64_t value = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value));
    // The shift keeps the id below 2^62, so the decimal string has at most 19 digits.
    return std::to_string(value >> 2);
}

}  // namespace

PeerConnectionImpl::PeerConnectionImpl(Configuration config)
    : mConfig(std::move(config)), mCertificate(Certificate::processCertificate()),
      mUfrag(IceTransport::randomIceString(8)), mPwd(IceTransport::randomIceString(24)) {
    // Touches the runtime singleton here, before any method posts to it.
    Runtime::instance();
}

PeerConnectionImpl::~PeerConnectionImpl() = default;

// ---- any thread ----

void PeerConnectionImpl::userGone() {
    // Set before closing, so every emitted task that checks mUserGone stops calling user code from
    // now on.
    mUserGone = true;
    close();
}

void PeerConnectionImpl::close() {
    // Only the first call posts doClose; the captured shared pointer keeps the connection alive
    // until it runs.
    if (mClosing.exchange(true)) return;
    Runtime::instance().post([self = shared_from_this()] { self->doClose(); });
}

std::optional<Description> PeerConnectionImpl::localDescription() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLocal;
}

std::optional<Description> PeerConnectionImpl::remoteDescription() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRemote;
}

bool PeerConnectionImpl::hasMedia() const {
    std::lock_guard<std::mutex> lock(mMutex);
    // Counts the user-facing objects, which finishClose empties, so this turns false once closing
    // is done.
    return !mTracks.empty() || !mChannels.empty();
}

std::shared_ptr<Track> PeerConnectionImpl::addTrack(Description::Media description) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosing) throw std::logic_error("peer connection is closed");
    // Tracks are written into the single offer, so none can join after it exists.
    if (mLocal) throw std::logic_error("tracks must be added before the offer is made");
    for (const auto& t : mTrackImpls)
        if (t->description.mid() == description.mid()) throw std::invalid_argument("a track with this mid exists");
    auto impl = std::make_shared<TrackImpl>(weak_from_this(), std::move(description));
    auto track = std::make_shared<Track>(impl);
    impl->facade = track;
    mTrackImpls.push_back(impl);
    mTracks.push_back(track);
    return track;
}

std::shared_ptr<DataChannel> PeerConnectionImpl::createDataChannel(std::string label, DataChannelInit init) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosing) throw std::logic_error("peer connection is closed");
    // A channel may still be made after the offer only if that offer already has a data section to
    // carry it.
    if (mLocal && !mLocal->application()) throw std::logic_error("the offer has no data section");
    // DCEP carries label and protocol lengths in 16 bits, hence the 65535 byte cap.
    if (label.size() > 65535 || init.protocol.size() > 65535) throw std::invalid_argument("label too long");
    auto impl = std::make_shared<DataChannelImpl>(weak_from_this(), std::move(label), std::move(init.protocol));
    auto channel = std::make_shared<DataChannel>(impl);
    impl->facade = channel;
    mChannelImpls.push_back(impl);
    mChannels.push_back(channel);
    return channel;
}

void PeerConnectionImpl::setLocalDescription(Description::Type type) {
    if (type != Description::Type::Unspec && type != Description::Type::Offer)
        throw std::logic_error("this peer only makes offers");
    Description description;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosing) throw std::logic_error("peer connection is closed");
        // A second call returns quietly and leaves the first offer and its state as they are.
        if (mLocal) return;  // no renegotiation: the first offer stands
        description.mType = Description::Type::Offer;
        description.mSessionId = randomSessionId();
        description.mIceUfrag = mUfrag;
        description.mIcePwd = mPwd;
        description.mFingerprint = mCertificate->fingerprint();
        description.mRole = Description::Role::ActPass;
        for (const auto& track : mTrackImpls) {
            description.mMedia.push_back(track->description);
            description.mOrder.push_back(track->description.mid());
        }
        if (!mChannelImpls.empty()) {
            Description::Application application;
            // The application mid must not clash with a track mid: "_" is appended until it is
            // unique, so a track already using that mid pushes the data section to the mid plus
            // "_".
            while (std::find(description.mOrder.begin(), description.mOrder.end(), application.mid) !=
                   description.mOrder.end())
                application.mid += "_";
            description.mApplication = application;
            description.mOrder.push_back(application.mid);
        }
        mLocal = description;
    }
    // The state change and the description callback are emitted outside the lock; ICE then starts
    // on the I/O thread.
    changeSignalingState(SignalingState::HaveLocalOffer);
    emit([this, description] {
        if (!mUserGone) localDescriptionCallback(description);
    });
    Runtime::instance().post([self = shared_from_this()] { self->startIce(); });
}

void PeerConnectionImpl::setRemoteDescription(Description description) {
    if (description.type() != Description::Type::Answer && description.type() != Description::Type::Unspec)
        throw std::logic_error("this peer only accepts answers");
    if (!description.iceUfrag() || !description.icePwd()) throw std::invalid_argument("answer lacks ICE credentials");
    if (!description.fingerprint()) throw std::invalid_argument("answer lacks a sha-256 fingerprint");
    std::vector<Candidate> candidates;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosing) throw std::logic_error("peer connection is closed");
        if (!mLocal || mSignalingState != SignalingState::HaveLocalOffer) throw std::logic_error("no offer outstanding");
        if (mRemote) throw std::logic_error("remote description already set");
        // Keeps only numeric candidates, and at most kMaxRemoteCandidates in all, those of the
        // answer first, then those buffered by addRemoteCandidate.
        auto take = [&](const Candidate& candidate) {
            if (!candidate.isResolved()) {
                PrintI("remote candidate %s skipped: not a numeric address", candidate.address().c_str());
                return;
            }
            if (candidates.size() >= kMaxRemoteCandidates) {
                PrintW("remote candidate dropped: at most %zu per connection", kMaxRemoteCandidates);
                return;
            }
            candidates.push_back(candidate);
        };
        for (const auto& candidate : description.candidates()) take(candidate);
        for (const auto& candidate : mBufferedCandidates) take(candidate);
        mBufferedCandidates.clear();
        // Later trickled candidates count on from here, so the cap holds across the answer and
        // trickle together.
        mRemoteCandidateCount = candidates.size();
        // An Unspec answer is stored as an Answer.
        description.mType = Description::Type::Answer;
        mRemote = description;
    }
    changeSignalingState(SignalingState::Stable);
    Runtime::instance().post([self = shared_from_this(), description = std::move(description),
                              candidates = std::move(candidates)]() mutable {
        self->applyRemote(std::move(description), std::move(candidates));
    });
}

void PeerConnectionImpl::addRemoteCandidate(Candidate candidate) {
    if (!candidate.isResolved()) {
        // mDNS names are skipped quietly, since they are never resolved here; any other name is an
        // error for the caller.
        if (endsWith(candidate.address(), ".local")) {
            PrintI("remote mDNS candidate %s skipped", candidate.address().c_str());
            return;
        }
        // Resolving names the remote side chose would let it steer our lookups.
        throw std::invalid_argument("remote candidate address is not numeric");
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosing) return;
    // Before the answer, candidates wait in mBufferedCandidates, up to kMaxBufferedCandidates;
    // setRemoteDescription moves them into the answer's list.
    if (!mRemote) {
        if (mBufferedCandidates.size() >= kMaxBufferedCandidates) {
            PrintW("remote candidate dropped: at most %zu wait for the answer", kMaxBufferedCandidates);
            return;
        }
        mBufferedCandidates.push_back(std::move(candidate));
        return;
    }
    if (mRemoteCandidateCount >= kMaxRemoteCandidates) {
        PrintW("remote candidate dropped: at most %zu per connection", kMaxRemoteCandidates);
        return;
    }
    ++mRemoteCandidateCount;
    Runtime::instance().post([self = shared_from_this(), candidate = std::move(candidate)] {
        self->addRemoteOnIo(candidate);
    });
}

bool PeerConnectionImpl::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mSelectedPair) return false;
    // Either output pointer may be null when the caller wants only one side of the pair.
    if (local) *local = mSelectedPair->first;
    if (remote) *remote = mSelectedPair->second;
    return true;
}

bool PeerConnectionImpl::sendFrame(const std::shared_ptr<TrackImpl>& track, binary frame, FrameInfo info) {
    if (!track->open || mClosing) return false;
    // fetch_add returns the count before this frame: with the limit at N, the frame that finds N
    // already queued is undone and dropped.
    if (track->queuedFrames.fetch_add(1) >= kMaxQueuedFrames) {
        --track->queuedFrames;
        PrintW("frame for track %s dropped: %d frames already wait", track->description.mid().c_str(),
               kMaxQueuedFrames);
        return false;
    }
    auto message = make_message(std::move(frame));
    message->frameInfo = std::make_shared<FrameInfo>(info);
    Runtime::instance().post([self = shared_from_this(), track, message] {
        --track->queuedFrames;
        // The frame is dropped on the I/O thread when the connection closed or SRTP is not up yet.
        if (self->mClosed || !self->mSrtp) return;
        std::shared_ptr<MediaHandler> handler;
        {
            std::lock_guard<std::mutex> lock(track->handlerMutex);
            handler = track->handler;
        }
        if (!handler) return;
        message_vector messages{message};
        auto send = [self](message_ptr packet) { self->sendPacket(std::move(packet)); };
        // The handler chain may send packets itself through send and leaves the rest in messages,
        // which are sent after it.
        handler->outgoingChain(messages, send);
        for (auto& packet : messages) self->sendPacket(std::move(packet));
    });
    return true;
}

bool PeerConnectionImpl::sendRtp(const std::shared_ptr<TrackImpl>& track, binary packet) {
    if (!track->open || mClosing) return false;
    // Single packets get a budget 64 times the frame budget on the same counter.
    if (track->queuedFrames.fetch_add(1) >= kMaxQueuedFrames * 64) {
        --track->queuedFrames;
        return false;
    }
    const auto type = isRtcp(packet.data(), packet.size()) ? Message::Control : Message::Binary;
    auto message = make_message(std::move(packet), type);
    Runtime::instance().post([self = shared_from_this(), track, message] {
        --track->queuedFrames;
        if (!self->mClosed && self->mSrtp) self->sendPacket(message);
    });
    return true;
}

bool PeerConnectionImpl::sendChannelMessage(const std::shared_ptr<DataChannelImpl>& channel, message_variant message) {
    if (!channel->open || mClosing) return false;
    // Size of the string or binary alternative, whichever the variant holds.
    const size_t size = std::visit([](const auto& m) { return m.size(); }, message);
    if (size > kMaxMessageSize) {
        PrintW("data channel message of %zu bytes dropped: the limit is %zu", size, kMaxMessageSize);
        return false;
    }
    if (channel->queuedMessages.fetch_add(1) >= kMaxQueuedMessages) {
        --channel->queuedMessages;
        PrintW("data channel message dropped: %d already wait", kMaxQueuedMessages);
        return false;
    }
    Runtime::instance().post([self = shared_from_this(), channel, message = std::move(message)] {
        --channel->queuedMessages;
        // A channel without a stream id yet, or one closed since, drops the message here.
        if (self->mClosed || !self->mSctp || channel->stream < 0 || channel->closed) return;
        const auto stream = static_cast<uint16_t>(channel->stream.load());
        // Empty payloads get their own PPIDs, as the data channel protocol uses for zero-length
        // messages.
        if (auto text = std::get_if<string>(&message))
            self->mSctp->send(stream, text->empty() ? PpidStringEmpty : PpidString,
                              reinterpret_cast<const byte*>(text->data()), text->size());
        else {
            const auto& data = std::get<binary>(message);
            self->mSctp->send(stream, data.empty() ? PpidBinaryEmpty : PpidBinary, data.data(), data.size());
        }
    });
    return true;
}

void PeerConnectionImpl::closeChannel(const std::shared_ptr<DataChannelImpl>& channel) {
    // Only the first call resets the stream and reports the close; later calls, and a later remote
    // reset in onSctpStreamReset, see closed already set.
    if (channel->closed.exchange(true)) return;
    channel->open = false;
    Runtime::instance().post([self = shared_from_this(), channel] {
        if (self->mSctp && channel->stream >= 0) self->mSctp->resetStream(uint16_t(channel->stream.load()));
        self->emit([self, channel] {
            if (auto facade = channel->facade.lock(); facade && !self->mUserGone) facade->triggerClosed();
        });
    });
}

// ---- callbacks ----

void PeerConnectionImpl::emit(std::function<void()> task) {
    // The captured shared pointer keeps the connection alive until the task ran, since the tasks
    // use this.
    Runtime::instance().postCallback([self = shared_from_this(), task = std::move(task)] { task(); });
}

void PeerConnectionImpl::changeState(State state) {
    State current = mState.load();
    // Compare-and-swap loop: Closed is final, Failed can only become Closed, and a repeated state
    // is not reported.
    do {
        if (current == state || current == State::Closed) return;
        if (current == State::Failed && state != State::Closed) return;
    } while (!mState.compare_exchange_weak(current, state));
    PrintD("peer connection state %s", stateToString(state));
    emit([this, state] {
        if (!mUserGone) stateCallback(state);
    });
}

void PeerConnectionImpl::changeGatheringState(GatheringState state) {
    // exchange reports only real changes, so equal states emit nothing.
    if (mGatheringState.exchange(state) == state) return;
    emit([this, state] {
        if (!mUserGone) gatheringStateCallback(state);
    });
}

void PeerConnectionImpl::changeSignalingState(SignalingState state) {
    if (mSignalingState.exchange(state) == state) return;
    emit([this, state] {
        if (!mUserGone) signalingStateCallback(state);
    });
}

// ---- I/O thread ----

void PeerConnectionImpl::startIce() {
    // Runs once: mIce set means ICE already started, and nothing starts after close.
    if (mClosed || mIce) return;
    std::string bundleMid;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        bundleMid = mLocal->bundleMid();
        mWantSctp = mLocal->application().has_value();
    }
    IceTransport::Callbacks callbacks;
    callbacks.onLocalCandidate = [this, bundleMid](Candidate candidate) {
        // Each local candidate is tagged with the bundle mid and appended to mLocal, so
        // localDescription() returns the offer with the candidates gathered so far.
        candidate.hintMid(bundleMid);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLocal->mCandidates.push_back(candidate);
        }
        emit([this, candidate] {
            if (!mUserGone) localCandidateCallback(candidate);
        });
    };
    callbacks.onGatheringDone = [this] {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Marks the stored offer's candidate list as complete.
            mLocal->mEnded = true;
        }
        changeGatheringState(GatheringState::Complete);
    };
    callbacks.onStateChange = [this](IceTransport::State state) { onIceState(state); };
    callbacks.onSelectedPair = [this](const Candidate& local, const Candidate& remote) {
        PrintD("ICE selected pair %s <-> %s", typeToString(local.type()), typeToString(remote.type()));
        std::lock_guard<std::mutex> lock(mMutex);
        mSelectedPair.emplace(local, remote);
    };
    callbacks.onData = [this](const byte* data, size_t size) { onIceData(data, size); };
    mIce = std::make_unique<IceTransport>(Runtime::instance().context(), mConfig, mUfrag, mPwd, std::move(callbacks));
    changeGatheringState(GatheringState::InProgress);
    mIce->gather();
}

void PeerConnectionImpl::applyRemote(Description description, std::vector<Candidate> candidates) {
    // The answer is applied once, and only after startIce created mIce; both calls are posted in
    // order to the I/O thread.
    if (mClosed || !mIce || mRemoteApplied) return;
    mRemoteApplied = true;
    mIce->setRemoteCredentials(*description.iceUfrag(), *description.icePwd());
    mRemoteFingerprint = *description.fingerprint();
    // The answerer picks: "active" makes it the DTLS client, "passive" us.
    mDtlsClient = description.role() != Description::Role::Active;
    if (description.application()) mRemoteSctpPort = description.application()->sctpPort;
    // Without a data section in the answer, no SCTP association is made even if the offer had one.
    if (!description.application()) mWantSctp = false;

    DtlsTransport::Callbacks callbacks;
    callbacks.onConnected = [this] { onDtlsConnected(); };
    callbacks.onFailed = [this](const std::string& reason) { onDtlsFailed(reason); };
    callbacks.onData = [this](const byte* data, size_t size) {
        if (mSctp) mSctp->incoming(data, size);
    };
    callbacks.onClosed = [this] {
        // The viewer left: reported at once rather than when consent runs out.
        PrintI("remote side closed DTLS");
        changeState(State::Disconnected);
    };
    // DTLS asks for its retransmission timer here; each request replaces the last, and no delay
    // only cancels. The weak pointer lets the timer fire harmlessly after the connection is gone.
    callbacks.onTimer = [this, weak = weak_from_this()](std::optional<std::chrono::milliseconds> delay) {
        Runtime::instance().cancelTimer(mDtlsTimer);
        if (!delay) return;
        mDtlsTimer = Runtime::instance().addTimer(*delay, [weak] {
            if (auto self = weak.lock()) {
                self->mDtlsTimer = 0;
                if (self->mDtls && !self->mClosed) self->mDtls->handleTimeout();
            }
            return false;
        });
    };
    mDtls = std::make_unique<DtlsTransport>(
        mCertificate, [this](const byte* data, size_t size) { return sendDtls(data, size); }, std::move(callbacks));
    // As DTLS server this side starts at once and waits for the client's hello; as client it
    // starts in onIceState when ICE connects.
    if (!mDtlsClient) mDtls->start(false, mRemoteFingerprint);

    changeState(State::Connecting);
    // If DTLS has not reached Connected (which cancels this timer) within kConnectTimeout, the
    // connection fails.
    mConnectTimer = Runtime::instance().addTimer(kConnectTimeout, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->mConnectTimer = 0;
            if (!self->mClosed && self->mState.load() == State::Connecting) {
                PrintW("peer connection not established within %lld s", (long long)kConnectTimeout.count());
                self->changeState(State::Failed);
            }
        }
        return false;
    });
    // Candidates go to ICE only now that the remote credentials are set.
    for (const auto& candidate : candidates) addRemoteOnIo(candidate);
}

void PeerConnectionImpl::addRemoteOnIo(Candidate candidate) {
    if (mClosed || !mIce || !mRemoteApplied) return;
    if (!mIce->addRemoteCandidate(candidate))
        PrintD("remote candidate not used: %s", std::string(candidate).c_str());
}

void PeerConnectionImpl::onIceState(IceTransport::State state) {
    switch (state) {
    case IceTransport::State::Connected:
        mIceConnected = true;
        // Datagrams queued by sendDtls go out before the client's handshake starts, so they keep
        // their order.
        flushDtls();
        // Only a fresh DTLS transport is started; a reconnect after consent loss leaves a running
        // handshake alone.
        if (mDtls && mDtlsClient && mDtls->state() == DtlsTransport::State::New) mDtls->start(true, mRemoteFingerprint);
        break;
    case IceTransport::State::Failed:
        PrintW("ICE failed");
        changeState(State::Failed);
        break;
    case IceTransport::State::Disconnected:
        mIceConnected = false;
        PrintW("ICE consent lost");
        changeState(State::Disconnected);
        break;
    default: break;
    }
}

void PeerConnectionImpl::onIceData(const byte* data, size_t size) {
    if (mClosed || size == 0) return;
    // Packets are told apart by first byte: DTLS goes to the DTLS transport, 128 to 191 is RTP or
    // RTCP, and only RTCP is handled here once SRTP is up.
    if (DtlsTransport::isDtls(data, size)) {
        if (mDtls) mDtls->incoming(data, size);
        return;
    }
    const unsigned first = std::to_integer<unsigned>(data[0]);
    if (first < 128 || first > 191 || !mSrtp || !isRtcp(data, size)) return;
    binary packet(data, data + size);
    if (!mSrtp->unprotectRtcp(packet)) return;
    auto message = make_message(std::move(packet), Message::Control);
    std::vector<std::shared_ptr<TrackImpl>> tracks;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Tracks are copied under the lock, so handlers run without holding mMutex.
        tracks = mTrackImpls;
    }
    for (const auto& track : tracks) {
        std::shared_ptr<MediaHandler> handler;
        {
            std::lock_guard<std::mutex> lock(track->handlerMutex);
            handler = track->handler;
        }
        if (!handler) continue;
        message_vector messages{message};
        // Each track's handler sees the same decrypted RTCP message; anything it answers is sent
        // through sendPacket.
        handler->incomingChain(messages, [this](message_ptr p) { sendPacket(std::move(p)); });
    }
}

void PeerConnectionImpl::onDtlsConnected() {
    SrtpKeys keys;
    auto srtp = std::make_unique<SrtpSession>();
    if (!mDtls->exportSrtpKeys(keys) || !srtp->start(keys)) {
        // The exported key material is wiped on both paths, success or failure.
        OPENSSL_cleanse(&keys, sizeof(keys));
        return onDtlsFailed("cannot set up SRTP");
    }
    OPENSSL_cleanse(&keys, sizeof(keys));
    mSrtp = std::move(srtp);
    // Cancelling the connect timer here is what keeps a slow but successful setup from being
    // marked Failed.
    Runtime::instance().cancelTimer(mConnectTimer);
    PrintI("peer connection secured (DTLS %s)", mDtlsClient ? "client" : "server");
    changeState(State::Connected);

    std::vector<std::shared_ptr<TrackImpl>> tracks;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        tracks = mTrackImpls;
    }
    for (const auto& track : tracks) {
        // open.exchange makes each track report open once, even after a renewed connection.
        if (track->closed || track->open.exchange(true)) continue;
        emit([this, track] {
            if (auto facade = track->facade.lock(); facade && !mUserGone) facade->triggerOpen();
        });
    }
    if (mWantSctp) {
        SctpTransport::Callbacks callbacks;
        callbacks.onConnected = [this] { onSctpConnected(); };
        callbacks.onClosed = [this, weak = weak_from_this()] {
            PrintI("SCTP association closed");
            // Called from inside the SCTP transport: it is released afterwards.
            if (mShuttingDown)
                Runtime::instance().post([weak] {
                    // Teardown is posted rather than run here, since it destroys the SCTP
                    // transport that is calling.
                    if (auto self = weak.lock()) self->teardown();
                });
        };
        callbacks.onMessage = [this](uint16_t stream, uint32_t ppid, binary data) {
            onSctpMessage(stream, ppid, std::move(data));
        };
        callbacks.onStreamReset = [this](uint16_t stream) { onSctpStreamReset(stream); };
        // Held while this SCTP transport exists and released once in teardown, which
        // mSctpTimersHeld guards.
        Runtime::instance().retainSctpTimers();
        mSctpTimersHeld = true;
        mSctp = std::make_unique<SctpTransport>(
            5000, mRemoteSctpPort, [this](const byte* data, size_t size) { return mDtls && mDtls->send(data, size); },
            std::move(callbacks));
        mSctp->connect();
    }
}

void PeerConnectionImpl::onDtlsFailed(const std::string& reason) {
    PrintW("DTLS failed: %s", reason.c_str());
    changeState(State::Failed);
}

void PeerConnectionImpl::onSctpConnected() {
    PrintD("SCTP association up");
    openChannels();
}

void PeerConnectionImpl::openChannels() {
    std::vector<std::shared_ptr<DataChannelImpl>> channels;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        channels = mChannelImpls;
    }
    // The DTLS client takes even stream ids, the server odd ones.
    int next = mDtlsClient ? 0 : 1;
    for (const auto& channel : channels) {
        if (channel->closed || channel->stream >= 0) continue;
        channel->stream = next;
        next += 2;
        DcepOpenMessage open;
        open.label = channel->label;
        open.protocol = channel->protocol;
        const auto message = makeDcepOpen(open);
        // The channel is announced with a DCEP open; it becomes open on the ack or on the first
        // data, in onSctpMessage.
        mSctp->send(uint16_t(channel->stream.load()), PpidControl, message.data(), message.size());
    }
}

void PeerConnectionImpl::onSctpMessage(uint16_t stream, uint32_t ppid, binary data) {
    std::shared_ptr<DataChannelImpl> channel;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // With duplicate stream ids the last matching channel wins; closed channels still match.
        for (const auto& c : mChannelImpls)
            if (c->stream == stream) channel = c;
    }
    auto openChannel = [this](const std::shared_ptr<DataChannelImpl>& c) {
        if (c->closed || c->open.exchange(true)) return;
        emit([this, c] {
            if (auto facade = c->facade.lock(); facade && !mUserGone) facade->triggerOpen();
        });
    };
    if (ppid == PpidControl) {
        const auto type = dcepType(data.data(), data.size());
        if (type == DcepAck && channel) {
            openChannel(channel);
        } else if (type == DcepOpen && !channel) {
            // Only the channels this side opens are served. (An open on one
            // of our own streams is a confused peer: ignored, not reset.)
            const auto open = parseDcepOpen(data.data(), data.size());
            const std::string label = open ? logText(open->label, 64) : std::string("?");
            PrintW("data channel \"%s\" opened by the remote side refused", label.c_str());
            // Resetting the stream refuses the remote channel.
            mSctp->resetStream(stream);
        }
        return;
    }
    if (!channel || channel->closed) return;
    // Data before the acknowledgement also means the peer took the channel.
    openChannel(channel);
    message_variant message;
    switch (ppid) {
    case PpidString:
    // Partial PPIDs are passed on as whole messages of their kind, not joined.
    case PpidStringPartial: message = string(reinterpret_cast<const char*>(data.data()), data.size()); break;
    case PpidStringEmpty: message = string(); break;
    case PpidBinary:
    case PpidBinaryPartial: message = std::move(data); break;
    case PpidBinaryEmpty: message = binary(); break;
    // Messages with any other PPID are dropped.
    default: return;
    }
    emit([this, channel, message = std::move(message)]() mutable {
        if (auto facade = channel->facade.lock(); facade && !mUserGone) facade->triggerMessage(std::move(message));
    });
}

void PeerConnectionImpl::onSctpStreamReset(uint16_t stream) {
    std::shared_ptr<DataChannelImpl> channel;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& c : mChannelImpls)
            if (c->stream == stream) channel = c;
    }
    // closed.exchange makes a reset answer to our own closeChannel report nothing; for a reset the
    // remote side began, our side of the stream is reset too and the close reported.
    if (!channel || channel->closed.exchange(true)) return;
    channel->open = false;
    mSctp->resetStream(stream);
    emit([this, channel] {
        if (auto facade = channel->facade.lock(); facade && !mUserGone) facade->triggerClosed();
    });
}

void PeerConnectionImpl::sendPacket(message_ptr packet) {
    if (!mSrtp || !mIce || !packet) return;
    binary buffer;
    // Room for the SRTP trailer lets protection grow the buffer in place.
    buffer.reserve(packet->size() + SRTP_MAX_TRAILER_LEN + 4);
    buffer.assign(packet->begin(), packet->end());
    const bool ok = packet->type == Message::Control ? mSrtp->protectRtcp(buffer) : mSrtp->protectRtp(buffer);
    if (ok) mIce->send(buffer.data(), buffer.size());
}

bool PeerConnectionImpl::sendDtls(const byte* data, size_t size) {
    if (!mIce) return false;
    // Before ICE is connected a checked pair may already carry the datagram
    // (answering a browser's first flight at once); what it cannot carry yet
    // waits for the connection instead of for DTLS's 1 s retransmission.
    if (mPendingDtls.empty() && mIce->send(data, size)) return true;
    // When ICE is connected and still refuses, the datagram is dropped, as queueing would not
    // help.
    if (mIceConnected && mPendingDtls.empty()) {
        PrintW("DTLS datagram of %zu bytes not sent: ICE refused it", size);
        return false;
    }
    // The queue holds at most kMaxPendingDtlsBytes: with 1000 bytes waiting and a cap of 1200, a
    // 300 byte datagram is dropped.
    if (mPendingDtlsBytes + size > kMaxPendingDtlsBytes) {
        PrintW("DTLS datagram of %zu bytes dropped: %zu bytes already wait for ICE", size, mPendingDtlsBytes);
        return false;
    }
    mPendingDtls.emplace_back(data, data + size);
    mPendingDtlsBytes += size;
    PrintD("DTLS datagram of %zu bytes waits for ICE", size);
    return true;
}

void PeerConnectionImpl::flushDtls() {
    if (!mIce || mPendingDtls.empty()) return;
    size_t sent = 0;
    for (; sent < mPendingDtls.size(); ++sent) {
        // Sends in order and stops at the first refusal; the rest are discarded with the queue,
        // and DTLS retransmission covers them.
        if (!mIce->send(mPendingDtls[sent].data(), mPendingDtls[sent].size())) break;
    }
    PrintD("%zu waiting DTLS datagram(s) sent on ICE connection", sent);
    if (sent < mPendingDtls.size())
        PrintW("%zu DTLS datagram(s) not sent: ICE refused them", mPendingDtls.size() - sent);
    mPendingDtls.clear();
    mPendingDtlsBytes = 0;
}

void PeerConnectionImpl::doClose() {
    // mShuttingDown also keeps a second close from starting another shutdown.
    if (mClosed || mShuttingDown) return;
    if (mSctp && mSctp->isConnected() && mDtls && mDtls->state() == DtlsTransport::State::Connected) {
        // A graceful SCTP shutdown, so the viewer's data channels close
        // without an error; the rest goes once it completes or times out.
        mShuttingDown = true;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Marks everything not open so the send methods refuse new data while SCTP shuts down.
            for (const auto& track : mTrackImpls) track->open = false;
            for (const auto& channel : mChannelImpls) channel->open = false;
        }
        // Whichever comes first, this timer or the SCTP onClosed callback, runs teardown; the
        // other finds mClosed set, and teardown cancels this timer.
        mShutdownTimer = Runtime::instance().addTimer(kShutdownTimeout, [self = shared_from_this()] {
            self->mShutdownTimer = 0;
            PrintD("SCTP shutdown not completed in time");
            self->teardown();
            return false;
        });
        mSctp->shutdown();
        return;
    }
    teardown();
}

void PeerConnectionImpl::teardown() {
    if (mClosed) return;
    mClosed = true;
    Runtime::instance().cancelTimer(mShutdownTimer);
    Runtime::instance().cancelTimer(mConnectTimer);
    Runtime::instance().cancelTimer(mDtlsTimer);
    // SCTP goes first as it writes through mDtls, and DTLS before ICE as it writes through mIce.
    mSctp.reset();
    if (mSctpTimersHeld) {
        Runtime::instance().releaseSctpTimers();
        mSctpTimersHeld = false;
    }
    if (mDtls) mDtls->close();
    // A second cancel covers a timer armed through onTimer while close ran.
    Runtime::instance().cancelTimer(mDtlsTimer);
    mDtls.reset();
    mSrtp.reset();
    mIce.reset();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& track : mTrackImpls) {
            track->open = false;
            // closed set here keeps onDtlsConnected and openChannels from reopening any track or
            // channel.
            track->closed = true;
        }
        for (const auto& channel : mChannelImpls) {
            channel->open = false;
            channel->closed = true;
        }
    }
    changeState(State::Closed);
    // The facades are closed on the callback thread, after the Closed state was emitted.
    emit([this] { finishClose(); });
}

void PeerConnectionImpl::finishClose() {
    std::vector<std::shared_ptr<Track>> tracks;
    std::vector<std::shared_ptr<DataChannel>> channels;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The facades are swapped out under the lock and triggered outside it, so their callbacks
        // may call back into the connection.
        tracks.swap(mTracks);
        channels.swap(mChannels);
    }
    for (const auto& track : tracks) {
        // Each facade reports closed unless the user is gone, and loses its callbacks either way.
        if (!mUserGone) track->triggerClosed();
        track->resetCallbacks();
    }
    for (const auto& channel : channels) {
        if (!mUserGone) channel->triggerClosed();
        channel->resetCallbacks();
    }
    // Callbacks may hold references to the connection: dropping them ends it.
    stateCallback.reset();
    gatheringStateCallback.reset();
    signalingStateCallback.reset();
    localCandidateCallback.reset();
    localDescriptionCallback.reset();
    dataChannelCallback.reset();
}

}  // namespace rtc::impl
