// The peer connection as the WebRTC service drives it: the exact offer,
// trickled candidates, answers and remote candidates, callbacks on the layer's
// own thread, and destruction that never blocks.
#include "impl/certificate.hpp"
#include "impl/dtls_transport.hpp"
#include "impl/ice_transport.hpp"
#include "impl/rtp_codec.hpp"
#include "impl/runtime.hpp"
#include "impl/srtp_session.hpp"
#include "log_capture.h"
#include "rtc/rtc.hpp"
#include "test_timing.h"

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <sstream>

using namespace rtc;
using namespace std::chrono_literals;

namespace {

// Returns the text after the first occurrence of prefix, up to the next CRLF, or an empty string
// when prefix is absent. With no CRLF after it, find gives npos, and npos - at still reaches the
// end of the string.
std::string field(const std::string& sdp, const std::string& prefix) {
    auto at = sdp.find(prefix);
    if (at == std::string::npos) return {};
    at += prefix.size();
    return sdp.substr(at, sdp.find("\r\n", at) - at);
}

// What the service sends: the SDP without candidate lines, CRLF after each line.
std::string withoutCandidates(const std::string& sdp) {
    // getline splits only on LF, so a trailing CR is removed by hand and every kept line gets CRLF
    // again. Dropping a=end-of-candidates as well makes the result the same however far gathering
    // has gone.
    std::istringstream in(sdp);
    std::string line, out;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("a=candidate:", 0) == 0 || line.rfind("a=end-of-candidates", 0) == 0) continue;
        out += line + "\r\n";
    }
    return out;
}

struct Viewer {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<Track> track;
    std::shared_ptr<DataChannel> channel;
};

// Builds a connection shaped like the service's. It binds only to loopback so candidates are
// predictable, and turns auto negotiation off so nothing starts before setLocalDescription. It has
// one send-only H.264 track (SSRC 1, payload type 102) and a "ping-pong" data channel. The
// packetizer heads the track's handler chain, with the SR reporter and NACK responder chained
// behind it.
Viewer makeViewer() {
    Configuration config;
    config.bindAddresses = {"127.0.0.1"};
    config.disableAutoNegotiation = true;
    Viewer v;
    v.pc = std::make_shared<PeerConnection>(config);
    Description::Video media("video-stream", Description::Direction::SendOnly);
    media.addH264Codec(102, "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
    media.addSSRC(1, "video-stream", "stream1", "video-stream");
    v.track = v.pc->addTrack(media);
    auto rtpConfig = std::make_shared<RtpPacketizationConfig>(1, "video-stream", 102, 90000);
    auto packetizer = std::make_shared<H264RtpPacketizer>(NalUnit::Separator::Length, rtpConfig, 1220);
    packetizer->addToChain(std::make_shared<RtcpSrReporter>(rtpConfig));
    packetizer->addToChain(std::make_shared<RtcpNackResponder>(512));
    v.track->setMediaHandler(packetizer);
    v.channel = v.pc->createDataChannel("ping-pong");
    return v;
}

// The offer argument is not used. The answer has a fixed ufrag and pwd, the given fingerprint,
// setup:active, and the offer's two mids in the same order.
std::string answerFor(const std::string& offer, const std::string& fingerprint) {
    return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video-stream data\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:video-stream\r\na=recvonly\r\n"
           "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 " +
           fingerprint + "\r\na=setup:active\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\n"
                         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:data\r\n"
                         "a=sctp-port:5000\r\n";
}

const std::string kFingerprint =
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

}  // namespace

