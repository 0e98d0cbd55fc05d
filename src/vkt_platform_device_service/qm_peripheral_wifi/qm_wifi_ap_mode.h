#pragma once

#include <string>
#include <vector>

#include "qm_peripheral_wifi/qm_wifi_mode.h"

namespace RURaDizo {
namespace NSQmTools {

// Offers an access point through the board's set-up script and hostapd. Kept
// for boards that provision that way; nothing in this camera selects it.
class QmWifiApMode : public QmWifiMode {
public:
    static constexpr const char* kHostapdConfig = "/tmp/config/hostapd.conf";

    bool hasConnected() override;
    bool startWifi() override;
    bool stopWifi() override;

    // "<script> ap nl80211 <ssid> <password> wpa <channel>".
    static std::vector<std::string> startCommand(const std::string& script, const sWifiParam& param, int channel);
};

}  // namespace NSQmTools
}  // namespace RURaDizo
