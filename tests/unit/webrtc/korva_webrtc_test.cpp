// The WebRTC service over a fake camera, settings and cloud link: signaling
// order, the viewer cap, the reconnection race, time-to-live and scoped rules
// in simulated time, stop and restart. Peer connections are real (loopback).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "event/notice_center.h"
#include "event_log.h"
#include "korva_webrtc.h"
#include "platform/clock.h"
#include "test_timing.h"

using namespace RURaDizo::NSQmService;
using namespace std::chrono;

namespace {

// One message captured from sendWebRTCMessage: its payload text, media id, message type such as
// "offer" or "candidate", and the viewer id.
struct Sent {
    std::string text, mid, type, id;
};

// The cloud link, the camera and the settings as the service sees them.
class World {
public:
    World() {
        // The manual clock becomes the process-wide clock, so time-to-live and set-up deadlines
        // move only when a test calls advance.
        clock = std::make_shared<platform::ManualClock>();
        platform::setClock(clock);
        auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
        // The listener is keyed by this so the destructor can remove it. save is OR-ed, so a
        // single stored change is enough to set sizeSaved for good.
        center->addListener(this, "change_video_size", [this](uint8_t quality, bool save) {
            std::lock_guard<std::mutex> lock(mutex);
            sizeChanges.push_back(quality);
            sizeSaved = sizeSaved || save;
        });
    }
    ~World() {
        // Removing the listener first stops new deliveries to this World before waiting for the
        // ones already queued.
        NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
        // Deliveries already queued still run: let them finish first.
        test_support::EventLog::waitIdle();
        platform::setClock(nullptr);
    }

    // Builds every callback the service uses: a fixed six-byte frame every 5 ms, mode and quality
    // backed by the atomics below, and a sender that records each message and wakes waitSent.
    KorvaWebRTC::Environment env() {
        KorvaWebRTC::Environment e;
        e.startH264Stream = [] { return true; };
        e.getH264Frame = [](uint8_t* buf, uint32_t, int, uint64_t*) {
            const uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88};
            std::memcpy(buf, frame, sizeof frame);
            std::this_thread::sleep_for(milliseconds(5));
            return static_cast<int>(sizeof frame);
        };
        e.currentVideoQuality = [this] { return quality.load(); };
        e.loadMode = [this] { return mode.load(); };
        e.storeMode = [this](bool on) { mode = on; };
        // The stored quality is always 6, the value the plan test expects to be restored once no
        // limited viewer remains.
        e.loadVideoQuality = [] { return 6; };
        e.sendWebRTCMessage = [this](const std::string& text, const std::string& mid, const std::string& type,
                                     const std::string& id) {
            // Not a std::exception: it leaves the viewer's set-up half done.
            if (offerThrows && type == "offer") throw 42;
            {
                std::lock_guard<std::mutex> lock(mutex);
                sent.push_back({text, mid, type, id});
            }
            // Waking every waiter makes each waitSent rescan the list for its own type and id.
            cv.notify_all();
            return true;
        };
        e.translateVideoProtobufToQmRv1106 = VideoProtobufToQuality;
        e.translateVideoProtobufToString = VideoProtobufToString;
        e.stunHosts = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
        e.bindAddresses = {"127.0.0.1"};
        // Both addresses and the loop interval are kept short and local so that the real loopback
        // peer connections and the service loop run quickly in tests.
        e.loopInterval = milliseconds(20);
        return e;
    }

    // Index of the first message of this type for the id, -1 when none came in time.
    int waitSent(const std::string& type, const std::string& id, int from = 0, int ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex);
        int found = -1;
        // The predicate rescans from index from on every wake, stores the first match in found and
        // returns true. On timeout found stays -1. Passing from as the earlier message count skips
        // older messages from the same viewer.
        cv.wait_for(lock, milliseconds(camera_test::bound(ms)), [&] {
            for (size_t i = from; i < sent.size(); ++i)
                if (sent[i].type == type && sent[i].id == id) return (found = int(i)) >= 0;
            return false;
        });
        return found;
    }
    std::vector<Sent> sentFor(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Sent> out;
        // The matches are copied under the lock so callers can read them without holding mutex.
        for (const auto& s : sent)
            if (s.id == id) out.push_back(s);
        return out;
    }
    int sentCount(const std::string& type = "") {
        std::lock_guard<std::mutex> lock(mutex);
        // An empty type counts every message sent.
        return int(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return type.empty() || s.type == type; }));
    }
    std::vector<int> sizes() {
        std::lock_guard<std::mutex> lock(mutex);
        return sizeChanges;
    }

    std::shared_ptr<platform::ManualClock> clock;
    std::atomic<bool> mode{true};
    std::atomic<int> quality{6};
    std::atomic<bool> offerThrows{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Sent> sent;
    std::vector<int> sizeChanges;
    bool sizeSaved = false;
};

