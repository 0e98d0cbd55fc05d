// Infrared day/night control: the sensor arithmetic and the tick's decisions
// without threads, then the device service switching a fake board and the
// simulated camera, and its light-mode listeners.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_test_support.h"
#include "event/notice_center.h"
#include "infrared/infrared_control.h"
#include "peripheral_test_support.h"
#include "platform/clock.h"
#include "platform/sim/simulated_camera.h"
#include "test_timing.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"

using namespace RURaDizo::NSQmService;
using namespace std::chrono_literals;

TEST(InfraredControl, SensorResistanceFromTheAdc) {
    struct Case {
        int type;
        unsigned raw;
        uint16_t kohm;
    };
    const Case cases[] = {
        {0, 512, 9},     // v lies just below 0.9 in single precision: 9.9999995 truncates to 9
        {0, 1000, 416},  //
        {1, 1023, 33},   // offset corrected
        {1, 233, 0},     // below the offset: brightest
        {0, 0, 0},       // unreadable ADC reads as bright
        {7, 512, 9},     // unknown type: no correction
        {0, 1100, 0},    // above 1.8 V: negative, bright
        {0, 1024, 0xFFFF},  // full scale saturates instead of wrapping
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " raw " << c.raw);
        EXPECT_EQ(rldrFromAdc(c.raw, c.type), c.kohm);
    }
}

TEST(InfraredControl, ThresholdsBySensorType) {
    EXPECT_EQ(get_ambient_light_threshold(0).on, 21);
    EXPECT_EQ(get_ambient_light_threshold(0).off, 19);
    EXPECT_EQ(get_ambient_light_threshold(1).on, 25);
    EXPECT_EQ(get_ambient_light_threshold(1).off, 23);
    EXPECT_EQ(get_ambient_light_threshold(2).on, 0);
    EXPECT_EQ(get_ambient_light_threshold(2).off, 0);
}

namespace {

const char kNone = '-';
const char kNight = 'N';
const char kDay = 'D';

char letter(IrAction a) { return a == IrAction::Night ? kNight : a == IrAction::Day ? kDay : kNone; }

// Ticks once per reading in automatic mode; the actions as letters.
std::string autoTicks(IrTickState& s, IrThresholds t, const std::vector<uint16_t>& readings) {
    std::string out;
    for (uint16_t r : readings) out += letter(irTick(s, 3, t, [r] { return r; }));
    return out;
}

}  // namespace

