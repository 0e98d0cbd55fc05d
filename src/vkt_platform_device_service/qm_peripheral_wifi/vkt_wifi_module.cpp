/*
 * Turns notice-center events into work for one worker thread. The listeners and the public calls
 * only record work under mMutex: queued changes, a pending gate time, the start record and the
 * next status time. The worker takes one due item at a time, drops the lock and runs it against
 * the manager. A queued change always goes ahead of a due start record, gate task or status check.
 * init_wifi calls reg_sup_interface first, so the gate event it raises is heard.
 */
#include "qm_peripheral_wifi/vkt_wifi_module.h"

#include <atomic>
#include <exception>
#include <system_error>

#include "Util/logger.h"
#include "Util/util.h"
#include "camera_build_settings.h"
#include "event/notice_center.h"
#include "vkt_config.h"

namespace RURaDizo {
namespace NSQmModule {

using NSQmTools::eWifiMode;
using NSQmTools::sWifiParam;

namespace {

// Shared by every caller of gen_wifi_gate_seq; as an unsigned atomic it wraps around after 2^32
// numbers.
std::atomic<uint32_t> g_gateSeq{0};

NS_ZToolKit::QmNoticeCenter* center() { return NS_ZToolKit::QmNoticeCenter::getInstance(); }

}  // namespace

// fetch_add returns the value before the addition, so successive callers get distinct, increasing
// numbers until the counter wraps. A step of 0 is taken as 1, so a caller passing 0 never repeats
// the previous number.
uint32_t gen_wifi_gate_seq(uint32_t step) { return g_gateSeq.fetch_add(step == 0 ? 1 : step); }

VktWIFIModule::Environment VktWIFIModule::defaultEnvironment() {
    Environment env;
    env.manager = &NSQmTools::QmWifiManager::getInstance();
    // An empty ssid or pwd left by this loader makes init_wifi fall back to the default pair.
    env.loadStoredNetwork = [](std::string& ssid, std::string& pwd) {
        NSQmTools::QmVktConfig::getInstance().getWifiApSsidPwd(ssid, pwd);
    };
    env.defaultSsid = NSQmTools::QmVktConfig::kDefaultWifiSsid;
    env.defaultPwd = build_settings::kDefaultWifiPassword;
    return env;
}

VktWIFIModule::VktWIFIModule() : VktWIFIModule(defaultEnvironment()) {}

// manager_ binds to the pointer already moved into env_, so env.manager must not be null. center()
// is called so the notice center exists before any listener is added.
VktWIFIModule::VktWIFIModule(Environment env) : env_(std::move(env)), manager_(*env_.manager) { center(); }

VktWIFIModule::~VktWIFIModule() {
    link_.detach();
    if (listening_) center()->removeListeners(this);
    // The worker is moved out under the lock and joined without it, because the loop needs mMutex
    // to see working_ turn false.
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        working_ = false;
        worker = std::move(worker_);
    }
    wake_.notify_all();
    if (worker.joinable()) worker.join();
}

void VktWIFIModule::startWorker() {
    // The caller holds mMutex. working_ is set only after the thread exists, and the new thread
    // reads it only once it gets mMutex, so it sees true. A failed create leaves working_ false,
    // so a later call tries again.
    if (working_) return;
    try {
        worker_ = std::thread(&VktWIFIModule::workerLoop, this);
        working_ = true;
    } catch (const std::system_error& e) {
        PrintE("wifi module worker not started: %s", e.what());
    }
}

void VktWIFIModule::init_wifi() {
    // Listeners and the worker come first, so the gate request raised below reaches onGateRequest.
    reg_sup_interface();

    NSQmTools::sWifiManagerCfg cfg;
    cfg.scriptPath = "wifi_setup.sh";
    // This gate callback allows every request.
    cfg.gateCallback = [](bool) { return true; };

    sWifiParam start;
    start.mode = NSQmTools::WIFI_MODE_STA;
    if (env_.loadStoredNetwork) env_.loadStoredNetwork(start.ssid, start.pwd);
    // The default pair replaces the stored pair when either part is empty; for example, a stored
    // SSID with an empty password still joins the default network.
    if (start.ssid.empty() || start.pwd.empty()) {
        start.ssid = env_.defaultSsid;
        start.pwd = env_.defaultPwd;
    }

    center()->emit("ME_I_WIFI_GATE", true, gen_wifi_gate_seq(0));
    manager_.setConfig(cfg);
    // The gate request above is carried out a second later, after this record is set.
    {
        std::lock_guard<std::mutex> lock(mMutex);
        startRecord_ = start;
        startRecordDue_ = true;
        // The worker applies this record through setWorkParam once startRecordDelay (100 ms by
        // default) has passed.
        startRecordAt_ = Clock::now() + env_.startRecordDelay;
    }
    wake_.notify_all();
    startMonitor();
}

void VktWIFIModule::startMonitor() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A second call does nothing. Because statusAt_ is now, the first status check is due at
        // once.
        if (monitoring_) return;
        monitoring_ = true;
        statusAt_ = Clock::now();
        startWorker();
    }
    wake_.notify_all();
}