// Default-constructed values stand for "no ICE data" and "no scoped configuration" in the requests
// below.
const IceConfigurationData kNoIce{};
const ClientScopedVideoConfig kNoScope{};

ClientScopedVideoConfig scoped(int scope, uint32_t ttl, uint8_t plan = 1, int video = 2, uint8_t fps = 15) {
    // Fields follow ClientScopedVideoConfig's declared order, with the leading 1 fixed. For
    // example, scoped(5, 5) gives scope 5, ttl 5, plan 1, video 2 and fps 15.
    return {1, plan, video, fps, ttl, scope};
}

// Polls every 5 ms until done holds, returning false after the bounded deadline. A stuck condition
// then fails its check instead of hanging the test.
bool waitUntil(const std::function<bool()>& done, int ms = 5000) {
    const auto deadline = steady_clock::now() + milliseconds(camera_test::bound(ms));
    while (!done()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

class KorvaWebRtcTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<KorvaWebRTC>(world.env());
        // world.mode starts true, so a fresh service must start.
        ASSERT_EQ(service->StartService(), 1);
    }
    // The service is destroyed here so it stops before World's destructor removes listeners and
    // clears the clock.
    void TearDown() override { service.reset(); }
    int request(const std::string& id, const ClientScopedVideoConfig& s = kNoScope, uint32_t iceTtl = 0) {
        IceConfigurationData ice;
        ice.ttl = iceTtl;
        // Message type 1 with empty text is the viewer request that every test uses to create a
        // viewer. Only the ICE ttl is filled in.
        return service->ProcessingMessage("", 1, id.c_str(), ice, s);
    }

    World world;
    std::unique_ptr<KorvaWebRTC> service;
};

}  // namespace

TEST_F(KorvaWebRtcTest, StartStopAndRestartKeepThreeDefaultStunServers) {
    // Starting or stopping twice still returns 1. A restart again yields three ICE servers with
    // the ports checked below.
    EXPECT_EQ(service->StartService(), 1);  // already running: nothing changes
    EXPECT_EQ(service->GetWebRtcStatus(), 1);
    EXPECT_EQ(service->StopService(), 1);
    EXPECT_EQ(service->StopService(), 1);
    EXPECT_EQ(service->GetWebRtcStatus(), 0);
    EXPECT_EQ(service->StartService(), 1);
    const auto config = service->globalConfiguration();
    ASSERT_EQ(config.iceServers.size(), 3u);
    EXPECT_EQ(config.iceServers[0].port, 19302);
    EXPECT_EQ(config.iceServers[1].port, 3478);
    EXPECT_EQ(config.iceServers[2].port, 5349);
    EXPECT_TRUE(config.disableAutoNegotiation);

    // With the stored mode off, StartService refuses. SetWebRtcMode writes the mode through
    // storeMode, and its return value follows the resulting status.
    world.mode = false;
    service->StopService();
    EXPECT_EQ(service->StartService(), 0) << "the setting is off";
    EXPECT_EQ(service->GetWebRtcMode(), 0);
    EXPECT_EQ(service->SetWebRtcMode(true), 1);
    EXPECT_TRUE(world.mode);
    EXPECT_EQ(service->GetWebRtcStatus(), 1);
    EXPECT_EQ(service->SetWebRtcMode(false), 0);
    EXPECT_EQ(service->GetWebRtcStatus(), 0);
    EXPECT_FALSE(world.mode);
}

