/*
 * Collects camera identity, versions, health and Wi-Fi readings through a table of callbacks and
 * writes them as a tab-aligned text report on the card, replacing any earlier report.
 * environmentFor fills that table from a device service object, the settings, the time-zone
 * manager and the network helpers, and getInstance builds the shared object over the singleton
 * device service on first use. Firmware version and camera name come from two process-wide
 * providers that other code may install or replace at any time; one mutex keeps a running call and
 * a replacement from overlapping. Each value is fetched only when its line is written.
 */
#include "vkt_system_dump/vkt_system_dump.h"

#include <fstream>
#include <mutex>

#include "Util/logger.h"
#include "Util/qm_fingerprint_generation_tool.h"
#include "platform/board_path.h"
#include "system_time/system_time_manager.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"

namespace RURaDizo {
namespace NSQmService {

namespace {

const char* const kDumpFile = "/mnt/sdcard/system_dump.txt";
const char* const kWlanAddressFile = "/sys/class/net/wlan0/address";
const char* const kWlan = "wlan0";
const char* const kRule = "------------------";

// The mutex and both provider slots are heap objects made on first use and never freed, so they
// stay valid even when reached during static destruction of other objects.
std::mutex& providerMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<std::string()>& firmwareProvider() {
    static auto* f = new std::function<std::string()>;
    return *f;
}
std::function<std::string()>& cameraNameProvider() {
    static auto* f = new std::function<std::string()>;
    return *f;
}

// Calls the provider under its lock, so clearing it waits for a running call.
std::string callProvider(std::function<std::string()>& provider, const std::function<std::string()>& fallback) {
    std::lock_guard<std::mutex> lock(providerMutex());
    if (provider) return provider();
    // With no provider installed the fallback decides: the firmware line passes none and so prints
    // an empty string, while the camera name falls back to the name stored in the settings.
    return fallback ? fallback() : std::string();
}

// Maps the device's IR mode constants to the words in the report; any other integer prints UNKNOWN
// instead of a number.
const char* irModeName(int mode) {
    switch (mode) {
    case IR_MODE_ON:
        return "ON";
    case IR_MODE_AUTO:
        return "AUTO";
    case IR_MODE_OFF:
        return "OFF";
    default:
        return "UNKNOWN";
    }
}

// Returns the first line of a board file without its line break; only a file that cannot be opened
// yields the placeholder, while an empty file yields an empty string.
std::string firstLineOr(const std::string& boardFile, const std::string& missing) {
    std::ifstream in(platform::boardPath(boardFile));
    if (!in) return missing;
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

// Takes the same lock as callProvider, so a dump that is calling the old provider finishes before
// it is swapped; passing an empty function brings back the fallback.
void VktSystemDump::setFirmwareVersionProvider(std::function<std::string()> provider) {
    std::lock_guard<std::mutex> lock(providerMutex());
    firmwareProvider() = std::move(provider);
}

void VktSystemDump::setCameraNameProvider(std::function<std::string()> provider) {
    std::lock_guard<std::mutex> lock(providerMutex());
    cameraNameProvider() = std::move(provider);
}

VktSystemDump::Environment VktSystemDump::defaultEnvironment() {
    return environmentFor(VktPlatformDeviceService::getInstance());
}

// Each callback captures the device by reference, so the device object must outlive the returned
// table and any VktSystemDump built from it.
VktSystemDump::Environment VktSystemDump::environmentFor(VktPlatformDeviceService& device) {
    Environment env;
    // Unsigned: a chip that was never programmed shows 4294967295.
    env.serialNumber = [&device] { return static_cast<uint32_t>(device.getSerialNumber()); };
    env.cameraModel = [&device] { return device.getCameraModel(); };
    env.hwVersion = [&device] { return device.getHwVersion(); };
    env.firmwareVersion = [] { return callProvider(firmwareProvider(), nullptr); };
    env.cameraName = [] {
        return callProvider(cameraNameProvider(), [] { return NSQmTools::QmVktConfig::getInstance().getCameraName(); });
    };
    env.uptime = [&device] { return device.getUptimeString(); };
    env.timezone = [] { return NSQmTools::SystemTimeManager::getInstance().getTimezone(); };
    env.cpuTemperature = [&device] { return device.getMcuTemperature(); };
    env.rldrSensorType = [&device] { return device.getRldrSensorType(); };
    env.rldrValue = [&device] { return device.get_Rldr(); };
    env.irMode = [&device] { return static_cast<int>(device.getIrMode()); };
    env.wifiSsid = [] { return NSQmTools::QmVktConfig::getInstance().getWifiApSsid(); };
    // All three network lines query the same interface name; this MAC comes through the network
    // helper, while the Camera MAC line reads the sysfs address file.
    env.wlanMac = [] { return toolkit::getInterfaceMac(kWlan); };
    env.wlanIpv4 = [] { return toolkit::getInterfaceIpv4(kWlan); };
    env.signalQuality = [] { return toolkit::rssiToQuality(toolkit::getLinkSignal(kWlan)); };
    return env;
}

// Built on the first call over the singleton device service and keeps that environment for the
// life of the process; tests build their own object from environmentFor instead.
VktSystemDump& VktSystemDump::getInstance() {
    static VktSystemDump instance(defaultEnvironment());
    return instance;
}

VktSystemDump::VktSystemDump(Environment e) : env(std::move(e)) {}

void VktSystemDump::generateSystemDump() {
    PrintI("Generating system dump...");
    // The log names the card's path, as the board knows it, not where a
    // host build keeps its board tree.
    std::ofstream out(platform::boardPath(kDumpFile), std::ios::out | std::ios::trunc);
    // When the file cannot be opened, the dump is skipped with an error log and no callback is
    // called.
    if (!out) {
        PrintE("Failed to open system dump file for writing: %s", kDumpFile);
        return;
    }
    // Lines go out in a fixed order and each callback runs as its line is written, so a getter
    // that blocks holds up the rest of the file; the rule string splits the sections.
    out << "System Dump\n" << kRule << "\n";
    out << "Serial Number:\t" << env.serialNumber() << "\n";
    out << "Camera Model:\t" << env.cameraModel() << "\n";
    out << "Hardware:\t" << env.hwVersion() << "\n";
    out << "Firmware:\t" << env.firmwareVersion() << "\n";
    out << "Camera name:\t" << env.cameraName() << "\n";
    out << kRule << "\n";
    out << "Uptime:\t\t" << env.uptime() << "\n";
    out << "Timezone:\t" << env.timezone() << "\n";
    out << kRule << "\n";
    out << "CPU temp:\t" << env.cpuTemperature() << "\n";
    out << "RLDR type:\t" << env.rldrSensorType() << "\n";
    out << "RLDR value:\t" << env.rldrValue() << "\n";
    out << "IR Mode:\t" << irModeName(env.irMode()) << "\n";
    out << kRule << "\n";
    out << "WiFi SSID:\t" << env.wifiSsid() << "\n";
    out << "BSSID:\t\t" << env.wlanMac() << "\n";
    out << "IP:\t\t" << env.wlanIpv4() << "\n";
    out << "Signal Quality:\t" << env.signalQuality() << "%\n";
    out << "Camera MAC:\t" << firstLineOr(kWlanAddressFile, "???") << "\n";
    // Closed explicitly so the data is flushed before the success message is logged.
    out.close();
    PrintI("System dump generated at: %s", kDumpFile);
}

}  // namespace NSQmService
}  // namespace RURaDizo