TEST(InfraredControl, AutomaticSwitchesOnTheFifthReadingInARow) {
    const IrThresholds type0{21, 19};
    struct Case {
        const char* name;
        IrThresholds t;
        std::vector<uint16_t> readings;
        const char* actions;
    };
    const Case cases[] = {
        {"dark five times", type0, {22, 22, 22, 22, 22, 22, 22}, "----N--"},
        {"in between keeps the count", type0, {22, 22, 22, 22, 20, 22}, "-----N"},
        {"exactly 21 or 19 counts neither way", type0, {21, 19, 21, 19, 21, 19}, "------"},
        {"bright five times", type0, {3, 3, 3, 3, 3}, "----D"},
        {"a bright reading restarts the dark count", type0, {22, 22, 22, 22, 3, 22, 22, 22, 22, 22}, "---------N"},
        {"dark, then bright", type0, {30, 30, 30, 30, 30, 10, 10, 10, 10, 10}, "----N----D"},
        {"unknown sensor: every positive reading is dark", IrThresholds{0, 0}, {1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
         "----N-----"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IrTickState s;
        EXPECT_EQ(autoTicks(s, c.t, c.readings), c.actions);
        EXPECT_EQ(s.appliedIrState, 3);
    }
}

TEST(InfraredControl, ManualModesApplyOncePerChange) {
    IrTickState s;
    const IrThresholds t{21, 19};
    bool read = false;
    auto sensor = [&] {
        read = true;
        return uint16_t{30};
    };
    EXPECT_EQ(irTick(s, 2, t, sensor), IrAction::Night);
    EXPECT_EQ(irTick(s, 2, t, sensor), IrAction::None);
    EXPECT_EQ(irTick(s, 1, t, sensor), IrAction::Day);
    EXPECT_EQ(irTick(s, 1, t, sensor), IrAction::None);
    EXPECT_FALSE(read);
    // Automatic after night had been switched on automatically: choosing night
    // by hand applies it once more.
    EXPECT_EQ(autoTicks(s, t, {30, 30, 30, 30, 30}), "----N");
    EXPECT_EQ(irTick(s, 2, t, sensor), IrAction::Night);
    EXPECT_EQ(s.darkCount, 0);
    EXPECT_EQ(s.brightCount, 0);
}

namespace {

// One started device service per program (the media device and the
// simulated camera exist once per process), over a board with the infrared
// LED line, its PWM chip, the motor chip's spidev file and the light sensor.
// Its timer does not tick by itself: the tests drive the ticks.
struct World {
    World() {
        device_test::fakeGpioLine(board, 54);
        device_test::fakeGpioLine(board, 55);
        device_test::fakePwm(board, 8);
        board.write("/dev/spidev0.0", "");
        clock->setAutoAdvance(true);  // start-up's and the IR-cut pulse's waits pass at once
        platform::setClock(clock);
        auto& service = VktPlatformDeviceService::getInstance();
        service.setInfraredPeriod(std::chrono::hours(1));
        service.startService();
    }
    device_test::BoardRoot board;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

World& world() {
    static World w;
    return w;
}

class InfraredService : public ::testing::Test {
protected:
    void SetUp() override {
        setAdc(500);
        // Day applied and both counts at 0, whatever the test before left.
        service.setIrMode(IR_MODE_OFF);
        service.irTimerTick();
    }
    void setAdc(int raw) { board.write("/sys/bus/iio/devices/iio:device0/in_voltage1_raw", std::to_string(raw) + "\n"); }
    std::string spiTail(std::size_t pairs) {
        std::string all = board.read("/dev/spidev0.0");
        return all.size() < 2 * pairs ? all : all.substr(all.size() - 2 * pairs);
    }
    int imageEffect() { return platform::sim::SimulatedCamera::instance().imageEffect(); }

    device_test::BoardRoot& board = world().board;
    VktPlatformDeviceService& service = VktPlatformDeviceService::getInstance();
};

}  // namespace

TEST_F(InfraredService, StartSetsUpTheLedOutputAndTheMotorChip) {
    EXPECT_EQ(board.read("/sys/class/gpio/gpio55/value"), "0");
    EXPECT_EQ(board.read("/sys/class/gpio/gpio54/value"), "1");
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip8/pwm0/period"), "10000");
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip8/pwm0/enable"), "1");
    EXPECT_GE(board.read("/dev/spidev0.0").size(), 38u);  // the register set-up
}

TEST_F(InfraredService, FiveDarkReadingsSwitchToNightAndFiveBrightOnesBack) {
    service.setIrMode(IR_MODE_AUTO);
    ASSERT_EQ(service.getRldrSensorType(), 1);  // the default board's sensor: thresholds 25 and 23
    setAdc(1000);                                // 29 kohm: dark
    EXPECT_EQ(service.get_Rldr(), 29);
    for (int i = 0; i < 4; ++i) service.irTimerTick();
    EXPECT_EQ(board.read("/sys/class/gpio/gpio55/value"), "0");
    EXPECT_EQ(imageEffect(), 0);
    service.irTimerTick();
    EXPECT_EQ(board.read("/sys/class/gpio/gpio55/value"), "1");
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip8/pwm0/duty_cycle"), "8000");
    EXPECT_EQ(spiTail(2), std::string("\x91\x86\x91\x06", 4));
    EXPECT_EQ(imageEffect(), 1);

    setAdc(500);  // 3 kohm: bright
    for (int i = 0; i < 4; ++i) service.irTimerTick();
    EXPECT_EQ(board.read("/sys/class/gpio/gpio55/value"), "1");
    service.irTimerTick();
    EXPECT_EQ(board.read("/sys/class/gpio/gpio55/value"), "0");
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip8/pwm0/duty_cycle"), "0");
    EXPECT_EQ(spiTail(2), std::string("\x91\x8A\x91\x06", 4));
    EXPECT_EQ(imageEffect(), 0);
}

TEST_F(InfraredService, LightModeEvents) {
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    struct Case {
        uint8_t lightMode;
        int irMode;
    };
    service.setIrMode(IR_MODE_AUTO);
    // Unknown light modes leave the infrared mode as it was.
    for (const Case& c : {Case{2, IR_MODE_OFF}, Case{3, IR_MODE_ON}, Case{0, IR_MODE_ON}, Case{1, IR_MODE_AUTO},
                          Case{4, IR_MODE_AUTO}}) {
        SCOPED_TRACE(static_cast<int>(c.lightMode));
        EXPECT_EQ(center->emit("light_control", c.lightMode), 1);
        device_test::EventLog::waitIdle();
        EXPECT_EQ(service.getIrMode(), c.irMode);
        EXPECT_EQ(RURaDizo::NSQmTools::QmVktConfig::getInstance().getIrMode(), c.irMode);
    }
}

TEST_F(InfraredService, DoubleClickCyclesNightAutomaticDay) {
    device_test::EventLog events({});
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    service.setIrMode(IR_MODE_AUTO);
    struct Case {
        int irMode;
        const char* prompt;
    };
    int n = 0;
    for (const Case& c : {Case{IR_MODE_OFF, "/oem/usr/etc/day_mode.wav"}, Case{IR_MODE_ON, "/oem/usr/etc/night_mode.wav"},
                          Case{IR_MODE_AUTO, "/oem/usr/etc/auto_night_mode.wav"}}) {
        SCOPED_TRACE(c.prompt);
        ++n;
        EXPECT_EQ(center->emit("VKT_BT_DOUBLE_CLICK"), 1);
        ASSERT_TRUE(events.waitFor(std::string("play_voice:") + c.prompt, 1));
        EXPECT_EQ(service.getIrMode(), c.irMode);
    }
}

// The motor chip behind the started service: "motor_controll" (1, 90) reaches
// axis 0 (the IR-cut filter shares the chip).
TEST_F(InfraredService, MotorControlEventMovesAxisZero) {
    const std::size_t before = board.read("/dev/spidev0.0").size();
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    EXPECT_EQ(center->emit("motor_controll", uint8_t{1}, uint16_t{90}), 1);
    ASSERT_TRUE(device_test::waitUntil([&] { return board.read("/dev/spidev0.0").size() >= before + 18; }));
    const std::string move = board.read("/dev/spidev0.0").substr(before, 18);
    EXPECT_EQ(move, std::string("\x82\x83\x88\x00\x89\x00\x82\x8B\x84\x07\x85\x6A\x8B\x7F\x8C\x1F\x84\x87", 18));
}
