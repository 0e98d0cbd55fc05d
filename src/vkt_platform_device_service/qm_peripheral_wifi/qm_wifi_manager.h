#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "qm_peripheral_wifi/qm_wifi_ap_mode.h"
#include "qm_peripheral_wifi/qm_wifi_mode.h"
#include "qm_peripheral_wifi/qm_wifi_sta_mode.h"

namespace RURaDizo {
namespace NSQmTools {

struct sWifiManagerCfg {
    std::string modulePath;    // driver module file (a board path); empty: no driver to load
    std::string moduleName;
    std::string moduleParams;
    std::string scriptPath;    // "wifi_setup.sh", found on PATH
    // Called with true before an open (false abandons it) and with false after a close.
    std::function<bool(bool)> gateCallback;
};

// The Wi-Fi driver layer: the mode in force, its network, and whether Wi-Fi
// is open. Every call is serialised by one recursive lock; parameter and mode
// changes close and reopen Wi-Fi while holding it.
class QmWifiManager {
public:
    static QmWifiManager& getInstance();

    // The process uses getInstance; tests make their own.
    explicit QmWifiManager(std::chrono::milliseconds connectPeriod = std::chrono::seconds(3));
    QmWifiManager(const QmWifiManager&) = delete;
    QmWifiManager& operator=(const QmWifiManager&) = delete;

    void setConfig(const sWifiManagerCfg& cfg);
    // False for mode 0 and for a network isAcceptableWifiNetwork refuses; the
    // same network again is accepted without touching Wi-Fi. A new network
    // while Wi-Fi is open closes it and opens it on the new one.
    bool setWorkParam(const sWifiParam& param);
    bool setMode(eWifiMode mode);
    bool openWifi();
    bool closeWifi();

    // Asks the current mode, also while Wi-Fi is closed; false without one.
    bool hasConnected();
    bool isOpened();
    eWifiMode getCurrentMode();
    bool isCurrentMode(eWifiMode mode);
    void getWorkParam(sWifiParam& param);
    void getModeInfo(eWifiMode mode, std::string& ssid, std::string& pwd);

private:
    QmWifiMode* modeObject(eWifiMode mode, bool change);
    void switchTo(QmWifiMode* mode);

    // Declared first: destroyed last, after nothing can reach them.
    QmWifiAStaMode station_;
    QmWifiApMode accessPoint_;

    std::recursive_mutex mMutex;
    QmWifiMode* current_ = nullptr;
    sWifiManagerCfg cfg_;
    bool mOpened = false;
};

}  // namespace NSQmTools
}  // namespace RURaDizo