TEST(RtcPeer, OfferLines) {
    auto v = makeViewer();
    EXPECT_EQ(v.pc->signalingState(), PeerConnection::SignalingState::Stable);
    EXPECT_FALSE(v.pc->localDescription());
    // With auto negotiation off, this call makes the offer and moves the state to HaveLocalOffer.
    v.pc->setLocalDescription();
    auto description = v.pc->localDescription();
    ASSERT_TRUE(description);
    EXPECT_EQ(description->typeString(), "offer");
    EXPECT_EQ(v.pc->signalingState(), PeerConnection::SignalingState::HaveLocalOffer);
    const std::string sdp = withoutCandidates(std::string(*description));
    // The session id is the text after "o=rtc " up to the first space. It differs per connection,
    // so it is taken from the offer itself.
    const auto session = field(sdp, "o=rtc ").substr(0, field(sdp, "o=rtc ").find(' '));
    const auto ufrag = field(sdp, "a=ice-ufrag:");
    const auto pwd = field(sdp, "a=ice-pwd:");
    const auto fingerprint = field(sdp, "a=fingerprint:sha-256 ");
    EXPECT_GE(ufrag.size(), 4u);
    EXPECT_GE(pwd.size(), 22u);
    // Worked: 32 bytes as 64 hex digits plus 31 colons make 95 characters.
    EXPECT_EQ(fingerprint.size(), 95u);
    // Both m-sections must carry the same credentials and fingerprint, because they share one
    // bundled transport.
    const std::string transport = "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd +
                                  "\r\na=ice-options:trickle\r\na=fingerprint:sha-256 " + fingerprint +
                                  "\r\na=setup:actpass\r\n";
    const std::string expected =
        "v=0\r\n"
        "o=rtc " + session + " 0 IN IP4 127.0.0.1\r\n"
        "s=-\r\n"
        "t=0 0\r\n"
        "a=group:BUNDLE video-stream data\r\n"
        "a=msid-semantic:WMS *\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=mid:video-stream\r\n"
        "a=sendonly\r\n" + transport +
        "a=rtcp-mux\r\n"
        "a=rtpmap:102 H264/90000\r\n"
        "a=fmtp:102 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1\r\n"
        "a=rtcp-fb:102 nack\r\n"
        "a=ssrc:1 cname:video-stream\r\n"
        "a=ssrc:1 msid:stream1 video-stream\r\n"
        "a=msid:stream1 video-stream\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=mid:data\r\n"
        "a=sendrecv\r\n" + transport +
        "a=sctp-port:5000\r\n"
        "a=max-message-size:65536\r\n";
    EXPECT_EQ(sdp, expected);
    // A second call changes nothing: the service never renegotiates.
    v.pc->setLocalDescription();
    EXPECT_EQ(field(std::string(*v.pc->localDescription()), "a=ice-ufrag:"), ufrag);
    // The set of tracks is fixed once the offer exists.
    EXPECT_THROW(v.pc->addTrack(Description::Video("late")), std::logic_error);
}

TEST(RtcPeer, CandidatesTrickleWithMidOnTheCallbackThreadNeverInsideTheCall) {
    auto v = makeViewer();
    std::mutex callerLock;  // held by the caller around every API call
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Candidate> candidates;
    std::vector<PeerConnection::GatheringState> gathering;
    std::set<std::thread::id> callbackThreads;
    // Each callback takes callerLock. If a callback ran synchronously inside setLocalDescription
    // on the caller's thread, it would try to lock a std::mutex that this same thread already
    // holds, and the test would hang.
    auto note = [&] {
        std::lock_guard<std::mutex> caller(callerLock);  // would deadlock if run inside the call
        callbackThreads.insert(std::this_thread::get_id());
    };
    v.pc->onLocalCandidate([&](Candidate candidate) {
        note();
        std::lock_guard<std::mutex> lock(mutex);
        candidates.push_back(candidate);
        changed.notify_all();
    });
    v.pc->onGatheringStateChange([&](PeerConnection::GatheringState state) {
        note();
        std::lock_guard<std::mutex> lock(mutex);
        gathering.push_back(state);
        changed.notify_all();
    });
    {
        std::lock_guard<std::mutex> caller(callerLock);
        v.pc->setLocalDescription();
    }
    std::unique_lock<std::mutex> lock(mutex);
    // Waits until the last recorded gathering state is Complete, within the bounded time.
    ASSERT_TRUE(changed.wait_for(lock, camera_test::bound(10s), [&] {
        return !gathering.empty() && gathering.back() == PeerConnection::GatheringState::Complete;
    }));
    // Exactly two gathering states are reported, InProgress then Complete, with no repeats.
    EXPECT_EQ(gathering, (std::vector<PeerConnection::GatheringState>{PeerConnection::GatheringState::InProgress,
                                                                      PeerConnection::GatheringState::Complete}));
    ASSERT_FALSE(candidates.empty());
    for (const auto& c : candidates) {
        EXPECT_EQ(c.mid(), "video-stream");
        EXPECT_EQ(c.address(), "127.0.0.1");
        EXPECT_EQ(c.type(), Candidate::Type::Host);
        EXPECT_EQ(std::string(c).rfind("a=candidate:", 0), 0u);
    }
    // All callbacks come from a single thread, and it is never the test's own thread.
    EXPECT_EQ(callbackThreads.size(), 1u);
    EXPECT_FALSE(callbackThreads.count(std::this_thread::get_id()));
    // The full description now carries them, ended.
    const auto full = std::string(*v.pc->localDescription());
    EXPECT_NE(full.find("a=candidate:"), std::string::npos);
    EXPECT_NE(full.find("a=end-of-candidates"), std::string::npos);
}

