#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "board_root.h"
#include "test_timing.h"

namespace device_test {

// What the kernel shows for an exported GPIO line: its folder with the
// direction and value files.
inline void fakeGpioLine(const test_support::BoardRoot& board, int line, const std::string& value = "0") {
    const std::string dir = "/sys/class/gpio/gpio" + std::to_string(line);
    board.write(dir + "/direction", "in");
    board.write(dir + "/value", value);
}

// An exported pwm0 of a PWM chip, with its attribute files.
inline void fakePwm(const test_support::BoardRoot& board, int chip) {
    const std::string dir = "/sys/class/pwm/pwmchip" + std::to_string(chip);
    board.write(dir + "/export", "");
    board.write(dir + "/unexport", "");
    for (const char* leaf : {"/pwm0/period", "/pwm0/duty_cycle", "/pwm0/enable"}) board.write(dir + leaf, "");
}

// Polls until `done` holds; false when it did not within the (stretched) bound.
inline bool waitUntil(const std::function<bool()>& done, int boundMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(camera_test::bound(boundMs));
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace device_test
