// Status getters that read the board and the kernel.
#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <regex>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "test_timing.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::VktPlatformDeviceService;

TEST(DeviceStatus, TemperatureFromThermalZone) {
    struct Case {
        const char* content;
        float celsius;
    };
    // The zone reports millidegrees, shown in degrees rounded to two places. For example, 45678
    // gives 45.68, 100005 gives 100.01, and -5 gives -0.01. Leading blanks are skipped, text after
    // the number is ignored, and a line that is not a number gives 0.
    const std::vector<Case> cases = {
        {"45678\n", 45.68f},  {"-1234\n", -1.23f}, {"45000", 45.0f},    {"100005\n", 100.01f},
        {"-5\n", -0.01f},     {"0\n", 0.0f},       {"  39120\n", 39.12f}, {"51234 extra\n", 51.23f},
        {"not a number\n", 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        device_test::BoardRoot board;
        board.write("/sys/class/thermal/thermal_zone0/temp", std::string(c.content));
        VktPlatformDeviceService service;
        EXPECT_FLOAT_EQ(service.getMcuTemperature(), c.celsius);
    }
}

TEST(DeviceStatus, TemperatureWithoutThermalZoneIsZero) {
    device_test::BoardRoot board;
    VktPlatformDeviceService service;
    // With no thermal zone file the temperature is exactly 0.
    EXPECT_EQ(service.getMcuTemperature(), 0.0f);
}

TEST(DeviceStatus, UptimeText) {
    struct Case {
        long seconds;
        const char* text;
    };
    // Days, then unpadded h:m:s. For example, 1000000 s is 11 days (950400 s) plus 49600 s, which
    // is 13 h, 46 min and 40 s.
    const std::vector<Case> cases = {
        {90061, "1 days, 1:1:1"},   {59, "0 days, 0:0:59"},       {3600, "0 days, 1:0:0"},
        {86400, "1 days, 0:0:0"},   {86399, "0 days, 23:59:59"},  {1000000, "11 days, 13:46:40"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VktPlatformDeviceService::formatUptime(c.seconds), c.text) << c.seconds;
    }
}

TEST(DeviceStatus, KernelFigures) {
    VktPlatformDeviceService service;
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);

    // The service reads its figures after the test's sysinfo call, so its uptime may be larger by
    // a few seconds but never smaller.
    long uptime = service.getUptimeSeconds();
    EXPECT_GE(uptime, info.uptime);
    EXPECT_LE(uptime, info.uptime + 5);
    EXPECT_TRUE(std::regex_match(service.getUptimeString(), std::regex(R"(\d+ days, \d{1,2}:\d{1,2}:\d{1,2})")));
    // The load is three averages with two decimals, each followed by a comma, the last one
    // included.
    EXPECT_TRUE(std::regex_match(service.getLoad(), std::regex(R"(\d+\.\d\d,\d+\.\d\d,\d+\.\d\d,)")))
        << service.getLoad();
    // The expected total is widened to 64 bits before multiplying by mem_unit, so a large total
    // does not wrap.
    EXPECT_EQ(service.getRamTotal(), static_cast<uint64_t>(info.totalram) * info.mem_unit);
    // qemu-arm hands a 32-bit program the host's byte counts cut to 32 bits
    // (mem_unit 1), so only a real kernel's figures keep their order.
    if (!camera_test::kEmulated) {
        EXPECT_GT(service.getRamFree(), 0u);
        EXPECT_LE(service.getRamFree(), service.getRamTotal());
        EXPECT_LE(service.getRamShared(), service.getRamTotal());
        EXPECT_LE(service.getRamBuffer(), service.getRamTotal());
    }
    EXPECT_GT(service.getProc(), 0);
    // The process count must be positive and must not equal 0xFFFF.
    EXPECT_NE(service.getProc(), 0xFFFF);
}
