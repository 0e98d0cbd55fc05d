#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "led/vkt_led_indicate.h"
#include "platform/clock.h"

namespace RURaDizo {
namespace NSQmTools {

// The state machine behind VKTLedIndicate: one chain of one-shot timers,
// each step writing the LED line and arming the next.
class LedBlinker {
public:
    struct Environment {
        // Writes the LED line (GPIO 56).
        std::function<void(int level)> setLevel;
        // Arms a one-shot timer; the step gets the timer's id. Returns the id.
        std::function<int(std::chrono::milliseconds delay, std::function<void(int id)> step)> schedule;
        // Cancels a timer and waits until it can no longer run.
        std::function<void(int id)> cancel;
    };
    static Environment defaultEnvironment();

    explicit LedBlinker(Environment env);
    ~LedBlinker();
    LedBlinker(const LedBlinker&) = delete;
    LedBlinker& operator=(const LedBlinker&) = delete;

    void set_state(int state, int holdSeconds);

    // For tests.
    int currentState();

private:
    void start_state(int state, int holdSeconds);  // LED mutex held
    void arm(int state);                           // LED mutex held
    void onTimer(int state, int id);
    int blink(int state);  // returns the level written

    Environment env;
    std::mutex mutex;
    int currentStateValue = LED_STATE_NORMAL;
    int currentHold = 0;
    platform::Clock::steady_time stateStart;
    int pendingState = LED_STATE_NORMAL;
    int pendingHold = 0;
    bool idle = true;
    bool stopped = false;
    int timerId = -1;
    // Touched only by the running chain.
    int scanningPhase = 0;
    int disconnectedPhase = 0;
    int connectedPhase = 0;
    int normalLevel = 0;
};

}  // namespace NSQmTools
}  // namespace RURaDizo
