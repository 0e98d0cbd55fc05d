#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "event/listener_link.h"
#include "qm_peripheral_wifi/qm_wifi_manager.h"

namespace RURaDizo {
namespace NSQmModule {

// Numbers "ME_I_WIFI_GATE" requests, process-wide: every raiser takes its
// number here (step 0 counts as 1) and gets the value before the addition.
uint32_t gen_wifi_gate_seq(uint32_t step);

// Connects the Wi-Fi manager to the notice center: takes networks and
// open/close requests as events, applies a burst of gate requests once, in its
// newest state, 1 s after the first, reports the station state every 5 s, and
// at start-up joins the stored network (or the default one).
//
// Everything that runs a Wi-Fi program (opening, closing, changes of network,
// the status check) runs on the module's own worker, so no listener, timer
// or notice-center worker ever waits for one. A newer network replaces one
// still waiting there, and applying it cuts off a connect command under way.
class VktWIFIModule {
public:
    struct Environment {
        NSQmTools::QmWifiManager* manager = nullptr;
        // The stored network; either part empty means none is stored.
        std::function<void(std::string& ssid, std::string& pwd)> loadStoredNetwork;
        // The network joined while none is stored.
        std::string defaultSsid;
        std::string defaultPwd;
        std::chrono::milliseconds gateDelay{1000};
        std::chrono::milliseconds statusPeriod{5000};
        std::chrono::milliseconds startRecordDelay{100};
    };
    // The process's manager and settings.
    static Environment defaultEnvironment();

    VktWIFIModule();
    explicit VktWIFIModule(Environment env);
    // Unhooks its listeners, ends the worker once the task it is running is
    // done, and drops what it had still to do; leaves Wi-Fi as it is.
    ~VktWIFIModule();
    VktWIFIModule(const VktWIFIModule&) = delete;
    VktWIFIModule& operator=(const VktWIFIModule&) = delete;

    void init_wifi();
    // Registers the listeners and starts the worker that serves them.
    void reg_sup_interface();
    void startMonitor();

    // The "ME_I_WIFI_GATE" listener.
    void onGateRequest(bool open, uint32_t seq);

private:
    using Clock = std::chrono::steady_clock;
    // A change for the worker: a network, or else a mode.
    struct Change {
        bool isNetwork = false;
        NSQmTools::sWifiParam network;
        NSQmTools::eWifiMode mode = NSQmTools::WIFI_MODE_NONE;
    };

    void requestChange(Change change);
    void startWorker();  // mMutex held
    void workerLoop();
    void gateTask();
    void statusCheck();

    Environment env_;
    NSQmTools::QmWifiManager& manager_;

    std::mutex mMutex;
    // The newest accepted gate request, and whether no gate task is pending.
    uint32_t curSeq_ = 0;
    bool curGate_ = false;
    uint64_t requests_ = 0;       // accepted requests, so the task sees one that came while it ran
    bool gateIdle_ = true;
    // The worker's work: changes in arrival order, and the times of the gate
    // task, the start record and the next status check.
    std::deque<Change> changes_;
    bool gateDue_ = false;
    Clock::time_point gateAt_;
    bool startRecordDue_ = false;
    Clock::time_point startRecordAt_;
    NSQmTools::sWifiParam startRecord_;
    bool monitoring_ = false;
    Clock::time_point statusAt_;
    bool working_ = false;
    std::condition_variable wake_;
    std::thread worker_;
    bool listening_ = false;

    NS_ZToolKit::ListenerLink<VktWIFIModule> link_{this};
};

}  // namespace NSQmModule
}  // namespace RURaDizo
