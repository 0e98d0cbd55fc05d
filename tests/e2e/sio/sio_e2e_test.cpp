// The socket.io client against a real socket.io 4 server (Node), over wss
// with the test CA.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "Util/logger.h"
#include "client_core.h"
#include "log_capture.h"
#include "node_peer.h"
#include "sio/sio_client.h"
#include "test_timing.h"

using namespace std::chrono;
using json = nlohmann::json;
using camera_test::bound;

namespace {

// CAMERA_TEST_LOG=1 shows the client's log lines.
const bool logging = [] {
    // Runs once during static initialization. It attaches a console channel only when the variable
    // is set, and the stored value is always true.
    if (std::getenv("CAMERA_TEST_LOG"))
        toolkit::Logger::getInstance().add(std::make_shared<toolkit::ConsoleChannel>("console", toolkit::LTrace));
    return true;
}();

// What the client's listeners reported, in order, with the time.
class Recorder {
public:
    // a and b carry the attempt number and delay of a "reconnect" entry and stay 0 for every other
    // entry.
    struct Entry {
        std::string what;
        unsigned a = 0, b = 0;
        steady_clock::time_point at;
    };

    // The strings recorded here are the names the tests wait for and count. Any close reason other
    // than normal is recorded as "close_drop", and namespace events carry the namespace, e.g.
    // "socket_open:/".
    void attach(sio::client& c) {
        c.set_open_listener([this] { add("open"); });
        c.set_fail_listener([this] { add("fail"); });
        c.set_reconnecting_listener([this] { add("reconnecting"); });
        c.set_reconnect_listener([this](unsigned attempt, unsigned delay) { add("reconnect", attempt, delay); });
        c.set_close_listener([this](const sio::client::close_reason& r) {
            add(r == sio::client::close_reason_normal ? "close_normal" : "close_drop");
        });
        c.set_socket_open_listener([this](const std::string& nsp) { add("socket_open:" + nsp); });
        c.set_socket_close_listener([this](const std::string& nsp) { add("socket_close:" + nsp); });
    }
    // Time stamps the entry under the lock and wakes every waiter, so waitFor sees it at once.
    void add(const std::string& what, unsigned a = 0, unsigned b = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({what, a, b, steady_clock::now()});
        cv_.notify_all();
    }
    // Waits for the n-th (from 1) entry named `what`.
    bool waitFor(const std::string& what, milliseconds timeout = bound(seconds(10)), int nth = 1) {
        // Counts matches over the whole history, so nth 2 waits for the second occurrence since
        // the Recorder was made, not the second after the call.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return countLocked(what) >= nth; });
    }
    int count(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(what);
    }
    // Returns a copy taken under the lock, so callers can iterate while listeners keep adding
    // entries.
    std::vector<Entry> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    int countLocked(const std::string& what) {
        int n = 0;
        for (auto& e : entries_) n += e.what == what;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Entry> entries_;
};

// Byte i is (i*7 + seed) mod 256, so seed 1 gives 1, 8, 15, …. Different seeds give different
// payloads, so attachments swapped in transit would not compare equal.
std::shared_ptr<const std::string> bytes(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) & 0xff);
    return std::make_shared<const std::string>(std::move(s));
}

// Polls every 10 ms and checks once more after the deadline, so a condition that became true at
// the last moment still counts.
bool waitUntil(const std::function<bool()>& pred, milliseconds timeout) {
    auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return pred();
}