TEST_F(KorvaWebRtcTest, MessagesAreRefusedWhileStoppedOrWithoutText) {
    // Null text is refused even while running. After a stop, both a request and an answer (type 2)
    // are refused.
    EXPECT_EQ(service->ProcessingMessage(nullptr, 1, "a", kNoIce, kNoScope), 0);
    service->StopService();
    EXPECT_EQ(request("a"), 0);
    EXPECT_EQ(service->ProcessingMessage("x", 2, "a", kNoIce, kNoScope), 0);
    // Waiting for the main queue to go idle ensures no queued work could still add a viewer or
    // record before they are counted.
    service->waitMainIdle();
    EXPECT_EQ(service->viewerCount(), 0u);
    EXPECT_TRUE(service->ttlRecords().empty());
}

TEST_F(KorvaWebRtcTest, OfferGoesOutFirstWithoutCandidatesAndCandidatesFollowWithTheirMid) {
    ASSERT_EQ(request("a"), 1);
    // The first candidate for a arrives after its offer, so by now the offer has been recorded
    // too.
    ASSERT_GE(world.waitSent("candidate", "a"), 0);
    const auto messages = world.sentFor("a");
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, "offer");
    EXPECT_EQ(messages[0].mid, "");
    EXPECT_EQ(messages[0].text.find("a=candidate:"), std::string::npos);
    EXPECT_NE(messages[0].text.find("m=video"), std::string::npos);
    EXPECT_NE(messages[0].text.find("H264/90000"), std::string::npos);
    EXPECT_NE(messages[0].text.find("webrtc-datachannel"), std::string::npos);
    for (size_t i = 1; i < messages.size(); ++i) {
        SCOPED_TRACE(messages[i].text);
        EXPECT_EQ(messages[i].type, "candidate");
        // rfind with position 0 tests that the text starts with "a=candidate:".
        EXPECT_EQ(messages[i].text.rfind("a=candidate:", 0), 0u);
        EXPECT_EQ(messages[i].mid, "video-stream");
    }
    ASSERT_EQ(service->viewerCount(), 1u);
    auto records = service->ttlRecords();
    ASSERT_EQ(records.size(), 1u);
    // Until an answer arrives, the record stays Connecting.
    EXPECT_EQ(records[0].connectionType, ClientConnectionType::Connecting);
    EXPECT_EQ(records[0].scoped.scope, 4) << "without a scoped configuration: the default";
}

TEST_F(KorvaWebRtcTest, AnswersAndCandidatesForUnknownViewersAndUnknownTypesChangeNothing) {
    // Types 2, 4 and 3 for an unknown id, and a request with an empty id, are all accepted with 1
    // but must create no viewer and send nothing.
    ASSERT_EQ(service->ProcessingMessage("v=0", 2, "nobody", kNoIce, kNoScope), 1);
    ASSERT_EQ(service->ProcessingMessage("a=candidate:1 1 UDP 1 127.0.0.1 9 typ host", 4, "nobody", kNoIce, kNoScope),
              1);
    ASSERT_EQ(service->ProcessingMessage("v=0", 3, "nobody", kNoIce, kNoScope), 1);
    ASSERT_EQ(service->ProcessingMessage("", 1, "", kNoIce, kNoScope), 1);
    service->waitMainIdle();
    EXPECT_EQ(service->viewerCount(), 0u);
    EXPECT_EQ(world.sentCount(), 0);
    ASSERT_EQ(request("a"), 1);
    ASSERT_GE(world.waitSent("offer", "a"), 0);
    // A broken answer and a second "answer" in the wrong state are logged only.
    ASSERT_EQ(service->ProcessingMessage("not sdp", 2, "a", kNoIce, kNoScope), 1);
    ASSERT_EQ(service->ProcessingMessage("a=candidate:bad", 4, "a", kNoIce, kNoScope), 1);
    service->waitMainIdle();
    EXPECT_EQ(service->viewerCount(), 1u);
}

TEST_F(KorvaWebRtcTest, AFifthViewerGetsNoOfferAndAReRequestReplacesItsViewer) {
    // The first four requests fill kMaxViewers; e is refused without an offer or a record.
    for (const char* id : {"a", "b", "c", "d", "e"}) ASSERT_EQ(request(id), 1);
    for (const char* id : {"a", "b", "c", "d"}) EXPECT_GE(world.waitSent("offer", id), 0) << id;
    service->waitMainIdle();
    EXPECT_EQ(service->viewerCount(), KorvaWebRTC::kMaxViewers);
    EXPECT_TRUE(world.sentFor("e").empty());
    EXPECT_EQ(service->ttlRecords().size(), 4u) << "a refused request leaves no record";

    // Keeping the old pointer shows that a repeated request replaces the viewer object rather than
    // being refused as a fifth one.
    auto old = service->viewer("a");
    // mark makes waitSent ignore the first offer sent to a.
    const int mark = world.sentCount();
    ASSERT_EQ(request("a"), 1);
    EXPECT_GE(world.waitSent("offer", "a", mark), 0) << "a new offer";
    service->waitMainIdle();
    EXPECT_EQ(service->viewerCount(), 4u);
    EXPECT_NE(service->viewer("a"), old);
}

