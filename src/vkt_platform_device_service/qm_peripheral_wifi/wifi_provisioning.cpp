/*
 * Provisions a network by storing it and then raising notice-center events in a fixed order,
 * pausing 200 ms after the steps whose handlers must have run. The network is checked before
 * anything is stored or raised. Whether the socket is dropped first or asked to reconnect at the
 * end depends on whether the stored SSID changed.
 */
#include "qm_peripheral_wifi/wifi_provisioning.h"

#include <chrono>
#include <cstdint>

#include "Util/logger.h"
#include "Util/util.h"
#include "event/notice_center.h"
#include "platform/clock.h"
#include "qm_peripheral_wifi/qm_wifi_mode.h"
#include "qm_peripheral_wifi/vkt_wifi_module.h"
#include "vkt_config.h"

namespace RURaDizo {
namespace NSQmModule {

namespace {

// Lets the handlers of the event just raised run before the next step.
void pause() { platform::clock().sleepFor(std::chrono::milliseconds(200)); }

}  // namespace

bool provisionWifiNetwork(const std::string& ssid, const std::string& pwd) {
    // Uses the process-wide settings.
    return provisionWifiNetwork(ssid, pwd, NSQmTools::QmVktConfig::getInstance());
}

bool provisionWifiNetwork(const std::string& ssid, const std::string& pwd, NSQmTools::QmVktConfig& settings) {
    if (!NSQmTools::isAcceptableWifiNetwork(ssid, pwd)) return false;
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    NSQmTools::sWifiParam network{NSQmTools::WIFI_MODE_STA, ssid, pwd};

    // This compares with the stored SSID before it is overwritten. A change of password alone
    // counts as unchanged.
    const bool ssidChanged = ssid != settings.getWifiApSsid();
    if (ssidChanged) {
        PrintI("SSID changed");
        center->emit("socketio_disconnect");
        pause();
    }
    settings.setWifiApSsidPwd(ssid, pwd);
    PrintD("mode: %d ssid: %s pwd: %s", static_cast<int>(network.mode), toolkit::escapeControlCharacters(ssid).c_str(),
           "********");
    center->emit("vkt_new_qr");
    // The Wi-Fi module queues this network in place of any it still has waiting. The gate request
    // after it opens Wi-Fi gateDelay later (1 s by default).
    center->emit("ME_WIFI_SET_WORK_PARAM", network);
    pause();
    center->emit("ME_I_WIFI_GATE", true, gen_wifi_gate_seq(0));
    pause();
    if (!ssidChanged) {
        PrintW("check change token and reconnect socketio");
        // A reconnect is asked for only when the SSID stayed the same; with a new SSID the earlier
        // disconnect stands.
        center->emit("socketio_reconnect", true, static_cast<uint16_t>(10));
    }
    return true;
}

}  // namespace NSQmModule
}  // namespace RURaDizo