class SioE2E : public ::testing::Test {
protected:
    // SSL_CERT_FILE points at the test CA so the client trusts the peer's "localhost" certificate.
    // The peer listens on any free port, and short reconnect delays (100 ms growing to at most 400
    // ms) keep the reconnect tests quick.
    void SetUp() override {
        const char* ca = std::getenv("CAMERA_TEST_CA");
        ASSERT_NE(ca, nullptr);
        setenv("SSL_CERT_FILE", (std::string(ca) + "/ca.pem").c_str(), 1);
        // Pings every 300 ms; a silent server is noticed 1.8 s after its last ping
        // (stretched, for a busy machine under ThreadSanitizer).
        ASSERT_TRUE(peer.start("localhost", 0, 300, bound(1500))) << "socket.io peer did not start (run scripts/setup for npm ci)";
        // Listeners are attached before any connect, so the very first open is recorded.
        client = std::make_unique<sio::client>();
        rec.attach(*client);
        client->set_reconnect_delay(100);
        client->set_reconnect_delay_max(400);
    }
    void TearDown() override {
        // The client goes first; rec and peer are declared before it and outlive it, so the
        // listeners never see a destroyed Recorder.
        client.reset();
        // A client's network thread may outlive it briefly; nothing may stay.
        EXPECT_TRUE(waitUntil([] { return sio::detail::live_client_cores() == 0; }, bound(seconds(5))));
    }
    // Dials "localhost" so the name matches the peer's certificate and the server name that the
    // handshake test checks.
    std::string url() const { return "wss://localhost:" + std::to_string(peer.port()); }
    // Waits for the default namespace to open on the client, then for the server's "connection"
    // report searched from the start of its log.
    void connectAndOpen() {
        client->connect(url());
        ASSERT_TRUE(rec.waitFor("socket_open:/"));
        ASSERT_TRUE(peer.waitEv("connection", bound(seconds(5)), nullptr, true));
    }

    NodePeer peer;
    Recorder rec;
    std::unique_ptr<sio::client> client;
};

TEST_F(SioE2E, HandshakeOpensSessionAndDefaultNamespace) {
    connectAndOpen();
    EXPECT_TRUE(client->opened());
    json conn, hs, tls;
    ASSERT_TRUE(peer.waitEv("connection", bound(seconds(5)), &conn, true));
    EXPECT_EQ(client->get_sessionid(), conn["sid"].get<std::string>());
    ASSERT_TRUE(peer.waitEv("handshake", bound(seconds(5)), &hs, true));
    std::string u = hs["url"];
    // The handshake URL must be the socket.io path with engine.io version 4 over the websocket
    // transport, and it must carry no session id.
    EXPECT_NE(u.find("/socket.io/?"), std::string::npos) << u;
    EXPECT_NE(u.find("EIO=4"), std::string::npos) << u;
    EXPECT_NE(u.find("transport=websocket"), std::string::npos) << u;
    EXPECT_EQ(u.find("sid="), std::string::npos) << u;
    ASSERT_TRUE(peer.waitEv("tls", bound(seconds(5)), &tls, true));
    EXPECT_EQ(tls["servername"], "localhost");
    // The engine-level "open" must come before the default namespace's open.
    auto order = rec.entries();
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0].what, "open");
    EXPECT_EQ(order[1].what, "socket_open:/");
}

// Mixes a top-level binary, an object holding a nested binary and an integer, and a string with
// quotes and a newline. The peer reports each binary as {"$bin": hex}.
TEST_F(SioE2E, ClientBinaryEventWithAckArrivesByteExact) {
    connectAndOpen();
    auto first = bytes(1000, 1);
    auto nested = bytes(3, 200);
    auto obj = sio::object_message::create();
    static_cast<sio::object_message&>(*obj).insert("blob", sio::binary_message::create(nested));
    static_cast<sio::object_message&>(*obj).insert("n", sio::int_message::create(5));
    sio::message::list args(sio::binary_message::create(first));
    args.push(obj);
    args.push("text \"quoted\"\n");

    // The ack callback runs on the client's thread, so its result reaches the test through a
    // promise.
    std::promise<sio::message::list> acked;
    client->socket()->emit("upload", args, [&](const sio::message::list& ack) { acked.set_value(ack); });

    json ev;
    ASSERT_TRUE(peer.waitEv("event", bound(seconds(5)), &ev));
    EXPECT_EQ(ev["name"], "upload");
    EXPECT_TRUE(ev["ack"].get<bool>());
    EXPECT_EQ(ev["args"][0]["$bin"], toHex(*first));
    EXPECT_EQ(ev["args"][1]["blob"]["$bin"], toHex(*nested));
    EXPECT_EQ(ev["args"][1]["n"], 5);
    EXPECT_EQ(ev["args"][2], "text \"quoted\"\n");

    auto fut = acked.get_future();
    ASSERT_EQ(fut.wait_for(bound(seconds(5))), std::future_status::ready);
    auto ack = fut.get();
    ASSERT_EQ(ack.size(), 1u);
    // The peer answers this emit with one integer, 0.
    EXPECT_EQ(ack[0]->get_flag(), sio::message::flag_integer);
    EXPECT_EQ(ack[0]->get_int(), 0);
}