TEST_F(KorvaWebRtcTest, TheOldConnectionsEndDoesNotRemoveTheViewerThatReplacedIt) {
    ASSERT_EQ(request("a"), 1);
    service->waitMainIdle();
    auto first = service->viewer("a");
    ASSERT_TRUE(first);
    std::weak_ptr<rtc::PeerConnection> firstPc = first->peerConnection;
    ASSERT_EQ(request("a"), 1);
    service->waitMainIdle();
    auto second = service->viewer("a");
    ASSERT_TRUE(second);
    ASSERT_NE(first, second);

    // The current connection comes last because it is the only case that removes the viewer. The
    // earlier two must leave it and its record in place.
    struct Case {
        const char* name;
        std::weak_ptr<rtc::PeerConnection> pc;
        bool removed;
    } cases[] = {
        {"the replaced connection", firstPc, false},
        {"a connection already gone", std::weak_ptr<rtc::PeerConnection>(), false},
        {"the current connection", second->peerConnection, true},
    };
    // The test drops its own reference to the replaced viewer, so only the weak pointer still
    // refers to its connection.
    first.reset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service->onClientDisconnected("a", c.pc);
        EXPECT_EQ(service->viewer("a") == nullptr, c.removed);
        EXPECT_EQ(service->ttlRecords().empty(), c.removed);
    }
    // second keeps the viewer object alive for its connection pointer, yet the viewer is already
    // gone from the service, so this call changes nothing.
    service->onClientDisconnected("a", second->peerConnection);  // no viewer: nothing happens
    EXPECT_EQ(service->viewerCount(), 0u);
}

