// The update service against the Python TLS peer (tests/peers/https) with a
// certificate of the test CA: the query, the decision, the download and the
// hand-over to the recovery system through an emulated misc partition.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <random>

#include "Util/digests.h"
#include "board_root.h"
#include "event_log.h"
#include "https_peer.h"
#include "log_capture.h"
#include "peer_request.h"
#include "platform/clock.h"
#include "process_usage.h"
#include "small_tmpfs.h"
#include "test_timing.h"
#include "vkt_config.h"
#include "vkt_upgrade_service.h"

using RURaDizo::NSQmService::VKTUpgradeService;
using RURaDizo::NSQmTools::QmVktConfig;
using nlohmann::json;

namespace {

// The token is sent as the X-Camera-Token header. The query test checks that it never appears in
// any captured log line.
constexpr const char* kToken = "ota-token-77c2";
// The raw fingerprint is never sent. The X-Camera-Fingerprint header carries its MD5 hex, as the
// query test compares.
constexpr const char* kFingerprint = "fp-ota-1234";
// This is a peer script key: the method and path of the firmware query. Each key maps to a list of
// replies, and queries take them one after another, so the DecisionRule cases get one reply per
// decision.
constexpr const char* kQuery = "GET /api/veltrix/v1/camera";
// These event names are handed to every EventLog in this file. The tests count download failures
// and the upgrade start among them.
const std::vector<std::string> kEvents = {"ota_fw_download_start", "ota_fw_download_failed", "ota_fw_upgrade_start"};

// Upper-cases byte by byte. The cast to unsigned char keeps toupper defined for every byte value.
// It builds the "upper-case digest" case, so "ab12" becomes "AB12".
std::string toUpper(std::string text) {
    for (auto& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// Builds one scripted 200 reply with a JSON body. update() merges the extra keys and overwrites
// any of the same name, so {{"force_upgrade", true}} adds a field while {{"file", ...}} would
// replace the URL.
json firmware(const std::string& version, const std::string& file, const std::string& sha1, json extra = json::object()) {
    json body = {{"last_version", version}, {"file", file}, {"sha1sum", sha1}};
    body.update(extra);
    return {{"status", "200 OK"}, {"json", body}};
}

// Each test gets a fresh board root, config and service. The service's hooks count reboots instead
// of rebooting and read the hour from hour_, so a test can move between day and night at will.
class UpgradeServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        testpeer::trustTestCa();
        config_ = std::make_unique<QmVktConfig>();
        config_->setHttpToken(kToken);
        config_->setHttpFingerPrint(kFingerprint);
        // The package is 700000 bytes drawn from a fixed seed, so its SHA-1 is the same on every
        // run. It is far larger than the 64k tmpfs used to make a write fail.
        package_.resize(700000);
        std::mt19937 random(11);
        for (auto& b : package_) b = static_cast<char>(random());
        packageSha1_ = test_support::hexDigest(EVP_sha1(), package_);
        // The peer's --files directory serves this file as /files/fw.tar.
        root_.write("/peer/files/fw.tar", package_);
        makeService();
    }

    // Builds a new service each time it is called. ownReleaseType_ is copied into the environment
    // here, so a test that changes it must call this again. hour_ and the counters are read
    // through lambdas at call time.
    void makeService() {
        VKTUpgradeService::Environment env;
        env.isOtpNotBurned = [] { return true; };
        env.getCameraSN = [] { return std::string("0000012345"); };
        env.config = [this]() -> QmVktConfig& { return *config_; };
        env.localHour = [this] { return hour_.load(); };
        env.reboot = [this] { ++reboots_; };
        env.rebootRecovery = [this] { ++recoveryReboots_; };
        env.ownReleaseType = ownReleaseType_;
        // With an hourly tick the loop thread sleeps after its first tick, so the tests drive
        // further ticks through runOnce on their own thread.
        env.tick = std::chrono::hours(1);
        env.promptPause = std::chrono::milliseconds(0);
        // The "stalled server" download case ends through this 500 ms limit rather than a transfer
        // error.
        env.stallTimeout = std::chrono::milliseconds(500);
        service_ = std::make_unique<VKTUpgradeService>(env);
    }

    // A certificate name other than "localhost" makes the peer present one that does not match the
    // host the service connects to. Reassigning peer_ ends any earlier peer, so each call starts
    // with an empty request log.
    void startPeer(const json& script, const std::string& certificate = "localhost") {
        root_.write("/peer/script.json", script.dump());
        peer_ = std::make_unique<testpeer::HttpsPeer>(
            certificate, std::vector<std::string>{"--script", root_.path("/peer/script.json"), "--files",
                                                  root_.path("/peer/files")});
        service_->setOtaServerAddress(peer_->server());
    }

    // Downloads the package of the reply now in place, with the service
    // marked running as its loop would have it.
    void download() {
        // The download is started from the test thread. stopService afterwards leaves the service
        // stopped, so the next round can start it again.
        startAndWaitForFirstTick();
        service_->downloadOtaPackage();
        service_->stopService();
    }

    // This is the peer's log of every request in arrival order. In the download tests entry 0 is
    // the query and entry 1 is the package request.
    json requests() { return peer_->stats()["log"]; }

    // Its thread ticks once at start (nothing is due then), then sleeps an hour.
    void startAndWaitForFirstTick() {
        service_->startService();
        // Polls for up to 500 × 10 ms = 5 s until the countdown shows the value the first tick
        // leaves. The ASSERT then fails the test if the thread never ticked.
        for (int i = 0; i < 500 && service_->countdown() != 36000 - 15; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(service_->countdown(), 36000 - 15);
    }

    test_support::BoardRoot root_;
    std::unique_ptr<QmVktConfig> config_;
    std::unique_ptr<testpeer::HttpsPeer> peer_;
    std::unique_ptr<VKTUpgradeService> service_;
    std::string package_;
    std::string packageSha1_;
    std::string ownReleaseType_;
    // hour_ and the counters are atomic because the loop thread reads and bumps them while the
    // test thread writes and checks them.
    std::atomic<int> hour_{12};
    std::atomic<int> reboots_{0};
    std::atomic<int> recoveryReboots_{0};
};

TEST_F(UpgradeServiceTest, QuerySendsTheFourHeadersAndKeepsTheReply) {
    test_support::ScopedLogCapture log;
    // The file URL carries "SECRET" in its query string. The loop at the end checks that neither
    // it nor the token reaches the log.
    startPeer({{kQuery, {firmware("3.1.5", "https://cdn.example/fw.tar?sig=SECRET", std::string(40, 'a'),
                                  {{"last_release_type", "rc-2"}, {"force_upgrade", true}})}}});
    service_->queryOtaFirmwareInfo();
    auto log_ = requests();
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0]["path"], "/api/veltrix/v1/camera");
    EXPECT_EQ(test_support::requestHeader(log_[0], "User-Agent"), "Kestrel Camera");
    EXPECT_EQ(test_support::requestHeader(log_[0], "X-Camera-Token"), kToken);
    EXPECT_EQ(test_support::requestHeader(log_[0], "X-Camera-Fingerprint"), toolkit::md5Hex(kFingerprint));
    // "3.1.4" is the service's own firmware version, the same value getFirmwareVersion returns in
    // OverrideFile.
    EXPECT_EQ(test_support::requestHeader(log_[0], "X-Camera-FW-Version"), "3.1.4");
    auto reply = service_->lastReply();
    EXPECT_EQ(reply.lastVersion, "3.1.5");
    EXPECT_EQ(reply.releaseType, "rc-2");
    EXPECT_TRUE(reply.forceUpgrade);
    log.sync();
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
}