TEST(RtcPeer, AnswersAndRemoteCandidates) {
    auto v = makeViewer();
    // Nothing to answer yet.
    EXPECT_THROW(v.pc->setRemoteDescription(Description(answerFor("", kFingerprint), "answer")), std::logic_error);
    // Candidates before the answer wait for it; host names are refused, mDNS names skipped.
    EXPECT_NO_THROW(v.pc->addRemoteCandidate(Candidate("a=candidate:1 1 udp 1 127.0.0.1 9 typ host")));
    EXPECT_THROW(v.pc->addRemoteCandidate(Candidate("a=candidate:1 1 udp 1 attacker.example 9 typ host")),
                 std::invalid_argument);
    EXPECT_NO_THROW(v.pc->addRemoteCandidate(Candidate("a=candidate:1 1 udp 1 abcd.local 9 typ host")));
    // A hundred more candidates before the answer must all be accepted without error.
    for (int i = 0; i < 100; ++i)
        EXPECT_NO_THROW(v.pc->addRemoteCandidate(
            Candidate("a=candidate:1 1 udp 1 127.0.0.1 " + std::to_string(1000 + i) + " typ host")));
    v.pc->setLocalDescription();
    // While an offer of its own is pending, the connection refuses a remote description typed
    // "offer".
    EXPECT_THROW(v.pc->setRemoteDescription(Description(answerFor("", kFingerprint), "offer")), std::logic_error);
    std::string noFingerprint = answerFor("", kFingerprint);
    // Erasing from "a=fingerprint" up to "a=setup" removes the whole fingerprint line, CRLF
    // included.
    noFingerprint.erase(noFingerprint.find("a=fingerprint"), noFingerprint.find("a=setup") - noFingerprint.find("a=fingerprint"));
    EXPECT_THROW(v.pc->setRemoteDescription(Description(noFingerprint, "answer")), std::invalid_argument);
    // The refused answer leaves no remote description behind.
    EXPECT_FALSE(v.pc->remoteDescription());
    // A well-formed answer moves the state back to Stable.
    v.pc->setRemoteDescription(Description(answerFor("", kFingerprint), "answer"));
    EXPECT_EQ(v.pc->signalingState(), PeerConnection::SignalingState::Stable);
    ASSERT_TRUE(v.pc->remoteDescription());
    EXPECT_EQ(v.pc->remoteDescription()->fingerprint().value_or(""), kFingerprint);
    // In Stable there is no offer left to answer, so a second answer is refused.
    EXPECT_THROW(v.pc->setRemoteDescription(Description(answerFor("", kFingerprint), "answer")), std::logic_error);
    for (int i = 0; i < 100; ++i)
        EXPECT_NO_THROW(v.pc->addRemoteCandidate(
            Candidate("a=candidate:2 1 udp 1 127.0.0.1 " + std::to_string(2000 + i) + " typ host")));
    // Nothing is open before DTLS is through.
    EXPECT_FALSE(v.track->isOpen());
    EXPECT_FALSE(v.track->sendFrame(binary(100), FrameInfo(0.0)));
    EXPECT_FALSE(v.channel->send(std::string("Ping")));
    Candidate local, remote;
    // No candidate pair has been selected yet, and the out-parameters are not relied on.
    EXPECT_FALSE(v.pc->getSelectedCandidatePair(&local, &remote));
}

TEST(RtcPeer, DestroyingNeverBlocksAlsoInsideItsOwnCallback) {
    // From inside a callback: the callback thread drops the last reference.
    {
        auto v = makeViewer();
        std::promise<void> destroyed;
        // Once v.pc is reset, holder is the test's only reference to the connection, and the
        // callback will drop it on the callback thread.
        std::shared_ptr<PeerConnection> holder = v.pc;
        v.pc.reset();
        holder->onGatheringStateChange([&](PeerConnection::GatheringState) {
            // Only the first gathering callback resets holder and fulfils the promise. A second
            // set_value would throw.
            if (holder) {
                holder.reset();
                destroyed.set_value();
            }
        });
        holder->setLocalDescription();
        ASSERT_EQ(destroyed.get_future().wait_for(camera_test::bound(10s)), std::future_status::ready);
    }
    // From another thread while connecting: returns at once, and no callback
    // reaches the caller afterwards.
    {
        auto v = makeViewer();
        std::atomic<int> callbacksAfter{0};
        std::atomic<bool> gone{false};
        v.pc->onLocalCandidate([&](Candidate) {
            if (gone) ++callbacksAfter;
        });
        v.pc->onStateChange([&](PeerConnection::State) {
            if (gone) ++callbacksAfter;
        });
        v.pc->setLocalDescription();
        v.pc->setRemoteDescription(Description(answerFor("", kFingerprint), "answer"));
        const auto start = std::chrono::steady_clock::now();
        // The connection is moved into the thread, so the reset there drops the last reference
        // while ICE is still connecting. The measured time includes the join.
        std::thread([pc = std::move(v.pc), &gone]() mutable {
            gone = true;
            pc.reset();
        }).join();
        // Far sooner than a connection attempt gives up.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(camera_test::bound(2000)));
        // Leaves time for any late callback to arrive before the count is checked.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(callbacksAfter, 0);
        // The test still holds the track, which must not report itself open after its connection
        // is gone.
        EXPECT_TRUE(v.track->isClosed() || !v.track->isOpen());
    }
}

