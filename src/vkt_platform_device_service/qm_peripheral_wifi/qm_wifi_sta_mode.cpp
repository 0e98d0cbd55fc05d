#include "qm_peripheral_wifi/qm_wifi_sta_mode.h"

#include <unistd.h>

#include "Util/logger.h"
#include "event/timer_service.h"
#include "platform/board_path.h"
#include "platform/system_port.h"

namespace RURaDizo {
namespace NSQmTools {

namespace {

NS_ZToolKit::NS_Timer::TimerDispatcher* timer() {
    return NS_ZToolKit::TimerService::getDefaultTimerService()->getTimer();
}

}  // namespace

QmWifiAStaMode::QmWifiAStaMode(std::chrono::milliseconds connectPeriod) : connectPeriod_(connectPeriod) {
    // Made first, so the timer service outlives a process-wide station at exit.
    NS_ZToolKit::TimerService::getDefaultTimerService();
}

QmWifiAStaMode::~QmWifiAStaMode() {
    int id;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        id = connectTimerId_;
        connectTimerId_ = -1;
    }
    if (id != -1) timer()->cancelTimer(id).wait();
}

std::vector<std::string> QmWifiAStaMode::connectCommand(const std::string& script, const sWifiParam& param) {
    return {script, "sta", "nl80211", param.ssid, param.pwd};
}

std::string QmWifiAStaMode::parseWpaState(const std::string& statusOutput) {
    static const std::string key = "wpa_state=";
    std::size_t lineStart = 0;
    while (lineStart < statusOutput.size()) {
        std::size_t lineEnd = statusOutput.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = statusOutput.size();
        std::string line = statusOutput.substr(lineStart, std::min<std::size_t>(lineEnd - lineStart, 127));
        std::size_t at = line.find(key);
        if (at != std::string::npos) {
            std::string word;
            for (std::size_t i = at + key.size(); i < line.size(); ++i) {
                unsigned char c = static_cast<unsigned char>(line[i]);
                if (c <= ' ' || c >= 0x7f) break;
                word.push_back(static_cast<char>(c));
            }
            return word;
        }
        lineStart = lineEnd + 1;
    }
    return {};
}

bool QmWifiAStaMode::hasConnected() {
    platform::ProgramOptions options;
    options.timeout = std::chrono::seconds(5);
    options.maxOutput = 16 * 1024;
    auto result = platform::runProgram({"wpa_cli", "-p", "/var/run/wpa_supplicant", "-iwlan0", "status"}, options);
    if (result.exitStatus < 0) return false;
    std::string state = parseWpaState(result.output);
    PrintI("wpa_status: %s", state.c_str());
    return state == "COMPLETED";
}

void QmWifiAStaMode::connect() {
    if (::access(platform::boardPath(kWpaFlagFile).c_str(), F_OK) == 0) return;
    sWifiParam param = params();
    if (!isAcceptableWifiNetwork(param.ssid, param.pwd)) return;
    platform::ProgramOptions options;
    // Loading the driver, the supplicant's association and DHCP can take a while on the board.
    options.timeout = std::chrono::seconds(60);
    auto result = platform::runProgram(connectCommand(scriptPath(), param), options);
    if (result.exitStatus != 0) PrintW("wifi station start failed: %d", result.exitStatus);
}

void QmWifiAStaMode::connectCheck() {
    if (!hasConnected()) connect();
}

bool QmWifiAStaMode::startWifi() {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (connectTimerId_ == -1) {
        const uint64_t periodUs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(connectPeriod_).count());
        connectTimerId_ = timer()->addTimer([this](int) { connectCheck(); }, 1,
                                            NS_ZToolKit::NS_Timer::TimerDispatcher::nowNs(), periodUs);
    }
    return connectTimerId_ != -1;
}

bool QmWifiAStaMode::stopWifi() {
    int id;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        id = connectTimerId_;
        connectTimerId_ = -1;
    }
    // A connect command under way ends before the stop command runs.
    if (id != -1) timer()->cancelTimer(id).wait();
    runStopCommand();
    return true;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
