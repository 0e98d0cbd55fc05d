#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "at_command.h"

namespace RURaDizo {
namespace NSQmService {

// AT commands from the host board on the UART line: identity and status
// queries, light mode, RTSP or WebRTC, the cloud token, Wi-Fi provisioning,
// reboot and firmware update. Every command is answered on the line with
// "OK\r\n" or "ERROR\r\n". The line has no login: it is a wired link to the
// host board, and the protocol has no place for one.
class UartCommunication {
public:
    // Everything the commands read or change outside this service.
    struct Environment {
        std::function<bool()> hasUart;
        std::function<std::string()> firmwareVersion;
        std::function<std::string()> cameraModel;
        std::function<std::string()> hwVersion;
        std::function<std::string()> cameraName;
        std::function<int32_t()> serialNumber;
        std::function<int()> irMode;           // in the coding of config.ir_mode
        std::function<int()> rldrSensorType;
        std::function<float()> temperature;
        std::function<std::string()> storedSsid;
        std::function<int32_t()> wifiQuality;  // 0..100
        std::function<int32_t()> rtspStatus;   // 1 while the RTSP server runs
        std::function<int()> webRtcMode;       // 1 while WebRTC is enabled
        std::function<std::string(const std::string& interfaceName)> interfaceMac;
        std::function<std::string(const std::string& interfaceName)> interfaceIpv4;
        std::function<void(const std::string&)> storeToken;
        // Stores the network and moves the camera to it; false when refused.
        std::function<bool(const std::string& ssid, const std::string& pwd)> provisionWifi;
        std::chrono::milliseconds pollInterval{100};
    };

    static UartCommunication& getInstance();

    explicit UartCommunication(Environment env);
    ~UartCommunication();
    UartCommunication(const UartCommunication&) = delete;
    UartCommunication& operator=(const UartCommunication&) = delete;

    void startService();
    void stopService();
    bool isRunning() const { return mRunning.load(); }

    std::string readData();
    bool sendData(const std::string& data);
    // One complete message: runs it and answers it; true when it succeeded.
    bool ProcessATCommand(const std::string& text);
    bool ConnectToWiFi();

private:
    void run();
    bool execute(const AtCommand& command);
    bool setLightMode(const std::string& value);
    bool setLiveVideo(bool webrtc, const std::string& value);
    bool storeToken(const std::string& value);
    void sendStatus();
    void sendCommandList();

    Environment env_;
    std::atomic<bool> mRunning{false};
    std::thread mThread;
    std::mutex mMutex;         // the line: writes and the second read of each poll
    std::mutex serviceMutex_;  // start and stop
    std::mutex waitMutex_;
    std::condition_variable wait_;
    // Touched by the reader thread only (and by tests while it is stopped).
    std::string pendingSsid_;
    std::string pendingPwd_;
};

}  // namespace NSQmService
}  // namespace RURaDizo