TEST_F(SioE2E, ServerBinaryEventIsAnsweredWithAck) {
    std::mutex m;
    std::string received;
    // Registered before connecting, so the handler is in place when the server's emit arrives.
    client->socket()->on("cmd", [&](sio::event& ev) {
        std::lock_guard<std::mutex> lock(m);
        // received is filled only when the first argument is binary.
        if (ev.get_message() && ev.get_message()->get_flag() == sio::message::flag_binary)
            received = *ev.get_message()->get_binary();
        EXPECT_TRUE(ev.need_ack());
        sio::message::list ack(sio::int_message::create(42));
        ack.push(bytes(16, 9));
        ev.put_ack_message(ack);
    });
    connectAndOpen();
    auto payload = bytes(2048, 3);
    // The command asks the peer to emit "cmd" with a 2048-byte binary and an ack id of 1, and to
    // report the answer as "ack".
    peer.send({{"cmd", "emit"}, {"name", "cmd"}, {"args", {{{"$bin", toHex(*payload)}}}}, {"ack", true}, {"id", 1}});
    json ack;
    ASSERT_TRUE(peer.waitEv("ack", bound(seconds(5)), &ack));
    EXPECT_TRUE(ack["error"].is_null());
    ASSERT_EQ(ack["args"].size(), 2u);
    EXPECT_EQ(ack["args"][0], 42);
    EXPECT_EQ(ack["args"][1]["$bin"], toHex(*bytes(16, 9)));
    // The handler wrote received on the client's thread, so it is read under the same mutex.
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(received, *payload);
}

