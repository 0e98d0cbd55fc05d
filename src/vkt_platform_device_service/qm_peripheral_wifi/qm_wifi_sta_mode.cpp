/*
 * Keeps Wi-Fi joined in station mode with one worker thread. startWifi marks the mode active,
 * counts a new start and makes a fresh cancel token; the loop then asks wpa_cli for the state,
 * runs the script's connect command when the state is not COMPLETED, and sleeps for connectPeriod_
 * or until woken. endChecks clears active_, cancels a program under way and waits until checking_
 * is false. The destructor ends checks, sets quit_ and joins the thread. loopMutex_ guards
 * active_, quit_, starts_, cancel_ and checking_, and is let go while programs run.
 */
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

QmWifiAStaMode::~QmWifiAStaMode() {
    // Checks end first, cutting off a running command, so the join below never waits for a connect
    // to finish.
    endChecks();
    {
        std::lock_guard<std::mutex> lock(loopMutex_);
        quit_ = true;
    }
    loopWake_.notify_all();
    if (connectThread_.joinable()) connectThread_.join();
}

std::vector<std::string> QmWifiAStaMode::connectCommand(const std::string& script, const sWifiParam& param) {
    return {script, "sta", "nl80211", param.ssid, param.pwd};
}

// For "bssid=x\nwpa_state=COMPLETED\n" the result is "COMPLETED"; with no such key it is empty.
std::string QmWifiAStaMode::parseWpaState(const std::string& statusOutput) {
    static const std::string key = "wpa_state=";
    std::size_t lineStart = 0;
    while (lineStart < statusOutput.size()) {
        std::size_t lineEnd = statusOutput.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = statusOutput.size();
        // Each line is looked at only up to its first 127 characters.
        std::string line = statusOutput.substr(lineStart, std::min<std::size_t>(lineEnd - lineStart, 127));
        std::size_t at = line.find(key);
        if (at != std::string::npos) {
            std::string word;
            for (std::size_t i = at + key.size(); i < line.size(); ++i) {
                unsigned char c = static_cast<unsigned char>(line[i]);
                // The value ends at a space, control or non-ASCII byte: "wpa_state=SCANNING\r"
                // gives "SCANNING".
                if (c <= ' ' || c >= 0x7f) break;
                word.push_back(static_cast<char>(c));
            }
            return word;
        }
        lineStart = lineEnd + 1;
    }
    return {};
}

// A query has no cancel token, so it can only end by itself or by its 5-second timeout.
bool QmWifiAStaMode::hasConnected() { return associated(nullptr); }

bool QmWifiAStaMode::associated(platform::ProgramCancel* cancel) {
    platform::ProgramOptions options;
    options.timeout = std::chrono::seconds(5);
    options.maxOutput = 16 * 1024;
    options.cancel = cancel;
    auto result = platform::runProgram({"wpa_cli", "-p", "/var/run/wpa_supplicant", "-iwlan0", "status"}, options);
    // Only a negative status is a failure; any other status still has its output parsed.
    if (result.exitStatus < 0) return false;
    std::string state = parseWpaState(result.output);
    PrintI("wpa_status: %s", state.c_str());
    return state == "COMPLETED";
}

void QmWifiAStaMode::connect(platform::ProgramCancel& cancel) {
    // While that flag file exists, no connect command is run.
    if (::access(platform::boardPath(kWpaFlagFile).c_str(), F_OK) == 0) return;
    sWifiParam param = params();
    // Checked again here, because the parameters may have changed since start.
    if (!isAcceptableWifiNetwork(param.ssid, param.pwd)) return;
    platform::ProgramOptions options;
    // Loading the driver, the supplicant's association and DHCP can take a while on the board.
    options.timeout = std::chrono::seconds(60);
    options.cancel = &cancel;
    auto result = platform::runProgram(connectCommand(scriptPath(), param), options);
    // A cut-off run is reported as such, whatever its exit status.
    if (result.cancelled) {
        PrintI("wifi station connect cut off: Wi-Fi is stopping");
    } else if (result.exitStatus != 0) {
        PrintW("wifi station start failed: %d", result.exitStatus);
    }
}

void QmWifiAStaMode::connectLoop() {
    toolkit::setThreadName("wifi_connect");
    std::unique_lock<std::mutex> lock(loopMutex_);
    while (!quit_) {
        if (!active_) {
            loopWake_.wait(lock);
            continue;
        }
        // Kept for the wait below: a stop and a new start in the meantime raise starts_, ending
        // the wait so the new start is checked at once, without waiting out the period.
        const uint64_t start = starts_;
        // A copy, so the token lives on even if startWifi replaces cancel_ during the check.
        std::shared_ptr<platform::ProgramCancel> cancel = cancel_;
        // Set before the lock is dropped, so endChecks waits for this check.
        checking_ = true;
        lock.unlock();
        try {
            // A check that endChecks has cancelled after the status query skips the connect.
            if (!associated(cancel.get()) && !cancel->cancelled()) connect(*cancel);
        } catch (const std::exception& e) {
            PrintE("wifi station connect check failed: %s", e.what());
        }
        lock.lock();
        checking_ = false;
        // Wakes endChecks, which waits for checking_ to go false.
        idle_.notify_all();
        loopWake_.wait_for(lock, connectPeriod_, [&] { return quit_ || !active_ || starts_ != start; });
    }
}

bool QmWifiAStaMode::makeThread() {
    // Only one thread is ever made; later calls do nothing.
    if (connectThread_.joinable()) return true;
    try {
        // A thread that can't be made throws std::system_error, caught below.
        connectThread_ = std::thread(&QmWifiAStaMode::connectLoop, this);
    } catch (const std::system_error& e) {
        PrintE("wifi station connect thread not started: %s", e.what());
        return false;
    }
    return true;
}

// Called from the manager's setConfig, so the thread exists before the first start.
void QmWifiAStaMode::prepare() {
    std::lock_guard<std::mutex> lock(loopMutex_);
    makeThread();
}

bool QmWifiAStaMode::startWifi() {
    {
        std::lock_guard<std::mutex> lock(loopMutex_);
        if (active_) return true;
        // Without a thread, the start fails and the mode stays inactive.
        if (!makeThread()) return false;
        // A fresh token on each start, so the cancel of the last stop does not carry over.
        cancel_ = std::make_shared<platform::ProgramCancel>();
        active_ = true;
        ++starts_;
    }
    loopWake_.notify_all();
    return true;
}

void QmWifiAStaMode::endChecks() {
    std::unique_lock<std::mutex> lock(loopMutex_);
    std::shared_ptr<platform::ProgramCancel> cancel;
    // Only an active mode's token is cancelled; ending checks while inactive cancels nothing.
    if (active_) cancel = cancel_;
    active_ = false;
    lock.unlock();
    loopWake_.notify_all();
    // The cancel is made with the lock free, while the loop's check may still be running.
    if (cancel) cancel->cancel();
    lock.lock();
    // Waits until a check under way has returned; with none, it returns at once.
    idle_.wait(lock, [this] { return !checking_; });
}

bool QmWifiAStaMode::stopWifi() {
    // A connect command under way is cut off, not waited for.
    endChecks();
    // The stop command's result is ignored: stopping always reports success.
    runStopCommand();
    return true;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