TEST_F(KorvaWebRtcTest, TimeToLiveStartsWhenTheScopeMatchesAndExpiresTheViewer) {
    struct Case {
        const char* name;
        ClientScopedVideoConfig scoped;
        uint32_t iceTtl;
        ClientConnectionType connection;
        bool limited;
        bool expiresAt10s;
    } cases[] = {
        {"scope any over P2P, 5 s", scoped(5, 5), 0, ClientConnectionType::P2P, true, true},
        {"scope STUN over TURN: not limited, never expires", scoped(2, 5), 0, ClientConnectionType::TURN, false,
         false},
        {"ttl 0 never expires", scoped(5, 0), 0, ClientConnectionType::TURN, true, false},
        {"no configuration: ICE ttl and TURN & STUN over STUN", kNoScope, 5, ClientConnectionType::STUN, true, true},
        {"no configuration over P2P: not limited", kNoScope, 5, ClientConnectionType::P2P, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty service, because the end of the previous case disconnects
        // v and checks that the count is zero.
        ASSERT_EQ(request("v", c.scoped, c.iceTtl), 1);
        service->waitMainIdle();
        ASSERT_TRUE(service->viewer("v"));
        service->SetClientConnectionType("v", c.connection);
        service->SetScopedVideoConfigIfNeeded("v", c.connection);
        service->UpdateClientConnectionStatus();
        EXPECT_EQ(service->IsLimitedClientConnected(), c.limited);

        // 4.9 s is still under a 5 s ttl. The later 5.2 s brings the total to 10.1 s, which is
        // past it.
        world.clock->advance(milliseconds(4900));
        service->CheckClientTtlExpiry();
        EXPECT_TRUE(service->viewer("v")) << "not before its time";
        world.clock->advance(milliseconds(5200));
        service->CheckClientTtlExpiry();
        EXPECT_EQ(service->viewer("v") == nullptr, c.expiresAt10s);
        EXPECT_EQ(service->ttlRecords().empty(), c.expiresAt10s);

        // v may already have expired, so an empty connection pointer is passed in that case.
        service->onClientDisconnected("v", service->viewer("v") ? service->viewer("v")->peerConnection
                                                                : std::shared_ptr<rtc::PeerConnection>());
        service->UpdateClientConnectionStatus();
        EXPECT_FALSE(service->IsLimitedClientConnected());
        EXPECT_EQ(service->viewerCount(), 0u);
    }
}

TEST_F(KorvaWebRtcTest, ConnectingViewersCountAsLimitedOnlyForScopesThatIncludeTurn) {
    // Each pair maps a scope to whether a still-connecting viewer must count as limited. Scopes 2,
    // 3 and 7 must not count.
    const std::pair<int, bool> cases[] = {{0, true}, {1, true}, {2, false}, {3, false}, {4, true}, {5, true}, {7, false}};
    for (const auto& [scope, limited] : cases) {
        SCOPED_TRACE(scope);
        // Registering with 0 leaves the viewer without a connection type. Removing the record
        // afterwards keeps the cases from building up.
        service->RegisterClientTtlVideoScope("v", 0, scoped(scope, 30));
        service->UpdateClientConnectionStatus();
        EXPECT_EQ(service->IsLimitedClientConnected(), limited);
        service->RemoveClientTtlVideoScopeData("v");
    }
}

TEST_F(KorvaWebRtcTest, TheHighestPlanDecidesSizeAndTheLastLimitedViewerRestoresTheSetting) {
    // low is scope 5, ttl 0, plan 3, video 1, fps 10. high is plan 5, video 3, fps 12.
    service->RegisterClientTtlVideoScope("low", 0, scoped(5, 0, 3, 1, 10));
    service->RegisterClientTtlVideoScope("high", 0, scoped(5, 0, 5, 3, 12));
    service->SetClientConnectionType("low", ClientConnectionType::P2P);
    service->SetClientConnectionType("high", ClientConnectionType::TURN);
    // Plan 5 outranks plan 3, so high's video 3 is chosen whatever each viewer's connection type.
    const auto best = service->GetHighestPriorityScopedVideoConfig();
    EXPECT_EQ(best.plan, 5);
    EXPECT_EQ(best.video, 3);
    EXPECT_EQ(service->recoveryCount(), 0u) << "an established connection takes its recovery entry";

    service->UpdateClientConnectionStatus();
    service->CheckApplyVideoConfig();
    // The size change reaches World through the notice center, so the test polls for it.
    ASSERT_TRUE(waitUntil([&] { return !world.sizes().empty(); }));
    EXPECT_EQ(world.sizes().back(), 7) << "FHD of the plan-5 viewer";
    // Marking the camera as running at 7 makes the restore to the stored 6 a real change that must
    // be emitted.
    world.quality = 7;

    service->RemoveClientTtlVideoScopeData("high");
    service->RemoveClientTtlVideoScopeData("low");
    service->UpdateClientConnectionStatus();
    service->CheckApplyVideoConfig();
    ASSERT_TRUE(waitUntil([&] { return world.sizes().size() >= 2; }));
    EXPECT_EQ(world.sizes().back(), 6) << "back to config.video_quality";
    // Every size notice emitted here carried save false.
    EXPECT_FALSE(world.sizeSaved) << "scoped sizes are never stored";
}

TEST_F(KorvaWebRtcTest, AnEstablishedConnectionWithoutARecordIsRebuiltFromTheRequest) {
    // Registering and then removing leaves only the request's data. Setting a connection type then
    // rebuilds the record from it (ttl 8, scope 1) and uses up that recovery entry.
    service->RegisterClientTtlVideoScope("v", 0, scoped(1, 8));
    service->RemoveClientTtlVideoScopeData("v");
    service->SetClientConnectionType("v", ClientConnectionType::TURN);
    auto records = service->ttlRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ttl, 8u);
    EXPECT_EQ(records[0].scoped.scope, 1);
    EXPECT_EQ(records[0].connectionType, ClientConnectionType::TURN);
    EXPECT_EQ(service->recoveryCount(), 0u);
}

TEST_F(KorvaWebRtcTest, StopClearsViewersTheirRecordsAndTheLimitedFlag) {
    // Scope 5 counts as limited, so the flag is set before the stop and must be cleared by it.
    ASSERT_EQ(request("a", scoped(5, 60)), 1);
    service->waitMainIdle();
    service->UpdateClientConnectionStatus();
    ASSERT_TRUE(service->IsLimitedClientConnected());
    service->StopService();
    service->waitMainIdle();
    EXPECT_EQ(service->viewerCount(), 0u);
    EXPECT_TRUE(service->ttlRecords().empty());
    EXPECT_EQ(service->recoveryCount(), 0u);
    EXPECT_FALSE(service->IsLimitedClientConnected());
}

