// Identity from the version chip, the board configuration that follows from it,
// and the start-up video quality file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_test_support.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::VktPlatformDeviceService;

namespace {

// Version chip node that the service reads its identity from. Each case writes it under the board
// root made for that case, so cases do not see one another's files.
const char* const kVersionFile = "/sys/class/spi_master/spi2/spi2.0/version";
// Serial driver's unbind node. The tests below expect configDevice to write the device name here
// on a board without the UART word, and to leave it unchanged on a UART board.
const char* const kUnbindFile = "/sys/bus/platform/devices/ff4e0000.serial/driver/unbind";

// A 128-byte chip image with the serial at 0..3 and the hardware word at 44..47.
std::vector<uint8_t> chipImage(std::vector<uint8_t> serial, std::vector<uint8_t> hwWord = {0, 0, 0, 0}) {
    // The image starts zero-filled, so any byte not given reads as 0. The serial is copied to the
    // front and hwWord to offset 44; a longer vector would overwrite the bytes after it. For
    // example, serial {0x00, 0x00, 0x13, 0x88} is 0x1388 read big-endian, which is 5000.
    std::vector<uint8_t> image(128, 0);
    std::copy(serial.begin(), serial.end(), image.begin());
    std::copy(hwWord.begin(), hwWord.end(), image.begin() + 44);
    return image;
}

// One chip fixture. When present is false no file is written; bytes is the raw file content and
// need not be 128 bytes long. The remaining fields are the values the getters are expected to
// return.
struct ChipCase {
    const char* name;
    bool present;
    std::vector<uint8_t> bytes;
    int serialNumber;
    const char* cameraSN;
    bool otpNotBurned;
    bool hasUart;
    const char* hwVersion;
    const char* model;
};

}  // namespace