TEST_F(UpgradeServiceTest, OneRedirectIsFollowedWithoutTheCameraHeaders) {
    // "{port}" in the Location is replaced with the peer's port, so the redirect stays on the same
    // peer.
    startPeer({{kQuery, {{{"status", "301 Moved Permanently"},
                          {"headers", {{"Location", "https://localhost:{port}/moved/camera"}}}}}},
               {"GET /moved/camera", {firmware("3.1.6", "https://h/p", std::string(40, 'b'))}}});
    service_->queryOtaFirmwareInfo();
    auto log_ = requests();
    ASSERT_EQ(log_.size(), 2u);
    EXPECT_EQ(log_[1]["path"], "/moved/camera");
    // The followed request must carry none of the four camera headers. requestHeader gives
    // "<missing>" for an absent header.
    for (const char* name : {"X-Camera-Token", "X-Camera-Fingerprint", "X-Camera-FW-Version", "User-Agent"})
        EXPECT_EQ(test_support::requestHeader(log_[1], name), "<missing>") << name;
    EXPECT_EQ(service_->lastReply().lastVersion, "3.1.6");
}

TEST_F(UpgradeServiceTest, BrokenRepliesAreTriedThreeTimesAndChangeNothing) {
    // The first query takes the valid reply. The second meets a reply without sha1sum and then two
    // non-JSON bodies, so it tries three times and gives up: 1 + 3 = 4 requests. lastReply still
    // holds the first reply.
    startPeer({{kQuery,
                {firmware("3.1.5", "https://h/p", std::string(40, 'a')),
                 {{"status", "200 OK"}, {"json", {{"last_version", "9.9.9"}, {"file", "https://evil/p"}}}},
                 {{"status", "200 OK"}, {"body", "{not json"}},
                 {{"status", "200 OK"}, {"body", "{not json"}}}}});
    service_->queryOtaFirmwareInfo();
    service_->queryOtaFirmwareInfo();
    EXPECT_EQ(peer_->stats()["requests"], 4);
    auto reply = service_->lastReply();
    EXPECT_EQ(reply.lastVersion, "3.1.5");
    EXPECT_EQ(reply.packageUrl, "https://h/p");
}