TEST_F(KorvaWebRtcTest, RequestsRacingAStopLeaveNothingAfterIt) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) ASSERT_EQ(service->StartService(), 1);
        std::atomic<bool> go{true};
        std::vector<std::thread> requesters;
        for (int t = 0; t < 3; ++t) {
            // Three threads send requests with unique ids every 200 µs, so some arrive before,
            // during and just after StopService.
            requesters.emplace_back([&, t] {
                for (int n = 0; go; ++n) {
                    request("r" + std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(n));
                    std::this_thread::sleep_for(microseconds(200));
                }
            });
        }
        std::this_thread::sleep_for(milliseconds(3));
        service->StopService();
        // The offer count is snapshotted as soon as stop returns. Requests still arriving for 2 ms
        // after that must not add another offer.
        const int offers = world.sentCount("offer");
        std::this_thread::sleep_for(milliseconds(2));
        go = false;
        for (auto& r : requesters) r.join();
        // Pending main-queue work finishes before the checks, so late requests get the chance to
        // leave something behind if they could.
        service->waitMainIdle();
        EXPECT_EQ(service->viewerCount(), 0u);
        EXPECT_EQ(world.sentCount("offer"), offers) << "an offer after the stop had returned";
        EXPECT_TRUE(service->ttlRecords().empty());
        EXPECT_EQ(service->recoveryCount(), 0u);
    }
}

TEST_F(KorvaWebRtcTest, ASetUpThatThrowsLeavesNoViewerRecordOrRecoveryEntry) {
    // The sender throws for offers only, so set-up fails part-way after the viewer and its record
    // were started.
    world.offerThrows = true;
    ASSERT_EQ(request("a", scoped(5, 30)), 1);
    service->waitMainIdle();
    EXPECT_EQ(service->viewerCount(), 0u);
    EXPECT_TRUE(service->ttlRecords().empty());
    EXPECT_EQ(service->recoveryCount(), 0u);
    service->UpdateClientConnectionStatus();
    EXPECT_FALSE(service->IsLimitedClientConnected());
}

TEST_F(KorvaWebRtcTest, ARequestNeverAnsweredIsDroppedAfterTheSetUpTime) {
    // Scope 4 with ttl 0 cannot expire by time-to-live, so only the set-up deadline can drop this
    // viewer.
    ASSERT_EQ(request("silent", scoped(4, 0)), 1);
    service->waitMainIdle();
    ASSERT_EQ(service->viewerCount(), 1u);
    world.clock->advance(seconds(44));
    // 100 ms of real time gives the service loop several 20 ms passes at the 44 s mark, and the
    // viewer must survive them. Another 2 s, to 46 s in all, must remove it.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(service->viewerCount(), 1u);
    world.clock->advance(seconds(2));
    // Removal happens on the service's own loop, so the test polls rather than checking once.
    EXPECT_TRUE(waitUntil([&] { return service->viewerCount() == 0; }));
    EXPECT_TRUE(service->ttlRecords().empty()) << "it no longer keeps the camera limited";
}

TEST_F(KorvaWebRtcTest, SetWebRtcModeEventStopsTheService) {
    service->RegEventHandlers();
    // A second registration must not add a second handler.
    service->RegEventHandlers();  // once only
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("set_webrtc_mode", false);
    // The event is handled asynchronously. Turning the mode off both stops the service and stores
    // false.
    EXPECT_TRUE(waitUntil([&] { return service->GetWebRtcStatus() == 0; }));
    EXPECT_FALSE(world.mode);
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("set_webrtc_mode", true);
    EXPECT_TRUE(waitUntil([&] { return service->GetWebRtcStatus() == 1; }));

    // Shut-down: an event that comes after it starts nothing.
    service->UnRegEventHandlers();
    service->StopService();
    // After the handlers are removed and the service stopped, SetWebRtcMode still returns 1 while
    // the status stays 0.
    EXPECT_EQ(service->SetWebRtcMode(true), 1);
    EXPECT_EQ(service->GetWebRtcStatus(), 0);
}