// A handler may leave its acknowledgement for later, to any thread, or decline
// it. A late one never goes out on a newer connection, where the server would
// take its id for that of another emit.
TEST_F(SioE2E, AcknowledgementsDeferredOrDeclinedByTheHandler) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<sio::ack_sender> deferred;
    int declined = 0;
    client->socket()->on("later", [&](sio::event& ev) {
        std::lock_guard<std::mutex> lock(m);
        // defer_ack hands out the single acknowledgement; a second call on the same event returns
        // an empty sender.
        deferred.push_back(ev.defer_ack());
        EXPECT_FALSE(ev.defer_ack()) << "one acknowledgement, taken once";
        cv.notify_all();
    });
    client->socket()->on("never", [&](sio::event& ev) {
        ev.decline_ack();
        std::lock_guard<std::mutex> lock(m);
        ++declined;
        cv.notify_all();
    });
    client->socket()->on("plain", [](sio::event&) {});
    // timeoutMs is how long the server's emit waits for an acknowledgement before it reports an
    // error.
    auto emit = [&](const char* name, const char* id, int timeoutMs) {
        peer.send({{"cmd", "emit"}, {"name", name}, {"args", json::array()}, {"ack", true}, {"id", id},
                   {"timeout", timeoutMs}});
    };
    // Searches from the start of the log and matches by id, so the order in which acks arrive does
    // not matter.
    auto ackOf = [&](const char* id) {
        json found;
        EXPECT_TRUE(peer.waitFor([id](const json& j) { return j.value("ev", "") == "ack" && j.value("id", "") == id; },
                                 milliseconds(camera_test::bound(15000)), &found, true))
            << id;
        return found;
    };
    auto waitHandled = [&](std::size_t laters, int nevers) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, milliseconds(camera_test::bound(5000)),
                           [&] { return deferred.size() >= laters && declined >= nevers; });
    };
    // patient is stretched for slow machines; impatient is not, so an ack that must not come is
    // given up on after 1.5 s.
    const int patient = camera_test::bound(10000);
    // The server's emits wait for an answer that must not come only this long.
    const int impatient = 1500;

    connectAndOpen();
    emit("later", "old", impatient);
    ASSERT_TRUE(waitHandled(1, 0));
    int port = peer.port();
    // The server dies while "old" is still deferred. The restart on the same port lets the
    // client's automatic reconnect find it, which shows as a second default namespace open.
    peer.kill(SIGKILL);
    ASSERT_TRUE(peer.start("localhost", port, 300, 1500));
    ASSERT_TRUE(rec.waitFor("socket_open:/", milliseconds(camera_test::bound(10000)), 2));
    // The restarted server numbers its emits from 0 again, as the old one did.
    emit("never", "new", impatient);
    ASSERT_TRUE(waitHandled(1, 1));
    // The stale "old" ack is sent from another thread after the reconnect. Its id equals that of
    // "new" on the new server, so a reply from the client to "new" would show as a null error. A
    // declined "new" must instead time out with an error.
    std::thread([&] { deferred[0].send(sio::message::list(sio::int_message::create(99))); }).join();
    json declinedAck = ackOf("new");
    EXPECT_FALSE(declinedAck["error"].is_null()) << declinedAck;

    emit("later", "deferred", patient);
    emit("plain", "plain", patient);
    ASSERT_TRUE(waitHandled(2, 1));
    // A second send on the same sender is expected to have no effect: the ack carries only 7.
    std::thread([&] {
        deferred[1].send(sio::message::list(sio::int_message::create(7)));
        deferred[1].send(sio::message::list(sio::int_message::create(8)));
    }).join();
    json later = ackOf("deferred");
    EXPECT_TRUE(later["error"].is_null()) << later;
    EXPECT_EQ(later["args"], json::array({7}));
    // A handler that neither defers nor declines is still answered, with no arguments.
    json plain = ackOf("plain");
    EXPECT_TRUE(plain["error"].is_null()) << plain;
    EXPECT_EQ(plain["args"], json::array());
}

TEST_F(SioE2E, PingPongKeepsTheSessionOverSeveralIntervals) {
    connectAndOpen();
    // One ping every 300 ms: five pongs take about 1.5 s.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.waitEv("pong", bound(seconds(5)))) << "pong " << i;
    EXPECT_EQ(rec.count("reconnect"), 0);
    EXPECT_TRUE(client->opened());
    // The server must not have seen the client disconnect at any point.
    EXPECT_TRUE(peer.all("disconnect").empty());
}

