#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace RURaDizo {
namespace NSQmTools {

enum eWifiMode : int32_t {
    WIFI_MODE_NONE = 0,
    WIFI_MODE_AP = 1,   // built, never selected
    WIFI_MODE_STA = 2,  // every record the camera builds
};

// The network to join (station) or to offer (access point).
struct sWifiParam {
    eWifiMode mode = WIFI_MODE_NONE;
    std::string ssid;
    std::string pwd;
};

// What the Wi-Fi manager takes: an SSID, a password of at least 8 characters,
// and neither holding NUL, CR or LF (the set-up script and the supplicant's
// configuration are line-based). Mode is not looked at here.
bool isAcceptableWifiNetwork(const std::string& ssid, const std::string& pwd);

// One way of running the Wi-Fi interface. Parameters may be set while the
// mode's own timer reads them, so they are copied under a lock.
class QmWifiMode {
public:
    virtual ~QmWifiMode() = default;
    virtual bool hasConnected() = 0;
    virtual bool startWifi() = 0;
    virtual bool stopWifi() = 0;

    bool hasParams();
    bool isSameParam(const sWifiParam& param);
    void setParam(const sWifiParam& param);
    void getParam(sWifiParam& param);
    eWifiMode mode();
    // The board's set-up script, found on PATH ("wifi_setup.sh").
    void setScriptPath(const std::string& path);

protected:
    sWifiParam params();
    std::string scriptPath();
    // "<script> stop"; true when it exited with status 0.
    bool runStopCommand();

private:
    std::mutex paramMutex_;
    sWifiParam param_;
    std::string script_ = "wifi_setup.sh";
};

}  // namespace NSQmTools
}  // namespace RURaDizo
