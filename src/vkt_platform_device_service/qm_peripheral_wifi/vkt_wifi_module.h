#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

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
    // Unhooks its listeners and timers and waits for a running gate task or
    // check; leaves Wi-Fi as it is.
    ~VktWIFIModule();
    VktWIFIModule(const VktWIFIModule&) = delete;
    VktWIFIModule& operator=(const VktWIFIModule&) = delete;

    void init_wifi();
    void reg_sup_interface();
    void startMonitor();

    // The "ME_I_WIFI_GATE" listener.
    void onGateRequest(bool open, uint32_t seq);

private:
    void gateTask();
    void statusCheck();
    int addTimer(std::function<void()> task, std::chrono::milliseconds delay, std::chrono::milliseconds period);

    Environment env_;
    NSQmTools::QmWifiManager& manager_;

    // The newest accepted gate request, and whether no gate task is pending.
    std::mutex mMutex;
    uint32_t curSeq_ = 0;
    bool curGate_ = false;
    uint64_t requests_ = 0;       // accepted requests, so the task sees one that came while it ran
    bool gateIdle_ = true;
    int gateTimerId_ = -1;
    int startRecordTimerId_ = -1;
    int statusTimerId_ = -1;
    bool listening_ = false;

    NS_ZToolKit::ListenerLink<VktWIFIModule> link_{this};
};

}  // namespace NSQmModule
}  // namespace RURaDizo