TEST_F(SioE2E, SilentServerIsDroppedAndReconnectedOnTheDelaySchedule) {
    client->set_reconnect_delay(100);
    client->set_reconnect_delay_max(200);
    connectAndOpen();
    // The mark makes the "done" wait below match this command's reply rather than an earlier
    // report.
    peer.mark();
    // The next two connection attempts are rejected. Muting then stops the server's pings, so the
    // client drops the session after the ping timeout. Attempts 1 and 2 fail and attempt 3 joins,
    // which is the second default namespace open.
    peer.send({{"cmd", "reject"}, {"count", 2}});
    ASSERT_TRUE(peer.waitEv("done", bound(seconds(5))));
    peer.send({{"cmd", "mute"}});
    ASSERT_TRUE(rec.waitFor("socket_open:/", bound(seconds(10)), 2));

    std::vector<Recorder::Entry> reconnects, starts;
    for (auto& e : rec.entries()) {
        if (e.what == "reconnect") reconnects.push_back(e);
        if (e.what == "reconnecting") starts.push_back(e);
    }
    ASSERT_EQ(reconnects.size(), 3u);
    ASSERT_EQ(starts.size(), 3u);
    // Each delay is 1.5 times the previous one, capped at 200 ms: 100, 100 × 1.5 = 150, then 150 ×
    // 1.5 = 225, capped to 200.
    const unsigned expected[3] = {100, 150, 200};  // 1.5 per attempt, at most 200
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(reconnects[i].a, i + 1);
        EXPECT_EQ(reconnects[i].b, expected[i]);
        // "reconnecting" must follow its "reconnect" announcement by at least the announced delay,
        // less 5 ms of timer slack.
        EXPECT_GE(duration_cast<milliseconds>(starts[i].at - reconnects[i].at).count(), expected[i] - 5);
    }
    // A drop that is followed by an automatic reconnect is never reported as close_drop.
    EXPECT_EQ(rec.count("close_drop"), 0);
    EXPECT_EQ(peer.all("rejected").size(), 2u);
    // Every handshake, retries included, starts a fresh session rather than resuming one by sid.
    for (auto& hs : peer.all("handshake")) EXPECT_EQ(hs["url"].get<std::string>().find("sid="), std::string::npos);
}

TEST_F(SioE2E, ReconnectsByItselfAfterTheServerIsKilledAndRestarted) {
    connectAndOpen();
    std::string firstSid = client->get_sessionid();
    int port = peer.port();
    peer.kill(SIGKILL);
    ASSERT_TRUE(rec.waitFor("reconnect"));
    // A second announcement proves that an attempt was refused while nothing listened on the port.
    ASSERT_TRUE(rec.waitFor("reconnect", bound(seconds(5)), 2));  // refused while the server is down
    ASSERT_TRUE(peer.start("localhost", port, 300, bound(1500)));
    ASSERT_TRUE(rec.waitFor("socket_open:/", bound(seconds(10)), 2));
    EXPECT_TRUE(client->opened());
    // The restarted server knows nothing of the old session, so the session id must change.
    EXPECT_NE(client->get_sessionid(), firstSid);
}

struct Misbehaviour {
    const char* name;
    json command;
};
// gtest prints the case's name instead of the raw bytes of the struct.
void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class SioMisbehaviour : public SioE2E, public ::testing::WithParamInterface<Misbehaviour> {};

// Each is reported as a drop (the automatic reconnect is announced) and the
// client joins again by itself.
TEST_P(SioMisbehaviour, DropsAndReconnects) {
    connectAndOpen();
    peer.send(GetParam().command);
    ASSERT_TRUE(rec.waitFor("reconnect", bound(seconds(5))));
    ASSERT_TRUE(rec.waitFor("socket_open:/", bound(seconds(10)), 2));
    // The engine "open" is recorded only once, at the first connect; the reconnect announcement
    // follows the drop.
    EXPECT_EQ(rec.entries().front().what, "open");
    EXPECT_GE(rec.count("socket_close:/"), 1);
    EXPECT_EQ(rec.count("close_drop"), 0);
}

