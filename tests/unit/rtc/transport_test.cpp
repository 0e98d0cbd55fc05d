// The transports on their own: DTLS pairs in memory (with SRTP keyed from
// them), two SCTP endpoints speaking DCEP, two ICE agents on 127.0.0.1.
#include "impl/certificate.hpp"
#include "impl/dcep.hpp"
#include "impl/dtls_transport.hpp"
#include "impl/ice_transport.hpp"
#include "impl/rtp_codec.hpp"
#include "impl/runtime.hpp"
#include "impl/sctp_transport.hpp"
#include "impl/srtp_session.hpp"
#include "test_timing.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>

using namespace rtc;
using namespace rtc::impl;

namespace {

// Two endpoints joined by queues; packets are delivered by pump(), never from
// inside a send, as over a real network.
struct Wire {
    std::deque<binary> toA, toB;
    bool pump(const std::function<void(const binary&)>& a, const std::function<void(const binary&)>& b) {
        bool moved = false;
        while (!toA.empty() || !toB.empty()) {
            if (!toA.empty()) {
                auto p = std::move(toA.front());
                toA.pop_front();
                a(p);
                moved = true;
            }
            if (!toB.empty()) {
                auto p = std::move(toB.front());
                toB.pop_front();
                b(p);
                moved = true;
            }
        }
        return moved;
    }
};

// Two DTLS transports, each with its own generated certificate, joined by a Wire. Their callbacks
// count connections, record failures prefixed with the side's name, and keep each received payload
// as a string.
struct DtlsPair {
    std::shared_ptr<Certificate> certA = Certificate::generate("a");
    std::shared_ptr<Certificate> certB = Certificate::generate("b");
    Wire wire;
    // Both sides bump this counter in onConnected, so 2 means both handshakes finished.
    int connected = 0;
    std::vector<std::string> failures;
    std::vector<std::string> received;
    std::unique_ptr<DtlsTransport> a, b;

    DtlsPair() {
        // A factory for each side's callbacks. name is always a string literal here, so capturing
        // the pointer in onFailed stays valid for the pair's lifetime.
        auto callbacks = [this](const char* name) {
            DtlsTransport::Callbacks c;
            c.onConnected = [this] { ++connected; };
            c.onFailed = [this, name](const std::string& reason) { failures.push_back(std::string(name) + ": " + reason); };
            c.onData = [this](const byte* data, size_t size) {
                received.emplace_back(reinterpret_cast<const char*>(data), size);
            };
            return c;
        };
        // Sending from a only appends to toB and returns true; nothing is delivered until run()
        // pumps the wire.
        a = std::make_unique<DtlsTransport>(
            certA, [this](const byte* d, size_t n) { wire.toB.emplace_back(d, d + n); return true; }, callbacks("a"));
        b = std::make_unique<DtlsTransport>(
            certB, [this](const byte* d, size_t n) { wire.toA.emplace_back(d, d + n); return true; }, callbacks("b"));
    }
    // Feeds every queued packet to the transport it is addressed to and keeps going until neither
    // side has anything left to send.
    void run() {
        wire.pump([this](const binary& p) { a->incoming(p.data(), p.size()); },
                  [this](const binary& p) { b->incoming(p.data(), p.size()); });
    }
};

}  // namespace

