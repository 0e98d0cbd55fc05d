#include "qm_peripheral_wifi/qm_wifi_sta_mode.h"

#include <unistd.h>

#include <exception>
#include <system_error>

#include "Util/logger.h"
#include "Util/util.h"
#include "platform/board_path.h"

namespace RURaDizo {
namespace NSQmTools {

QmWifiAStaMode::QmWifiAStaMode(std::chrono::milliseconds connectPeriod) : connectPeriod_(connectPeriod) {
    // Made first, so the logger outlives a process-wide station, whose
    // destructor may end a connect check that is still logging.
    toolkit::Logger::getInstance();
}

QmWifiAStaMode::~QmWifiAStaMode() { endConnectLoop(); }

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

bool QmWifiAStaMode::hasConnected() { return associated(nullptr); }

bool QmWifiAStaMode::associated(platform::ProgramCancel* cancel) {
    platform::ProgramOptions options;
    options.timeout = std::chrono::seconds(5);
    options.maxOutput = 16 * 1024;
    options.cancel = cancel;
    auto result = platform::runProgram({"wpa_cli", "-p", "/var/run/wpa_supplicant", "-iwlan0", "status"}, options);
    if (result.exitStatus < 0) return false;
    std::string state = parseWpaState(result.output);
    PrintI("wpa_status: %s", state.c_str());
    return state == "COMPLETED";
}

void QmWifiAStaMode::connect(platform::ProgramCancel& cancel) {
    if (::access(platform::boardPath(kWpaFlagFile).c_str(), F_OK) == 0) return;
    sWifiParam param = params();
    if (!isAcceptableWifiNetwork(param.ssid, param.pwd)) return;
    platform::ProgramOptions options;
    // Loading the driver, the supplicant's association and DHCP can take a while on the board.
    options.timeout = std::chrono::seconds(60);
    options.cancel = &cancel;
    auto result = platform::runProgram(connectCommand(scriptPath(), param), options);
    if (result.cancelled) {
        PrintI("wifi station connect cut off: Wi-Fi is stopping");
    } else if (result.exitStatus != 0) {
        PrintW("wifi station start failed: %d", result.exitStatus);
    }
}

void QmWifiAStaMode::connectLoop(std::shared_ptr<ConnectLoop> loop) {
    toolkit::setThreadName("wifi_connect");
    std::unique_lock<std::mutex> lock(loopMutex_);
    while (loop->running) {
        lock.unlock();
        try {
            if (!associated(&loop->cancel) && !loop->cancel.cancelled()) connect(loop->cancel);
        } catch (const std::exception& e) {
            PrintE("wifi station connect check failed: %s", e.what());
        }
        lock.lock();
        loopWake_.wait_for(lock, connectPeriod_, [&] { return !loop->running; });
    }
}

bool QmWifiAStaMode::startWifi() {
    std::lock_guard<std::mutex> lock(loopMutex_);
    if (loop_) return true;
    auto loop = std::make_shared<ConnectLoop>();
    try {
        connectThread_ = std::thread(&QmWifiAStaMode::connectLoop, this, loop);
    } catch (const std::system_error& e) {
        PrintE("wifi station connect thread not started: %s", e.what());
        return false;
    }
    loop_ = std::move(loop);
    return true;
}

void QmWifiAStaMode::endConnectLoop() {
    std::shared_ptr<ConnectLoop> loop;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(loopMutex_);
        loop = std::move(loop_);
        thread = std::move(connectThread_);
        if (loop) loop->running = false;
    }
    loopWake_.notify_all();
    if (loop) loop->cancel.cancel();
    if (thread.joinable()) thread.join();
}

bool QmWifiAStaMode::stopWifi() {
    // A connect command under way is cut off, not waited for.
    endConnectLoop();
    runStopCommand();
    return true;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
