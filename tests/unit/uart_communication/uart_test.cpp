// The AT-command service: the parser and the log mask as tables, then the
// service on a pseudo-terminal whose slave side is the board's /dev/ttyS4.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../vkt_tools/settings_fixture.h"
#include "at_command.h"
#include "event/notice_center.h"
#include "event_log.h"
#include "qm_peripheral_wifi/qm_wifi_manager.h"
#include "qm_peripheral_wifi/vkt_wifi_module.h"
#include "qm_peripheral_wifi/wifi_provisioning.h"
#include "test_timing.h"
#include "uart/uart.h"
#include "uart_comm.h"
#include "vkt_config.h"

using namespace std::chrono_literals;
using namespace RURaDizo::NSQmService;
using settings_test::readFile;
using settings_test::writeFile;

// Trailing line-break characters are dropped, which is why AT followed by two line feeds still
// matches. Lowercase, a trailing blank, a second command, a value that repeats its own command, or
// a value on a no-value command all give Unknown. A value runs from the first '=' to the line
// ending.
TEST(AtParser, MatchesCommandsInTheirOrder) {
    struct Case {
        std::string message;
        AtCommandKind kind;
        std::string value;
    };
    const std::vector<Case> cases{
        {"AT\r\n", AtCommandKind::At, ""},
        {"AT\n\n", AtCommandKind::At, ""},
        {"at\r\n", AtCommandKind::Unknown, ""},
        {"AT \r\n", AtCommandKind::Unknown, ""},
        {"AT\r\nATI\r\n", AtCommandKind::Unknown, ""},
        {"AT+VERSION?\r\n", AtCommandKind::Version, ""},
        {"ATI\r\n", AtCommandKind::Info, ""},
        {"AT+IR=3\r\n", AtCommandKind::Ir, "3"},
        {"AT+RTSP=\r\n", AtCommandKind::Rtsp, ""},
        {"AT+WEBRTC=1\r\n", AtCommandKind::WebRtc, "1"},
        {"AT+TOKEN=ab=cd\r\n", AtCommandKind::Token, "ab=cd"},
        {"AT+WIFISSID=my net\r\n", AtCommandKind::WifiSsid, "my net"},
        {"AT+WIFISSID=xAT+WIFISSID=y\r\n", AtCommandKind::Unknown, ""},
        {"AT+WIFIPWD=pa ss\r\n", AtCommandKind::WifiPwd, "pa ss"},
        {"AT+WIFIPWD=AT+WIFIPWD=\r\n", AtCommandKind::Unknown, ""},
        {"AT+WIFICONNECT\r\n", AtCommandKind::WifiConnect, ""},
        {"AT+WIFICONNECT=1\r\n", AtCommandKind::Unknown, ""},
        {"AT+REBOOT\r\n", AtCommandKind::Reboot, ""},
        {"AT+UPGRADE\r\n", AtCommandKind::Upgrade, ""},
        {"AT+STATUS\r\n", AtCommandKind::Status, ""},
        {"AT+CLAC\r\n", AtCommandKind::Clac, ""},
        {"", AtCommandKind::Unknown, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        AtCommand command = parseAtCommand(c.message);
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.value, c.value);
    }
}

