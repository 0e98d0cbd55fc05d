// The device service's day/night timer on its own (a short period): a manual
// mode is applied by the timer, and nothing ticks after the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "device_test_support.h"
#include "peripheral_test_support.h"
#include "platform/clock.h"
#include "test_timing.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::VktPlatformDeviceService;
using namespace std::chrono_literals;

TEST(InfraredTimer, ManualModeIsAppliedByTheTimerUntilTheStop) {
    device_test::BoardRoot board;
    device_test::fakeGpioLine(board, 55);
    device_test::fakePwm(board, 8);
    board.write("/dev/spidev0.0", "");
    auto clock = std::make_shared<platform::ManualClock>();
    clock->setAutoAdvance(true);  // start-up's and the IR-cut pulse's waits pass at once
    platform::setClock(clock);
    auto& service = VktPlatformDeviceService::getInstance();
    service.setIrMode(RURaDizo::NSQmService::IR_MODE_ON);  // read back by the start
    service.setInfraredPeriod(20ms);
    service.startService();

    EXPECT_TRUE(device_test::waitUntil([&] { return board.read("/sys/class/pwm/pwmchip8/pwm0/duty_cycle") == "8000"; }));
    EXPECT_EQ(board.read("/sys/class/gpio/gpio55/value"), "1");

    service.stopService();  // waits for a running tick
    service.setIrMode(RURaDizo::NSQmService::IR_MODE_OFF);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(board.read("/sys/class/gpio/gpio55/value"), "1");  // nothing ticked after the stop
}
