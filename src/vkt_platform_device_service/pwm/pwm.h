#pragma once

#include <string>

// PWM channel pwm0 of a sysfs PWM chip. Values are sysfs units (nanoseconds
// for period and duty cycle). Each call exports the channel when needed.
namespace RURaDizo {
namespace NSQmTools {

bool write_value(const std::string& path, int value);
// export true: make pwm0 appear; false: make it go away.
bool export_pwm(int chip, bool doExport);
bool set_period(int chip, int value);
bool set_duty_cycle(int chip, int value);
bool set_enable(int chip, int value);
// Export, period 10000, duty 0, enabled. The result is the export's.
bool init_pwm(int chip);

}  // namespace NSQmTools
}  // namespace RURaDizo
