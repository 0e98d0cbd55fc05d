#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace RURaDizo {
namespace NSQmService {

class VktPlatformDeviceService;

// Writes "/mnt/sdcard/system_dump.txt" once per start: the camera's identity,
// versions, health and network state, for whoever reads the card.
class VktSystemDump {
public:
    // Every value the dump shows, each asked for when its line is written.
    struct Environment {
        std::function<uint32_t()> serialNumber;
        std::function<std::string()> cameraModel;
        std::function<std::string()> hwVersion;
        std::function<std::string()> firmwareVersion;
        std::function<std::string()> cameraName;
        std::function<std::string()> uptime;
        std::function<std::string()> timezone;
        std::function<float()> cpuTemperature;
        std::function<int()> rldrSensorType;
        std::function<uint16_t()> rldrValue;
        std::function<int()> irMode;
        std::function<std::string()> wifiSsid;
        std::function<std::string()> wlanMac;
        std::function<std::string()> wlanIpv4;
        std::function<int()> signalQuality;
    };
    // The real values: the device service, the settings, the time-zone
    // manager, the network functions, and the two providers below.
    static Environment defaultEnvironment();
    // The same over another device service object (tests).
    static Environment environmentFor(VktPlatformDeviceService& device);

    // Services above this floor report their values here when they start;
    // until then the dump shows an empty firmware version and the stored
    // camera name.
    static void setFirmwareVersionProvider(std::function<std::string()> provider);
    static void setCameraNameProvider(std::function<std::string()> provider);

    static VktSystemDump& getInstance();
    explicit VktSystemDump(Environment env);

    void generateSystemDump();

private:
    Environment env;
};

}  // namespace NSQmService
}  // namespace RURaDizo
