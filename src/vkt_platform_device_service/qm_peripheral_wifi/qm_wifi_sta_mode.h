#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "qm_peripheral_wifi/qm_wifi_mode.h"

namespace RURaDizo {
namespace NSQmTools {

// Joins a network as a station through the board's set-up script and
// wpa_supplicant. Once started, a timer checks the association every 3 s and
// runs the connect command again while there is none.
class QmWifiAStaMode : public QmWifiMode {
public:
    static constexpr const char* kWpaFlagFile = "/var/run/wlan0_wpa_flag.pid";

    explicit QmWifiAStaMode(std::chrono::milliseconds connectPeriod = std::chrono::seconds(3));
    ~QmWifiAStaMode() override;

    bool hasConnected() override;
    bool startWifi() override;
    bool stopWifi() override;

    // "<script> sta nl80211 <ssid> <password>": each value one literal argument.
    static std::vector<std::string> connectCommand(const std::string& script, const sWifiParam& param);
    // The word after "wpa_state=" on the first line that holds it (of at most
    // 128 bytes, as the board's reader takes it); "" when there is none.
    static std::string parseWpaState(const std::string& statusOutput);

private:
    void connectCheck();
    // Runs the connect command unless the supplicant is already up.
    void connect();

    const std::chrono::milliseconds connectPeriod_;
    std::mutex timerMutex_;
    int connectTimerId_ = -1;
};

}  // namespace NSQmTools
}  // namespace RURaDizo