TEST(DeviceIdentity, VersionChipFixtures) {
    // The expectations read the serial as a signed big-endian 32-bit word, so 0x80000000 is
    // INT32_MIN and four 0xFF bytes are -1. A missing chip gives serial 0, while an unprogrammed
    // one gives -1; both are flagged not burned and have no camera SN. Short files are padded with
    // zeros: {0x00, 0x01} is 0x00010000, which is 65536. An empty file gives serial 0 but is not
    // flagged. Only a hardware word equal to exactly 1 means UART, so {1,0,0,0} (0x01000000) and 2
    // do not. Serials outside every known range give "ZR." and "Kestrel." with the trailing dot.
    const std::vector<ChipCase> cases = {
        {"missing chip", false, {}, 0, "", true, false, "ZR.", "Kestrel."},
        {"unprogrammed", true, chipImage({0xFF, 0xFF, 0xFF, 0xFF}), -1, "", true, false, "ZR.", "Kestrel."},
        {"unprogrammed, UART board", true, chipImage({0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 1}), -1, "", true, true, "ZR.", "Kestrel."},
        {"serial 5000", true, chipImage({0x00, 0x00, 0x13, 0x88}), 5000, "0000005000", false, false, "ZR.1.0.0", "Kestrel"},
        {"serial 5000, UART word 1", true, chipImage({0x00, 0x00, 0x13, 0x88}, {0, 0, 0, 1}), 5000, "0000005000",
         false, true, "ZR.1.0.0", "Kestrel"},
        {"UART word is big-endian", true, chipImage({0x00, 0x00, 0x13, 0x88}, {1, 0, 0, 0}), 5000, "0000005000",
         false, false, "ZR.1.0.0", "Kestrel"},
        {"UART word 2", true, chipImage({0x00, 0x00, 0x13, 0x88}, {0, 0, 0, 2}), 5000, "0000005000", false, false, "ZR.1.0.0", "Kestrel"},
        {"serial 1000229", true, chipImage({0x00, 0x0F, 0x43, 0x25}), 1000229, "0001000229", false, false, "ZR.1.1.1", "Kestrel-E1"},
        {"serial 0", true, chipImage({0, 0, 0, 0}), 0, "0000000000", false, false, "ZR.", "Kestrel."},
        {"top bit set is negative", true, chipImage({0x80, 0, 0, 0}), INT32_MIN, "-2147483648", false, false, "ZR.", "Kestrel."},
        {"two bytes, then zeros", true, {0x00, 0x01}, 65536, "0000065536", false, false, "ZR.", "Kestrel."},
        {"empty file", true, std::vector<uint8_t>{}, 0, "0000000000", false, false, "ZR.", "Kestrel."},
        {"longer than 128 bytes", true,
         [] {
             // Builds a 300-byte file: the 128-byte image followed by 0xEE bytes. The expected
             // 7000 (0x1B58) and UART flag show that only the first 128 bytes count.
             auto v = chipImage({0, 0, 0x1B, 0x58}, {0, 0, 0, 1});
             v.resize(300, 0xEE);
             return v;
         }(),
         7000, "0000007000", false, true, "ZR.1.1.0", "Kestrel-R2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device_test::BoardRoot board;
        // With present false the version file is never created, which stands for a board without
        // the chip.
        if (c.present) board.write(kVersionFile, c.bytes);
        VktPlatformDeviceService service;
        // The chip is read first and the hardware version is then derived from that serial; every
        // getter below is checked after both calls.
        service.init_fingerPrint();
        service.ReadHwVersionFromCamera();
        EXPECT_EQ(service.getSerialNumber(), c.serialNumber);
        EXPECT_EQ(service.getCameraSN(), c.cameraSN);
        EXPECT_EQ(service.isOtpNotBurned(), c.otpNotBurned);
        EXPECT_EQ(service.hasUartInterface(), c.hasUart);
        EXPECT_EQ(service.getHwVersion(), c.hwVersion);
        EXPECT_EQ(service.getCameraModel(), c.model);
    }
}

TEST(DeviceIdentity, VariantRangeBoundaries) {
    struct Case {
        int serial;
        const char* hwVersion;
        int lightSensor;
        bool motor;
        const char* model;
    };
    // The serial ranges, traced at their edges: 1..5100 give ZR.1.0.0 with light sensor 0 and a
    // motor. 5101..5200 are unknown. 5201..7200 give Kestrel-R2 without a motor. 7201..31200 give
    // ZR.1.0.1 with a motor. 34200..60999 give Kestrel-R2 again. 1000229 alone gives Kestrel-E1. 0
    // and negative serials are unknown and report light sensor 1.
    const std::vector<Case> cases = {
        {1, "ZR.1.0.0", 0, true, "Kestrel"},          {5100, "ZR.1.0.0", 0, true, "Kestrel"},
        {5101, "ZR.", 1, false, "Kestrel."},          {5200, "ZR.", 1, false, "Kestrel."},
        {5201, "ZR.1.1.0", 1, false, "Kestrel-R2"},   {7200, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {7201, "ZR.1.0.1", 1, true, "Kestrel"},       {31200, "ZR.1.0.1", 1, true, "Kestrel"},
        {34200, "ZR.1.1.0", 1, false, "Kestrel-R2"},  {60999, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {1000229, "ZR.1.1.1", 1, false, "Kestrel-E1"}, {1000230, "ZR.", 1, false, "Kestrel."},
        {0, "ZR.", 1, false, "Kestrel."},             {-5, "ZR.", 1, false, "Kestrel."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        VktPlatformDeviceService service;
        // checkHwVersion takes the serial directly, so no chip file is needed for these cases.
        service.checkHwVersion(c.serial);
        EXPECT_EQ(service.getHwVersion(), c.hwVersion);
        EXPECT_EQ(service.getRldrSensorType(), c.lightSensor);
        EXPECT_EQ(service.hasMotor(), c.motor);
        EXPECT_EQ(service.getCameraModel(), c.model);
    }
}

TEST(DeviceIdentity, UartBoardKeepsSerialDriverAndUsesPwmChip7) {
    device_test::BoardRoot board;
    board.write(kVersionFile, chipImage({0, 0, 0x13, 0x88}, {0, 0, 0, 1}));
    // The unbind node is created empty, so any write by configDevice would show up in the read
    // below.
    board.write(kUnbindFile, std::string());
    VktPlatformDeviceService service;
    service.init_fingerPrint();
    // The UART flag from the chip (word 1 here) drives configDevice, which selects PWM chip 7 and
    // leaves the serial driver bound.
    service.configDevice(service.hasUartInterface());
    EXPECT_EQ(service.getIrLedPwmChip(), 7);
    EXPECT_EQ(board.read(kUnbindFile), "");
}

TEST(DeviceIdentity, OldBoardUnbindsSerialDriver) {
    device_test::BoardRoot board;
    board.write(kVersionFile, chipImage({0, 0, 0x13, 0x88}));
    board.write(kUnbindFile, std::string());
    VktPlatformDeviceService service;
    service.init_fingerPrint();
    service.configDevice(service.hasUartInterface());
    EXPECT_EQ(service.getIrLedPwmChip(), 8);
    // The expected content is 16 bytes: "ff4e0000.serial" plus its terminating NUL, which the
    // service writes as well.
    EXPECT_EQ(board.read(kUnbindFile), std::string("ff4e0000.serial\0", 16));
}

TEST(DeviceIdentity, MissingUnbindNodeIsNotCreated) {
    device_test::BoardRoot board;
    VktPlatformDeviceService service;
    // With no unbind node on the board, configDevice(false) must not create one.
    service.configDevice(false);
    EXPECT_FALSE(board.exists(kUnbindFile));
}

TEST(DeviceVideoCfg, FirstLineDecides) {
    struct Case {
        const char* name;
        bool present;
        const char* content;
        bool result;
        int quality;  // starting from 6
    };
    // Only the first line counts. It must contain "ViQuality=" with exactly fhd, hd or sd (any
    // case) after the first occurrence, up to the newline or end of file; these map to 7, 6 and 5.
    // Any other first line returns false and leaves quality untouched. This includes a trailing
    // blank, a CR, an empty first line, a lowercase key, or a second "ViQuality=" taken as the
    // value.
    const std::vector<Case> cases = {
        {"no file", false, "", false, 6},
        {"empty file", true, "", false, 6},
        {"fhd upper case", true, "ViQuality=FHD\n", true, 7},
        {"sd without newline", true, "ViQuality=sd", true, 5},
        {"hd", true, "ViQuality=hd\n", true, 6},
        {"key anywhere in the line", true, "# ViQuality=Fhd\n", true, 7},
        {"trailing blank is invalid", true, "ViQuality=hd \n", false, 6},
        {"CRLF line is invalid", true, "ViQuality=sd\r\n", false, 6},
        {"unknown value", true, "ViQuality=4k\n", false, 6},
        {"empty value", true, "ViQuality=\n", false, 6},
        {"key must match case", true, "viquality=sd\n", false, 6},
        {"second line ignored", true, "resolution\nViQuality=sd\n", false, 6},
        {"empty first line", true, "\nViQuality=sd\n", false, 6},
        {"value after the first key", true, "ViQuality=ViQuality=sd\n", false, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device_test::BoardRoot board;
        if (c.present) board.write("/mnt/sdcard/video_cfg", std::string(c.content));
        VktPlatformDeviceService service;
        // Quality starts at 6, the code for hd, so the "hd" case passes or fails on the returned
        // value alone.
        int quality = 6;
        EXPECT_EQ(service.checkVideoInitCfgFileVideoMode(quality), c.result);
        EXPECT_EQ(quality, c.quality);
    }
}
