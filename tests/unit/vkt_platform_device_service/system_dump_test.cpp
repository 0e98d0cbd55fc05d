// The system dump written for a fixture board, against a golden file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "device_test_support.h"
#include "log_capture.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"
#include "vkt_system_dump/vkt_system_dump.h"

using namespace RURaDizo::NSQmService;

namespace {

// Reads a golden file from the system_dump folder under CAMERA_TEST_DATA. If the variable is
// unset, the expectation fails and the current folder is used instead; a missing file gives an
// empty string.
std::string golden(const std::string& name) {
    const char* data = std::getenv("CAMERA_TEST_DATA");
    EXPECT_NE(data, nullptr) << "CAMERA_TEST_DATA is not set";
    std::ifstream in(std::string(data ? data : ".") + "/system_dump/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SystemDumpTest : public ::testing::Test {
protected:
    // The board files the dump reads are written first. init_fingerPrint and
    // ReadHwVersionFromCamera then run after the version file exists, so the service reads the
    // fixture chip.
    void SetUp() override {
        // Serial 5000: the first variant, light-sensor type 0.
        std::string chip(128, '\0');
        chip[2] = 0x13;
        chip[3] = static_cast<char>(0x88);
        board.write("/sys/class/spi_master/spi2/spi2.0/version", chip);
        board.write("/sys/class/thermal/thermal_zone0/temp", "45678\n");
        board.write("/sys/bus/iio/devices/iio:device0/in_voltage1_raw", "1000\n");
        board.write("/etc/TZ", "CET-1CEST,M3.5.0,M10.5.0/3\n");
        board.write("/sys/class/net/wlan0/address", "aa:bb:cc:dd:ee:ff\n");
        board.mkdir("/mnt/sdcard");
        auto& config = RURaDizo::NSQmTools::QmVktConfig::getInstance();
        config.setWifiApSsidPwd("Workshop", "secret123");
        config.setCameraName("Printer cam");
        service.init_fingerPrint();
        service.ReadHwVersionFromCamera();
        service.setIrMode(IR_MODE_AUTO);
        // A fixed firmware version keeps the dump independent of the build. TearDown clears the
        // provider so later tests do not inherit it.
        VktSystemDump::setFirmwareVersionProvider([] { return std::string("3.1.4"); });
    }
    void TearDown() override { VktSystemDump::setFirmwareVersionProvider(nullptr); }

    // The real values, except those of the host itself: its uptime and its
    // network interface.
    static VktSystemDump::Environment withoutHost(VktPlatformDeviceService& device) {
        // Starting from environmentFor keeps every device-backed entry real. Only the
        // host-dependent entries are fixed, so the output can match the golden file byte for byte.
        auto env = VktSystemDump::environmentFor(device);
        env.uptime = [] { return std::string("3 days, 4:5:6"); };
        env.wlanMac = [] { return std::string("AA:BB:CC:DD:EE:FF"); };
        env.wlanIpv4 = [] { return std::string("192.168.1.23"); };
        env.signalQuality = [] { return 70; };
        return env;
    }
    // Each call builds a new dump over the fixture's service.
    VktSystemDump dump() { return VktSystemDump(withoutHost(service)); }

    device_test::BoardRoot board;
    VktPlatformDeviceService service;
};

}  // namespace

TEST_F(SystemDumpTest, MatchesTheGoldenFile) {
    test_support::ScopedLogCapture log;
    // Any leftover from the 4000 bytes would make the comparison with the golden file fail.
    board.write("/mnt/sdcard/system_dump.txt", std::string(4000, 'x'));  // replaced, not appended to
    dump().generateSystemDump();
    EXPECT_EQ(board.read("/mnt/sdcard/system_dump.txt"), golden("system_dump.txt"));
    log.sync();
    EXPECT_EQ(log.count("I System dump generated at: /mnt/sdcard/system_dump.txt"), 1);
}

// A fresh service without the wlan0 address, version chip or TZ file shows fallback values, and
// the camera name still comes from the config. The MAC line must be the dump's last line.
TEST_F(SystemDumpTest, MissingPiecesShowTheirFailureValues) {
    board.remove("/sys/class/net/wlan0/address");
    board.remove("/sys/class/spi_master/spi2/spi2.0/version");
    board.remove("/etc/TZ");
    VktPlatformDeviceService noChip;
    noChip.init_fingerPrint();
    noChip.ReadHwVersionFromCamera();
    noChip.setIrMode(7);  // refused: stays automatic
    auto env = withoutHost(noChip);
    // An irMode of 0 is shown as "UNKNOWN".
    env.irMode = [] { return 0; };
    VktSystemDump(env).generateSystemDump();
    const std::string text = board.read("/mnt/sdcard/system_dump.txt");
    EXPECT_NE(text.find("\nCamera Model:\tKestrel.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTimezone:\tUTC\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIR Mode:\tUNKNOWN\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nCamera name:\tPrinter cam\n"), std::string::npos) << text;
    const std::string last = "Camera MAC:\t???\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// A chip of all 0xFF bytes shows the 32-bit maximum as its serial, while no chip shows 0.
TEST_F(SystemDumpTest, SerialNumberOfUnprogrammedAndMissingChips) {
    struct Case {
        const char* name;
        bool chip;
        const char* line;
    } cases[] = {
        {"unprogrammed chip shows all ones", true, "\nSerial Number:\t4294967295\n"},
        {"no chip shows zero", false, "\nSerial Number:\t0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board.remove("/sys/class/spi_master/spi2/spi2.0/version");
        if (c.chip) board.write("/sys/class/spi_master/spi2/spi2.0/version", std::string(128, '\xFF'));
        // A fresh service in each case keeps the previous case's chip reading from carrying over.
        VktPlatformDeviceService device;
        device.init_fingerPrint();
        device.ReadHwVersionFromCamera();
        VktSystemDump(withoutHost(device)).generateSystemDump();
        EXPECT_NE(board.read("/mnt/sdcard/system_dump.txt").find(c.line), std::string::npos);
    }
}

// Without the mount folder the dump file cannot be opened. Exactly one error line is logged, and
// no success line.
TEST_F(SystemDumpTest, NoCardFolderWritesNothing) {
    test_support::ScopedLogCapture log;
    board.remove("/mnt/sdcard");
    dump().generateSystemDump();
    EXPECT_FALSE(board.exists("/mnt/sdcard/system_dump.txt"));
    log.sync();
    EXPECT_EQ(log.count("E Failed to open system dump file for writing: /mnt/sdcard/system_dump.txt"), 1);
    EXPECT_EQ(log.count("System dump generated"), 0);
}