// Each command makes the peer kick the namespace, send the given raw packet, or emit a binary of
// the given size. Each test is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Server, SioMisbehaviour,
    ::testing::Values(Misbehaviour{"NamespaceKick", {{"cmd", "kick"}}},
                      Misbehaviour{"MalformedPacket", {{"cmd", "raw"}, {"data", "x-garbage"}}},
                      Misbehaviour{"AckWithoutId", {{"cmd", "raw"}, {"data", "3[1]"}}},
                      Misbehaviour{"AckIdOutOfRange", {{"cmd", "raw"}, {"data", "399999999999999999999[]"}}},
                      Misbehaviour{"TooManyAttachments", {{"cmd", "raw"}, {"data", "59-[\"x\"]"}}},
                      Misbehaviour{"MessageOver1MB",
                                   {{"cmd", "emit"}, {"name", "big"}, {"args", {{{"$binSize", 1100000}}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SioE2E, NamespaceKickWithoutAttemptsLeftIsReportedAsDrop) {
    // With no automatic attempts allowed, the same kick that the parameterized test recovers from
    // must end as a reported drop.
    client->set_reconnect_attempts(0);
    connectAndOpen();
    peer.send({{"cmd", "kick"}});
    ASSERT_TRUE(rec.waitFor("close_drop", bound(seconds(5))));
    EXPECT_FALSE(client->opened());
    EXPECT_EQ(rec.count("reconnect"), 0);
}

TEST_F(SioE2E, UnansweredAndRefusedNamespaceConnectsDropTheConnection) {
    // The whole connect, TLS to namespace, must fit in the time-out, also for
    // the refusal to arrive; the held namespace then waits it out once.
    const milliseconds connectTimeout = bound(seconds(1));
    // The timeout is given in milliseconds.
    client->set_connect_timeout(static_cast<unsigned>(connectTimeout.count()));
    std::atomic<int> errors{0};
    client->socket()->on_error([&](const sio::message::ptr&) { ++errors; });
    // "hold" makes the server leave namespace connects unanswered, so the first connect can only
    // end by timing out.
    peer.send({{"cmd", "connect_mode"}, {"mode", "hold"}});
    ASSERT_TRUE(peer.waitEv("done", bound(seconds(5))));
    client->connect(url());
    ASSERT_TRUE(peer.waitEv("held", bound(seconds(5))));
    // The first reconnect announcement is the client giving up after the connect timeout passed
    // without acknowledgement.
    ASSERT_TRUE(rec.waitFor("reconnect", connectTimeout + bound(seconds(5))));  // the time-out without acknowledgement
    // Refused from the next attempt the server sees on; the client reports the
    // refusal and drops the connection again.
    peer.send({{"cmd", "connect_mode"}, {"mode", "refuse"}});
    ASSERT_TRUE(peer.waitEv("done", bound(seconds(5))));
    ASSERT_TRUE(peer.waitEv("refused", connectTimeout + bound(seconds(5))));
    ASSERT_TRUE(waitUntil([&] { return errors.load() >= 1; }, bound(seconds(5))));
    // The count is taken after the refusal, so the wait needs a reconnect announcement that came
    // after it.
    const int reconnects = rec.count("reconnect");
    ASSERT_TRUE(rec.waitFor("reconnect", bound(seconds(5)), reconnects + 1));
    peer.send({{"cmd", "connect_mode"}, {"mode", "accept"}});
    ASSERT_TRUE(rec.waitFor("socket_open:/", connectTimeout + bound(seconds(10))));
    // The namespace never joined in between, so the delays kept growing.
    std::vector<unsigned> attempts;
    // Attempt numbers must run 1, 2, 3 without gaps, which shows the counter was never reset by a
    // partial connect.
    for (auto& e : rec.entries())
        if (e.what == "reconnect") attempts.push_back(e.a);
    for (std::size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], i + 1);
}

TEST_F(SioE2E, ForceCloseCutsTheTransportEvenWhileAHandlerBlocks) {
    // The handler blocks until released, or for far longer than any wait of
    // the test: whatever waited for it would be seen waiting that long.
    const milliseconds hold = bound(seconds(60));
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // The handler blocks the client's network thread until the test sets release.
    client->socket()->on("block", [&](sio::event&) {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, hold, [&] { return release; });
    });
    connectAndOpen();
    peer.send({{"cmd", "emit"}, {"name", "block"}, {"args", json::array()}});
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, bound(seconds(5)), [&] { return entered; }));
    }
    // An emit only queues, even while the network thread is held.
    auto e0 = steady_clock::now();
    // Passes only if emit returns well within the timeout while the network thread is held by the
    // handler.
    client->socket()->emit("while_blocked", sio::message::list("x"), [](const sio::message::list&) {});
    EXPECT_LT(steady_clock::now() - e0, bound(seconds(5)));

    // The force close waits its 1 s for the blocked thread, then leaves it; the
    // transport is cut at once, so the server sees the close while the handler
    // still blocks.
    std::size_t reported = rec.size();
    peer.mark();
    auto t0 = steady_clock::now();
    client->force_close();
    // force_close waits about 1 s for the blocked thread, so it cannot return much sooner; 900 ms
    // allows for timer slack.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(900));
    EXPECT_LT(steady_clock::now() - t0, seconds(1) + bound(seconds(5)));
    ASSERT_TRUE(peer.waitEv("conn_close", bound(seconds(5))));
    EXPECT_FALSE(client->opened());

    // The client is destroyed while its thread is still held, then released. The thread must then
    // end, and no core may remain.
    client.reset();  // the left-behind thread keeps what it uses alive
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    EXPECT_TRUE(waitUntil([] { return sio::detail::live_client_cores() == 0; }, bound(seconds(5))));
    // Neither the force close nor the release may run any listener.
    EXPECT_EQ(rec.size(), reported);  // no listener ran
}

