// The Wi-Fi manager, its station mode and the Wi-Fi module, against fake
// wifi_setup.sh and wpa_cli programs first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../vkt_tools/settings_fixture.h"
#include "Util/qm_system_tool.h"
#include "camera_build_settings.h"
#include "event/notice_center.h"
#include "event/timer_service.h"
#include "event_log.h"
#include "platform/clock.h"
#include "qm_peripheral_wifi/qm_wifi_manager.h"
#include "qm_peripheral_wifi/vkt_wifi_module.h"
#include "qm_peripheral_wifi/wifi_provisioning.h"
#include "test_timing.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"

using namespace std::chrono_literals;
using RURaDizo::NSQmModule::VktWIFIModule;
using settings_test::readFile;
using settings_test::writeFile;
using RURaDizo::NSQmTools::eWifiMode;
using RURaDizo::NSQmTools::QmWifiAStaMode;
using RURaDizo::NSQmTools::QmWifiManager;
using RURaDizo::NSQmTools::sWifiParam;
using RURaDizo::NSQmTools::WIFI_MODE_NONE;
using RURaDizo::NSQmTools::WIFI_MODE_STA;

namespace {

// Every delivery of the Wi-Fi module's own events, in arrival order.
class WifiEvents {
public:
    // Subscribes, keyed by this object, to the module's start, stop and connected notices. Each
    // delivery is recorded as a label such as "start:2", with the mode as a number.
    WifiEvents() {
        auto* c = NS_ZToolKit::QmNoticeCenter::getInstance();
        c->addListener(this, "MEVENT_WIFI_START", [this](eWifiMode m) { add("start:" + std::to_string(m)); });
        c->addListener(this, "MEVENT_WIFI_STOP", [this]() { add("stop"); });
        c->addListener(this, "MEVENT_WIFI_CONNECTED", [this](bool on) { add(on ? "connected:1" : "connected:0"); });
    }
    ~WifiEvents() {
        // Listeners are removed first, then EventLog::waitIdle is awaited before the members are
        // destroyed.
        NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
        test_support::EventLog::waitIdle();
    }
    int count(const std::string& e) {
        std::lock_guard<std::mutex> lock(m_);
        int n = 0;
        // Adds 1 for each exact match, so a repeated event is counted every time.
        for (auto& s : seen_) n += s == e;
        return n;
    }
    // Returns true once `e` has arrived at least n times, false when the bound passes; arrivals
    // before the call also count.
    bool waitFor(const std::string& e, int n, std::chrono::milliseconds t = std::chrono::milliseconds(camera_test::bound(5000))) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, t, [&] {
            int k = 0;
            for (auto& s : seen_) k += s == e;
            return k >= n;
        });
    }
    std::chrono::steady_clock::time_point firstAt(const std::string& e) {
        std::lock_guard<std::mutex> lock(m_);
        for (std::size_t i = 0; i < seen_.size(); ++i)
            if (seen_[i] == e) return at_[i];
        // A default time_point when `e` never arrived, so a difference taken from it is
        // meaningless.
        return {};
    }

private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(m_);
        seen_.push_back(e);
        // The timestamp is taken on the delivering thread at arrival, which lets tests measure
        // delays from it.
        at_.push_back(std::chrono::steady_clock::now());
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
    std::vector<std::chrono::steady_clock::time_point> at_;
};

