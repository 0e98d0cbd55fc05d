#pragma once

#include <functional>

namespace RURaDizo {
namespace NSQmService {

class VktPlatformDeviceService;

// Every call the device service makes into a module that is not in this tree
// yet, or into a service on a floor above it. Each does the least its caller
// needs; the owner of the behaviour fills in the body when it lands. Nothing
// else in the device service reaches those modules.
namespace device_hooks {

// Infrared LED output: GPIO 55 to level 0, then the PWM chip exported with
// period 10000, duty 0 and enabled. Until the drivers land: nothing.
void initIrLedOutput(int pwmChip);

// GPIO 54 to level 1, the motor chip on "/dev/spidev0.0" at 4 MHz, and the
// "motor_controll" listener. Until the motor driver lands: nothing.
void initMotor(VktPlatformDeviceService& service);

// The 2 s day/night timer and the "light_control" and "VKT_BT_DOUBLE_CLICK"
// listeners. Returns the timer's id, -1 when none was started.
int startInfraredControl(VktPlatformDeviceService& service);

// The light-sensor reading in kilo-ohms (get_Rldr). Until the ADC driver
// lands: 0, which reads as bright.
unsigned short readLightSensor(int rldrSensorType);

// Creates and starts the button module. Until it lands: nothing.
void initButton();

// KorvaRTSP::SetProcessingVideoStream, around a resolution change. The RTSP
// service lives above this floor, so it installs its call here when it starts;
// with none installed the call does nothing.
void setRtspProcessingVideoStreamHandler(std::function<void(bool)> handler);
void rtspSetProcessingVideoStream(bool processing);

}  // namespace device_hooks
}  // namespace NSQmService
}  // namespace RURaDizo