TEST(RtcPeer, CloseReportsClosedOnceAndEndsChannels) {
    auto v = makeViewer();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PeerConnection::State> states;
    bool channelClosed = false;
    v.pc->onStateChange([&](PeerConnection::State state) {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
        changed.notify_all();
    });
    v.channel->onClosed([&] {
        std::lock_guard<std::mutex> lock(mutex);
        channelClosed = true;
        changed.notify_all();
    });
    v.pc->setLocalDescription();
    v.pc->setRemoteDescription(Description(answerFor("", kFingerprint), "answer"));
    // close is called twice, yet the recorded states must hold Closed only once.
    v.pc->close();
    v.pc->close();
    std::unique_lock<std::mutex> lock(mutex);
    // Closing the connection must also close its data channel.
    ASSERT_TRUE(changed.wait_for(lock, camera_test::bound(5s), [&] { return channelClosed; }));
    EXPECT_EQ(states, (std::vector<PeerConnection::State>{PeerConnection::State::Connecting,
                                                          PeerConnection::State::Closed}));
    EXPECT_EQ(v.pc->state(), PeerConnection::State::Closed);
    // A closed connection refuses new negotiation.
    EXPECT_THROW(v.pc->setLocalDescription(), std::logic_error);
}

namespace {

// A STUN server that answers Binding requests with the sender's address, on a
// loopback port of its own.
class StunResponder {
public:
    // Binds to port 0 on loopback, then reads back with getsockname the port the kernel picked.
    StunResponder() {
        mSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        // A 100 ms receive timeout makes recvfrom return regularly, so run() sees mStop and the
        // destructor's join can finish.
        timeval timeout{0, 100000};
        setsockopt(mSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        mThread = std::thread([this] { run(); });
    }
    // Stops the loop and joins the thread before closing the socket, so run() never reads from a
    // closed descriptor.
    ~StunResponder() {
        mStop = true;
        mThread.join();
        close(mSocket);
    }
    uint16_t port() const { return mPort; }
    int requests() const { return mRequests; }

private:
    void run() {
        unsigned char buffer[1500];
        while (!mStop) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t n = recvfrom(mSocket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Skips timeouts (n is -1), anything shorter than the 20-byte STUN header, and any
            // message type other than Binding request 0x0001.
            if (n < 20 || buffer[0] != 0x00 || buffer[1] != 0x01) continue;
            ++mRequests;
            // A Binding success response (0x0101) whose body is 12 bytes: one 4-byte attribute
            // header and 8 bytes of value.
            unsigned char reply[32] = {0x01, 0x01, 0x00, 12};
            std::memcpy(reply + 4, buffer + 4, 16);  // magic cookie and transaction id
            // An XOR-MAPPED-ADDRESS attribute header with length 8, followed by the IPv4 family.
            const unsigned char attribute[] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01};
            std::memcpy(reply + 20, attribute, sizeof(attribute));
            // As STUN requires, the port is XORed with the top 16 bits of the magic cookie, and
            // the IPv4 address with the whole cookie.
            const uint16_t port = ntohs(from.sin_port) ^ 0x2112;
            reply[26] = uint8_t(port >> 8);
            reply[27] = uint8_t(port);
            const uint32_t ip = ntohl(from.sin_addr.s_addr) ^ 0x2112A442u;
            // The XORed address is written big-endian into bytes 28 to 31.
            for (int i = 0; i < 4; ++i) reply[28 + i] = uint8_t(ip >> (24 - 8 * i));
            sendto(mSocket, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    int mSocket = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<int> mRequests{0};
    std::thread mThread;
};

std::vector<Candidate> gatherAll(const Configuration& config) {
    PeerConnection pc(config);
    // The data channel gives the offer a section, so that setLocalDescription has something to
    // gather for.
    pc.createDataChannel("ping-pong");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Candidate> candidates;
    bool complete = false;
    pc.onLocalCandidate([&](Candidate c) {
        std::lock_guard<std::mutex> lock(mutex);
        candidates.push_back(c);
    });
    pc.onGatheringStateChange([&](PeerConnection::GatheringState state) {
        std::lock_guard<std::mutex> lock(mutex);
        complete = state == PeerConnection::GatheringState::Complete;
        changed.notify_all();
    });
    // Only the setLocalDescription call itself is timed, not the gathering that follows it.
    const auto start = std::chrono::steady_clock::now();
    pc.setLocalDescription();
    // No lookup inside the call: a resolver that does not answer holds a lookup for seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(camera_test::bound(2000)));
    std::unique_lock<std::mutex> lock(mutex);
    // On timeout this records a failure but still returns whatever candidates have arrived.
    EXPECT_TRUE(changed.wait_for(lock, camera_test::bound(10s), [&] { return complete; }));
    return candidates;
}

}  // namespace

TEST(RtcPeer, ServersByNameAreResolvedBehindTheCallAndTlsRelaysSkipped) {
    StunResponder stun;
    Configuration config;
    config.bindAddresses = {"127.0.0.1"};
    // "localhost" must be resolved before any Binding request can be sent, so a counted request
    // shows the name was resolved.
    config.iceServers.emplace_back("stun:localhost:" + std::to_string(stun.port()));
    // Not carried as plain TCP: skipped.
    config.iceServers.emplace_back("localhost", 5349, "user", "secret", IceServer::RelayType::TurnTls);
    auto candidates = gatherAll(config);
    EXPECT_GE(stun.requests(), 1);
    ASSERT_FALSE(candidates.empty());
    // The only TURN server is the TLS one, which is skipped, so no relayed candidate may appear.
    for (const auto& c : candidates) EXPECT_NE(c.type(), Candidate::Type::Relayed);
}

namespace {

// A DNS server that takes every query and never answers, as the process's
// resolver: it counts the names asked for and never calls back.
struct SilentResolver {
    // The parent instance comes first, so that GObject can use this struct as an instance of the
    // subtype.
    GResolver parent;
};
struct SilentResolverClass {
    GResolverClass parent_class;
};
// G_DEFINE_TYPE registers the subtype of GResolver and defines silent_resolver_get_type. It needs
// the class_init and init functions defined below.
G_DEFINE_TYPE(SilentResolver, silent_resolver, G_TYPE_RESOLVER)
std::mutex gSilentMutex;
// Every name asked for in the whole process, never cleared and guarded by gSilentMutex. A test
// must compare counts, not absolute values, unless its names are its own.
std::vector<std::string> gSilentLookups;

// Records the name and returns without ever calling the callback, so the lookup never completes.
void silentLookupAsync(GResolver*, const gchar* name, GCancellable*, GAsyncReadyCallback, gpointer) {
    std::lock_guard<std::mutex> lock(gSilentMutex);
    gSilentLookups.push_back(name);
}
// If finish is ever called, it reports a temporary failure and returns no addresses.
GList* silentLookupFinish(GResolver*, GAsyncResult*, GError** error) {
    g_set_error_literal(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, "never answered");
    return nullptr;
}
// Only the by-name asynchronous pair is overridden; other lookups keep the parent's behaviour.
void silent_resolver_class_init(SilentResolverClass* klass) {
    klass->parent_class.lookup_by_name_async = silentLookupAsync;
    klass->parent_class.lookup_by_name_finish = silentLookupFinish;
}
void silent_resolver_init(SilentResolver*) {}

class ScopedSilentDns {
public:
    // g_resolver_get_default hands back a reference, which is kept in previous_.
    // g_resolver_set_default takes its own reference to silent, so dropping the local one leaves
    // the default as its owner.
    ScopedSilentDns() : previous_(g_resolver_get_default()) {
        GResolver* silent = G_RESOLVER(g_object_new(silent_resolver_get_type(), nullptr));
        g_resolver_set_default(silent);
        g_object_unref(silent);
    }
    // Restores the earlier resolver, then releases the reference taken in the constructor.
    ~ScopedSilentDns() {
        g_resolver_set_default(previous_);
        g_object_unref(previous_);
    }
    int lookups(const std::string& name) {
        std::lock_guard<std::mutex> lock(gSilentMutex);
        return int(std::count(gSilentLookups.begin(), gSilentLookups.end(), name));
    }

private:
    GResolver* previous_;
};

}  // namespace

TEST(RtcPeer, HostCandidatesNeverWaitForDnsAndANameIsLookedUpOnceForAllConnections) {
    ScopedSilentDns dns;
    Configuration config;
    config.bindAddresses = {"127.0.0.1"};
    config.iceServers.emplace_back("stun:stun.silent.test:3478");
    config.iceServers.emplace_back("relay.silent.test", 3478, "user", "secret");
    // Names are loaded once here, before any connection exists. The loop below checks that no
    // connection asks again.
    preloadIceServers(config.iceServers);
    int stunLookups = 0, relayLookups = 0;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        PeerConnection pc(config);
        pc.createDataChannel("ping-pong");
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Candidate> first;
        pc.onLocalCandidate([&](Candidate c) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!first) first = c;
            changed.notify_all();
        });
        pc.setLocalDescription();
        std::unique_lock<std::mutex> lock(mutex);
        // The lookups never end; the host candidate goes out all the same.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(camera_test::bound(2000)),
                                     [&] { return bool(first); }));
        EXPECT_EQ(first->type(), Candidate::Type::Host);
        if (i == 0) {
            stunLookups = dns.lookups("stun.silent.test");
            relayLookups = dns.lookups("relay.silent.test");
            EXPECT_GE(stunLookups, 1);
            // The relay name is asked exactly once; the STUN name at least once.
            EXPECT_EQ(relayLookups, 1);
        }
    }
    // Not looked up again for each connection.
    EXPECT_EQ(dns.lookups("stun.silent.test"), stunLookups);
    EXPECT_EQ(dns.lookups("relay.silent.test"), relayLookups);
}

