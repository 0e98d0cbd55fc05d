#include "button/vkt_input_module.h"

#include <chrono>
#include <thread>

#include "Util/logger.h"
#include "Util/util.h"
#include "event/notice_center.h"

namespace RURaDizo {
namespace NSQmModule {

namespace {

constexpr uint16_t kKeyEvent = 1;  // EV_KEY
constexpr std::chrono::seconds kLongPress(10);
constexpr std::chrono::seconds kClickWindow(1);

}  // namespace

VktInputModule::VktInputModule() : shared(std::make_shared<Shared>()), pressTime(platform::clock().steadyNow()) {}

VktInputModule::~VktInputModule() {
    if (reader) reader->stop();
    reader.reset();
}

void VktInputModule::init() {
    if (reader) reader->stop();
    reader = std::make_shared<NSQmTools::QmPeriInput>("event0");
    shared->clickPending = false;
    reader->setCallback([this](const NSQmTools::sQmInputEvent* event) { sensor_data_handler(event); });
}

void VktInputModule::start() {
    init();
    reader->start();
}

void VktInputModule::sensor_data_handler(const NSQmTools::sQmInputEvent* event) {
    struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
    } count{handled};
    PrintI("type: %d code: %d value: %d", event->type, event->code, event->value);
    if (event->type != kKeyEvent) return;
    platform::Clock& clock = platform::clock();
    if (event->value != 0) {  // down, or held down (repeat)
        pressTime = clock.steadyNow();
        return;
    }
    const auto now = clock.steadyNow();
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    if (now - pressTime >= kLongPress) {
        PrintD("button 10s long press - factory reset");
        center->emit("VKT_BT_PRESS_10S");
        return;
    }
    // The pending click is taken in one step, so that at the window's end
    // either this release or the window's thread has it, never both.
    if (shared->clickPending.exchange(false)) {
        if (now - lastClickTime < kClickWindow) {
            PrintD("button double click - IR mode change");
            center->emit("VKT_BT_DOUBLE_CLICK");
            return;
        }
        // Its second is up but its thread has not run yet (a busy machine):
        // that click is due now, and this release opens a window of its own.
        center->emit("VKT_BT_CLICK");
        PrintD("Button click - qr code scanning start");
    }
    shared->clickPending = true;
    lastClickTime = now;
    ++shared->windows;
    // The window's thread looks only at the shared flag: a later click may
    // have taken it over, and then that click's window decides.
    // The window is a second from the release, however late its thread runs.
    std::thread([state = shared, closes = now + kClickWindow] {
        toolkit::setThreadName("button_click");
        platform::clock().sleepUntil(closes);
        if (state->clickPending.exchange(false)) {
            NS_ZToolKit::QmNoticeCenter::getInstance()->emit("VKT_BT_CLICK");
            PrintD("Button click - qr code scanning start");
        }
        --state->windows;
    }).detach();
}

}  // namespace NSQmModule
}  // namespace RURaDizo