// Runs the handshake in both client/server assignments, then checks three things: application data
// flows, the exported SRTP keys mirror each other, and SRTP/SRTCP round trips in both directions.
TEST(RtcDtls, HandshakeInBothRolesThenDataAndMatchingSrtpKeys) {
    for (bool aIsClient : {true, false}) {
        SCOPED_TRACE(aIsClient ? "a client" : "a server");
        DtlsPair pair;
        // Each side is given the fingerprint of the certificate it expects from its peer. b starts
        // before a, and its replies are queued rather than delivered immediately.
        pair.b->start(!aIsClient, pair.certA->fingerprint());
        pair.a->start(aIsClient, pair.certB->fingerprint());
        // One run() finishes the whole handshake, because pump() keeps delivering while the
        // replies it triggers are still being queued.
        pair.run();
        // The streamed message is built only when the assertion fails, so front() is read only
        // when failures is non-empty.
        ASSERT_TRUE(pair.failures.empty()) << pair.failures.front();
        ASSERT_EQ(pair.connected, 2);
        EXPECT_EQ(pair.a->state(), DtlsTransport::State::Connected);
        EXPECT_EQ(pair.a->isClient(), aIsClient);

        const std::string hello = "over DTLS";
        EXPECT_TRUE(pair.a->send(reinterpret_cast<const byte*>(hello.data()), hello.size()));
        pair.run();
        EXPECT_EQ(pair.received, std::vector<std::string>{hello});

        // SRTP: what one side protects the other unprotects (RTCP, as the
        // viewer's reports and NACKs come in).
        SrtpKeys keysA, keysB;
        ASSERT_TRUE(pair.a->exportSrtpKeys(keysA));
        ASSERT_TRUE(pair.b->exportSrtpKeys(keysB));
        // Keys are cross-matched: a's local material must equal b's remote material, and the
        // reverse, over the first 30 bytes of each.
        EXPECT_EQ(0, memcmp(keysA.local, keysB.remote, 30));
        EXPECT_EQ(0, memcmp(keysA.remote, keysB.local, 30));
        SrtpSession srtpA, srtpB;
        ASSERT_TRUE(srtpA.start(keysA));
        ASSERT_TRUE(srtpB.start(keysB));
        // The original NACK is kept so the protected copy can be compared to it before and after
        // the round trip.
        const auto nack = makeGenericNack(9, 1, {5, 6});
        binary packet = nack;
        ASSERT_TRUE(srtpA.protectRtcp(packet));
        EXPECT_NE(packet, nack);
        ASSERT_TRUE(srtpB.unprotectRtcp(packet));
        EXPECT_EQ(packet, nack);
        binary rtp(40, byte(7));
        writeRtpHeader(rtp.data(), true, 102, 1, 2, 1);
        binary protectedRtp = rtp;
        // This checks the opposite direction to the RTCP check: b protects RTP and a unprotects
        // it.
        ASSERT_TRUE(srtpB.protectRtp(protectedRtp));
        // The test requires protection to add exactly 10 bytes to the RTP packet.
        EXPECT_EQ(protectedRtp.size(), rtp.size() + 10);
        ASSERT_TRUE(srtpA.unprotectRtp(protectedRtp));
        EXPECT_EQ(protectedRtp, rtp);
        // Tampered packets are refused.
        binary tampered = nack;
        ASSERT_TRUE(srtpA.protectRtcp(tampered));
        // Flipping one bit of the already-protected packet must make authentication fail on b.
        tampered[9] ^= byte(1);
        EXPECT_FALSE(srtpB.unprotectRtcp(tampered));
    }
}

// a is told to expect a certificate that b does not present. The handshake must fail, and
// afterwards sending and key export must both be refused.
TEST(RtcDtls, FingerprintMismatchFailsBeforeAnyData) {
    DtlsPair pair;
    auto other = Certificate::generate("someone else");
    pair.b->start(false, pair.certA->fingerprint());
    pair.a->start(true, other->fingerprint());  // a expects a certificate b does not have
    pair.run();
    EXPECT_EQ(pair.a->state(), DtlsTransport::State::Failed);
    ASSERT_FALSE(pair.failures.empty());
    // The failure reason must mention the fingerprint.
    EXPECT_NE(pair.failures.front().find("fingerprint"), std::string::npos);
    const std::string secret = "never";
    EXPECT_FALSE(pair.a->send(reinterpret_cast<const byte*>(secret.data()), secret.size()));
    SrtpKeys keys;
    EXPECT_FALSE(pair.a->exportSrtpKeys(keys));
}

// Junk is fed directly into b, bypassing the wire. b must neither reach Connected nor fire
// onConnected.
TEST(RtcDtls, GarbageDoesNotConnect) {
    DtlsPair pair;
    pair.b->start(false, pair.certA->fingerprint());
    binary junk(300, byte(22));
    pair.b->incoming(junk.data(), junk.size());
    EXPECT_NE(pair.b->state(), DtlsTransport::State::Connected);
    EXPECT_EQ(pair.connected, 0);
}

