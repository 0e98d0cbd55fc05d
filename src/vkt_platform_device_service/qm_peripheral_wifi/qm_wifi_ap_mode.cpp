/*
 * Runs an access point through the board's set-up script. startWifi returns at once when the
 * hostapd configuration is already there; otherwise it checks the network, picks a channel, logs
 * the command with a masked password and runs the script for up to 60 seconds. hasConnected counts
 * any output from a station dump as a connected client. stopWifi runs the shared stop command.
 */
#include "qm_peripheral_wifi/qm_wifi_ap_mode.h"

#include <unistd.h>

#include <chrono>

#include "Util/logger.h"
#include "Util/qm_system_tool.h"
#include "platform/board_path.h"
#include "platform/system_port.h"

namespace RURaDizo {
namespace NSQmTools {

std::vector<std::string> QmWifiApMode::startCommand(const std::string& script, const sWifiParam& param,
                                                    int channel) {
    return {script, "ap", "nl80211", param.ssid, param.pwd, "wpa", std::to_string(channel)};
}

bool QmWifiApMode::hasConnected() {
    platform::ProgramOptions options;
    options.timeout = std::chrono::seconds(5);
    options.maxOutput = 64 * 1024;
    auto result = platform::runProgram({"iw", "dev", "wlan0", "station", "dump"}, options);
    // A negative status counts as no client; otherwise any output at all, even one station line,
    // means connected.
    return result.exitStatus >= 0 && !result.output.empty();
}

bool QmWifiApMode::startWifi() {
    // An existing hostapd configuration is taken as an access point already up, and nothing is
    // run.
    if (::access(platform::boardPath(kHostapdConfig).c_str(), F_OK) == 0) return true;
    sWifiParam param = params();
    if (!isAcceptableWifiNetwork(param.ssid, param.pwd)) return false;
    int channel = qm_get_best_wifi_channel();
    PrintI("wifi_ap_mode best_channel: %d", channel);
    // The masked copy is used only for the debug line; the real password goes to the program
    // below.
    sWifiParam shown = param;
    shown.pwd = "********";
    std::string line;
    for (const auto& word : startCommand(scriptPath(), shown, channel)) line += word + " ";
    PrintD("start_wifi_cmd = %s", line.c_str());
    platform::ProgramOptions options;
    options.timeout = std::chrono::seconds(60);
    // True only for exit status 0; the run is given up to 60 seconds.
    return platform::runProgram(startCommand(scriptPath(), param, channel), options).exitStatus == 0;
}

bool QmWifiApMode::stopWifi() {
    // The stop command's result is ignored: stopping always reports success.
    runStopCommand();
    return true;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
