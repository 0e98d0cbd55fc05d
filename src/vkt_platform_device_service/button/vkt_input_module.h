#pragma once

#include <atomic>
#include <memory>

#include "platform/clock.h"
#include "qm_peripheral_input/qm_peri_input.h"

namespace RURaDizo {
namespace NSQmModule {

// The camera's one button, read from input device "event0": a click emits
// "VKT_BT_CLICK" once its 1 s window has closed, a second click within the
// window "VKT_BT_DOUBLE_CLICK", and a press held 10 s or more "VKT_BT_PRESS_10S".
class VktInputModule {
public:
    VktInputModule();
    ~VktInputModule();
    VktInputModule(const VktInputModule&) = delete;
    VktInputModule& operator=(const VktInputModule&) = delete;

    // A new reader for "event0" with this module's handler (not started).
    void init();
    // init, then the reader's thread.
    void start();

    // Called on the reader thread for every record.
    void sensor_data_handler(const NSQmTools::sQmInputEvent* event);

    // For tests: click windows still open (their threads still sleeping).
    int openClickWindows() const { return shared->windows.load(); }
    // For tests: records handled so far.
    int recordsHandled() const { return handled.load(); }

private:
    // What the click-window threads share with the module; they may outlive it.
    struct Shared {
        std::atomic<bool> clickPending{false};
        std::atomic<int> windows{0};
    };

    std::shared_ptr<Shared> shared;
    std::shared_ptr<NSQmTools::QmPeriInput> reader;
    std::atomic<int> handled{0};
    // Written and read on the reader thread only.
    platform::Clock::steady_time pressTime;
    platform::Clock::steady_time lastClickTime{};
};

}  // namespace NSQmModule
}  // namespace RURaDizo
