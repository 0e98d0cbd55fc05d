#pragma once

namespace RURaDizo {
namespace NSQmTools {

// The status LED's blink patterns.
enum eLedState : int {
    LED_STATE_SCANNING = 0,           // QR scanning
    LED_STATE_WIFI_DISCONNECTED = 1,
    LED_STATE_WIFI_CONNECTED = 2,
    LED_STATE_NORMAL = 3,             // also for any unknown value
};

// The status LED on GPIO 56; one per process.
class VKTLedIndicate {
public:
    // Requests a pattern. Another pattern already running keeps going until it
    // has run for its own hold (seconds); a request for the running pattern
    // restarts its hold. A later request replaces a waiting one. Any thread.
    static void set_state(int state, int holdSeconds);
};

}  // namespace NSQmTools
}  // namespace RURaDizo
