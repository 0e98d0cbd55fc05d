#pragma once

// The process clock running a whole number of times faster than real time, for
// whole-program tests that need many of a service's long periods (a 15 s loop
// tick) to pass. Install it with platform::setClock before the program starts
// its threads, and leave it installed: threads of the program may still ask it
// until the process ends.

#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace test_support {

class ScaledClock : public platform::Clock {
public:
    explicit ScaledClock(int factor)
        : factor_(factor),
          steadyBase_(std::chrono::steady_clock::now()),
          systemBase_(std::chrono::system_clock::now()) {}

    steady_time steadyNow() override { return steadyBase_ + elapsed(); }
    system_time systemNow() override {
        return systemBase_ + std::chrono::duration_cast<system_time::duration>(elapsed());
    }
    void sleepUntil(steady_time deadline) override {
        auto now = steadyNow();
        if (deadline > now) std::this_thread::sleep_for((deadline - now) / factor_ + std::chrono::microseconds(1));
    }

private:
    std::chrono::steady_clock::duration elapsed() const {
        return (std::chrono::steady_clock::now() - steadyBase_) * factor_;
    }

    const int factor_;
    const steady_time steadyBase_;
    const system_time systemBase_;
};

}  // namespace test_support