// atValue skips leading blanks, takes a sign and stops at the first non-digit, and text with no
// digits gives 0. 4294967297 is 2^32 + 1, so keeping its low 32 bits leaves 1.
TEST(AtParser, ValuesReadLikeAtoi) {
    struct Case {
        const char* text;
        int32_t value;
    };
    const std::vector<Case> cases{{"1", 1}, {"257", 257}, {"abc", 0}, {"", 0}, {" 2x", 2}, {"-1", -1},
                                  {"+3", 3}, {"4294967297", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(atValue(c.text), c.value);
    }
}

// A secret may hold line breaks of its own (the message ends only at a
// pause), so the mask runs to the end of the message; only the final line
// ending, which no stored value keeps, stays visible.
TEST(AtParser, SecretsAreMaskedToTheEndOfTheMessage) {
    struct Case {
        const char* text;
        const char* masked;
    };
    // Masking starts after the '=' of a TOKEN or WIFIPWD command in either case, or after "pwd="
    // anywhere in the message. Control bytes show as \xNN escapes, and an empty value with only a
    // line ending after it gets no stars.
    const std::vector<Case> cases{
        {"AT+TOKEN=abc123\r\n", "AT+TOKEN=********\\x0D\\x0A"},
        {"AT+WIFIPWD=hunter22\r\n", "AT+WIFIPWD=********\\x0D\\x0A"},
        {"AT+WIFIPWD=first-half\nsecond-half\r\n", "AT+WIFIPWD=********\\x0D\\x0A"},
        {"AT+WIFIPWD=first-half\rsecond-half", "AT+WIFIPWD=********"},
        {"at+token=abc\r\nAT\r\n", "at+token=********\\x0D\\x0A"},
        {"AT+WIFISSID=net pwd=x y", "AT+WIFISSID=net pwd=********"},
        {"AT+TOKEN=\r\n", "AT+TOKEN=\\x0D\\x0A"},
        {"AT+TOKEN=\r\nx\n", "AT+TOKEN=********\\x0A"},
        {"AT+IR=1\x1b[2J", "AT+IR=1\\x1B[2J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(maskUartSecrets(c.text), c.masked);
    }
}

namespace {

// What the service raised, in order.
class Raised {
public:
    // Registers this object for the six notices the service can raise and records each one as
    // name:argument text. Every listener is keyed by this, so the destructor can remove them all
    // in one call.
    Raised() {
        auto* c = NS_ZToolKit::QmNoticeCenter::getInstance();
        c->addListener(this, "light_control", [this](uint8_t m) { add("light_control:" + std::to_string(m)); });
        c->addListener(this, "set_rtsp_server_mode", [this](int32_t m) { add("rtsp:" + std::to_string(m)); });
        c->addListener(this, "set_webrtc_mode", [this](bool on) { add(on ? "webrtc:1" : "webrtc:0"); });
        c->addListener(this, "reboot_device", [this]() { add("reboot"); });
        c->addListener(this, "start_fw_update", [this]() { add("fw_update"); });
        c->addListener(this, "vkt_new_qr", [this]() { add("new_qr"); });
    }
    ~Raised() {
        // Listeners are removed first; the wait that follows lets deliveries already queued finish
        // before m_ and seen_ are destroyed.
        NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
        test_support::EventLog::waitIdle();
    }
    // Everything raised since the last call, sorted (delivery order is not defined).
    std::vector<std::string> take() {
        // Waits for queued deliveries, so all the notices a command raised are present before they
        // are taken.
        test_support::EventLog::waitIdle();
        std::lock_guard<std::mutex> lock(m_);
        auto out = std::move(seen_);
        // A moved-from vector is valid but not guaranteed to be empty, so it is cleared before the
        // next add.
        seen_.clear();
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    void add(const std::string& s) {
        // Listeners may run on threads other than the test's own, so appends share m_ with take().
        std::lock_guard<std::mutex> lock(m_);
        seen_.push_back(s);
    }
    std::mutex m_;
    std::vector<std::string> seen_;
};

// Gives each test a board root and a new pseudo-terminal whose slave side is linked as the board's
// /dev/ttyS4. It also sets up an Environment whose callbacks return fixed board facts and record
// each stored token.
class Uart : public settings_test::BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        // No echo until the service sets the line up (or when it never does).
        termios raw {};
        tcgetattr(slave_, &raw);
        // Raw mode turns off echo, line editing and CR/LF translation, so bytes written to the
        // master reach the reader unchanged.
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
        std::filesystem::create_directories(board("/dev"));
        // The link points at the slave's device path, so opening /dev/ttyS4 under the board root
        // opens this terminal.
        std::filesystem::create_symlink(ttyname(slave_), board("/dev/ttyS4"));
        env_.hasUart = [] { return true; };
        env_.firmwareVersion = [] { return std::string("3.1.4"); };
        env_.cameraModel = [] { return std::string("Kestrel"); };
        env_.hwVersion = [] { return std::string("ZR.1.0.0"); };
        env_.cameraName = [] { return std::string("Kestrel Camera"); };
        // The status reply shows this -1 as 4294967295, its unsigned 32-bit form.
        env_.serialNumber = [] { return -1; };
        env_.irMode = [] { return 3; };
        env_.rldrSensorType = [] { return 1; };
        env_.temperature = [] { return 41.5f; };
        env_.storedSsid = [] { return std::string("ROZA"); };
        env_.wifiQuality = [] { return 70; };
        env_.rtspStatus = [] { return 1; };
        env_.webRtcMode = [] { return 0; };
        // Only wlan0 gets the first address. Any other name gets the second, which the status
        // reply lists as the Ethernet values.
        env_.interfaceMac = [](const std::string& n) { return n == "wlan0" ? "AA:BB:CC:DD:EE:01" : "AA:BB:CC:DD:EE:02"; };
        env_.interfaceIpv4 = [](const std::string& n) { return n == "wlan0" ? "192.0.2.10" : "0.0.0.0"; };
        // Tokens are appended under a lock because the service may call this from its own thread
        // while the test reads them.
        env_.storeToken = [this](const std::string& t) {
            std::lock_guard<std::mutex> lock(tokenMutex_);
            tokens_.push_back(t);
        };
        // Accepts any credentials unless a test replaces it with real provisioning.
        env_.provisionWifi = [](const std::string&, const std::string&) { return true; };
    }
    void TearDown() override {
        // Runs even when a test never opened the line, where it returns a negative value that is
        // ignored here.
        UART_deinit();
        ::close(master_);
        ::close(slave_);
        BoardRootTest::TearDown();
    }
    // The whole text must go out in one write; a short write fails the test.
    void send(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    // What came back up to and including the final "OK\r\n" or "ERROR\r\n";
    // "" when nothing came within the time.
    std::string reply(int ms = 4000) {
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(camera_test::bound(ms));
        auto ends = [&](const std::string& tail) {
            return got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
        };
        // Stops at the first OK or ERROR ending, so a reply of several lines comes back whole and
        // a later reply is left for the next call.
        while (!ends("OK\r\n") && !ends("ERROR\r\n")) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            // A poll that times out or is interrupted goes back to the loop, whose deadline check
            // then ends it.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            // A failed or empty read leaves got unchanged, and the loop polls again.
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    std::vector<std::string> tokens() {
        // Returns a copy made under the lock, so the caller never reads the vector while the
        // service appends to it.
        std::lock_guard<std::mutex> lock(tokenMutex_);
        return tokens_;
    }

    int master_ = -1;
    int slave_ = -1;
    UartCommunication::Environment env_;
    std::mutex tokenMutex_;
    std::vector<std::string> tokens_;
};

const std::string kOk = "OK\r\n";
const std::string kError = "ERROR\r\n";

}  // namespace

TEST_F(Uart, SessionOverTheLine) {
    UartCommunication service(env_);
    service.startService();
    ASSERT_TRUE(service.isRunning());
    send("AT\r\n");
    EXPECT_EQ(reply(), kOk);
    send("at\r\n");
    EXPECT_EQ(reply(), kError);
    // Two commands without a pause are one message.
    send("AT\r\nATI\r\n");
    EXPECT_EQ(reply(), kError);
    // Without a final line feed: no answer at all.
    send("AT+VERSION?");
    EXPECT_EQ(reply(1500), "");
    send("AT+VERSION?\r\n");
    EXPECT_EQ(reply(), "3.1.4\r\nOK\r\n");
    auto start = std::chrono::steady_clock::now();
    service.stopService();
    EXPECT_LT(std::chrono::steady_clock::now() - start, camera_test::bound(5s));
    EXPECT_FALSE(service.isRunning());
    // A second stop only reaches the not-running path, so the stopped message is still counted
    // once.
    service.stopService();
    EXPECT_EQ(log_->count("UART communication service stopped."), 1);
}

// The stop comes through whatever the line does: a host that never pauses, or
// a quiet line whose settings did not take, so that a read waits for a byte.
TEST_F(Uart, StopsWhateverTheLineDoes) {
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;  // between bytes; 0: nothing is sent
        bool readsWaitForAByte;         // VMIN 1 without a time-out
    };
    // The first case keeps the line busy, so a read never sees a pause. The second sets VMIN 1 and
    // VTIME 0 after start, so a read blocks until a byte arrives.
    const Case cases[] = {{"a byte every 20 ms", 20ms, false}, {"quiet, reads wait for a byte", 0ms, true}};
    const auto limit = std::chrono::milliseconds(camera_test::bound(1500));
    // In non-canonical mode, VMIN 1 with VTIME 0 waits for at least one byte. VMIN 0 with VTIME 1
    // returns after at most a tenth of a second.
    auto setReads = [this](cc_t min, cc_t time) {
        termios t {};
        tcgetattr(slave_, &t);
        t.c_cc[VMIN] = min;
        t.c_cc[VTIME] = time;
        tcsetattr(slave_, TCSANOW, &t);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops bytes left from the previous case, so they are not read into this one.
        tcflush(slave_, TCIOFLUSH);
        UartCommunication service(env_);
        service.startService();
        // Applied after startService, so it overrides whatever read settings the service gave the
        // line when it opened it.
        if (c.readsWaitForAByte) setReads(1, 0);
        std::atomic<bool> stopped{false};
        // Sends until the stop has returned or long after the limit; then it
        // lets a read that is still waiting end, so a stop that fails the
        // test does not hang it.
        std::thread sender([&] {
            const auto giveUp = std::chrono::steady_clock::now() + limit + 3s;
            while (!stopped && std::chrono::steady_clock::now() < giveUp) {
                if (c.gap.count() > 0) send("x");
                std::this_thread::sleep_for(c.gap.count() > 0 ? c.gap : 10ms);
            }
            setReads(0, 1);
            send("\r\n");
        });
        // Gives the service's thread time to enter its read before the stop is timed.
        std::this_thread::sleep_for(300ms);
        const auto start = std::chrono::steady_clock::now();
        service.stopService();
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Set only after the timing, so the sender keeps the line busy for the whole stop.
        stopped = true;
        sender.join();
        EXPECT_LT(took.count(), limit.count());
        EXPECT_FALSE(service.isRunning());
    }
}

TEST_F(Uart, OverlongMessageIsDroppedWithError) {
    UartCommunication service(env_);
    service.startService();
    // The value alone is kMaxAtMessage bytes, so the prefix puts the message over the limit. The
    // answer must be ERROR with no token stored, and the following AT must still get OK.
    send("AT+TOKEN=" + std::string(kMaxAtMessage, 'x') + "\r\n");
    EXPECT_EQ(reply(6000), kError);
    EXPECT_TRUE(tokens().empty());
    send("AT\r\n");
    EXPECT_EQ(reply(), kOk);
}

TEST_F(Uart, DoesNotStartWithoutTheUartBoard) {
    // With no UART board, start does nothing: AT gets no answer and stop takes the not-running
    // path.
    env_.hasUart = [] { return false; };
    UartCommunication service(env_);
    service.startService();
    EXPECT_FALSE(service.isRunning());
    EXPECT_EQ(log_->count("HW dones not support UART interface! Skip starting UART communication service."), 1);
    send("AT\r\n");
    EXPECT_EQ(reply(1200), "");
    service.stopService();
    EXPECT_EQ(log_->count("UART communication service is not running"), 1);
}

// The commands themselves, answered on the open line without the poll thread.
TEST_F(Uart, CommandsAnswerAndRaise) {
    Raised raised;
    // Opens the line so replies can be written, with no poll thread competing for what the master
    // reads.
    UART_init();
    UartCommunication service(env_);
    struct Case {
        std::string command;
        std::string answer;
        std::vector<std::string> events;
    };
    // 257 is answered OK and raised as 1, its value modulo 256, while 4 and abc (read as 0) are
    // refused. RTSP maps 1 to mode 2 and 0 or non-numeric text to mode 1, and every accepted RTSP
    // or WEBRTC command raises both notices.
    const std::vector<Case> cases{
        {"ATI", "Kestrel\r\nZR.1.0.0\r\nOK\r\n", {}},
        {"AT+IR=1", kOk, {"light_control:1"}},
        {"AT+IR=3", kOk, {"light_control:3"}},
        {"AT+IR=257", kOk, {"light_control:1"}},
        {"AT+IR=abc", kError, {}},
        {"AT+IR=4", kError, {}},
        {"AT+RTSP=1", kOk, {"rtsp:2", "webrtc:0"}},
        {"AT+RTSP=0", kOk, {"rtsp:1", "webrtc:0"}},
        {"AT+RTSP=abc", kOk, {"rtsp:1", "webrtc:0"}},
        {"AT+RTSP=2", kError, {}},
        {"AT+WEBRTC=1", kOk, {"rtsp:1", "webrtc:1"}},
        {"AT+WEBRTC=0", kOk, {"rtsp:1", "webrtc:0"}},
        {"AT+WEBRTC=7", kError, {}},
        {"AT+REBOOT", kOk, {"reboot"}},
        {"AT+UPGRADE", kOk, {"fw_update"}},
        {"AT+unknown", kError, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        service.ProcessATCommand(c.command + "\r\n");
        // Each reply and its notices are taken before the next command, so one case's events never
        // carry into the next.
        EXPECT_EQ(reply(), c.answer);
        EXPECT_EQ(raised.take(), c.events);
    }
}

TEST_F(Uart, StatusAndCommandList) {
    UART_init();
    UartCommunication service(env_);
    service.ProcessATCommand("AT+STATUS\r\n");
    // Each line comes from one Environment callback, and the float temperature is printed with six
    // decimals.
    EXPECT_EQ(reply(),
              "Name:Kestrel Camera\r\nSN:4294967295\r\nIR:3\r\nRLDR:1\r\nTemp:41.500000\r\nSSID:ROZA\r\nRSSI:70%\r\n"
              "RTSP:1\r\nWebRTC:0\r\nWiFi MAC:AA:BB:CC:DD:EE:01\r\nWiFi IP:192.0.2.10\r\nETH MAC:AA:BB:CC:DD:EE:02\r\n"
              "ETH IP:0.0.0.0\r\nOK\r\n");
    service.ProcessATCommand("AT+CLAC\r\n");
    std::string list = reply();
    // rfind from position 0 can only match at the start, so this checks that the list begins with
    // these three commands.
    EXPECT_EQ(list.rfind("Available commands:\r\nAT\r\nAT+VERSION?\r\nATI\r\n", 0), 0u);
    EXPECT_NE(list.find("AT+IR=<mode> <1 (auto),2(day),3(night)>\r\n"), std::string::npos);
    // The last "AT+CLAC" followed by OK must end the reply, so AT+CLAC is the final command
    // listed.
    EXPECT_EQ(list.size() - list.rfind("AT+CLAC\r\nOK\r\n"), std::string("AT+CLAC\r\nOK\r\n").size());
}

TEST_F(Uart, TokenIsStoredAndNeverLogged) {
    UART_init();
    UartCommunication service(env_);
    // Only an uppercase TOKEN command whose value holds no line break reaches storeToken. An empty
    // value is stored as an empty string, while a CR inside the value or a lowercase command gets
    // ERROR.
    service.ProcessATCommand("AT+TOKEN=Secret-Token-1\r\n");
    EXPECT_EQ(reply(), kOk);
    service.ProcessATCommand("AT+TOKEN=\r\n");
    EXPECT_EQ(reply(), kOk);
    service.ProcessATCommand(std::string("AT+TOKEN=Secret\rToken-2\r\n"));
    EXPECT_EQ(reply(), kError);
    service.ProcessATCommand("at+token=Secret-Token-3\r\n");
    EXPECT_EQ(reply(), kError);
    service.ProcessATCommand("AT+WIFIPWD=Secret-Pass-4\r\n");
    EXPECT_EQ(reply(), kOk);
    // Secrets split by a line break, or riding in another command's value.
    for (const char* message : {"AT+WIFIPWD=Secret-first\nSecret-second\r\n",
                                "AT+WIFISSID=net\nAT+WIFIPWD=Secret-5\r\n", "AT+ITXF=8\nKL+AIBJY=Tabsjf-5\r\n",
                                "AT+WEBRTC=0\rpwd=Secret-7\r\n"}) {
        SCOPED_TRACE(message);
        service.ProcessATCommand(message);
        // Each of these is answered OK, yet none adds a token, and none may leave secret text in
        // the log.
        EXPECT_EQ(reply(), kOk);
    }
    EXPECT_EQ(tokens(), (std::vector<std::string>{"Secret-Token-1", ""}));
    EXPECT_EQ(log_->count("Secret"), 0) << log_->all();
    // The refused lowercase command is still logged, with its value masked.
    EXPECT_GE(log_->count("Unknown command received: at+token=********"), 1);
}

TEST_F(Uart, RefusedCredentialsStoreAndRaiseNothing) {
    Raised raised;
    UART_init();
    RURaDizo::NSQmTools::QmVktConfig settings;
    settings.setWifiApSsidPwd("home", "password1");
    // Real provisioning runs against a settings object that already holds home and password1, so
    // any refused connect must leave that pair as it was.
    env_.provisionWifi = [&](const std::string& s, const std::string& p) {
        return RURaDizo::NSQmModule::provisionWifiNetwork(s, p, settings);
    };
    UartCommunication service(env_);
    // All cases share one service, so credentials stay pending between them. The third case pairs
    // office with the seven-character password sent before it, and the fourth replaces both with
    // an empty SSID.
    const std::vector<std::vector<std::string>> cases{
        {},                                        // nothing pending
        {"AT+WIFIPWD=1234567"},                    // no SSID, short password
        {"AT+WIFISSID=office"},                    // short password still pending
        {"AT+WIFISSID=", "AT+WIFIPWD=password9"},  // empty SSID
    };
    for (const auto& commands : cases) {
        SCOPED_TRACE(commands.empty() ? "none" : commands.back());
        for (const auto& c : commands) {
            service.ProcessATCommand(c + "\r\n");
            EXPECT_EQ(reply(), kOk);
        }
        service.ProcessATCommand("AT+WIFICONNECT\r\n");
        EXPECT_EQ(reply(), kError);
        // A refused connect raises no notice, not even new_qr.
        EXPECT_TRUE(raised.take().empty());
        std::string ssid, pwd;
        settings.getWifiApSsidPwd(ssid, pwd);
        EXPECT_EQ(ssid, "home");
        EXPECT_EQ(pwd, "password1");
    }
}

// The whole road: AT commands on the line, the settings file, the Wi-Fi
// module and the board's set-up script.
TEST_F(Uart, WifiCommandsReachTheSetupScriptAndTheSettingsFile) {
    writeFile(board("/wpa_state"), "SCANNING");
    // The fake wpa_cli reports the state held in the file, here SCANNING, and the fake set-up
    // script always exits with 0.
    fakeProgram("wpa_cli", "echo \"wpa_state=$(/bin/cat '" + board("/wpa_state").string() + "')\"");
    fakeProgram("wifi_setup.sh", "exit 0");
    Raised raised;
    RURaDizo::NSQmTools::QmVktConfig settings;
    RURaDizo::NSQmTools::QmWifiManager manager;
    RURaDizo::NSQmModule::VktWIFIModule::Environment wifiEnv;
    wifiEnv.manager = &manager;
    wifiEnv.statusPeriod = 1h;
    RURaDizo::NSQmModule::VktWIFIModule module(wifiEnv);
    module.reg_sup_interface();
    env_.provisionWifi = [&](const std::string& s, const std::string& p) {
        return RURaDizo::NSQmModule::provisionWifiNetwork(s, p, settings);
    };
    UartCommunication service(env_);
    service.startService();
    // The SSID holds a blank and double quotes, which must reach both the script and the settings
    // file unchanged.
    send("AT+WIFISSID=Lab \"5G\"\r\n");
    EXPECT_EQ(reply(), kOk);
    send("AT+WIFIPWD=Secret pass 9\r\n");
    EXPECT_EQ(reply(), kOk);
    send("AT+WIFICONNECT\r\n");
    EXPECT_EQ(reply(), kOk);
    auto sent = std::chrono::steady_clock::now();
    // The fake log records the script name and then each argument on its own line.
    const std::string joined = "-- wifi_setup.sh\nsta\nnl80211\nLab \"5G\"\nSecret pass 9\n";
    while (fakeLog().find(joined) == std::string::npos &&
           std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(camera_test::bound(10000))) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(fakeLog().find(joined), std::string::npos) << fakeLog();
    // new_qr is the only notice a successful connect raises.
    EXPECT_EQ(raised.take(), (std::vector<std::string>{"new_qr"}));
    // Saved by the settings thread within about 2 s.
    std::string ini;
    for (int i = 0; i < 60 && ini.find("ssid=Lab \"5G\"") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        ini = readFile(board("/data/vkt_config.ini"));
    }
    EXPECT_NE(ini.find("ssid=Lab \"5G\""), std::string::npos) << ini;
    // The SSID is saved, but no part of the password may appear in the settings file.
    EXPECT_EQ(ini.find("Secret"), std::string::npos);
    service.stopService();
    EXPECT_EQ(log_->count("Secret"), 0) << log_->all();
}

TEST_F(Uart, LineDriver) {
    EXPECT_FALSE(UART_PrintString("AT\r\n"));  // closed
    EXPECT_EQ(UART_ReadString(), "");
    UART_init();
    // A second init only logs a message and keeps the line that is already open.
    UART_init();
    EXPECT_EQ(log_->count("UART already initialized"), 1);
    // An empty string is refused even on an open line.
    EXPECT_FALSE(UART_PrintString(""));
    EXPECT_TRUE(UART_PrintString("hello\r\n"));
    char buf[16] = {};
    // "hello\r\n" is seven bytes, and all seven must reach the master.
    EXPECT_EQ(::read(master_, buf, sizeof buf), 7);
    // A quiet line: empty after about half a second.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UART_ReadString(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    // Kept up to the limit, the rest read and dropped.
    send("0123456789");
    EXPECT_EQ(UART_ReadString(4), "0123");
    // An empty result here shows the six bytes past the limit were consumed.
    EXPECT_EQ(UART_ReadString(), "");
    // A sender that never pauses for half a second keeps one read going.
    std::string steady;
    // These are 40 letters, a to z and then a to n, sent one every 25 ms, about one second in all.
    // That is longer than the half-second quiet time, yet all of it must come back from a single
    // read.
    for (int i = 0; i < 40; ++i) steady += static_cast<char>('a' + i % 26);
    std::thread sender([&] {
        for (char c : steady) {
            send(std::string(1, c));
            std::this_thread::sleep_for(25ms);
        }
    });
    std::string got = UART_ReadString();
    sender.join();
    EXPECT_EQ(got, steady);
    EXPECT_EQ(UART_deinit(), 0);
    // The first deinit closes the line and returns 0; with nothing open, the second returns a
    // negative value.
    EXPECT_LT(UART_deinit(), 0);
}
