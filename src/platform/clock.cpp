/*
 * Keeps the process-wide clock behind a mutex and provides the real and the manual
 * implementations. clock() hands out the installed instance, and setClock replaces it, with
 * nullptr giving a new real clock. ManualClock keeps one nanosecond offset that is added to both
 * its steady and its system base, so advance() moves both readings together. Sleepers wait on a
 * condition variable until the offset reaches their deadline.
 */
#include "platform/clock.h"

#include <thread>

namespace platform {

namespace {

class RealClock : public Clock {
public:
    steady_time steadyNow() override { return std::chrono::steady_clock::now(); }
    system_time systemNow() override { return std::chrono::system_clock::now(); }
    void sleepUntil(steady_time deadline) override { std::this_thread::sleep_until(deadline); }
};

// Never destroyed: loggers and other statics still ask for the time while the
// process's static objects are being torn down at exit.
std::mutex& clockMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::shared_ptr<Clock>& installed() {
    static auto* c = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
    return *c;
}

}  // namespace

Clock& clock() {
    std::lock_guard<std::mutex> lock(clockMutex());
    return *installed();
}

void setClock(std::shared_ptr<Clock> c) {
    std::lock_guard<std::mutex> lock(clockMutex());
    installed() = c ? std::move(c) : std::make_shared<RealClock>();
}

// The steady base comes from the real steady clock and the system base from the argument, so start
// plus advance(1h) reads as start+1h.
ManualClock::ManualClock(system_time start) : steadyBase_(std::chrono::steady_clock::now()), systemBase_(start) {}

Clock::steady_time ManualClock::steadyNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steadyBase_ + offset_;
}

Clock::system_time ManualClock::systemNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    return systemBase_ + std::chrono::duration_cast<system_time::duration>(offset_);
}

void ManualClock::sleepUntil(steady_time deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++sleepers_;
    cv_.notify_all();
    // With auto-advance, a base+5s clock with a deadline of base+15s jumps to base+15s and the
    // sleeper does not wait; a deadline that has already passed leaves the offset alone, so time
    // never goes back.
    if (autoAdvance_ && steadyBase_ + offset_ < deadline) {
        offset_ = deadline - steadyBase_;
        cv_.notify_all();
    }
    cv_.wait(lock, [&] { return steadyBase_ + offset_ >= deadline; });
    --sleepers_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    offset_ += d;
    cv_.notify_all();
}

void ManualClock::setAutoAdvance(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sleepers already waiting only recheck their deadline, so turning auto-advance on does not
    // move the clock for them.
    autoAdvance_ = on;
    cv_.notify_all();
}

int ManualClock::sleepers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleepers_;
}

}  // namespace platform
