/*
 * Runs the AT service on the UART line. startService initializes the line and starts a reader
 * thread. On each pass, run reads what has arrived and appends a second read. It answers oversized
 * data with ERROR, and hands data that ends in LF to ProcessATCommand, which parses, executes and
 * answers. Everything outside the service goes through the Environment function objects, which
 * realEnvironment binds to the device singletons. mRunning, waitMutex_ and wait_ let stopService
 * wake the thread between polls and cut a pending read short. mMutex keeps the writes and the
 * second read on the line from overlapping.
 */
#include "uart_comm.h"

#include <cstdio>

#include "Util/logger.h"
#include "Util/qm_fingerprint_generation_tool.h"
#include "Util/util.h"
#include "event/notice_center.h"
#include "korva_rtsp.h"
#include "korva_webrtc.h"
#include "qm_peripheral_wifi/wifi_provisioning.h"
#include "uart/uart.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"
#include "vkt_upgrade_service.h"
#include "vkt_upload_service.h"

namespace RURaDizo {
namespace NSQmService {

namespace {

// Sent in order, one sendData per entry, in answer to AT+CLAC. Each entry carries its own CR LF.
const char* const kCommandList[] = {
    "Available commands:\r\n",
    "AT\r\n",
    "AT+VERSION?\r\n",
    "ATI\r\n",
    "AT+IR=<mode> <1 (auto),2(day),3(night)>\r\n",
    "AT+RTSP=<mode> <0 (OFF),1 (ON)>\r\n",
    "AT+WEBRTC=<mode> <0 (OFF),1 (ON)>\r\n",
    "AT+TOKEN=<token>\r\n",
    "AT+WIFISSID=<ssid>\r\n",
    "AT+WIFIPWD=<password>\r\n",
    "AT+WIFICONNECT\r\n",
    "AT+REBOOT\r\n",
    "AT+UPGRADE\r\n",
    "AT+STATUS\r\n",
    "AT+CLAC\r\n",
};

NS_ZToolKit::QmNoticeCenter* center() { return NS_ZToolKit::QmNoticeCenter::getInstance(); }

// The set is built with an explicit length of 3 so that the NUL is part of it; a plain literal
// would end at the NUL.
bool holdsLineBreakOrNul(const std::string& text) {
    return text.find_first_of(std::string("\0\r\n", 3)) != std::string::npos;
}

// Each lambda looks up its singleton when it is called, not when it is bound, so the values in a
// status reply are read at query time.
UartCommunication::Environment realEnvironment() {
    UartCommunication::Environment env;
    auto device = [] { return &VktPlatformDeviceService::getInstance(); };
    auto settings = [] { return &NSQmTools::QmVktConfig::getInstance(); };
    env.hasUart = [device] { return device()->hasUartInterface(); };
    env.firmwareVersion = [] { return VKTUpgradeService::getFirmwareVersion(); };
    env.cameraModel = [device] { return device()->getCameraModel(); };
    env.hwVersion = [device] { return device()->getHwVersion(); };
    env.cameraName = [] { return VktUploadService::getInstance().GetCameraName(); };
    env.serialNumber = [device] { return device()->getSerialNumber(); };
    env.irMode = [device] { return static_cast<int>(device()->getIrMode()); };
    env.rldrSensorType = [device] { return device()->getRldrSensorType(); };
    env.temperature = [device] { return device()->getMcuTemperature(); };
    env.storedSsid = [settings] { return settings()->getWifiApSsid(); };
    env.wifiQuality = [] { return toolkit::rssiToQuality(toolkit::getLinkSignal("wlan0")); };
    env.rtspStatus = [] { return KorvaRTSP::getInstance().GetRtspServerStatus(); };
    env.webRtcMode = [] { return KorvaWebRTC::getInstance()->GetWebRtcMode(); };
    env.interfaceMac = [](const std::string& name) { return toolkit::getInterfaceMac(name); };
    env.interfaceIpv4 = [](const std::string& name) { return toolkit::getInterfaceIpv4(name); };
    env.storeToken = [settings](const std::string& token) { settings()->setHttpToken(token); };
    env.provisionWifi = [](const std::string& ssid, const std::string& pwd) {
        return NSQmModule::provisionWifiNetwork(ssid, pwd);
    };
    return env;
}

}  // namespace

UartCommunication& UartCommunication::getInstance() {
    // Made first, so they outlive this service, whose destructor stops a
    // thread that may be answering a status query.
    VktPlatformDeviceService::getInstance();
    KorvaRTSP::getInstance();
    KorvaWebRTC::getInstance();
    VktUploadService::getInstance();
    NSQmTools::QmVktConfig::getInstance();
    center();
    // Constructed on the first call only. Later calls return the same object, whose Environment is
    // fixed for its whole life.
    static UartCommunication instance(realEnvironment());
    return instance;
}

UartCommunication::UartCommunication(Environment env) : env_(std::move(env)) {}

// Stopping here joins the thread before the members it uses are destroyed.
UartCommunication::~UartCommunication() { stopService(); }

// serviceMutex_ keeps start and stop from interleaving. An unset hasUart counts the same as no
// UART.
void UartCommunication::startService() {
    std::lock_guard<std::mutex> lock(serviceMutex_);
    if (!env_.hasUart || !env_.hasUart()) {
        PrintW("HW dones not support UART interface! Skip starting UART communication service.");
        return;
    }
    PrintI("HW supports UART interface");
    if (mRunning) {
        PrintI("UART communication service is already running");
        return;
    }
    PrintI("Starting UART communication service");
    // mRunning is set before the thread starts; otherwise the thread's loop could see false and
    // exit at once.
    mRunning = true;
    PrintI("Init UART interface");
    UART_init();
    mThread = std::thread([this] { run(); });
}

// A second stop only logs. UART_deinit runs after the join, once the thread can no longer touch
// the line.
void UartCommunication::stopService() {
    std::lock_guard<std::mutex> lock(serviceMutex_);
    if (!mRunning) {
        PrintI("UART communication service is not running");
        return;
    }
    PrintI("Stopping UART communication service");
    {
        // mRunning is cleared under the same mutex the wait uses. Without it, the thread could
        // test the predicate, see true, and then miss the notify, sleeping a whole interval.
        std::lock_guard<std::mutex> waitLock(waitMutex_);
        mRunning = false;
    }
    wait_.notify_all();
    if (mThread.joinable()) {
        mThread.join();
        PrintI("UART communication service stopped.");
    }
    UART_deinit();
}

std::string UartCommunication::readData() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Reads at most kMaxAtMessage + 1 bytes and gives up once the service is stopping.
    return UART_ReadString(kMaxAtMessage + 1, [this] { return !mRunning.load(); });
}

bool UartCommunication::sendData(const std::string& data) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Each call is one whole write under mMutex, so an answer line is never split by another
    // write.
    return UART_PrintString(data);
}

