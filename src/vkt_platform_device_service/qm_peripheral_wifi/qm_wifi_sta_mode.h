#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_port.h"
#include "qm_peripheral_wifi/qm_wifi_mode.h"

namespace RURaDizo {
namespace NSQmTools {

// Joins a network as a station through the board's set-up script and
// wpa_supplicant. Once started, a thread of its own checks the association
// every 3 s and runs the connect command again while there is none; the
// command can hang for a minute, so it runs on no shared worker, and a stop
// cuts it off. The thread stays, idle, from one start to the next.
class QmWifiAStaMode : public QmWifiMode {
public:
    static constexpr const char* kWpaFlagFile = "/var/run/wlan0_wpa_flag.pid";

    explicit QmWifiAStaMode(std::chrono::milliseconds connectPeriod = std::chrono::seconds(3));
    // Ends the connect thread, cutting off a command under way.
    ~QmWifiAStaMode() override;

    // Makes the connect thread ahead of the first start, so that the
    // process's threads are all there once start-up is over.
    void prepare();

    bool hasConnected() override;
    // Starts the connect checks, the first at once; true when they run.
    bool startWifi() override;
    // Ends the connect checks, cutting off a connect command under way, and
    // once the thread has left it runs the stop command.
    bool stopWifi() override;

    // "<script> sta nl80211 <ssid> <password>": each value one literal argument.
    static std::vector<std::string> connectCommand(const std::string& script, const sWifiParam& param);
    // The word after "wpa_state=" on the first line that holds it (of at most
    // 128 bytes, as the board's reader takes it); "" when there is none.
    static std::string parseWpaState(const std::string& statusOutput);

private:
    bool makeThread();  // loopMutex_ held
    void connectLoop();
    bool associated(platform::ProgramCancel* cancel);
    // Runs the connect command unless the supplicant is already up.
    void connect(platform::ProgramCancel& cancel);
    void endChecks();

    const std::chrono::milliseconds connectPeriod_;
    std::mutex loopMutex_;
    std::condition_variable loopWake_;  // for the thread: started, stopped, quit
    std::condition_variable idle_;      // for a stop: the thread has left its check
    bool quit_ = false;
    bool active_ = false;    // from a start to the next stop
    bool checking_ = false;  // the thread is in a check
    uint64_t starts_ = 0;    // so a stop and a start between two checks are not missed
    std::shared_ptr<platform::ProgramCancel> cancel_;  // cuts off the checks of this start
    std::thread connectThread_;
};

}  // namespace NSQmTools
}  // namespace RURaDizo
