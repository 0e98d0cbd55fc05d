/*
 * Sets up channel pwm0 of a sysfs PWM chip. Each setter first makes sure the channel is exported,
 * then writes the decimal value into the attribute file. Every path passes through
 * platform::boardPath before it is opened.
 */
#include "pwm/pwm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Util/logger.h"
#include "platform/board_path.h"

namespace RURaDizo {
namespace NSQmTools {

namespace {

std::string chipPath(int chip, const std::string& leaf) {
    return "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/" + leaf;
}

// Export failure and write failure both return false and log the same message.
bool setAttribute(int chip, const char* name, int value) {
    if (!export_pwm(chip, true) || !write_value(chipPath(chip, std::string("pwm0/") + name), value)) {
        PrintE("set pwmchip%d %s: %d failed", chip, name, value);
        return false;
    }
    return true;
}

}  // namespace

bool write_value(const std::string& path, int value) {
    int fd = ::open(platform::boardPath(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        PrintE("open %s failed", path.c_str());
        return false;
    }
    const std::string text = std::to_string(value);
    ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    // Any non-negative byte count is taken as success.
    return n >= 0;
}

bool export_pwm(int chip, bool doExport) {
    struct stat st {};
    // The presence of the pwm0 directory decides; when it already matches the request, nothing is
    // written.
    const bool present = ::stat(platform::boardPath(chipPath(chip, "pwm0")).c_str(), &st) == 0;
    if (present == doExport) return true;
    const char* verb = doExport ? "export" : "unexport";
    // Writes "0", the channel number, into the chip's export or unexport file.
    if (!write_value(chipPath(chip, verb), 0)) {
        PrintE("%s pwmchip%d failed", verb, chip);
        return false;
    }
    return true;
}

bool set_period(int chip, int value) { return setAttribute(chip, "period", value); }
bool set_duty_cycle(int chip, int value) { return setAttribute(chip, "duty_cycle", value); }
bool set_enable(int chip, int value) { return setAttribute(chip, "enable", value); }

// The results of the three setters are ignored; setAttribute logs each failure.
bool init_pwm(int chip) {
    if (!export_pwm(chip, true)) return false;
    set_period(chip, 10000);
    set_duty_cycle(chip, 0);
    set_enable(chip, 1);
    return true;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
