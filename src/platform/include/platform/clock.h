#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform {

// One clock for the long waits (10 s presses, 15 s and 21 s windows, midnight,
// 12 h): code that waits for seconds or more asks this clock, so tests can run
// such waits in simulated time.
class Clock {
public:
    using steady_time = std::chrono::steady_clock::time_point;
    using system_time = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual steady_time steadyNow() = 0;
    virtual system_time systemNow() = 0;
    // Sleeps until the clock reaches the deadline.
    virtual void sleepUntil(steady_time deadline) = 0;
    void sleepFor(std::chrono::nanoseconds d) { sleepUntil(steadyNow() + d); }
};

// The process's clock: the real one unless a test installed another.
Clock& clock();
// Installs a clock (nullptr restores the real one). Only for tests, before the
// code under test starts threads.
void setClock(std::shared_ptr<Clock> c);

// A clock that moves only when told. Sleepers wake when advance() passes their
// deadline; with autoAdvance on, a sleeper jumps the clock to its own deadline.
class ManualClock : public Clock {
public:
    explicit ManualClock(system_time start = system_time{} + std::chrono::hours(24 * 365 * 50));
    steady_time steadyNow() override;
    system_time systemNow() override;
    void sleepUntil(steady_time deadline) override;
    void advance(std::chrono::nanoseconds d);
    void setAutoAdvance(bool on);
    int sleepers();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::chrono::nanoseconds offset_{0};
    steady_time steadyBase_;
    system_time systemBase_;
    bool autoAdvance_ = false;
    int sleepers_ = 0;
};

}  // namespace platform