TEST(RtcPeer, ServerNamesFromOutsideReachTheLogEscaped) {
    test_support::ScopedLogCapture log;
    Configuration config;
    config.bindAddresses = {"127.0.0.1"};
    // Host names with an embedded LF, CR and ESC, given for a TLS relay and for a plain relay.
    config.iceServers.emplace_back("relay.test\nE forged line", 5349, "user", "secret", IceServer::RelayType::TurnTls);
    config.iceServers.emplace_back("relay.test\r\x1b[2J", 3478, "user", "secret");
    gatherAll(config);
    log.sync();
    bool tls = false, relay = false;
    for (const auto& line : log.lines()) {
        SCOPED_TRACE(line);
        // No captured line may hold a raw CR, LF or ESC.
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos);
        // Each control byte must appear as \x followed by two upper-case hex digits.
        tls = tls || line.find("relay.test\\x0AE forged line") != std::string::npos;
        relay = relay || line.find("relay.test\\x0D\\x1B[2J") != std::string::npos;
    }
    EXPECT_TRUE(tls && relay) << "both names logged, escaped";
}

TEST(RtcPeer, RelayPolicyGathersNoHostCandidates) {
    Configuration config;
    config.bindAddresses = {"127.0.0.1"};
    config.iceTransportPolicy = TransportPolicy::Relay;
    // Every candidate gathered must be relayed. With no servers configured the list may be empty,
    // and the loop then checks nothing.
    for (const auto& c : gatherAll(config)) EXPECT_EQ(c.type(), Candidate::Type::Relayed);
}

