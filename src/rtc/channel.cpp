/*
 * Implements the public handle classes as thin wrappers around shared impl objects. Channel keeps
 * the user callbacks, and its trigger methods invoke them. Track and DataChannel read state from
 * their impl and send through the owning connection, which they reach through a weak pointer. A
 * handle that outlives its connection therefore gets false from its sends. PeerConnection forwards
 * each call to its PeerConnectionImpl and stores the user callbacks directly on it.
 */
#include "rtc/channel.hpp"
#include "rtc/datachannel.hpp"
#include "rtc/peerconnection.hpp"
#include "rtc/track.hpp"

#include "impl/peer_connection_impl.hpp"

namespace rtc {

// ---- Channel ----

void Channel::onOpen(std::function<void()> callback) { mOpenCallback = std::move(callback); }
void Channel::onClosed(std::function<void()> callback) { mClosedCallback = std::move(callback); }
void Channel::onMessage(std::function<void(message_variant)> callback) { mMessageCallback = std::move(callback); }

// Adapts separate binary and text handlers into the single variant callback, replacing any
// callback set earlier. A message whose kind has no handler is dropped.
void Channel::onMessage(std::function<void(binary)> binaryCallback, std::function<void(string)> stringCallback) {
    onMessage([binaryCallback = std::move(binaryCallback), stringCallback = std::move(stringCallback)](
                  message_variant data) {
        // Text goes to stringCallback; any other alternative is read as binary.
        if (auto text = std::get_if<string>(&data)) {
            if (stringCallback) stringCallback(std::move(*text));
        } else if (binaryCallback) {
            binaryCallback(std::move(std::get<binary>(data)));
        }
    });
}

// Clears all three callbacks, so a later trigger finds nothing registered.
void Channel::resetCallbacks() {
    mOpenCallback.reset();
    mClosedCallback.reset();
    mMessageCallback.reset();
}

void Channel::triggerOpen() { mOpenCallback(); }
void Channel::triggerClosed() { mClosedCallback(); }
void Channel::triggerMessage(message_variant data) { mMessageCallback(std::move(data)); }

// ---- Track ----

Track::Track(std::shared_ptr<impl::TrackImpl> impl) : mImpl(std::move(impl)) {}
Track::~Track() = default;

// The mid comes from the impl's media description, which description() returns by value.
std::string Track::mid() const { return mImpl->description.mid(); }
Description::Media Track::description() const { return mImpl->description; }

// handlerMutex guards the handler, so it can be swapped while another thread reads it through
// getMediaHandler.
void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
    std::lock_guard<std::mutex> lock(mImpl->handlerMutex);
    mImpl->handler = std::move(handler);
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const {
    std::lock_guard<std::mutex> lock(mImpl->handlerMutex);
    // Returns a shared_ptr copy, so the handler stays alive for the caller even if it is replaced
    // right after.
    return mImpl->handler;
}

bool Track::sendFrame(binary frame, FrameInfo info) {
    // The connection is held only weakly. If it is gone, lock() yields null and the frame is
    // dropped with false.
    auto pc = mImpl->pc.lock();
    return pc && pc->sendFrame(mImpl, std::move(frame), info);
}

// Copies the raw buffer into a binary before forwarding.
bool Track::sendFrame(const byte* data, size_t size, FrameInfo info) { return sendFrame(binary(data, data + size), info); }

bool Track::send(message_variant data) {
    auto pc = mImpl->pc.lock();
    // Only binary payloads are sent as RTP. A string message yields a null pointer here, so send
    // returns false without reaching the connection.
    auto packet = std::get_if<binary>(&data);
    return pc && packet && pc->sendRtp(mImpl, std::move(*packet));
}

bool Track::isOpen() const { return mImpl->open; }
bool Track::isClosed() const { return mImpl->closed; }

void Track::close() {
    // A track ends with its connection; alone it only stops sending.
    mImpl->open = false;
    // Both flags are set together, so from here on isOpen is false and isClosed is true.
    mImpl->closed = true;
}

// ---- DataChannel ----

DataChannel::DataChannel(std::shared_ptr<impl::DataChannelImpl> impl) : mImpl(std::move(impl)) {}
DataChannel::~DataChannel() = default;

std::string DataChannel::label() const { return mImpl->label; }
std::string DataChannel::protocol() const { return mImpl->protocol; }

std::optional<uint16_t> DataChannel::stream() const {
    // A negative stored value is reported as nullopt; otherwise it is narrowed to 16 bits.
    const int stream = mImpl->stream;
    if (stream < 0) return std::nullopt;
    return static_cast<uint16_t>(stream);
}

bool DataChannel::send(message_variant data) {
    auto pc = mImpl->pc.lock();
    // Returns false when the connection no longer exists; otherwise it returns the result of
    // sendChannelMessage.
    return pc && pc->sendChannelMessage(mImpl, std::move(data));
}

bool DataChannel::send(const byte* data, size_t size) { return send(binary(data, data + size)); }
bool DataChannel::isOpen() const { return mImpl->open; }
bool DataChannel::isClosed() const { return mImpl->closed; }

void DataChannel::close() {
    // Closing goes through the connection. If the connection is gone, nothing happens and the
    // channel's flags are left as they are.
    if (auto pc = mImpl->pc.lock()) pc->closeChannel(mImpl);
}

// ---- PeerConnection ----

PeerConnection::PeerConnection() : PeerConnection(Configuration()) {}
// Each PeerConnection owns a fresh shared impl; the default constructor uses a default
// Configuration.
PeerConnection::PeerConnection(Configuration config)
    : mImpl(std::make_shared<impl::PeerConnectionImpl>(std::move(config))) {}

// userGone is called on the impl before this handle releases its reference to it; other owners of
// the shared impl may keep it alive.
PeerConnection::~PeerConnection() { mImpl->userGone(); }

void PeerConnection::close() { mImpl->close(); }
PeerConnection::State PeerConnection::state() const { return mImpl->state(); }
PeerConnection::GatheringState PeerConnection::gatheringState() const { return mImpl->gatheringState(); }
PeerConnection::SignalingState PeerConnection::signalingState() const { return mImpl->signalingState(); }
std::optional<Description> PeerConnection::localDescription() const { return mImpl->localDescription(); }
std::optional<Description> PeerConnection::remoteDescription() const { return mImpl->remoteDescription(); }
bool PeerConnection::hasMedia() const { return mImpl->hasMedia(); }

void PeerConnection::setLocalDescription(Description::Type type) { mImpl->setLocalDescription(type); }
void PeerConnection::setRemoteDescription(Description description) {
    mImpl->setRemoteDescription(std::move(description));
}
void PeerConnection::addRemoteCandidate(Candidate candidate) { mImpl->addRemoteCandidate(std::move(candidate)); }

std::shared_ptr<Track> PeerConnection::addTrack(Description::Media description) {
    return mImpl->addTrack(std::move(description));
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init) {
    return mImpl->createDataChannel(std::move(label), std::move(init));
}

bool PeerConnection::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
    return mImpl->getSelectedCandidatePair(local, remote);
}

// Each callback setter assigns straight into the impl's field, replacing any earlier callback of
// that kind.
void PeerConnection::onStateChange(std::function<void(State)> callback) { mImpl->stateCallback = std::move(callback); }
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    mImpl->gatheringStateCallback = std::move(callback);
}
void PeerConnection::onSignalingStateChange(std::function<void(SignalingState)> callback) {
    mImpl->signalingStateCallback = std::move(callback);
}
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    mImpl->localCandidateCallback = std::move(callback);
}
void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
    mImpl->localDescriptionCallback = std::move(callback);
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
    mImpl->dataChannelCallback = std::move(callback);
}

// Values outside the six named states give "Unknown".
const char* stateToString(PeerConnection::State state) {
    switch (state) {
    case PeerConnection::State::New: return "New";
    case PeerConnection::State::Connecting: return "Connecting";
    case PeerConnection::State::Connected: return "Connected";
    case PeerConnection::State::Disconnected: return "Disconnected";
    case PeerConnection::State::Failed: return "Failed";
    case PeerConnection::State::Closed: return "Closed";
    default: return "Unknown";
    }
}

}  // namespace rtc
