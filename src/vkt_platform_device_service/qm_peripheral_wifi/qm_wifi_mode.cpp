/*
 * Holds the network check and the base every Wi-Fi mode shares. Each accessor copies parameters
 * and script path under paramMutex_, so a mode's worker thread reads a whole network while the
 * manager may be replacing it. runStopCommand reads the script path under that lock and then runs
 * the script without it.
 */
#include "qm_peripheral_wifi/qm_wifi_mode.h"

#include <chrono>

#include "Util/logger.h"
#include "platform/system_port.h"

namespace RURaDizo {
namespace NSQmTools {

bool isAcceptableWifiNetwork(const std::string& ssid, const std::string& pwd) {
    // An empty SSID fails; a 7-character password such as "1234567" fails, while 8 characters
    // pass.
    if (ssid.empty() || pwd.size() < 8) return false;
    for (const std::string* text : {&ssid, &pwd}) {
        // Built with an explicit length of 3, since a plain literal would end at the NUL and never
        // search for it.
        if (text->find_first_of(std::string("\0\r\n", 3)) != std::string::npos) return false;
    }
    return true;
}

bool QmWifiMode::hasParams() {
    std::lock_guard<std::mutex> lock(paramMutex_);
    // Looser than isAcceptableWifiNetwork: any non-empty SSID and password count here.
    return !param_.ssid.empty() && !param_.pwd.empty();
}

bool QmWifiMode::isSameParam(const sWifiParam& param) {
    std::lock_guard<std::mutex> lock(paramMutex_);
    // Mode is not compared; the manager checks it separately.
    return param_.ssid == param.ssid && param_.pwd == param.pwd;
}

void QmWifiMode::setParam(const sWifiParam& param) {
    std::lock_guard<std::mutex> lock(paramMutex_);
    param_ = param;
}

void QmWifiMode::getParam(sWifiParam& param) { param = params(); }

sWifiParam QmWifiMode::params() {
    std::lock_guard<std::mutex> lock(paramMutex_);
    return param_;
}

eWifiMode QmWifiMode::mode() {
    std::lock_guard<std::mutex> lock(paramMutex_);
    return param_.mode;
}

void QmWifiMode::setScriptPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(paramMutex_);
    script_ = path;
}

std::string QmWifiMode::scriptPath() {
    std::lock_guard<std::mutex> lock(paramMutex_);
    return script_;
}

bool QmWifiMode::runStopCommand() {
    platform::ProgramOptions options;
    options.timeout = std::chrono::seconds(60);  // the script stops daemons and unloads the driver
    // Only exit status 0 counts as success; the script gets up to 60 seconds.
    return platform::runProgram({scriptPath(), "stop"}, options).exitStatus == 0;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