namespace {

// Made before main, so destroyed after the layer has stopped at exit, as the
// WebRTC service's singleton is.
struct LateOwner {
    std::shared_ptr<PeerConnection> pc;
    // Runs during static destruction after main returns, so the connection is dropped after the
    // layer has stopped.
    ~LateOwner() { pc.reset(); }
} gLateOwner;

}  // namespace

TEST(RtcPeer, ConnectionDestroyedAfterTheLayerStoppedAtExit) {
    // The check is the clean exit of this test's process.
    auto v = makeViewer();
    v.pc->setLocalDescription();
    // The global takes a reference, so the last one is dropped at process exit, not at the end of
    // this test.
    gLateOwner.pc = v.pc;
}

// ---- A viewer made of the layer's own transports, in this process ----

namespace {

using namespace rtc::impl;

// ICE (controlled) + DTLS client + SRTP receiver on the layer's I/O thread.
class LoopbackViewer {
public:
    // All transport work runs on the layer's I/O thread through onIo. The constructor blocks until
    // gathering is done, so answer() can list every local candidate.
    LoopbackViewer() : mCertificate(Certificate::generate("viewer")) {
        onIo([this] {
            Configuration config;
            config.bindAddresses = {"127.0.0.1"};
            IceTransport::Callbacks callbacks;
            callbacks.onLocalCandidate = [this](Candidate c) {
                std::lock_guard<std::mutex> lock(mMutex);
                mCandidates.push_back(c);
            };
            callbacks.onGatheringDone = [this] { notify([this] { mGathered = true; }); };
            // On the first Connected state, while DTLS is still New, DTLS starts as client
            // (start(true, ...)) and checks the peer against the offer's fingerprint.
            callbacks.onStateChange = [this](IceTransport::State state) {
                if (state == IceTransport::State::Connected && mDtls->state() == DtlsTransport::State::New)
                    mDtls->start(true, mOfferFingerprint);
            };
            // Every incoming datagram goes to receive(), which routes it by its kind.
            callbacks.onData = [this](const byte* data, size_t size) { receive(data, size); };
            mIce = std::make_unique<IceTransport>(Runtime::instance().context(), config, mUfrag, mPwd,
                                                  std::move(callbacks), false);
            DtlsTransport::Callbacks dtls;
            // On DTLS completion the SRTP keys are exported and the session started before
            // mSecured is set, so no packet is ever read by a session without keys.
            dtls.onConnected = [this] {
                SrtpKeys keys;
                mDtls->exportSrtpKeys(keys);
                mSrtp.start(keys);
                notify([this] { mSecured = true; });
            };
            // DTLS writes its records straight out through the ICE transport.
            mDtls = std::make_unique<DtlsTransport>(
                mCertificate, [this](const byte* d, size_t n) { return mIce->send(d, n); }, std::move(dtls));
            mIce->gather();
        });
        wait([this] { return mGathered; });
    }
    // DTLS is destroyed before ICE because its send function calls into mIce.
    ~LoopbackViewer() {
        onIo([this] {
            mDtls.reset();
            mIce.reset();
        });
    }

