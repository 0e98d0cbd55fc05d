// The device service's peripherals: infrared LEDs with the day/night timer,
// the motor chip and IR-cut filter, and the button.
#include <string>

#include "Util/logger.h"
#include "adc/adc.h"
#include "button/vkt_input_module.h"
#include "event/notice_center.h"
#include "event/timer_service.h"
#include "motor/tmi8150b_motor.h"
#include "pwm/pwm.h"
#include "qm_peripheral_gpio/qm_peri_gpio.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"

namespace RURaDizo {
namespace NSQmService {

namespace {

constexpr int kMotorEnableLine = 54;
constexpr int kIrLedEnableLine = 55;
constexpr int kLightSensorAdcChannel = 1;
// 8000 of the 10000 ns period drives the LEDs at 80 % while in night mode.
constexpr int kIrLedNightDuty = 8000;  // of a 10000 ns period
const char* const kMotorDevice = "/dev/spidev0.0";
constexpr uint32_t kMotorSpiHz = 4000000;

}  // namespace

// The enable line is pulled low before the PWM chip is set up, so the LEDs start off. irLedPwmChip
// must already be chosen by configDevice, which startService runs inside initDevice before this
// call.
void VktPlatformDeviceService::init_ir_led_output() {
    NSQmTools::QmPeriSysGPIO::getInstance()->set_level(kIrLedEnableLine, 0);
    NSQmTools::init_pwm(irLedPwmChip);
}

void VktPlatformDeviceService::init_motor() {
    // The motor enable line is raised before the chip is initialised over SPI at 4 MHz.
    NSQmTools::QmPeriSysGPIO::getInstance()->set_level(kMotorEnableLine, 1);
    // Also on boards without motors: the same chip drives the IR-cut filter.
    NSQmTools::Tmi8150b_Xdy24Byj48::getInstance().init(kMotorDevice, kMotorSpiHz);
    // motorListening keeps a second start from registering a duplicate "motor_controll" handler,
    // while the chip itself is still re-initialised on every call.
    if (motorListening) return;
    motorListening = true;
    NS_ZToolKit::QmNoticeCenter::getInstance()->addListener(
        this, "motor_controll", [this](uint8_t direction, uint16_t degrees) { onMotorControl(direction, degrees); });
}

void VktPlatformDeviceService::onMotorControl(uint8_t direction, uint16_t degrees) {
    PrintI("motor controll: %d degree: %d", direction, degrees);
    // Directions 1 to 4 map to the driver's 0 to 3 (direction 3 moves as 2). Any other direction
    // is logged and dropped.
    if (direction >= 1 && direction <= 4) NSQmTools::Tmi8150b_Xdy24Byj48::getInstance().move(direction - 1u, degrees);
}

void VktPlatformDeviceService::init_irled() {
    // Needs rldrSensorType from the hardware variant, which initDevice settles before startService
    // calls this.
    irMode = NSQmTools::QmVktConfig::getInstance().getIrMode();
    irThresholds = get_ambient_light_threshold(rldrSensorType);
    // irPeriod is used twice: in microseconds as the repeat interval, and in nanoseconds to place
    // the first run one period from now. A 2 s period gives 2000000 us and a first run 2000000000
    // ns ahead.
    const uint64_t periodUs = static_cast<uint64_t>(std::chrono::microseconds(irPeriod).count());
    const int64_t due = NS_ZToolKit::NS_Timer::TimerDispatcher::nowNs() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(irPeriod).count();
    // The id is kept so stopService and the destructor can cancel the timer and wait for it.
    irTimerId = NS_ZToolKit::TimerService::getDefaultTimerService()->getTimer()->addTimer(
        [this](int) { irTimerTick(); }, 1, due, periodUs);
}

void VktPlatformDeviceService::irTimerTick() {
    // irTick holds the day/night state across ticks and gets the light sensor read as a callable
    // rather than a value. The mode is reloaded on every tick, so a setIrMode call takes effect on
    // the next tick. Hardware is touched only when the action is Day or Night.
    IrAction action = irTick(irTickState, irMode.load(), irThresholds, [this] { return get_Rldr(); });
    if (action != IrAction::None) applyIrState(action == IrAction::Night);
}

// Night turns the LED enable line on, sets 80 % duty, sets the IR-cut filter and switches the ISP
// to black and white; day reverses all four.
void VktPlatformDeviceService::applyIrState(bool night) {
    // Each step's failure is logged by its driver; the others still run.
    NSQmTools::QmPeriSysGPIO::getInstance()->set_level(kIrLedEnableLine, night ? 1 : 0);
    NSQmTools::set_duty_cycle(irLedPwmChip, night ? kIrLedNightDuty : 0);
    NSQmTools::Tmi8150b_Xdy24Byj48::getInstance().setIrCut(night);
    NSQmTools::QmRv1106Dev::getInstance().set_ie_mode(night ? 1 : 0);
}

uint16_t VktPlatformDeviceService::get_Rldr() {
    // The raw ADC reading of channel 1 is converted with the conversion for this board's light
    // sensor type.
    return rldrFromAdc(NSQmTools::getAdc(kLightSensorAdcChannel), rldrSensorType);
}

void VktPlatformDeviceService::onLightControl(uint8_t cameraMode) {
    // Camera modes map to IR modes: AUTO to AUTO, DAY to OFF (LEDs off), NIGHT to ON. setIrMode
    // stores the mode, and the next IR tick applies it.
    switch (cameraMode) {
    case CAMERA_MODE_AUTO:
        PrintI("Camera mode: AUTO");
        setIrMode(IR_MODE_AUTO);
        break;
    case CAMERA_MODE_DAY:
        PrintI("Camera mode: DAY");
        setIrMode(IR_MODE_OFF);
        break;
    case CAMERA_MODE_NIGHT:
        PrintI("Camera mode: NIGHT");
        setIrMode(IR_MODE_ON);
        break;
    default:
        PrintI("Unknown camera mode");
        break;
    }
}

void VktPlatformDeviceService::onDoubleClick() {
    PrintW("!!!!! DOUBLE CLICK, CHANGE IR MODE !!!!!");
    int next;
    const char* prompt;
    // The button cycles OFF, ON, AUTO, then back to OFF. The voice prompt names the mode just
    // chosen and goes out as a "play_voice" event, which initDevice routes to the media device.
    switch (irMode.load()) {
    case IR_MODE_OFF:
        next = IR_MODE_ON;
        prompt = "/oem/usr/etc/night_mode.wav";
        break;
    case IR_MODE_ON:
        next = IR_MODE_AUTO;
        prompt = "/oem/usr/etc/auto_night_mode.wav";
        break;
    case IR_MODE_AUTO:
        next = IR_MODE_OFF;
        prompt = "/oem/usr/etc/day_mode.wav";
        break;
    // An unknown stored mode changes nothing and plays no prompt.
    default:
        PrintI("Unknown camera mode");
        return;
    }
    setIrMode(next);
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("play_voice", std::string(prompt));
}

void VktPlatformDeviceService::init_button() {
    // The new module is stored before it is started, so buttonModule always refers to the module
    // that runs.
    auto button = std::make_shared<NSQmModule::VktInputModule>();
    buttonModule = button;  // drops (and stops) a previous one
    button->start();
}

}  // namespace NSQmService
}  // namespace RURaDizo
