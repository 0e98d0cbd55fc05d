// The time-zone manager: /etc/TZ under a temporary board root, the web
// service played by the TLS test peer, the 10 s tick run on a manual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "Util/util.h"
#include "event/notice_center.h"
#include "https_peer.h"
#include "platform/clock.h"
#include "system_time/system_time_manager.h"

using RURaDizo::NSQmTools::SystemTimeManager;
using testpeer::HttpsPeer;

namespace {

// Each test gets a new mkdtemp directory as CAMERA_BOARD_ROOT, with etc/ created for the TZ file
// and the test CA trusted for HttpsPeer.
class SystemTime : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name into the buffer itself, so it has to be a writable array.
        char dir[] = "/tmp/system_time_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        ASSERT_EQ(setenv("CAMERA_BOARD_ROOT", root_.c_str(), 1), 0);
        ASSERT_TRUE(toolkit::createParentDirs(root_ + "/etc/TZ"));
        testpeer::trustTestCa();
    }
    void TearDown() override {
        // TearDown runs even when an assertion ended the test early, so the clock a test installed
        // is cleared here too.
        platform::setClock(nullptr);
        toolkit::deletePath(root_);
        unsetenv("CAMERA_BOARD_ROOT");
    }

    std::string tzPath() const { return root_ + "/etc/TZ"; }
    void writeTz(const std::string& text) {
        std::ofstream out(tzPath(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string readTz() const {
        std::ifstream in(tzPath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Polls (real time, up to 10 s) until the condition holds.
    static bool eventually(const std::function<bool()>& condition) {
        // Uses std::chrono::steady_clock directly, not the platform clock, so the 10 s limit is
        // real time even when a ManualClock is installed.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::string root_;
};

}  // namespace

// setTimezone converts "UTC+n" to the POSIX form with the sign turned round, so UTC+2 becomes
// UTC-2. It writes names and full POSIX rules as given, each followed by a line feed. It refuses
// empty text, line feeds, spaces, shell syntax, embedded NUL and anything over 64 characters.
TEST_F(SystemTime, ZoneIsConvertedCheckedAndWritten) {
    // 4 + 60 = 64 characters, the longest zone accepted; the case after it adds one character and
    // must fail.
    std::string longest = "UTC+" + std::string(60, '1');  // 64 characters
    struct Case {
        std::string zone;
        bool ok;
        std::string file;  // expected content when ok
    } cases[] = {
        {"UTC+2", true, "UTC-2\n"},
        {"UTC-5", true, "UTC+5\n"},
        {"UTC+5:30", true, "UTC-5:30\n"},
        {"Europe/Berlin", true, "Europe/Berlin\n"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", true, "CET-1CEST,M3.5.0,M10.5.0/3\n"},
        {"<+0330>-3:30", true, "<+0330>-3:30\n"},
        {longest, true, "UTC-" + std::string(60, '1') + "\n"},
        {longest + "1", false, ""},
        {"", false, ""},
        {"UTC+2\nTZ=evil", false, ""},
        {"UTC 2", false, ""},
        {"$(reboot)", false, ""},
        {std::string("UTC\0+2", 6), false, ""},
    };
    SystemTimeManager manager;
    for (auto& c : cases) {
        // The file is reset before each case, so a rejected zone must leave "UTC\n" exactly as it
        // was.
        writeTz("UTC\n");
        EXPECT_EQ(manager.setTimezone(c.zone), c.ok) << c.zone;
        EXPECT_EQ(readTz(), c.ok ? c.file : "UTC\n") << c.zone;
    }
}

// "UTC-2" is what UTC+2 converts to, and getTimezone ignores the CR LF, so setTimezone reports
// success without rewriting; the file keeps its "\r\n".
TEST_F(SystemTime, ZoneAlreadyInPlaceIsNotRewritten) {
    SystemTimeManager manager;
    writeTz("UTC-2\r\n");
    EXPECT_EQ(manager.getTimezone(), "UTC-2");
    EXPECT_TRUE(manager.setTimezone("UTC+2"));
    EXPECT_EQ(readTz(), "UTC-2\r\n");
}

// A missing file, an empty file or one with only whitespace reads as "UTC"; only the first line
// counts.
TEST_F(SystemTime, MissingOrEmptyFileReadsAsUtc) {
    SystemTimeManager manager;
    EXPECT_EQ(manager.getTimezone(), "UTC");
    writeTz("");
    EXPECT_EQ(manager.getTimezone(), "UTC");
    writeTz(" \t\r\n");
    EXPECT_EQ(manager.getTimezone(), "UTC");
    writeTz("CET-1CEST\nsecond line\n");
    EXPECT_EQ(manager.getTimezone(), "CET-1CEST");
}

// For each case the test peer plays the web service: a JSON zone, a redirect before the reply, a
// failed status, a zone holding a line feed, and a certificate that is not trusted. Only success
// writes the file and marks the zone synced. Each case uses a new manager, so no synced state
// carries over.
TEST_F(SystemTime, DetectionAgainstTheWebService) {
    struct Case {
        const char* name;
        const char* certificate;
        std::vector<std::string> peerArgs;
        bool ok;
        std::string file;
    } cases[] = {
        {"json reply", "localhost", {"--zone", "UTC+2"}, true, "UTC-2\n"},
        {"301 first", "localhost", {"--zone", "UTC-5", "--redirect"}, true, "UTC+5\n"},
        {"status not success", "localhost", {"--status", "fail"}, false, "UTC\n"},
        {"zone with a line feed", "localhost", {"--zone", "UTC+2\nX"}, false, "UTC\n"},
        {"untrusted server", "selfsigned", {}, false, "UTC\n"},
    };
    for (auto& c : cases) {
        HttpsPeer peer(c.certificate, c.peerArgs);
        writeTz("UTC\n");
        SystemTimeManager manager;
        manager.setServiceHost(peer.server());
        EXPECT_EQ(manager.detectTimezoneFromWebAPI(), c.ok) << c.name;
        EXPECT_EQ(manager.isTimezoneSynced(), c.ok) << c.name;
        EXPECT_EQ(readTz(), c.file) << c.name;
    }
}

TEST_F(SystemTime, WifiConnectedStartsOneDetection) {
    for (bool redirect : {false, true}) {
        // Installs a ManualClock with auto-advance as the platform clock while the manager's
        // service runs.
        auto clock = std::make_shared<platform::ManualClock>();
        clock->setAutoAdvance(true);
        platform::setClock(clock);
        std::vector<std::string> args = {"--zone", "UTC+3"};
        if (redirect) args.push_back("--redirect");
        HttpsPeer peer("localhost", args);
        writeTz("UTC\n");

        SystemTimeManager manager;
        manager.setServiceHost(peer.server());
        manager.startService();
        auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
        // Three connected reports in a row must start only one detection.
        for (int i = 0; i < 3; ++i) center->emit("MEVENT_WIFI_CONNECTED", true);
        EXPECT_TRUE(eventually([&] { return manager.isTimezoneSynced(); })) << redirect;
        EXPECT_EQ(readTz(), "UTC-3\n") << redirect;
        // The service is stopped before the request count is read, so the count is final.
        manager.stopService();
        // With the redirect one detection takes two requests, first the redirect and then the
        // reply.
        EXPECT_EQ(peer.stats()["requests"], redirect ? 2 : 1);
        platform::setClock(nullptr);
    }
}

TEST_F(SystemTime, FailedDetectionWaitsForTheNextConnection) {
    auto clock = std::make_shared<platform::ManualClock>();
    clock->setAutoAdvance(true);
    platform::setClock(clock);
    HttpsPeer peer("localhost", {"--status", "fail"});
    writeTz("UTC\n");

    SystemTimeManager manager;
    manager.setServiceHost(peer.server());
    manager.startService();
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    center->emit("MEVENT_WIFI_CONNECTED", true);
    EXPECT_TRUE(eventually([&] { return peer.stats()["requests"] == 1; }));
    // Still connected: repeated reports ask nothing more.
    for (int i = 0; i < 3; ++i) center->emit("MEVENT_WIFI_CONNECTED", true);
    // A real-time pause gives any extra request time to reach the peer before checking that there
    // was none.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(peer.stats()["requests"], 1);
    // Down and up again: a second detection.
    center->emit("MEVENT_WIFI_CONNECTED", false);
    // The two workers may run events side by side; let "down" go first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    center->emit("MEVENT_WIFI_CONNECTED", true);
    EXPECT_TRUE(eventually([&] { return peer.stats()["requests"] == 2; }));
    manager.stopService();
    // The second detection also fails, so the zone stays unsynced and the file keeps "UTC\n".
    EXPECT_FALSE(manager.isTimezoneSynced());
    EXPECT_EQ(readTz(), "UTC\n");
}