    std::string answer(const Description& offer) {
        // Stored before the credentials are set, so the ICE state callback finds it when the
        // connection comes up.
        mOfferFingerprint = offer.fingerprint().value_or("");
        // The offer must carry both a ufrag and a pwd, because both optionals are dereferenced.
        onIo([&] { mIce->setRemoteCredentials(*offer.iceUfrag(), *offer.icePwd()); });
        std::string sdp = answerFor("", mCertificate->fingerprint());
        // "a=ice-ufrag:abcd" is 16 characters, and the pwd line below is 10 + 24 = 34.
        sdp.replace(sdp.find("a=ice-ufrag:abcd"), 16, "a=ice-ufrag:" + mUfrag);
        sdp.replace(sdp.find("a=ice-pwd:abcdefghijklmnopqrstuvwx"), 34, "a=ice-pwd:" + mPwd);
        std::lock_guard<std::mutex> lock(mMutex);
        // The candidates go in before the application section, which puts them in the video
        // section, the first of the bundle.
        const auto at = sdp.find("m=application");
        std::string lines;
        for (const auto& c : mCandidates) lines += std::string(c) + "\r\n";
        sdp.insert(at, lines);
        return sdp;
    }

    void addRemoteCandidate(const Candidate& c) {
        // Posts without waiting. The candidate is copied into the task, so the caller's copy may
        // be gone by the time the task runs.
        Runtime::instance().post([this, c] { mIce->addRemoteCandidate(c); });
    }

    void sendRtcp(binary packet) {
        // The packet is protected in place and sent on the I/O thread. A failed ASSERT_TRUE only
        // leaves the lambda, but onIo still returns because done is set.
        onIo([&] {
            ASSERT_TRUE(mSrtp.protectRtcp(packet));
            mIce->send(packet.data(), packet.size());
        });
    }

    template <typename F>
    bool wait(F&& condition, std::chrono::seconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, camera_test::bound(timeout), condition);
    }