TEST_F(SioE2E, ForceCloseOfAnIdleConnectionIsQuickAndSilent) {
    connectAndOpen();
    std::size_t reported = rec.size();
    peer.mark();
    // The capture collects the client's log, which is checked for the left-behind message after
    // the force close.
    test_support::ScopedLogCapture log;
    client->force_close();
    // The idle network thread ended at once: it was not left behind after the
    // force close's 1 s wait.
    log.sync();
    EXPECT_EQ(log.count("left to finish on its own"), 0);
    ASSERT_TRUE(peer.waitEv("conn_close", bound(milliseconds(1500))));
    // A connect after force_close must start nothing: after 200 ms there are no new entries and
    // the server saw only one connection.
    client->connect(url());  // refused after a force close
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(rec.size(), reported);
    EXPECT_TRUE(peer.all("connection").size() == 1);
}

TEST_F(SioE2E, SyncCloseIsNormalAndTheClientCanConnectAgain) {
    connectAndOpen();
    // The close is synchronous: close_normal is already recorded when sync_close returns, with no
    // wait.
    client->sync_close();
    EXPECT_EQ(rec.count("close_normal"), 1);
    EXPECT_FALSE(client->opened());
    json d;
    ASSERT_TRUE(peer.waitEv("disconnect", bound(seconds(5)), &d, true));
    // The server must see an orderly namespace disconnect from the client, not a transport loss.
    EXPECT_EQ(d["reason"], "client namespace disconnect");
    client->connect(url());
    ASSERT_TRUE(rec.waitFor("socket_open:/", bound(seconds(10)), 2));
    // A connect right after close() waits for the close, then connects.
    client->close();
    client->connect(url());
    ASSERT_TRUE(rec.waitFor("close_normal", bound(seconds(5)), 2));
    ASSERT_TRUE(rec.waitFor("socket_open:/", bound(seconds(10)), 3));
    EXPECT_EQ(rec.count("reconnect"), 0);
}

TEST_F(SioE2E, EmitsMadeBeforeTheNamespaceJoinedFollowTheOpenListenersOwn) {
    // These are queued before any connection exists. Replacing the socket open listener also
    // removes the Recorder's, so this test waits only on the peer.
    client->socket()->emit("early1", sio::message::list("a"));
    client->socket()->emit("early2", sio::message::list("b"));
    auto sock = client->socket();
    client->set_socket_open_listener([sock](const std::string&) { sock->emit("auth"); });
    client->connect(url());
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        json ev;
        ASSERT_TRUE(peer.waitEv("event", bound(seconds(5)), &ev));
        names.push_back(ev["name"]);
    }
    // The emit made in the open listener goes out before the two emits queued earlier.
    EXPECT_EQ(names, (std::vector<std::string>{"auth", "early1", "early2"}));
}