// Each pass reads, logs, tops the data up and dispatches it. An exception is logged and the loop
// goes on, and every pass ends with a wait that a stop cuts short.
void UartCommunication::run() {
    toolkit::setThreadName("uart_comm");
    PrintI("UART communication service thread started");
    while (mRunning) {
        try {
            // Up to one byte more than a message may hold, so a longer one shows.
            // A host that never pauses would hold a read for ever: the stop
            // ends it, and what it cut short is no message.
            std::string data = UART_ReadString(kMaxAtMessage + 1, [this] { return !mRunning.load(); });
            if (!data.empty() && mRunning) {
                PrintD("Received data from UART[%d]: %s", static_cast<int>(data.size()),
                       maskUartSecrets(data).c_str());
                // Appends what arrived after the first read returned, so the total can exceed
                // kMaxAtMessage. A 4097-byte first read alone is enough for ERROR.
                data += readData();
                if (!mRunning) break;
                if (data.size() > kMaxAtMessage) {
                    PrintW("UART message longer than %zu bytes discarded", kMaxAtMessage);
                    sendData("ERROR\r\n");
                } else if (data.back() == '\n') {
                    ProcessATCommand(data);
                }
            }
        } catch (const std::exception& e) {
            PrintE("UART command failed: %s", e.what());
        }
        std::unique_lock<std::mutex> lock(waitMutex_);
        wait_.wait_for(lock, env_.pollInterval, [this] { return !mRunning.load(); });
    }
    PrintI("UART communication service thread exiting");
}

// Lines that execute sends go out before the final answer, so "AT+VERSION?" yields the version
// line and then "OK\r\n".
bool UartCommunication::ProcessATCommand(const std::string& text) {
    PrintI("Complete message received: %s", maskUartSecrets(text).c_str());
    AtCommand command = parseAtCommand(text);
    bool ok = execute(command);
    sendData(ok ? "OK\r\n" : "ERROR\r\n");
    return ok;
}

// Returns false for Unknown and for whatever the helpers refuse. Everything else answers true once
// it has sent or emitted its part.
bool UartCommunication::execute(const AtCommand& command) {
    switch (command.kind) {
        case AtCommandKind::At:
            PrintI("Sent OK response");
            return true;
        case AtCommandKind::Version:
            sendData(env_.firmwareVersion() + "\r\n");
            PrintI("Sent VERSION response");
            return true;
        case AtCommandKind::Info:
            sendData(env_.cameraModel() + "\r\n");
            sendData(env_.hwVersion() + "\r\n");
            PrintI("Sent HW VERSION response");
            return true;
        case AtCommandKind::Ir:
            return setLightMode(command.value);
        case AtCommandKind::Rtsp:
            return setLiveVideo(false, command.value);
        case AtCommandKind::WebRtc:
            return setLiveVideo(true, command.value);
        case AtCommandKind::Token:
            return storeToken(command.value);
        case AtCommandKind::WifiSsid:
            // The value may run on into another command's secret.
            PrintI("Received WIFISSID command: %s", maskUartSecrets(command.value).c_str());
            // Kept until AT+WIFICONNECT; a later SSID command replaces it.
            pendingSsid_ = command.value;
            return true;
        case AtCommandKind::WifiPwd:
            PrintI("Received WIFIPWD command: %s", "********");
            pendingPwd_ = command.value;
            return true;
        case AtCommandKind::WifiConnect:
            PrintI("Received WIFICONNECT command");
            return ConnectToWiFi();
        case AtCommandKind::Reboot:
            PrintI("Received REBOOT command");
            // OK here means the event was emitted, not that the reboot or update has been carried
            // out.
            center()->emit("reboot_device");
            return true;
        case AtCommandKind::Upgrade:
            PrintI("Received UPGRADE command");
            center()->emit("start_fw_update");
            return true;
        case AtCommandKind::Status:
            PrintI("Received STATUS command");
            sendStatus();
            return true;
        case AtCommandKind::Clac:
            sendCommandList();
            PrintI("Sent CLAC response");
            return true;
        case AtCommandKind::Unknown:
            break;
    }
    PrintW("Unknown command received: %s", maskUartSecrets(command.text).c_str());
    return false;
}