TEST(RtcSctp, TwoEndpointsOpenAChannelAndExchangeMessages) {
    Wire wire;
    struct Side {
        bool connected = false;
        std::vector<std::tuple<uint16_t, uint32_t, binary>> messages;
        std::unique_ptr<SctpTransport> sctp;
    } a, b;
    // The callbacks capture the Side by reference. The transports are reset at the end of the test
    // while both Sides are still alive.
    auto callbacks = [](Side& side) {
        SctpTransport::Callbacks c;
        c.onConnected = [&side] { side.connected = true; };
        c.onMessage = [&side](uint16_t stream, uint32_t ppid, binary data) {
            side.messages.emplace_back(stream, ppid, std::move(data));
        };
        return c;
    };
    a.sctp = std::make_unique<SctpTransport>(
        5000, 5000, [&](const byte* d, size_t n) { wire.toB.emplace_back(d, d + n); return true; }, callbacks(a));
    b.sctp = std::make_unique<SctpTransport>(
        5000, 5000, [&](const byte* d, size_t n) { wire.toA.emplace_back(d, d + n); return true; }, callbacks(b));
    // Runs up to 50 rounds. Each round pumps the wire and then advances SCTP timers by 10, since
    // some packets are queued only when a timer fires. The loop stops once both queues are still
    // empty after the timers.
    auto run = [&] {
        for (int i = 0; i < 50; ++i) {
            wire.pump([&](const binary& p) { a.sctp->incoming(p.data(), p.size()); },
                      [&](const binary& p) { b.sctp->incoming(p.data(), p.size()); });
            // handleTimers is static, so a single call drives both transports.
            SctpTransport::handleTimers(10);
            if (wire.toA.empty() && wire.toB.empty()) break;
        }
    };
    // Both ends connect, as WebRTC peers do.
    a.sctp->connect();
    b.sctp->connect();
    run();
    ASSERT_TRUE(a.connected);
    ASSERT_TRUE(b.connected);

    DcepOpenMessage open;
    open.label = "ping-pong";
    const auto openBytes = makeDcepOpen(open);
    // Opens the channel on stream 1 by sending the DCEP open message with the control PPID.
    ASSERT_TRUE(a.sctp->send(1, PpidControl, openBytes.data(), openBytes.size()));
    run();
    ASSERT_EQ(b.messages.size(), 1u);
    // The structured binding copies the recorded tuple, so data stays valid while b.messages
    // grows.
    auto [stream, ppid, data] = b.messages[0];
    EXPECT_EQ(stream, 1);
    EXPECT_EQ(ppid, uint32_t(PpidControl));
    auto parsed = parseDcepOpen(data.data(), data.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->label, "ping-pong");
    const auto ack = makeDcepAck();
    ASSERT_TRUE(b.sctp->send(1, PpidControl, ack.data(), ack.size()));
    run();
    ASSERT_EQ(a.messages.size(), 1u);
    // dcepType is given only the first byte of the ack, which is enough for it to report the
    // message type.
    EXPECT_EQ(dcepType(std::get<2>(a.messages[0]).data(), 1), uint8_t(DcepAck));

    // Text, a large binary message (sent in many SCTP chunks, reassembled), and
    // one over the limit, which is refused on sending.
    const std::string ping = "Ping";
    ASSERT_TRUE(a.sctp->send(1, PpidString, reinterpret_cast<const byte*>(ping.data()), ping.size()));
    // Exactly kMaxMessageSize is accepted. One byte more makes send return false, and that message
    // never reaches b.
    binary large(kMaxMessageSize, byte(0x5a));
    ASSERT_TRUE(a.sctp->send(1, PpidBinary, large.data(), large.size()));
    binary tooLarge(kMaxMessageSize + 1);
    EXPECT_FALSE(a.sctp->send(1, PpidBinary, tooLarge.data(), tooLarge.size()));
    run();
    // The three messages are the DCEP open, "Ping" and the large message; the refused message is
    // absent.
    ASSERT_EQ(b.messages.size(), 3u);
    EXPECT_EQ(std::get<1>(b.messages[1]), uint32_t(PpidString));
    EXPECT_EQ(std::get<2>(b.messages[1]), binary(reinterpret_cast<const byte*>(ping.data()),
                                                   reinterpret_cast<const byte*>(ping.data()) + 4));
    EXPECT_EQ(std::get<2>(b.messages[2]), large);
    // The transports are destroyed explicitly, b first, while wire and both Sides are still alive,
    // because their send functions and callbacks refer to them.
    b.sctp.reset();
    a.sctp.reset();
}