void VktWIFIModule::reg_sup_interface() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        startWorker();
    }
    // A second call only makes sure the worker runs; listeners are added just once.
    if (listening_) return;
    listening_ = true;
    auto* c = center();
    c->addListener(this, "ME_I_WIFI_GATE", link_.bind<bool, uint32_t>([](VktWIFIModule& self, bool open, uint32_t seq) {
        self.onGateRequest(open, seq);
    }));
    c->addListener(this, "ME_WIFI_SET_WORK_PARAM", link_.bind<sWifiParam>([](VktWIFIModule& self, sWifiParam param) {
        // One the manager would refuse changes nothing, so it replaces nothing either.
        if (param.mode == NSQmTools::WIFI_MODE_NONE || !NSQmTools::isAcceptableWifiNetwork(param.ssid, param.pwd)) return;
        self.requestChange(Change{true, std::move(param), NSQmTools::WIFI_MODE_NONE});
    }));
    c->addListener(this, "ME_WIFI_SET_MODE", link_.bind<eWifiMode>([](VktWIFIModule& self, eWifiMode mode) {
        // A mode change is queued as it is, without the acceptability filter that networks go
        // through.
        self.requestChange(Change{false, sWifiParam{}, mode});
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

void VktWIFIModule::requestChange(Change change) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Mode changes keep their places. For example, with the queue [net A, mode M, net B], a
        // new net C leaves [mode M, net C].
        if (change.isNetwork) {
            // Only the newest network is worth joining.
            for (auto it = changes_.begin(); it != changes_.end();) {
                it = it->isNetwork ? changes_.erase(it) : it + 1;
            }
        }
        changes_.push_back(std::move(change));
    }
    wake_.notify_all();
}

void VktWIFIModule::onGateRequest(bool open, uint32_t seq) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        PrintI("cur_seq: %u cur_gate: %d seq: %u seq_gate: %d", curSeq_, curGate_ ? 1 : 0, seq, open ? 1 : 0);
        // A request with a lower number than the newest accepted one is dropped; an equal number
        // is accepted.
        if (seq < curSeq_) return;
        curSeq_ = seq;
        curGate_ = open;
        ++requests_;
        // Only the first request while no task is pending schedules one. Later requests just
        // update curGate_, which the task reads when it runs. For example, open (seq 4) and then
        // close (seq 5) within a second give one task, which closes.
        if (!gateIdle_) return;
        gateIdle_ = false;
        PrintI("wifi gate timer create");
        gateDue_ = true;
        gateAt_ = Clock::now() + env_.gateDelay;
    }
    wake_.notify_all();
}

void VktWIFIModule::workerLoop() {
    toolkit::setThreadName("wifi_module");
    std::unique_lock<std::mutex> lock(mMutex);
    // Each pass takes at most one job, in this order: a change, the start record, the gate task,
    // the status check. Any notify or timeout starts the pass again.
    while (working_) {
        const auto now = Clock::now();
        std::function<void()> job;
        bool status = false, gate = false;
        if (!changes_.empty()) {
            Change change = std::move(changes_.front());
            changes_.pop_front();
            // The change is copied into the job, so it stays valid after the lock is released.
            job = [this, change] {
                if (change.isNetwork) {
                    manager_.setWorkParam(change.network);
                } else {
                    manager_.setMode(change.mode);
                }
            };
        } else if (startRecordDue_ && now >= startRecordAt_) {
            startRecordDue_ = false;
            job = [this, start = startRecord_] { manager_.setWorkParam(start); };
        } else if (gateDue_ && now >= gateAt_) {
            gateDue_ = false;
            gate = true;
            job = [this] { gateTask(); };
        } else if (monitoring_ && now >= statusAt_) {
            status = true;
            job = [this] { statusCheck(); };
        } else {
            bool timed = false;
            Clock::time_point until;
            // Keeps the earliest time among the pending timers; with none pending the worker waits
            // for a notify alone.
            auto consider = [&](bool due, Clock::time_point at) {
                if (due && (!timed || at < until)) until = at;
                timed = timed || due;
            };
            consider(startRecordDue_, startRecordAt_);
            consider(gateDue_, gateAt_);
            consider(monitoring_, statusAt_);
            if (timed) {
                wake_.wait_until(lock, until);
            } else {
                wake_.wait(lock);
            }
            continue;
        }
        // The job runs without mMutex, so listeners can queue work and update curGate_ while a
        // Wi-Fi program runs.
        lock.unlock();
        bool failed = false;
        try {
            job();
        } catch (const std::exception& e) {
            PrintE("wifi module task failed: %s", e.what());
            failed = true;
        }
        lock.lock();
        // The status period counts from the end of a check, also of one that failed.
        if (status) statusAt_ = Clock::now() + env_.statusPeriod;
        // The next gate request schedules a task again.
        if (gate && failed) gateIdle_ = true;
    }
}

// Applies the newest gate state, then checks whether a request was accepted in the meantime. If
// one was, it applies the state again, so the last request takes effect before gateIdle_ is set.
// For example, if a close arrives while an open runs, requests_ has moved on, so the loop runs
// again and closes. The start or stop event is raised on every pass, also when Wi-Fi was already
// in that state.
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
        PrintI("wifi gate timer end");
        return;
    }
}

// Runs on the worker every statusPeriod; the worker sets the next time after this check returns.
void VktWIFIModule::statusCheck() { center()->emit("MEVENT_WIFI_CONNECTED", manager_.hasConnected()); }

}  // namespace NSQmModule
}  // namespace RURaDizo