class Wifi : public settings_test::BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        // wpa_cli answers with the state scripted in <root>/wpa_state.
        writeFile(board("/wpa_state"), "SCANNING");
        // The fake wpa_cli reads the state file on every run, so a change takes effect at the
        // station's next query without restarting anything.
        fakeProgram("wpa_cli", "echo 'bssid=00:11:22:33:44:55'; echo \"wpa_state=$(/bin/cat '" +
                                   board("/wpa_state").string() + "')\"; echo 'ip_address=192.0.2.7'");
        fakeProgram("wifi_setup.sh", "exit 0");
    }
    // The argument lists wifi_setup.sh was started with, in order.
    std::vector<std::vector<std::string>> setupRuns() {
        // Parses fakeLog(): a line "-- <program>" starts a run, and the lines after it are that
        // run's arguments, one per line. Only wifi_setup.sh runs are kept. For example "--
        // wifi_setup.sh", "sta", "nl80211", "home", "password1" becomes {"sta", "nl80211", "home",
        // "password1"}.
        std::vector<std::vector<std::string>> runs;
        std::istringstream in(fakeLog());
        std::string line;
        bool inSetup = false;
        while (std::getline(in, line)) {
            // rfind with position 0 only matches at the start, so this is a prefix test.
            if (line.rfind("-- ", 0) == 0) {
                inSetup = line == "-- wifi_setup.sh";
                if (inSetup) runs.emplace_back();
            } else if (inSetup) {
                runs.back().push_back(line);
            }
        }
        return runs;
    }
    bool waitForSetupRuns(std::size_t n, int ms = 5000) {
        // Polls every 10 ms and gives up once bound(ms) has passed.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(camera_test::bound(ms));
        while (setupRuns().size() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Module environment with the given manager and a stored-network loader that hands back ssid
    // and pwd, both empty by default. StartJoinsTheDefaultNetwork... treats empty as nothing
    // stored.
    VktWIFIModule::Environment env(QmWifiManager& manager, std::string ssid = "", std::string pwd = "") {
        VktWIFIModule::Environment e;
        e.manager = &manager;
        e.loadStoredNetwork = [ssid, pwd](std::string& s, std::string& p) {
            s = ssid;
            p = pwd;
        };
        e.defaultSsid = RURaDizo::NSQmTools::QmVktConfig::kDefaultWifiSsid;
        e.defaultPwd = build_settings::kDefaultWifiPassword;
        return e;
    }
    static sWifiParam station(const std::string& ssid, const std::string& pwd) { return {WIFI_MODE_STA, ssid, pwd}; }
};

// Argument list of a stop run.
const std::vector<std::string> kStop{"stop"};

bool waitUntil(const std::function<bool()>& done, int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(camera_test::bound(ms));
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A process has ended once it is gone or a zombie.
bool ended(pid_t pid) {
    // kill(pid, 0) fails once the pid no longer exists. A zombie still exists, so its state letter
    // 'Z' after the ")" in /proc/<pid>/stat is checked as well.
    return ::kill(pid, 0) != 0 || readFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
}

}  // namespace

TEST_F(Wifi, NetworkReachesTheScriptAsLiteralArguments) {
    // Quotes, $(...), backticks and backslashes: if either value went through a shell, `touch X`
    // would create a file named X.
    const std::string ssid = "a\"b$(touch X)`c\\d`";
    const std::string pwd = "pass word \"quoted\" 'single' $HOME";
    QmWifiManager manager;
    ASSERT_TRUE(manager.setWorkParam(station(ssid, pwd)));
    ASSERT_TRUE(manager.openWifi());
    ASSERT_TRUE(waitForSetupRuns(1));
    // Both values must reach the script byte for byte as its third and fourth arguments.
    EXPECT_EQ(setupRuns()[0], (std::vector<std::string>{"sta", "nl80211", ssid, pwd}));
    EXPECT_FALSE(std::filesystem::exists("X"));
    EXPECT_FALSE(std::filesystem::exists(board("/X")));
    // The password must not appear in any log record.
    EXPECT_EQ(log_->all().find(pwd), std::string::npos);
}

TEST_F(Wifi, RefusedNetworksStartNothing) {
    struct Case {
        const char* what;
        sWifiParam param;
    };
    // Each case breaks a single rule. The control network at the end differs from the first case
    // only by its eighth password character, which shows that eight characters are enough.
    const std::vector<Case> cases{
        {"7-character password", station("home", "1234567")},
        {"empty SSID", station("", "12345678")},
        {"no mode", {WIFI_MODE_NONE, "home", "12345678"}},
        {"LF in the SSID", station("ho\nme", "12345678")},
        {"CR in the password", station("home", "1234\r5678")},
        {"NUL in the password", station("home", std::string("1234\0" "5678", 9))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QmWifiManager manager;
        EXPECT_FALSE(manager.setWorkParam(c.param));
        EXPECT_FALSE(manager.openWifi());
        EXPECT_FALSE(manager.isOpened());
    }
    // Waits in case a refused network started a script late.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(setupRuns().empty());
    QmWifiManager manager;
    EXPECT_TRUE(manager.setWorkParam(station("home", "12345678")));
}

TEST_F(Wifi, SameNetworkKeepsWifiUpAndANewOneRejoins) {
    QmWifiManager manager;
    ASSERT_TRUE(manager.setWorkParam(station("home", "password1")));
    ASSERT_TRUE(manager.openWifi());
    ASSERT_TRUE(waitForSetupRuns(1));
    // Setting the same network again keeps Wi-Fi open and starts no script.
    EXPECT_TRUE(manager.setWorkParam(station("home", "password1")));
    EXPECT_TRUE(manager.isOpened());
    EXPECT_TRUE(manager.setWorkParam(station("office", "password2")));
    EXPECT_TRUE(manager.isOpened());
    // A different network costs two runs, a stop and then a connect, for three runs in all.
    ASSERT_TRUE(waitForSetupRuns(3));
    auto runs = setupRuns();
    EXPECT_EQ(runs[1], kStop);
    EXPECT_EQ(runs[2], (std::vector<std::string>{"sta", "nl80211", "office", "password2"}));
    sWifiParam now;
    manager.getWorkParam(now);
    EXPECT_EQ(now.ssid, "office");
}

TEST_F(Wifi, StationRetriesOnlyWhileNotAssociated) {
    // Built with a 100 ms argument so that the station's checks follow one another quickly.
    QmWifiManager manager(100ms);
    ASSERT_TRUE(manager.setWorkParam(station("home", "password1")));
    ASSERT_TRUE(manager.openWifi());
    ASSERT_TRUE(waitForSetupRuns(2));  // SCANNING: the connect command again
    writeFile(board("/wpa_state"), "COMPLETED");
    std::this_thread::sleep_for(300ms);  // let a check under way finish
    // Once the state reads COMPLETED, the number of runs must stay the same for the next 400 ms.
    auto settled = setupRuns().size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(setupRuns().size(), settled);
    EXPECT_TRUE(manager.hasConnected());
    EXPECT_GE(log_->count("I wpa_status: COMPLETED"), 1);
    EXPECT_GE(log_->count("I wpa_status: SCANNING"), 1);
    // While the supplicant's flag file exists the connect command is left alone.
    writeFile(board(QmWifiAStaMode::kWpaFlagFile), "1");
    // DISCONNECTED would otherwise start the connect command again.
    writeFile(board("/wpa_state"), "DISCONNECTED");
    std::this_thread::sleep_for(300ms);
    settled = setupRuns().size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(setupRuns().size(), settled);
    EXPECT_TRUE(manager.closeWifi());
    // Closing ends with a stop run.
    EXPECT_EQ(setupRuns().back(), kStop);
}

TEST(WifiState, OnlyCompletedCountsAsConnected) {
    struct Case {
        const char* output;
        const char* state;
    };
    // The state is the text after "wpa_state=" on its line. COMPLETED_NOT stays distinct from
    // COMPLETED, the trailing escape sequence is not part of the state, and output with no such
    // line, such as an error message, gives "".
    const std::vector<Case> cases{
        {"bssid=x\nwpa_state=COMPLETED\nip_address=1.2.3.4\n", "COMPLETED"},
        {"wpa_state=SCANNING\n", "SCANNING"},
        {"wpa_state=COMPLETED_NOT\n", "COMPLETED_NOT"},
        {"wpa_state=\n", ""},
        {"", ""},
        {"Failed to connect to non-global ctrl_ifname: wlan0\n", ""},
        {"wpa_state=COMPLETED\x1b[31m\n", "COMPLETED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(QmWifiAStaMode::parseWpaState(c.output), c.state);
    }
    // Past the 128 bytes of the line the board reads, nothing counts.
    EXPECT_EQ(QmWifiAStaMode::parseWpaState(std::string(130, ' ') + "wpa_state=COMPLETED\n"), "");
}

TEST_F(Wifi, ASetupScriptThatLeavesADaemonReturnsAtOnce) {
    // The fake script leaves a background sleep of 120 s, with its stdio redirected, writes its
    // pid, and exits straight away.
    fakeProgram("wifi_setup.sh", "sleep 120 >/dev/null 2>&1 </dev/null &\necho $! > '" + board("/daemon").string() +
                                     "'\nexit 0");
    auto start = std::chrono::steady_clock::now();
    // systemOk must return when the script exits instead of waiting for the child it left behind.
    EXPECT_TRUE(toolkit::systemOk({"wifi_setup.sh", "sta", "nl80211", "home", "password1"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, camera_test::bound(12s));  // not the daemon's 2 min
    std::string pid = readFile(board("/daemon"));
    // The child is killed so it does not outlive the test.
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
}

TEST_F(Wifi, GateBurstOpensOnceASecondAfterTheFirstRequest) {
    WifiEvents events;
    QmWifiManager manager;
    auto e = env(manager);
    // An hour-long status period keeps periodic reports out of the event counts.
    e.statusPeriod = 1h;
    VktWIFIModule module(e);
    module.reg_sup_interface();
    manager.setWorkParam(station("home", "password1"));
    auto* c = NS_ZToolKit::QmNoticeCenter::getInstance();
    using RURaDizo::NSQmModule::gen_wifi_gate_seq;
    auto first = std::chrono::steady_clock::now();
    // Open, close, open again: a burst that must end in a single start.
    c->emit("ME_I_WIFI_GATE", true, gen_wifi_gate_seq(0));
    c->emit("ME_I_WIFI_GATE", false, gen_wifi_gate_seq(0));
    uint32_t old = gen_wifi_gate_seq(0);
    c->emit("ME_I_WIFI_GATE", true, gen_wifi_gate_seq(0));
    // The three requests are handled before the stale one, so it arrives after the newest
    // sequence.
    test_support::EventLog::waitIdle();
    c->emit("ME_I_WIFI_GATE", false, old);  // older than the newest: ignored
    ASSERT_TRUE(events.waitFor("start:2", 1));
    auto delay = events.firstAt("start:2") - first;
    // The start comes about one second after the first request, not after the last, with 50 ms of
    // tolerance below.
    EXPECT_GE(delay, 950ms);
    EXPECT_LT(delay, 1s + camera_test::bound(1s));
    ASSERT_TRUE(waitForSetupRuns(1));
    std::this_thread::sleep_for(300ms);
    // Neither the close in the burst nor the stale close stopped Wi-Fi, and only one connect
    // command ran.
    EXPECT_EQ(events.count("start:2"), 1);
    EXPECT_EQ(events.count("stop"), 0);
    EXPECT_EQ(setupRuns().size(), 1u);
    EXPECT_TRUE(manager.isOpened());
    EXPECT_GE(log_->count("wifi gate timer create"), 1);
    EXPECT_GE(log_->count("wifi gate timer end"), 1);
}

TEST_F(Wifi, CloseWhileClosedStopsNothingAndOpenFailureStillReportsStart) {
    WifiEvents events;
    QmWifiManager manager;
    auto e = env(manager);
    e.statusPeriod = 1h;
    // A short gate delay keeps the test quick.
    e.gateDelay = 50ms;
    VktWIFIModule module(e);
    module.reg_sup_interface();
    using RURaDizo::NSQmModule::gen_wifi_gate_seq;
    module.onGateRequest(false, gen_wifi_gate_seq(0));
    // Closing while already closed still reports a stop, yet runs no stop script, as the empty run
    // list below shows.
    ASSERT_TRUE(events.waitFor("stop", 1));
    // No network yet: the open fails, the start is reported all the same (the
    // failure prompt is armed from it).
    module.onGateRequest(true, gen_wifi_gate_seq(0));
    ASSERT_TRUE(events.waitFor("start:0", 1));
    EXPECT_FALSE(manager.isOpened());
    EXPECT_TRUE(setupRuns().empty());
}

// A connect command that never ends and a stop command that waits: a new
// network cuts the connect command off, and while the stop command runs no
// listener, timer task or query waits for it; of the networks that arrive
// meanwhile only the newest is joined.
TEST_F(Wifi, ANewNetworkCutsOffAHangingConnectAndHoldsUpNoWorker) {
    const std::string hang = board("/hang").string(), release = board("/release").string();
    // The fake script, started as "sta" with the SSID home, writes its own pid and its sleep
    // child's pid and then waits on the child. Started as "stop", it spins until the release file
    // exists.
    fakeProgram("wifi_setup.sh", "if [ \"$1\" = sta ] && [ \"$3\" = home ]; then\n"
                                 "  sleep 600 & echo \"$$ $!\" > '" + hang + "'; wait\nfi\n"
                                 "if [ \"$1\" = stop ]; then\n"
                                 "  while [ ! -e '" + release + "' ]; do sleep 0.02; done\nfi\nexit 0");
    QmWifiManager manager;
    auto e = env(manager);
    e.statusPeriod = 1h;
    e.gateDelay = 10ms;
    VktWIFIModule module(e);
    // Declared after module, so it is destroyed first and the stop script can finish before the
    // module's destructor waits.
    struct Release {  // also when a check fails, before the module waits for its worker
        std::string file;
        ~Release() { writeFile(file, ""); }
    } releaseAtEnd{release};
    module.reg_sup_interface();
    auto* c = NS_ZToolKit::QmNoticeCenter::getInstance();
    using RURaDizo::NSQmModule::gen_wifi_gate_seq;
    c->emit("ME_WIFI_SET_WORK_PARAM", station("home", "password1"));
    c->emit("ME_I_WIFI_GATE", true, gen_wifi_gate_seq(0));
    pid_t script = 0, child = 0;
    // Succeeds once the hang file holds two pids.
    ASSERT_TRUE(waitUntil([&] { return bool(std::istringstream(readFile(hang)) >> script >> child); }))
        << "the connect command did not start";

    // A new network must start the stop script without waiting for the hanging connect, and both
    // the script and its sleep child must end.
    c->emit("ME_WIFI_SET_WORK_PARAM", station("office", "password2"));
    ASSERT_TRUE(waitForSetupRuns(2)) << "the hanging connect command was waited for";
    EXPECT_EQ(setupRuns()[1], kStop);  // which now waits for the test
    EXPECT_TRUE(waitUntil([&] { return ended(script) && ended(child); })) << "the connect command still runs";

    // While the stop script blocks: a gate request, a new network, an unrelated notice, a
    // zero-delay timer and a query from another thread must each finish within bound(1 s).
    auto unrelated = std::make_shared<std::promise<void>>();
    int tag;
    c->addListener(&tag, "wifi_test_unrelated", [unrelated]() { unrelated->set_value(); });
    c->emit("ME_I_WIFI_GATE", true, gen_wifi_gate_seq(0));
    c->emit("ME_WIFI_SET_WORK_PARAM", station("cafe", "password3"));
    c->emit("wifi_test_unrelated");
    auto ticked = std::make_shared<std::promise<void>>();
    NS_ZToolKit::TimerService::getDefaultTimerService()->getTimer()->addTimer(
        [ticked](int) { ticked->set_value(); }, 0, NS_ZToolKit::NS_Timer::TimerDispatcher::nowNs(), 0);
    auto query = std::async(std::launch::async, [&manager] {
        sWifiParam now;
        manager.getWorkParam(now);
        return now.ssid + (manager.isOpened() ? " open" : " closed");
    });
    const auto bound = std::chrono::milliseconds(camera_test::bound(1000));
    ASSERT_EQ(unrelated->get_future().wait_for(bound), std::future_status::ready) << "a notice-center worker waits";
    ASSERT_EQ(ticked->get_future().wait_for(bound), std::future_status::ready) << "a timer worker waits";
    ASSERT_EQ(query.wait_for(bound), std::future_status::ready) << "a query waits";
    // While the stop runs, the query sees the network that was last applied, "office", and Wi-Fi
    // closed.
    EXPECT_EQ(query.get(), "office closed");
    test_support::EventLog::waitIdle();  // "cafe" is in before "garden"
    c->emit("ME_WIFI_SET_WORK_PARAM", station("garden", "password4"));
    test_support::EventLog::waitIdle();

    // With the stop released, only the newest pending network, garden, is joined; cafe never is.
    writeFile(release, "");
    auto joined = [&](const std::string& ssid) {
        for (auto& run : setupRuns()) {
            // Connect runs have four arguments and stop runs have one, so only connect runs match.
            if (run.size() == 4 && run[2] == ssid) return true;
        }
        return false;
    };
    EXPECT_TRUE(waitUntil([&] { return joined("garden"); }));
    EXPECT_FALSE(joined("cafe"));
    EXPECT_GE(log_->count("wifi station connect cut off"), 1);
    c->removeListeners(&tag);
    test_support::EventLog::waitIdle();
}

TEST_F(Wifi, StartJoinsTheDefaultNetworkAndReportsTheStateEachPeriod) {
    WifiEvents events;
    QmWifiManager manager;
    // The status period is short enough to get several reports within the wait.
    auto e = env(manager);  // nothing stored
    e.statusPeriod = 200ms;
    VktWIFIModule module(e);
    module.init_wifi();
    ASSERT_TRUE(waitForSetupRuns(1));
    // With nothing stored, the module joins the default network with the default password.
    EXPECT_EQ(setupRuns()[0], (std::vector<std::string>{"sta", "nl80211", "ROZA", build_settings::kDefaultWifiPassword}));
    // Two reports of connected:0 while SCANNING show that the state is reported on each period.
    ASSERT_TRUE(events.waitFor("connected:0", 2));
    writeFile(board("/wpa_state"), "COMPLETED");
    ASSERT_TRUE(events.waitFor("connected:1", 2));
    // The default password is never logged.
    EXPECT_EQ(log_->count(build_settings::kDefaultWifiPassword), 0);
}

TEST_F(Wifi, StartJoinsTheStoredNetwork) {
    QmWifiManager manager;
    auto e = env(manager, "stored net", "stored-pass");
    VktWIFIModule module(e);
    module.init_wifi();
    ASSERT_TRUE(waitForSetupRuns(1));
    // A stored network takes precedence over the default.
    EXPECT_EQ(setupRuns()[0], (std::vector<std::string>{"sta", "nl80211", "stored net", "stored-pass"}));
    // The production environment reports the state every 5 s.
    EXPECT_EQ(VktWIFIModule::defaultEnvironment().statusPeriod, 5s);
}

TEST_F(Wifi, ReleasedModuleLeavesNoTimerBehind) {
    WifiEvents events;
    QmWifiManager manager;
    // Twenty modules are created and destroyed with a 1 ms status period and staggered delays, so
    // destruction lands at different points in their timers.
    for (int i = 0; i < 20; ++i) {
        auto e = env(manager);
        e.statusPeriod = 1ms;
        e.gateDelay = std::chrono::milliseconds(i % 3);
        e.startRecordDelay = std::chrono::milliseconds(i % 2);
        VktWIFIModule module(e);
        module.init_wifi();
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
    }
    test_support::EventLog::waitIdle();
    int settled = events.count("connected:0") + events.count("connected:1");
    std::this_thread::sleep_for(100ms);
    test_support::EventLog::waitIdle();
    // No connected report arrives after all modules are gone, which means none of their timers is
    // still firing.
    EXPECT_EQ(events.count("connected:0") + events.count("connected:1"), settled);
}

// The shared provisioning sequence of the QR code and the UART host.
TEST_F(Wifi, ProvisioningSequence) {
    // Held by shared_ptr so every listener's copy keeps it alive while it is in use.
    struct Seen {
        std::mutex m;
        std::vector<std::string> order;
        void add(const std::string& s) {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(s);
        }
    };
    auto seen = std::make_shared<Seen>();
    auto* c = NS_ZToolKit::QmNoticeCenter::getInstance();
    int tag;
    c->addListener(&tag, "socketio_disconnect", [seen]() { seen->add("disconnect"); });
    c->addListener(&tag, "vkt_new_qr", [seen]() { seen->add("new_qr"); });
    c->addListener(&tag, "ME_WIFI_SET_WORK_PARAM",
                   [seen](const sWifiParam& p) { seen->add("param:" + std::to_string(p.mode) + ":" + p.ssid + ":" + p.pwd); });
    c->addListener(&tag, "ME_I_WIFI_GATE", [seen](bool open, uint32_t) { seen->add(open ? "gate:open" : "gate:close"); });
    c->addListener(&tag, "socketio_reconnect",
                   [seen](bool check, uint16_t s) { seen->add("reconnect:" + std::to_string(check) + ":" + std::to_string(s)); });
    RURaDizo::NSQmTools::QmVktConfig settings;
    // The stored network before provisioning, which decides the first case's path.
    settings.setWifiApSsidPwd("home", "password1");

    struct Case {
        const char* ssid;
        const char* pwd;
        bool accepted;
        std::vector<std::string> events;
    };
    // The same SSID with a new password sends a reconnect(1, 10) and no disconnect. A new SSID
    // sends a disconnect first and no reconnect. A 7-character password or an empty SSID is
    // refused, sends nothing and leaves the stored network unchanged.
    const std::vector<Case> cases{
        {"home", "password2", true, {"new_qr", "param:2:home:password2", "gate:open", "reconnect:1:10"}},
        {"office", "password3", true, {"disconnect", "new_qr", "param:2:office:password3", "gate:open"}},
        {"cafe", "1234567", false, {}},
        {"", "password4", false, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.ssid);
        {
            std::lock_guard<std::mutex> lock(seen->m);
            seen->order.clear();
        }
        std::string storedBefore = settings.getWifiApSsid();
        EXPECT_EQ(RURaDizo::NSQmModule::provisionWifiNetwork(k.ssid, k.pwd, settings), k.accepted);
        test_support::EventLog::waitIdle();
        std::vector<std::string> order;
        {
            std::lock_guard<std::mutex> lock(seen->m);
            order = seen->order;
        }
        // "vkt_new_qr" and the network go out together; their handlers may run in either order.
        if (order.size() >= 2 && order[0].rfind("param:", 0) == 0) std::swap(order[0], order[1]);
        if (order.size() >= 3 && order[1].rfind("param:", 0) == 0 && order[2] == "new_qr") std::swap(order[1], order[2]);
        EXPECT_EQ(order, k.events);
        std::string ssid, pwd;
        settings.getWifiApSsidPwd(ssid, pwd);
        if (k.accepted) {
            EXPECT_EQ(ssid, k.ssid);
            EXPECT_EQ(pwd, k.pwd);
        } else {
            // A refused network leaves the stored SSID as it was.
            EXPECT_EQ(ssid, storedBefore);
        }
    }
    c->removeListeners(&tag);
    test_support::EventLog::waitIdle();
    // Every accepted password here contains "password", so any logged password would match.
    EXPECT_EQ(log_->count("password"), 0);
}

// The device service starts the real module and arms its failure prompt from
// the module's start report.
TEST_F(Wifi, DeviceServiceJoinsThroughTheModuleAndArmsTheFailurePrompt) {
    WifiEvents events;
    QmWifiManager manager;
    RURaDizo::NSQmService::VktPlatformDeviceService service;
    auto e = env(manager, "stored net", "stored-pass");
    e.statusPeriod = 1h;
    service.setWifiEnvironment(e);
    {
        auto clock = std::make_shared<platform::ManualClock>();
        // The manual clock is installed only around startService.
        clock->setAutoAdvance(true);  // the media device's waits pass at once
        platform::setClock(clock);
        service.startService();
        platform::setClock(nullptr);
    }
    ASSERT_TRUE(events.waitFor("start:2", 1));
    test_support::EventLog::waitIdle();
    // The module's start report armed the failure prompt on the service.
    EXPECT_TRUE(service.hasPendingWifiFailPrompt());
    ASSERT_TRUE(waitForSetupRuns(1));
    EXPECT_EQ(setupRuns()[0][2], "stored net");
    service.stopService();
    // Cancelled so the armed prompt does not outlive the test.
    service.cancelWifiFailPrompt();
}