// Two ICE agents bound only to loopback gather host candidates, exchange credentials and
// candidates, connect, and carry one datagram from a to b.
TEST(RtcIce, TwoAgentsConnectOnLoopbackAndCarryData) {
    auto& runtime = Runtime::instance();
    struct Side {
        std::unique_ptr<IceTransport> ice;
        std::vector<Candidate> candidates;
        bool gathered = false;
        bool connected = false;
        std::vector<std::string> received;
        std::optional<std::pair<Candidate, Candidate>> pair;
    };
    Side a, b;
    std::mutex mutex;
    std::condition_variable changed;
    // Runs f on the runtime's thread and blocks until it has finished. The posted lambda captures
    // done and f by reference, and those stay valid because this call waits on the future.
    auto onIo = [&](std::function<void()> f) {
        std::promise<void> done;
        runtime.post([&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    };
    // These callbacks run on the runtime's thread. They update the Side under the mutex and
    // notify, so the test thread's wait_for calls wake up.
    auto callbacks = [&](Side& side) {
        IceTransport::Callbacks c;
        // Adding a candidate does not notify anyone; the candidate lists are read only once
        // gathering is reported done.
        c.onLocalCandidate = [&](Candidate cand) {
            std::lock_guard<std::mutex> lock(mutex);
            side.candidates.push_back(cand);
        };
        c.onGatheringDone = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            side.gathered = true;
            changed.notify_all();
        };
        c.onStateChange = [&](IceTransport::State state) {
            std::lock_guard<std::mutex> lock(mutex);
            if (state == IceTransport::State::Connected) side.connected = true;
            changed.notify_all();
        };
        c.onSelectedPair = [&](const Candidate& l, const Candidate& r) {
            std::lock_guard<std::mutex> lock(mutex);
            side.pair.emplace(l, r);
        };
        c.onData = [&](const byte* d, size_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            side.received.emplace_back(reinterpret_cast<const char*>(d), n);
            changed.notify_all();
        };
        return c;
    };
    Configuration config;
    config.bindAddresses = {"127.0.0.1"};
    // Each agent gets a random 8-character ufrag and a random 24-character password.
    const auto ufragA = IceTransport::randomIceString(8), pwdA = IceTransport::randomIceString(24);
    const auto ufragB = IceTransport::randomIceString(8), pwdB = IceTransport::randomIceString(24);
    onIo([&] {
        // The agents are created and start gathering on the runtime's thread, like every other
        // IceTransport call in this test.
        a.ice = std::make_unique<IceTransport>(runtime.context(), config, ufragA, pwdA, callbacks(a), true);
        b.ice = std::make_unique<IceTransport>(runtime.context(), config, ufragB, pwdB, callbacks(b), false);
        a.ice->gather();
        b.ice->gather();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits, up to a bound derived from ten seconds, until both agents have finished
        // gathering.
        ASSERT_TRUE(changed.wait_for(lock, camera_test::bound(std::chrono::seconds(10)), [&] { return a.gathered && b.gathered; }));
        ASSERT_FALSE(a.candidates.empty());
        for (const auto& c : a.candidates) {
            EXPECT_EQ(c.address(), "127.0.0.1");
            EXPECT_EQ(c.type(), Candidate::Type::Host);
        }
    }
    // Remote credentials are set before any remote candidate is added.
    onIo([&] {
        a.ice->setRemoteCredentials(ufragB, pwdB);
        b.ice->setRemoteCredentials(ufragA, pwdA);
        // Trickled one by one, as they arrive over signalling.
        for (const auto& c : b.candidates) a.ice->addRemoteCandidate(Candidate(std::string(c)));
        // Each candidate is round-tripped through its string form, the way it would travel over
        // signalling.
        for (const auto& c : a.candidates) b.ice->addRemoteCandidate(Candidate(std::string(c)));
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, camera_test::bound(std::chrono::seconds(10)), [&] { return a.connected && b.connected; }));
    }
    const std::string hello = "hello over ICE";
    // The send runs on the runtime's thread. Its result is checked there, and b's arrival is
    // awaited below.
    onIo([&] { EXPECT_TRUE(a.ice->send(reinterpret_cast<const byte*>(hello.data()), hello.size())); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, camera_test::bound(std::chrono::seconds(10)), [&] { return !b.received.empty(); }));
        EXPECT_EQ(b.received.front(), hello);
        // a.pair is filled by onSelectedPair. With loopback-only binding, both ends of the
        // selected pair must be host candidates.
        ASSERT_TRUE(a.pair);
        EXPECT_EQ(a.pair->first.type(), Candidate::Type::Host);
        EXPECT_EQ(a.pair->second.type(), Candidate::Type::Host);
    }
    // Both agents are destroyed on the runtime's thread before the Sides, which their callbacks
    // capture, go out of scope.
    onIo([&] {
        a.ice.reset();
        b.ice.reset();
    });
}
