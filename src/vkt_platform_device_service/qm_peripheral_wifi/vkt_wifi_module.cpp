#include "qm_peripheral_wifi/vkt_wifi_module.h"

#include <atomic>

#include "Util/logger.h"
#include "camera_build_settings.h"
#include "event/notice_center.h"
#include "event/timer_service.h"
#include "vkt_config.h"

namespace RURaDizo {
namespace NSQmModule {

using NSQmTools::eWifiMode;
using NSQmTools::sWifiParam;

namespace {

std::atomic<uint32_t> g_gateSeq{0};

NS_ZToolKit::NS_Timer::TimerDispatcher* timer() {
    return NS_ZToolKit::TimerService::getDefaultTimerService()->getTimer();
}

NS_ZToolKit::QmNoticeCenter* center() { return NS_ZToolKit::QmNoticeCenter::getInstance(); }

}  // namespace

uint32_t gen_wifi_gate_seq(uint32_t step) { return g_gateSeq.fetch_add(step == 0 ? 1 : step); }

VktWIFIModule::Environment VktWIFIModule::defaultEnvironment() {
    Environment env;
    env.manager = &NSQmTools::QmWifiManager::getInstance();
    env.loadStoredNetwork = [](std::string& ssid, std::string& pwd) {
        NSQmTools::QmVktConfig::getInstance().getWifiApSsidPwd(ssid, pwd);
    };
    env.defaultSsid = NSQmTools::QmVktConfig::kDefaultWifiSsid;
    env.defaultPwd = build_settings::kDefaultWifiPassword;
    return env;
}

VktWIFIModule::VktWIFIModule() : VktWIFIModule(defaultEnvironment()) {}

VktWIFIModule::VktWIFIModule(Environment env) : env_(std::move(env)), manager_(*env_.manager) {
    center();
    NS_ZToolKit::TimerService::getDefaultTimerService();
}

VktWIFIModule::~VktWIFIModule() {
    link_.detach();
    if (listening_) center()->removeListeners(this);
    int ids[3];
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ids[0] = gateTimerId_;
        ids[1] = startRecordTimerId_;
        ids[2] = statusTimerId_;
        gateTimerId_ = startRecordTimerId_ = statusTimerId_ = -1;
    }
    for (int id : ids) {
        if (id != -1) timer()->cancelTimer(id).wait();
    }
}

int VktWIFIModule::addTimer(std::function<void()> task, std::chrono::milliseconds delay,
                            std::chrono::milliseconds period) {
    const int64_t due =
        NS_ZToolKit::NS_Timer::TimerDispatcher::nowNs() + std::chrono::nanoseconds(delay).count();
    const auto periodUs = static_cast<uint64_t>(std::chrono::microseconds(period).count());
    return timer()->addTimer([task = std::move(task)](int) { task(); }, period.count() > 0 ? 1 : 0, due, periodUs);
}

void VktWIFIModule::init_wifi() {
    reg_sup_interface();

    NSQmTools::sWifiManagerCfg cfg;
    cfg.scriptPath = "wifi_setup.sh";
    cfg.gateCallback = [](bool) { return true; };

    sWifiParam start;
    start.mode = NSQmTools::WIFI_MODE_STA;
    if (env_.loadStoredNetwork) env_.loadStoredNetwork(start.ssid, start.pwd);
    if (start.ssid.empty() || start.pwd.empty()) {
        start.ssid = env_.defaultSsid;
        start.pwd = env_.defaultPwd;
    }

    center()->emit("ME_I_WIFI_GATE", true, gen_wifi_gate_seq(0));
    manager_.setConfig(cfg);
    // The gate request above is carried out a second later, after this record is set.
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (startRecordTimerId_ == -1) {
            startRecordTimerId_ = addTimer(
                [this, start] {
                    manager_.setWorkParam(start);
                    // Cleared last: until then the destructor waits for this call.
                    std::lock_guard<std::mutex> lock(mMutex);
                    startRecordTimerId_ = -1;
                },
                env_.startRecordDelay, std::chrono::milliseconds(0));
        }
    }
    startMonitor();
}

void VktWIFIModule::startMonitor() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (statusTimerId_ == -1) statusTimerId_ = addTimer([this] { statusCheck(); }, std::chrono::milliseconds(0), env_.statusPeriod);
}

void VktWIFIModule::reg_sup_interface() {
    if (listening_) return;
    listening_ = true;
    auto* c = center();
    c->addListener(this, "ME_I_WIFI_GATE", link_.bind<bool, uint32_t>([](VktWIFIModule& self, bool open, uint32_t seq) {
        self.onGateRequest(open, seq);
    }));
    c->addListener(this, "ME_WIFI_SET_WORK_PARAM", link_.bind<sWifiParam>([](VktWIFIModule& self, sWifiParam param) {
        self.manager_.setWorkParam(param);
    }));
    c->addListener(this, "ME_WIFI_SET_MODE", link_.bind<eWifiMode>([](VktWIFIModule& self, eWifiMode mode) {
        self.manager_.setMode(mode);
    }));
    // Queries by reference: asynchronous delivery hands listeners copies, so
    // nothing in the process raises these; they answer a synchronous caller.
    c->addListener(this, "RPC_QUERY_WIFI_GATE", link_.bind<bool&>([](VktWIFIModule& self, bool& opened) {
        opened = self.manager_.isOpened();
    }));
    c->addListener(this, "RPC_QUERY_WIFI_WORK_INFO", link_.bind<sWifiParam&>([](VktWIFIModule& self, sWifiParam& param) {
        self.manager_.getWorkParam(param);
    }));
    c->addListener(this, "RPC_QUERY_WIFI_MODE_INFO",
                   link_.bind<const eWifiMode&, std::string&, std::string&>(
                       [](VktWIFIModule& self, const eWifiMode& mode, std::string& ssid, std::string& pwd) {
                           self.manager_.getModeInfo(mode, ssid, pwd);
                       }));
}

void VktWIFIModule::onGateRequest(bool open, uint32_t seq) {
    std::lock_guard<std::mutex> lock(mMutex);
    PrintI("cur_seq: %u cur_gate: %d seq: %u seq_gate: %d", curSeq_, curGate_ ? 1 : 0, seq, open ? 1 : 0);
    if (seq < curSeq_) return;
    curSeq_ = seq;
    curGate_ = open;
    ++requests_;
    if (!gateIdle_) return;
    gateIdle_ = false;
    PrintI("wifi gate timer create");
    gateTimerId_ = addTimer([this] { gateTask(); }, env_.gateDelay, std::chrono::milliseconds(0));
}

void VktWIFIModule::gateTask() {
    for (;;) {
        bool open;
        uint64_t applied;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            open = curGate_;
            applied = requests_;
        }
        if (open) {
            if (!manager_.isOpened()) manager_.openWifi();
            center()->emit("MEVENT_WIFI_START", manager_.getCurrentMode());
        } else {
            if (manager_.isOpened()) manager_.closeWifi();
            center()->emit("MEVENT_WIFI_STOP");
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (requests_ != applied) continue;
        gateIdle_ = true;
        gateTimerId_ = -1;
        PrintI("wifi gate timer end");
        return;
    }
}

void VktWIFIModule::statusCheck() { center()->emit("MEVENT_WIFI_CONNECTED", manager_.hasConnected()); }

}  // namespace NSQmModule
}  // namespace RURaDizo