bool UartCommunication::setLightMode(const std::string& value) {
    // The value is cut to its low 8 bits before the range check: "3" gives 3 and is emitted as
    // light_control, while "0" is refused.
    const uint8_t mode = static_cast<uint8_t>(atValue(value));
    PrintI("IR configuration command: %d", mode);
    if (mode < 1 || mode > 3) {
        PrintW("Invalid IR mode value: %d. Available modes: 1 (AUTO), 2 (DAY), 3 (NIGHT)", mode);
        return false;
    }
    center()->emit("light_control", mode);
    return true;
}

// "=1" turns the named live-video service on and the other off; "=0" turns both off.
bool UartCommunication::setLiveVideo(bool webrtc, const std::string& value) {
    const char* name = webrtc ? "WebRTC" : "RTSP";
    PrintI("Received %s command: %s", name, maskUartSecrets(value).c_str());
    // "1x" reads as 1 and is accepted, and "2" is refused. As traced below, AT+RTSP=1 emits rtsp
    // mode 2 with WebRTC false, and AT+WEBRTC=1 emits WebRTC true with rtsp mode 1.
    const int32_t on = atValue(value);
    if (on != 0 && on != 1) {
        PrintW("Invalid %s mode value: %d. Available modes: 0 (OFF), 1 (ON)", name, on);
        return false;
    }
    if (webrtc) {
        center()->emit("set_webrtc_mode", on == 1);
        center()->emit("set_rtsp_server_mode", static_cast<int32_t>(1));
    } else {
        center()->emit("set_rtsp_server_mode", static_cast<int32_t>(on == 1 ? 2 : 1));
        center()->emit("set_webrtc_mode", false);
    }
    return true;
}

bool UartCommunication::storeToken(const std::string& value) {
    // The token itself is never written to the log.
    PrintI("Received TOKEN command: %s", "********");
    // The settings file is line-based: such a token could not be stored.
    if (holdsLineBreakOrNul(value)) {
        PrintW("Token holds a line break or NUL, not stored");
        return false;
    }
    env_.storeToken(value);
    return true;
}

// Refuses only when both are empty. A lone SSID or password still goes to provisionWifi, which
// decides. The pending values are kept either way, so a retry can reuse them.
bool UartCommunication::ConnectToWiFi() {
    if (pendingSsid_.empty() && pendingPwd_.empty()) {
        PrintW("WiFi SSID and Password are empty. Cannot connect.");
        return false;
    }
    if (!env_.provisionWifi(pendingSsid_, pendingPwd_)) {
        PrintW("WiFi SSID or Password not accepted (an SSID and a password of 8 or more characters are needed). "
               "Cannot connect.");
        return false;
    }
    return true;
}

// Each field goes out as its own line. Temperature uses "%f", so 41.5 prints as "41.500000". The
// serial number is printed as unsigned, so -1 shows as 4294967295. The RTSP and WebRTC values are
// reduced to "1" or "0".
void UartCommunication::sendStatus() {
    auto line = [this](const std::string& name, const std::string& value) { sendData(name + value + "\r\n"); };
    char temperature[32];
    std::snprintf(temperature, sizeof temperature, "%f", static_cast<double>(env_.temperature()));
    line("Name:", env_.cameraName());
    line("SN:", std::to_string(static_cast<uint32_t>(env_.serialNumber())));
    line("IR:", std::to_string(env_.irMode()));
    line("RLDR:", std::to_string(env_.rldrSensorType()));
    line("Temp:", temperature);
    line("SSID:", env_.storedSsid());
    line("RSSI:", std::to_string(env_.wifiQuality()) + "%");
    line("RTSP:", env_.rtspStatus() == 1 ? "1" : "0");
    line("WebRTC:", env_.webRtcMode() == 1 ? "1" : "0");
    line("WiFi MAC:", env_.interfaceMac("wlan0"));
    line("WiFi IP:", env_.interfaceIpv4("wlan0"));
    line("ETH MAC:", env_.interfaceMac("eth0"));
    line("ETH IP:", env_.interfaceIpv4("eth0"));
}

void UartCommunication::sendCommandList() {
    for (const char* line : kCommandList) sendData(line);
}

}  // namespace NSQmService
}  // namespace RURaDizo