TEST_F(UpgradeServiceTest, WrongHostCertificateReachesNoRequest) {
    startPeer({{kQuery, {firmware("3.1.5", "https://h/p", std::string(40, 'a'))}}}, "otherhost");
    service_->queryOtaFirmwareInfo();
    // The peer counts a refused handshake after the camera has given up.
    auto s = peer_->waitStats([](const json& s) { return s["handshake_failures"] >= 3; });
    EXPECT_EQ(s["requests"], 0);
    // Exactly three refused handshakes are expected, one per try of a single query.
    EXPECT_EQ(s["handshake_failures"], 3);
    EXPECT_TRUE(service_->lastReply().lastVersion.empty());
}

// Each case rebuilds the service with its own release type and starts a peer that serves the
// case's replies in order. The case then asks checkCanUpgrade after every query. A newer version
// passes only on the second decision unless forced, and strings that are not three numbers never
// pass.
TEST_F(UpgradeServiceTest, DecisionRule) {
    struct Case {
        const char* name;
        const char* ownRelease;
        std::vector<json> replies;  // one decision after each query
        std::vector<bool> decisions;
        bool startRequested = false;
    } cases[] = {
        {"newer, not forced: only from the second decision", "",
         {firmware("3.1.5", "u", "s"), firmware("3.1.5", "u", "s")}, {false, true}},
        {"newer and forced", "", {firmware("3.1.5", "u", "s", {{"force_upgrade", true}})}, {true}},
        {"same version, any release type", "",
         {firmware("3.1.4", "u", "s"), firmware("3.1.4", "u", "s", {{"last_release_type", "rc-9"}})}, {false, false}},
        {"older", "", {firmware("3.1.4", "u", "s"), firmware("3.0.9", "u", "s")}, {false, false}},
        {"older on request", "", {firmware("3.1.3", "u", "s")}, {true}, true},
        {"not versions", "",
         {firmware("3.1.4", "u", "s"), firmware("3.1", "u", "s"), firmware("3.1.x", "u", "s"),
          firmware("3.1.4.0", "u", "s")},
         {false, false, false, false}},
        {"rc to final", "rc-1", {firmware("3.1.4", "u", "s"), firmware("3.1.4", "u", "s")}, {false, true}},
        {"rc to a later rc", "rc-1",
         {firmware("3.1.4", "u", "s"), firmware("3.1.4", "u", "s", {{"last_release_type", "rc-2"}})}, {false, true}},
        {"rc to the same rc", "rc-2",
         {firmware("3.1.4", "u", "s"), firmware("3.1.4", "u", "s", {{"last_release_type", "beta-2"}})},
         {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ownReleaseType_ = c.ownRelease;
        // The service must be rebuilt here because ownReleaseType_ is read only when the service
        // is constructed.
        makeService();
        startPeer({{kQuery, c.replies}});
        // The request is made before the first query. This is how "older on request" accepts 3.1.3
        // at its first decision.
        if (c.startRequested) service_->onStartFwUpdate();
        for (std::size_t i = 0; i < c.decisions.size(); ++i) {
            SCOPED_TRACE(i);
            service_->queryOtaFirmwareInfo();
            EXPECT_EQ(service_->checkCanUpgrade(service_->lastReply().lastVersion), c.decisions[i]);
        }
    }
}

TEST_F(UpgradeServiceTest, LoopChecksInDaytimeAfterTheFirstConnection) {
    startPeer({{kQuery, {firmware("3.1.4", "u", "s")}}});
    // The first tick has already passed, so the countdown holds its post-first-tick value and
    // nothing was queried.
    startAndWaitForFirstTick();
    service_->stopService();
    EXPECT_EQ(service_->countdown(), 36000 - 15);
    hour_ = 22;
    service_->onWifiConnected(false);
    // At hour 22 the first connection of the run still sets the countdown to 0, making the check
    // due at once. The query itself is held back until daytime.
    service_->onWifiConnected(true);
    EXPECT_EQ(service_->countdown(), 0);
    for (int i = 0; i < 3; ++i) service_->runOnce();  // night: the hour is checked on every tick
    EXPECT_EQ(peer_->stats()["requests"], 0);
    hour_ = 8;
    service_->runOnce();
    // At hour 8 the due check runs. It queries once and restarts the countdown at the full 36000.
    EXPECT_EQ(peer_->stats()["requests"], 1);
    EXPECT_EQ(service_->countdown(), 36000);
    // Only the first connection of a run starts an early check.
    service_->onWifiConnected(false);
    service_->onWifiConnected(true);
    EXPECT_EQ(service_->countdown(), 36000);
    service_->runOnce();
    EXPECT_EQ(peer_->stats()["requests"], 1);
    // A request makes every tick query, whatever the hour.
    hour_ = 3;
    // After a request the hour no longer matters: two ticks at 03:00 give two more queries, 1 + 2
    // = 3.
    service_->onStartFwUpdate();
    service_->runOnce();
    service_->runOnce();
    EXPECT_EQ(peer_->stats()["requests"], 3);
}

// For each case a new service queries the peer and then downloads the scripted URL. The package is
// kept at /userdata/update_ota.tar, and the upgrade marked pending, only when the SHA-1 matches.
// Malformed digests and URLs without a scheme are refused before any request; only the former
// raises the failure event.
TEST_F(UpgradeServiceTest, DownloadOutcomes) {
    // "{port}" is the peer's own port.
    const std::string peer = "https://localhost:{port}";
    struct Case {
        const char* name;
        std::string url;
        std::string sha1;
        bool accepted;
        int requests;
        bool failedEvent;
        const char* path;  // the request that reached the server
    } cases[] = {
        {"matching package", peer + "/files/fw.tar?sig=1", packageSha1_, true, 1, false, "/files/fw.tar?sig=1"},
        {"wrong digest", peer + "/files/fw.tar", std::string(40, '0'), false, 1, true, "/files/fw.tar"},
        {"upper-case digest", peer + "/files/fw.tar", toUpper(packageSha1_), false, 0, true, nullptr},
        {"404", peer + "/files/none.tar", packageSha1_, false, 1, true, "/files/none.tar"},
        {"no path", peer, packageSha1_, false, 1, true, "/"},
        {"no scheme", "localhost:{port}/files/fw.tar", packageSha1_, false, 0, false, nullptr},
        {"stalled server", peer + "/files/fw.tar?stall=100000", packageSha1_, false, 1, true,
         "/files/fw.tar?stall=100000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeService();
        startPeer({{kQuery, {firmware("3.1.5", c.url, c.sha1)}}});
        service_->queryOtaFirmwareInfo();
        // The log is created after the query, so it counts only this download's events.
        test_support::EventLog events(kEvents);
        download();
        // Waits for queued events to be delivered before counting them.
        test_support::EventLog::waitIdle();
        EXPECT_EQ(service_->packageReady(), c.accepted);
        EXPECT_EQ(service_->upgradePending(), c.accepted);
        EXPECT_EQ(root_.exists("/userdata/update_ota.tar"), c.accepted);
        if (c.accepted) EXPECT_EQ(root_.read("/userdata/update_ota.tar"), package_);
        EXPECT_EQ(events.count("ota_fw_download_failed"), c.failedEvent ? 1 : 0);
        auto log_ = requests();
        // The expected size is the query plus the download requests. "404" gives 1 + 1 = 2, while
        // "upper-case digest" gives 1 + 0 = 1.
        ASSERT_EQ(static_cast<int>(log_.size()), 1 + c.requests);
        if (c.path) EXPECT_EQ(log_[1]["path"], c.path);
    }
}

TEST_F(UpgradeServiceTest, StopEndsARunningDownloadPromptly) {
    // The peer's rate parameter throttles the package, so the download is still running when the
    // stop comes.
    startPeer({{kQuery, {firmware("3.1.5", "https://localhost:{port}/files/fw.tar?rate=100000", packageSha1_)}}});
    service_->queryOtaFirmwareInfo();
    test_support::EventLog events(kEvents);
    startAndWaitForFirstTick();
    // The download runs on its own thread so that stopService can be called while it is in
    // progress.
    auto running = std::async(std::launch::async, [this] { service_->downloadOtaPackage(); });
    // The second request is the package request, so the transfer has begun. The 300 ms sleep lets
    // it get under way before the stop.
    peer_->waitStats([](const json& s) { return s["requests"] >= 2; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto begin = std::chrono::steady_clock::now();
    service_->stopService();
    // stopService must end the download within the bound(2000) limit. The failure event follows,
    // and no partial package may be left behind.
    ASSERT_EQ(running.wait_for(std::chrono::milliseconds(camera_test::bound(2000))), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(camera_test::bound(2000)));
    EXPECT_TRUE(events.waitFor("ota_fw_download_failed", 1));
    EXPECT_FALSE(service_->packageReady());
    EXPECT_FALSE(root_.exists("/userdata/update_ota.tar"));
}

TEST_F(UpgradeServiceTest, DownloadsEndedEarlyLeaveNothingBehind) {
    // Pieces arrive more often than the watchdog looks, so either may be the
    // one that sees a stop.
    startPeer({{kQuery, {firmware("3.1.5", "https://localhost:{port}/files/fw.tar?rate=1000000", packageSha1_)}}});
    service_->queryOtaFirmwareInfo();
    // /userdata must exist before a tmpfs can be mounted on it in the first case.
    root_.mkdir("/userdata");
    test_support::EventLog events(kEvents);
    struct Case {
        const char* name;
        bool fullUserdata;
        std::function<void()> round;
    } cases[] = {
        {"write fails: /userdata is full", true, [this] { download(); }},
        {"service stopped mid-download", false,
         [this] {
             startAndWaitForFirstTick();
             // The request count before this round lets the wait see this round's package request,
             // not an earlier one.
             int before = peer_->stats()["requests"];
             auto running = std::async(std::launch::async, [this] { service_->downloadOtaPackage(); });
             peer_->waitStats([&](const json& s) { return s["requests"] > before; });
             service_->stopService();
             ASSERT_EQ(running.wait_for(std::chrono::milliseconds(camera_test::bound(5000))),
                       std::future_status::ready);
         }},
    };
    // This is a running total of failure events over both cases. waitFor takes the total count to
    // wait for, since the one EventLog spans every round.
    int failed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // optional scopes the tmpfs to this case's iteration, so the second case writes to the
        // ordinary /userdata.
        std::optional<test_support::SmallTmpfs> userdata;
        if (c.fullUserdata) {
            // A 64k tmpfs cannot take the 700000-byte package, so the write fails partway.
            userdata.emplace(root_.path("/userdata"), "64k");
            ASSERT_TRUE(userdata->mounted()) << userdata->error();
        }
        c.round();  // what stays for the process's life is made now
        ASSERT_TRUE(events.waitFor("ota_fw_download_failed", ++failed));
        // The baseline is taken after the warm-up round, so threads and memory that live for the
        // whole process are already counted.
        const int threads = test_support::threadCount();
        const long resident = test_support::residentKiB();
        for (int i = 0; i < 10; ++i) {
            c.round();
            ASSERT_TRUE(events.waitFor("ota_fw_download_failed", ++failed));
        }
        // waitForThreadsAtMost returns the thread count it reached. Any round that left a thread
        // behind shows up as more than the baseline.
        EXPECT_LE(test_support::waitForThreadsAtMost(threads, std::chrono::milliseconds(camera_test::bound(5000))),
                  threads);
        // Each leaked download held its TLS session, its buffers and a
        // resolver thread: some 260 KiB. Sanitizers keep freed memory a
        // while, and an emulator's resident size also holds its translated code.
        if (!camera_test::kSanitized && !camera_test::kEmulated)
            EXPECT_LT(test_support::residentKiB() - resident, 1024) << "KiB";
        EXPECT_FALSE(service_->packageReady());
        EXPECT_FALSE(root_.exists("/userdata/update_ota.tar"));
    }
}

// The misc partition as the host emulates it: a regular file of 256 KiB.
class RecoveryHandOverTest : public UpgradeServiceTest {
protected:
    // 0x40000 = 262144 bytes, the 256 KiB of the emulated partition.
    static constexpr std::size_t kPartitionSize = 0x40000;

    void SetUp() override {
        UpgradeServiceTest::SetUp();
        std::string old(kPartitionSize, '\0');
        std::mt19937 random(3);
        // OR-ing with 1 makes every byte nonzero. After the hand-over, the 0xFF check shows the
        // whole partition was rewritten.
        for (auto& b : old) b = static_cast<char>(random() | 1);  // no byte erased yet
        root_.write("/dev/mtd3", old);
    }

    // A verified package, ready for the next tick.
    void readyPackage() {
        // force_upgrade makes the decision pass on first sight, so the next tick can go straight
        // to the upgrade.
        startPeer({{kQuery, {firmware("3.1.5", "https://localhost:{port}/files/fw.tar", packageSha1_,
                                      {{"force_upgrade", true}})}}});
        service_->queryOtaFirmwareInfo();
        download();
        ASSERT_TRUE(service_->packageReady());
    }

    std::string partition() { return root_.read("/dev/mtd3"); }
};

TEST_F(RecoveryHandOverTest, FlagIsWrittenIntoTheErasedPartitionThenReboot) {
    readyPackage();
    test_support::EventLog events(kEvents);
    // A pending upgrade skips the query. The peer's count stays at 2 (query and package)
    // afterwards.
    service_->runOnce();  // pending: no query, the decision once more, then the upgrade
    test_support::EventLog::waitIdle();
    EXPECT_EQ(events.count("ota_fw_upgrade_start"), 1);
    EXPECT_EQ(events.count("play_voice:/oem/usr/etc/upgrading.wav"), 1);
    EXPECT_EQ(reboots_, 1);
    EXPECT_EQ(recoveryReboots_, 0);
    EXPECT_EQ(peer_->stats()["requests"], 2);  // query and package, nothing since

    std::string bytes = partition();
    ASSERT_EQ(bytes.size(), kPartitionSize);
    // The 14 bytes at 0x4000 = 16384 are "boot-recovery" followed by its NUL. Every other byte
    // must read 0xFF, as an erase leaves it.
    EXPECT_EQ(bytes.compare(0x4000, 14, std::string("boot-recovery\0", 14)), 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i >= 0x4000 && i < 0x4000 + 14) continue;
        ASSERT_EQ(static_cast<uint8_t>(bytes[i]), 0xFF) << "offset " << i;
    }
}

// Each case breaks the partition after a package is ready. doUpgrade must then fall back to the
// recovery reboot hook, call the plain reboot hook not at all, and leave no flag.
TEST_F(RecoveryHandOverTest, PartitionFailuresRebootIntoRecoveryWithoutTheFlag) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"missing", [this] { root_.remove("/dev/mtd3"); }},
        // A character device that is no flash: MEMGETINFO fails.
        {"not an MTD device",
         [this] {
             root_.remove("/dev/mtd3");
             ASSERT_EQ(symlink("/dev/null", root_.path("/dev/mtd3").c_str()), 0);
         }},
        // The last block reaches past the end: the erase fails.
        {"erase fails", [this] { root_.write("/dev/mtd3", std::string(0x10000 + 100, 'a')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeService();
        readyPackage();
        c.arrange();
        // The counters are not reset between cases, so the expected value is taken relative to
        // this snapshot.
        int recoveries = recoveryReboots_;
        service_->doUpgrade();
        EXPECT_EQ(recoveryReboots_, recoveries + 1);
        EXPECT_EQ(reboots_, 0);
        std::string bytes = partition();
        // A missing or /dev/null partition reads shorter than 0x4000 bytes, so the flag is checked
        // only where the offset exists.
        if (bytes.size() > 0x4000) EXPECT_NE(bytes.compare(0x4000, 13, "boot-recovery"), 0);
    }
}

TEST_F(RecoveryHandOverTest, PackageChangedAfterItsCheckIsNotInstalled) {
    readyPackage();
    // The file is changed after its digest was checked. doUpgrade must check it again before the
    // hand-over.
    root_.write("/userdata/update_ota.tar", package_ + "tampered");
    test_support::EventLog events(kEvents);
    service_->doUpgrade();
    test_support::EventLog::waitIdle();
    EXPECT_EQ(reboots_ + recoveryReboots_, 0);
    EXPECT_EQ(events.count("ota_fw_download_failed"), 1);
    // The altered file is deleted, the pending state cleared and a failure event raised. There is
    // no reboot of either kind and no flag.
    EXPECT_FALSE(service_->upgradePending());
    EXPECT_FALSE(root_.exists("/userdata/update_ota.tar"));
    EXPECT_NE(partition().compare(0x4000, 13, "boot-recovery"), 0);
}

// Each case rebuilds the service and reads /mnt/sdcard/ota anew. prod or no file gives the default
// server at 36000. stage and dev, in any case, give the staging server at 300 and log the change.
// A valid custom host:port is lower-cased and also gets 300. Every rejected file leaves an empty
// address and 36000.
TEST_F(UpgradeServiceTest, OverrideFile) {
    struct Case {
        const char* content;  // nullptr: no file
        std::string server;
        int interval;
        bool intervalLogged;
    } cases[] = {
        {nullptr, "update.cloud.example.net", 36000, false},
        {"OTA=prod\n", "update.cloud.example.net", 36000, false},
        {"OTA=STAGE\n", "update.staging.cloud.example.net", 300, true},
        {"OTA=dev\n", "update.staging.cloud.example.net", 300, true},
        // A custom server is checked as often, with no line of its own for it.
        {"OTA=custom\nURL=Update.LAB.example:8443\n", "update.lab.example:8443", 300, false},
        {"OTA=custom\nURL=\n", "", 36000, false},
        {"OTA=custom\nURL=https://update.lab.example/x\n", "", 36000, false},
        {"OTA=custom\nURL=update.lab.example:99999\n", "", 36000, false},
        {"OTA=custom\nHOST=x\n", "", 36000, false},
        {"OTA=custom\n", "", 36000, false},
        {"OTA=prod\r\n", "", 36000, false},
        {"OTA=other\n", "", 36000, false},
        {"\n", "", 36000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(none)");
        root_.remove("/mnt/sdcard/ota");
        // Cases with a nullptr content leave the file removed, testing the absent-file path.
        if (c.content) root_.write("/mnt/sdcard/ota", c.content);
        makeService();
        test_support::ScopedLogCapture log;
        service_->CheckOtaServerCfgFile();
        log.sync();
        EXPECT_EQ(service_->getOtaServerAddress(), c.server);
        EXPECT_EQ(service_->requestInterval(), c.interval);
        EXPECT_EQ(log.count("Change request interval to 300 seconds"), c.intervalLogged ? 1 : 0);
    }
    // The command line wins over the file; an empty value changes nothing.
    service_->setOtaServerAddress("localhost:1234");
    service_->setOtaServerAddress("");
    EXPECT_EQ(service_->getOtaServerAddress(), "localhost:1234");
    EXPECT_EQ(VKTUpgradeService::getFirmwareVersion(), "3.1.4");
}

TEST_F(UpgradeServiceTest, FirstConnectionReportedAtStartIsNotLost) {
    // The report may reach the listener before the loop thread has run at all.
    hour_ = 22;
    // The report can arrive before or after the loop thread's first tick. Twenty rounds give both
    // orders a chance to occur.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        makeService();
        service_->startService();
        service_->onWifiConnected(true);
        service_->stopService();
        EXPECT_EQ(service_->countdown(), 0);
    }
}

TEST_F(UpgradeServiceTest, StartAndStopTwice) {
    // A second start or stop must do nothing harmful. Both stops together must finish within the
    // bound(1000) limit.
    service_->startService();
    service_->startService();
    auto begin = std::chrono::steady_clock::now();
    service_->stopService();
    service_->stopService();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(camera_test::bound(1000)));
    EXPECT_EQ(service_->getOtaServerAddress(), "update.cloud.example.net");  // the default when none was set
    service_->startService();
    service_->stopService();
}

}  // namespace
