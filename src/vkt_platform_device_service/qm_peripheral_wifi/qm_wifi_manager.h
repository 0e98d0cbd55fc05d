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
// is open. Changes (open, close, a new network or mode) run one at a time and
// may wait for the set-up script's stop command; queries never wait for a
// change or a program, so whoever only asks is never held up.
class QmWifiManager {
public:
    static QmWifiManager& getInstance();

    // The process uses getInstance; tests make their own.
    explicit QmWifiManager(std::chrono::milliseconds connectPeriod = std::chrono::seconds(3));
    QmWifiManager(const QmWifiManager&) = delete;
    QmWifiManager& operator=(const QmWifiManager&) = delete;

    // Also makes the station's connect thread, which start-up calls it for.
    void setConfig(const sWifiManagerCfg& cfg);
    // False for mode 0 and for a network isAcceptableWifiNetwork refuses; the
    // same network again is accepted without touching Wi-Fi. A new network
    // while Wi-Fi is open closes it, cutting off a connect command under way,
    // and opens it on the new one.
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
    // These three with changeMutex_ held.
    void switchTo(QmWifiMode* mode);
    bool open();
    bool close();

    // Declared first: destroyed last, after nothing can reach them.
    QmWifiAStaMode station_;
    QmWifiApMode accessPoint_;

    // Held for a whole change, programs included: changes wait for each other.
    std::mutex changeMutex_;
    // Guards the fields below; never held while a program runs.
    std::mutex mMutex;
    QmWifiMode* current_ = nullptr;
    sWifiManagerCfg cfg_;
    bool mOpened = false;
};

}  // namespace NSQmTools
}  // namespace RURaDizo