TEST_F(SioE2E, EmitsFromManyThreadsAreAllAcknowledged) {
    connectAndOpen();
    // 4 threads times 50 emits gives 200 acknowledgements to wait for, with payloads t*1000+i kept
    // distinct per thread.
    constexpr int threads = 4, each = 50;
    std::atomic<int> acks{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                client->socket()->emit("n", sio::message::list(sio::int_message::create(t * 1000 + i)),
                                       [&](const sio::message::list&) { ++acks; });
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_TRUE(waitUntil([&] { return acks.load() == threads * each; }, bound(seconds(10)))) << acks.load();
    EXPECT_EQ(rec.count("reconnect"), 0);
}

// Only wss to a plain host and port is dialled; anything else fails at once,
// without an automatic attempt.
TEST(SioAddress, AddressesItCannotUseFailAtOnce) {
    // The list covers a non-wss scheme, an empty host, a missing host, port 0, a port above 65535,
    // a non-numeric port, user info, and an unclosed IPv6 bracket.
    for (const char* uri : {"ws://localhost:1", "http://localhost", "wss://", "wss://:443", "wss://localhost:0",
                            "wss://localhost:99999", "wss://localhost:12a", "wss://user@localhost", "wss://[::1"}) {
        Recorder rec;
        {
            sio::client c;
            rec.attach(c);
            c.connect(uri);
            EXPECT_TRUE(rec.waitFor("fail", bound(seconds(5)))) << uri;
            EXPECT_FALSE(c.opened()) << uri;
        }
        EXPECT_EQ(rec.count("reconnect"), 0) << uri;
    }
}

// cert names the certificate the peer serves; oldTls passes "--old-tls" to the peer.
struct Untrusted {
    const char* name;
    const char* cert;
    bool oldTls;
};
void PrintTo(const Untrusted& u, std::ostream* os) { *os << u.name; }

// A server the client must not trust gets no further than the TLS handshake.
class SioUntrusted : public ::testing::TestWithParam<Untrusted> {};

TEST_P(SioUntrusted, ServerNeverSeesAWebSocketUpgrade) {
    const char* ca = std::getenv("CAMERA_TEST_CA");
    ASSERT_NE(ca, nullptr);
    // The client trusts only the test CA, as in SioE2E.
    setenv("SSL_CERT_FILE", (std::string(ca) + "/ca.pem").c_str(), 1);
    NodePeer bad;
    std::vector<std::string> extra;
    if (GetParam().oldTls) extra.push_back("--old-tls");
    ASSERT_TRUE(bad.start(GetParam().cert, 0, 300, 1500, extra));
    Recorder rec;
    {
        sio::client c;
        rec.attach(c);
        c.set_reconnect_attempts(0);
        c.connect("wss://localhost:" + std::to_string(bad.port()));
        ASSERT_TRUE(rec.waitFor("fail", bound(seconds(10))));
        // The peer must report the failed TLS handshake, which shows the client did reach it and
        // then refused.
        ASSERT_TRUE(bad.waitEv("tls_error", bound(seconds(5)), nullptr, true));
        EXPECT_FALSE(c.opened());
    }
    // No upgrade or socket.io handshake may ever reach the server.
    EXPECT_TRUE(bad.all("upgrade").empty());
    EXPECT_TRUE(bad.all("handshake").empty());
    EXPECT_EQ(rec.count("open"), 0);
}

// The cases are a self-signed certificate, a certificate for another host name, and the
// "localhost" certificate served with "--old-tls".
INSTANTIATE_TEST_SUITE_P(Tls, SioUntrusted,
                         ::testing::Values(Untrusted{"SelfSigned", "selfsigned", false},
                                           Untrusted{"OtherHostName", "otherhost", false},
                                           Untrusted{"Tls11Only", "localhost", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
