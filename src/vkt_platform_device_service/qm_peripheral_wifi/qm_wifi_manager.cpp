/*
 * Keeps one station and one access-point object for the whole process and points current_ at the
 * mode in force. Two locks split the work: changeMutex_ makes each public change (network, mode,
 * open, close) wait for the last, while mMutex guards current_, cfg_ and mOpened and is let go
 * before any program runs. open asks the gate callback, loads the driver module and starts the
 * mode, and only then marks Wi-Fi open; close marks it closed first and then stops the mode,
 * unloads the module and tells the gate. A switch of mode or network closes and reopens Wi-Fi if
 * it was open.
 */
#include "qm_peripheral_wifi/qm_wifi_manager.h"

#include "Util/logger.h"
#include "Util/qm_system_tool.h"

namespace RURaDizo {
namespace NSQmTools {

QmWifiManager& QmWifiManager::getInstance() {
    static QmWifiManager instance;
    return instance;
}

// The station gets the connect period; the access point needs none.
QmWifiManager::QmWifiManager(std::chrono::milliseconds connectPeriod) : station_(connectPeriod) {}

void QmWifiManager::setConfig(const sWifiManagerCfg& cfg) {
    std::lock_guard<std::mutex> lock(mMutex);
    cfg_ = cfg;
    station_.setScriptPath(cfg.scriptPath);
    accessPoint_.setScriptPath(cfg.scriptPath);
    // Configured at start-up: the station's thread is made with the rest.
    station_.prepare();
}

// With change set, any value other than AP or STA falls back to the access point; without it such
// a value gives nullptr.
QmWifiMode* QmWifiManager::modeObject(eWifiMode mode, bool change) {
    if (mode == WIFI_MODE_AP) return &accessPoint_;
    if (mode == WIFI_MODE_STA) return &station_;
    return change ? &accessPoint_ : nullptr;
}

void QmWifiManager::switchTo(QmWifiMode* mode) {
    // isOpened, close and open each take mMutex themselves, so none is held here.
    bool wasOpen = isOpened();
    if (wasOpen) close();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        current_ = mode;
    }
    // The reopen runs on the new current_, set just above.
    if (wasOpen) open();
}

bool QmWifiManager::setWorkParam(const sWifiParam& param) {
    std::lock_guard<std::mutex> change(changeMutex_);
    QmWifiMode* target;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (param.mode == WIFI_MODE_NONE) return false;
        // Same mode and same SSID and password: accepted with nothing touched.
        if (current_ && current_->mode() == param.mode && current_->isSameParam(param)) return true;
        target = modeObject(param.mode, true);
        // The network is checked before setParam, so a refused one leaves the mode object as it
        // was.
        if (!isAcceptableWifiNetwork(param.ssid, param.pwd)) return false;
        target->setParam(param);
    }
    switchTo(target);
    return true;
}

bool QmWifiManager::setMode(eWifiMode mode) {
    std::lock_guard<std::mutex> change(changeMutex_);
    QmWifiMode* target;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Asking for the mode already in force is false here, unlike the same network in
        // setWorkParam.
        if (mode == WIFI_MODE_NONE || (current_ && current_->mode() == mode)) return false;
        target = modeObject(mode, true);
        // A mode without both an SSID and a password is not switched to.
        if (!target->hasParams()) return false;
    }
    switchTo(target);
    return true;
}

bool QmWifiManager::openWifi() {
    std::lock_guard<std::mutex> change(changeMutex_);
    return open();
}

bool QmWifiManager::closeWifi() {
    std::lock_guard<std::mutex> change(changeMutex_);
    return close();
}

bool QmWifiManager::open() {
    QmWifiMode* mode;
    sWifiManagerCfg cfg;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!current_ || !current_->hasParams()) return false;
        // Already open: true without running anything.
        if (mOpened) return true;
        mode = current_;
        // Copied so the callback and programs below run with mMutex free.
        cfg = cfg_;
    }
    // Any failing step returns false with mOpened still false, so the next open tries every step
    // again.
    if (cfg.gateCallback && !cfg.gateCallback(true)) return false;
    if (!cfg.moduleName.empty() && !qm_insmod(cfg.moduleName, cfg.modulePath, cfg.moduleParams)) return false;
    if (!mode->startWifi()) return false;
    std::lock_guard<std::mutex> lock(mMutex);
    mOpened = true;
    return true;
}

bool QmWifiManager::close() {
    QmWifiMode* mode;
    sWifiManagerCfg cfg;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mOpened) return false;
        // Cleared before the programs run: a close counts as done even if a step fails, and a
        // second close returns false.
        mOpened = false;
        mode = current_;
        cfg = cfg_;
    }
    if (mode) mode->stopWifi();
    if (!cfg.moduleName.empty()) qm_rmmod(cfg.moduleName);
    // The result is the gate's answer; the stop command and module unload are not checked.
    return cfg.gateCallback ? cfg.gateCallback(false) : true;
}

bool QmWifiManager::hasConnected() {
    QmWifiMode* mode;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mode = current_;
    }
    // The status program runs without the lock, so a slow answer never holds
    // up a change of network. Mode objects live as long as the manager.
    return mode ? mode->hasConnected() : false;
}

bool QmWifiManager::isOpened() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpened;
}

eWifiMode QmWifiManager::getCurrentMode() {
    std::lock_guard<std::mutex> lock(mMutex);
    return current_ ? current_->mode() : WIFI_MODE_NONE;
}

bool QmWifiManager::isCurrentMode(eWifiMode mode) { return getCurrentMode() == mode; }

void QmWifiManager::getWorkParam(sWifiParam& param) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (current_) current_->getParam(param);
}

// A mode with no object leaves ssid and pwd as the caller passed them.
void QmWifiManager::getModeInfo(eWifiMode mode, std::string& ssid, std::string& pwd) {
    std::lock_guard<std::mutex> lock(mMutex);
    QmWifiMode* object = modeObject(mode, false);
    if (!object) return;
    sWifiParam param;
    object->getParam(param);
    ssid = param.ssid;
    pwd = param.pwd;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
