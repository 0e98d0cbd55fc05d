#include "led/vkt_led_indicate.h"

#include "Util/logger.h"
#include "event/timer_service.h"
#include "led/led_blinker.h"
#include "qm_peripheral_gpio/qm_peri_gpio.h"

namespace RURaDizo {
namespace NSQmTools {

namespace {

constexpr int kLedLine = 56;

// Any value outside 0..3 becomes normal, which also keeps the kNames lookup in start_state in
// range.
int normalised(int state) { return state >= LED_STATE_SCANNING && state <= LED_STATE_NORMAL ? state : LED_STATE_NORMAL; }

LedBlinker& processLed() {
    // Built on the first set_state call; the lambdas scheduled by arm capture this object.
    static LedBlinker led(LedBlinker::defaultEnvironment());
    return led;
}

}  // namespace

void VKTLedIndicate::set_state(int state, int holdSeconds) { processLed().set_state(state, holdSeconds); }

LedBlinker::Environment LedBlinker::defaultEnvironment() {
    // Made first, so the timer service outlives the process's LED.
    auto* timers = NS_ZToolKit::TimerService::getDefaultTimerService();
    auto gpio = QmPeriSysGPIO::getInstance();
    Environment env;
    env.setLevel = [gpio](int level) { gpio->set_level(kLedLine, level); };
    env.schedule = [timers](std::chrono::milliseconds delay, std::function<void(int)> step) {
        // The timer is given an absolute due time: a 200 ms delay adds 200,000,000 ns to the
        // dispatcher's current time.
        const int64_t due = NS_ZToolKit::NS_Timer::TimerDispatcher::nowNs() +
                            std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
        return timers->getTimer()->addTimer(std::move(step), 0, due, 0);
    };
    env.cancel = [timers](int id) { timers->getTimer()->cancelTimer(id).wait(); };
    return env;
}

LedBlinker::LedBlinker(Environment e) : env(std::move(e)), stateStart(platform::clock().steadyNow()) {}

LedBlinker::~LedBlinker() {
    // The mutex is released before cancelling, because a step that is already running takes the
    // same mutex and cancel waits for that step to end.
    int pending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        pending = timerId;
        timerId = -1;
    }
    if (pending != -1) env.cancel(pending);
}

int LedBlinker::currentState() {
    std::lock_guard<std::mutex> lock(mutex);
    return currentStateValue;
}

// A request for the running pattern restarts its hold; any other pattern becomes the pending one
// and replaces an earlier pending request. Only the first call starts the chain; later calls
// change only the fields the chain reads.
void LedBlinker::set_state(int state, int holdSeconds) {
    state = normalised(state);
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return;
    if (state == currentStateValue) {
        stateStart = platform::clock().steadyNow();
        currentHold = holdSeconds;
    } else {
        pendingState = state;
        pendingHold = holdSeconds;
    }
    if (idle) {
        idle = false;
        start_state(state, holdSeconds);
    }
}

void LedBlinker::start_state(int state, int holdSeconds) {
    currentStateValue = state;
    currentHold = holdSeconds;
    stateStart = platform::clock().steadyNow();
    static const char* const kNames[] = {"scanning", "wifi disconnect", "wifi connect", "normal"};
    PrintI("enter %s led state", kNames[state]);
    arm(state);
}

// Each delay is how long the level written by the previous step stays. Scanning gives on 200, off
// 200, on 200, off 1000 ms, a double flash. Disconnected toggles every 200 ms, connected every 1 s
// and normal every 3 s.
void LedBlinker::arm(int state) {
    std::chrono::milliseconds delay(200);
    switch (state) {
    case LED_STATE_SCANNING:
        delay = std::chrono::milliseconds(scanningPhase == 0 ? 1000 : 200);
        break;
    case LED_STATE_WIFI_DISCONNECTED:
        delay = std::chrono::milliseconds(200);
        break;
    case LED_STATE_WIFI_CONNECTED:
        delay = std::chrono::seconds(1);
        break;
    default:
        delay = std::chrono::seconds(3);
        break;
    }
    timerId = env.schedule(delay, [this, state](int id) { onTimer(state, id); });
}

void LedBlinker::onTimer(int state, int id) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The id stays until the next arming, so a stop waits for this step.
        if (stopped || id != timerId) return;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(platform::clock().steadyNow() - stateStart).count();
        // Elapsed time is cut to whole seconds, so a hold of 5 switches at the first step 5 s or
        // more after the pattern started. The new pattern is armed without a blink here, so its
        // first level is written one delay later.
        if (elapsed >= currentHold && pendingState != state) {
            start_state(pendingState, pendingHold);
            return;
        }
    }
    // Written outside the mutex; only the running chain touches the phase counters.
    blink(state);
    std::lock_guard<std::mutex> lock(mutex);
    // If the destructor has run in the meantime, no further timer is armed.
    if (!stopped) arm(state);
}

int LedBlinker::blink(int state) {
    int level = 0;
    switch (state) {
    case LED_STATE_SCANNING:
        level = scanningPhase == 0 || scanningPhase == 2 ? 1 : 0;
        scanningPhase = (scanningPhase + 1) % 4;
        break;
    case LED_STATE_WIFI_DISCONNECTED:
        level = disconnectedPhase == 0 ? 1 : 0;
        disconnectedPhase ^= 1;
        break;
    case LED_STATE_WIFI_CONNECTED:
        level = connectedPhase == 0 ? 1 : 0;
        connectedPhase ^= 1;
        break;
    default:
        level = normalLevel;
        normalLevel ^= 1;
        break;
    }
    env.setLevel(level);
    return level;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
