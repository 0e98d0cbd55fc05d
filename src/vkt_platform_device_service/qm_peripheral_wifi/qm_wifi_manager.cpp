#include "qm_peripheral_wifi/qm_wifi_manager.h"

#include "Util/logger.h"
#include "Util/qm_system_tool.h"

namespace RURaDizo {
namespace NSQmTools {

QmWifiManager& QmWifiManager::getInstance() {
    static QmWifiManager instance;
    return instance;
}

QmWifiManager::QmWifiManager(std::chrono::milliseconds connectPeriod) : station_(connectPeriod) {}

void QmWifiManager::setConfig(const sWifiManagerCfg& cfg) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    cfg_ = cfg;
    station_.setScriptPath(cfg.scriptPath);
    accessPoint_.setScriptPath(cfg.scriptPath);
}

QmWifiMode* QmWifiManager::modeObject(eWifiMode mode, bool change) {
    if (mode == WIFI_MODE_AP) return &accessPoint_;
    if (mode == WIFI_MODE_STA) return &station_;
    return change ? &accessPoint_ : nullptr;
}

void QmWifiManager::switchTo(QmWifiMode* mode) {
    bool wasOpen = mOpened;
    if (wasOpen) closeWifi();
    current_ = mode;
    if (wasOpen) openWifi();
}

bool QmWifiManager::setWorkParam(const sWifiParam& param) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (param.mode == WIFI_MODE_NONE) return false;
    if (current_ && current_->mode() == param.mode && current_->isSameParam(param)) return true;
    QmWifiMode* target = modeObject(param.mode, true);
    if (!isAcceptableWifiNetwork(param.ssid, param.pwd)) return false;
    target->setParam(param);
    switchTo(target);
    return true;
}

bool QmWifiManager::setMode(eWifiMode mode) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mode == WIFI_MODE_NONE || (current_ && current_->mode() == mode)) return false;
    QmWifiMode* target = modeObject(mode, true);
    if (!target->hasParams()) return false;
    switchTo(target);
    return true;
}

bool QmWifiManager::openWifi() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!current_ || !current_->hasParams()) return false;
    if (mOpened) return true;
    if (cfg_.gateCallback && !cfg_.gateCallback(true)) return false;
    if (!cfg_.moduleName.empty() && !qm_insmod(cfg_.moduleName, cfg_.modulePath, cfg_.moduleParams)) return false;
    if (!current_->startWifi()) return false;
    mOpened = true;
    return true;
}

bool QmWifiManager::closeWifi() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mOpened) return false;
    mOpened = false;
    if (current_) current_->stopWifi();
    if (!cfg_.moduleName.empty()) qm_rmmod(cfg_.moduleName);
    return cfg_.gateCallback ? cfg_.gateCallback(false) : true;
}

bool QmWifiManager::hasConnected() {
    QmWifiMode* mode;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mode = current_;
    }
    // The status program runs without the lock, so a slow answer never holds
    // up a change of network. Mode objects live as long as the manager.
    return mode ? mode->hasConnected() : false;
}

bool QmWifiManager::isOpened() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mOpened;
}

eWifiMode QmWifiManager::getCurrentMode() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return current_ ? current_->mode() : WIFI_MODE_NONE;
}

bool QmWifiManager::isCurrentMode(eWifiMode mode) { return getCurrentMode() == mode; }

void QmWifiManager::getWorkParam(sWifiParam& param) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (current_) current_->getParam(param);
}

void QmWifiManager::getModeInfo(eWifiMode mode, std::string& ssid, std::string& pwd) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    QmWifiMode* object = modeObject(mode, false);
    if (!object) return;
    sWifiParam param;
    object->getParam(param);
    ssid = param.ssid;
    pwd = param.pwd;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