    // Guards the public fields below and mGathered; tests read them only while holding it.
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<binary> mRtp;
    std::vector<binary> mRtcp;
    std::vector<uint16_t> mLost;
    bool mSecured = false;

private:
    // Runs f on the I/O thread and blocks until it has finished, which is why capturing by
    // reference is enough. It must not be called from the I/O thread itself, where it would wait
    // for a task that can never run.
    void onIo(std::function<void()> f) {
        std::promise<void> done;
        Runtime::instance().post([&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    template <typename F>
    void notify(F&& change) {
        std::lock_guard<std::mutex> lock(mMutex);
        change();
        mChanged.notify_all();
    }
    void receive(const byte* data, size_t size) {
        // DTLS records are routed first. Before the SRTP keys exist, every other packet is
        // dropped.
        if (DtlsTransport::isDtls(data, size)) return mDtls->incoming(data, size);
        if (!mSrtp.isStarted()) return;
        binary packet(data, data + size);
        if (isRtcp(data, size)) {
            if (mSrtp.unprotectRtcp(packet)) notify([&] { mRtcp.push_back(std::move(packet)); });
        } else {
            // The 2nd and 4th packets are "lost" on their way (SRTP's replay
            // check would refuse a second copy of a packet it has seen).
            if (++mArrived == 2 || mArrived == 4) {
                // The sequence is read from the still-protected packet, since SRTP leaves the RTP
                // header in the clear.
                notify([&] { mLost.push_back(parseRtpHeader(packet.data(), packet.size())->sequence); });
                return;
            }
            if (mSrtp.unprotectRtp(packet)) notify([&] { mRtp.push_back(std::move(packet)); });
        }
    }

    std::shared_ptr<Certificate> mCertificate;
    const std::string mUfrag = IceTransport::randomIceString(8);
    const std::string mPwd = IceTransport::randomIceString(24);
    std::string mOfferFingerprint;
    std::vector<Candidate> mCandidates;
    bool mGathered = false;
    std::unique_ptr<IceTransport> mIce;
    std::unique_ptr<DtlsTransport> mDtls;
    SrtpSession mSrtp;
    int mArrived = 0;
};

// One access unit: a 12-byte SPS, a 4-byte PPS and an IDR slice of the given size. Each is
// length-prefixed and filled with 0x11.
binary accessUnit(size_t sliceSize) {
    binary out;
    auto add = [&](uint8_t header, size_t size) {
        byte length[4];
        store32(length, uint32_t(size));
        out.insert(out.end(), length, length + 4);
        binary nal(size, byte(0x11));
        nal[0] = byte(header);
        out.insert(out.end(), nal.begin(), nal.end());
    };
    add(0x67, 12);
    add(0x68, 4);
    add(0x65, sliceSize);
    return out;
}

}  // namespace

TEST(RtcPeer, MediaReachesAViewerOverSrtpAndNacksAreAnswered) {
    LoopbackViewer viewer;
    auto v = makeViewer();
    std::promise<void> opened;
    v.track->onOpen([&] { opened.set_value(); });
    // Local candidates are passed to the viewer as they trickle in.
    v.pc->onLocalCandidate([&](Candidate c) { viewer.addRemoteCandidate(c); });

    v.pc->setLocalDescription();
    v.pc->setRemoteDescription(Description(viewer.answer(*v.pc->localDescription()), "answer"));
    ASSERT_EQ(opened.get_future().wait_for(camera_test::bound(10s)), std::future_status::ready);
    EXPECT_EQ(v.pc->state(), PeerConnection::State::Connected);

    // Two frames: an IDR cut into fragments, then a small one.
    ASSERT_TRUE(v.track->sendFrame(accessUnit(3000), FrameInfo(1.0)));
    ASSERT_TRUE(v.track->sendFrame(accessUnit(100), FrameInfo(1.04)));
    // Also waits for at least one RTCP packet, which must be a sender report.
    const bool arrived = viewer.wait([&] { return viewer.mRtp.size() >= 6 && !viewer.mRtcp.empty(); });
    std::vector<RtpHeaderView> headers;
    std::vector<uint16_t> lost;
    {
        std::lock_guard<std::mutex> lock(viewer.mMutex);
        ASSERT_TRUE(arrived) << viewer.mRtp.size() << " RTP, " << viewer.mRtcp.size() << " RTCP";
        for (const auto& p : viewer.mRtp) headers.push_back(*parseRtpHeader(p.data(), p.size()));
        lost = viewer.mLost;
        auto report = parseSenderReport(viewer.mRtcp.front().data(), viewer.mRtcp.front().size());
        ASSERT_TRUE(report);
        EXPECT_EQ(report->ssrc, 1u);
    }
    ASSERT_EQ(headers.size(), 6u);
    ASSERT_EQ(lost.size(), 2u);
    // The first packet to arrive is the first one sent, so the lost ones are first + 1 and first +
    // 3.
    const uint16_t first = headers[0].sequence;
    EXPECT_EQ(lost, (std::vector<uint16_t>{uint16_t(first + 1), uint16_t(first + 3)}));
    for (const auto& h : headers) {
        EXPECT_EQ(h.ssrc, 1u);
        EXPECT_EQ(h.payloadType, 102);
        // Frame ends: the IDR's last fragment (5th packet) and the small frame's slice (8th).
        EXPECT_EQ(h.marker, h.sequence == uint16_t(first + 4) || h.sequence == uint16_t(first + 7));
    }
    // Worked: 0.04 s × 90000 = 3600 between the two frames.
    EXPECT_EQ(headers.back().timestamp - headers.front().timestamp, 3600u);

    // The viewer asks for what it lost: exactly those packets come, decryptable.
    viewer.sendRtcp(makeGenericNack(0x1234, 1, lost));
    ASSERT_TRUE(viewer.wait([&] { return viewer.mRtp.size() >= 8; }));
    {
        std::lock_guard<std::mutex> lock(viewer.mMutex);
        // The resends arrive in the order they were asked for.
        EXPECT_EQ(parseRtpHeader(viewer.mRtp[6].data(), viewer.mRtp[6].size())->sequence, lost[0]);
        EXPECT_EQ(parseRtpHeader(viewer.mRtp[7].data(), viewer.mRtp[7].size())->sequence, lost[1]);
    }

    // A burst far faster than the connection drains: sendFrame returns at once
    // and drops what would queue up beyond its bound.
    const auto start = std::chrono::steady_clock::now();
    int accepted = 0;
    const auto big = accessUnit(20000);
    // Worked: each 20000-byte slice needs 17 fragments (19999 / 1218, rounded up), plus the SPS
    // and PPS, so about 19 packets per frame and 9500 for the whole burst.
    for (int i = 0; i < 500; ++i) accepted += v.track->sendFrame(big, FrameInfo(2.0 + i * 0.04)) ? 1 : 0;
    EXPECT_LT(std::chrono::steady_clock::now() - start, camera_test::bound(10s));
    // Some frames must be dropped, yet at least one accepted.
    EXPECT_LT(accepted, 500);
    EXPECT_GE(accepted, 1);
    v.pc.reset();
}
