#include "infrared/infrared_control.h"

#include <cmath>

#include "Util/logger.h"

namespace RURaDizo {
namespace NSQmService {

namespace {

constexpr uint8_t kSwitchCount = 5;
constexpr uint8_t kSwitched = 6;  // the count rests here until the other side resets it

}  // namespace

IrThresholds get_ambient_light_threshold(int type) {
    switch (type) {
    case 0:
        PrintI("AL threshold: %d", 21);
        return {21, 19};
    case 1:
        PrintI("AL threshold: %d", 25);
        return {25, 23};
    default:
        PrintE("Unknown RldrSensorType: %d", type);
        return {0, 0};
    }
}

uint16_t rldrFromAdc(unsigned raw, int type) {
    float v = static_cast<float>(raw * 0.0017578125);
    if (type == 1) {
        const float corrected = v - 0.41f;
        PrintW("ldr adc: %d, vout origin: %f, vout correct: %f", raw, v, corrected);
        v = corrected;
    } else if (type == 0) {
        PrintW("ldr adc: %d, vout: %f", raw, v);
    }
    const double r = v / (1.8 - v) * 10;
    // Below 0 (a corrected voltage under the offset, or over 1.8 V) reads as
    // brightest; a reading at full scale as darkest rather than wrapping.
    if (!(r > 0)) return 0;
    if (r >= 65535.0) return 0xFFFF;
    return static_cast<uint16_t>(static_cast<uint32_t>(r));
}

IrAction irTick(IrTickState& s, int mode, IrThresholds t, const std::function<uint16_t()>& readRldr) {
    if (mode == 1 || mode == 2) {  // off (day) or on (night): applied once per change
        if (s.appliedIrState == mode) return IrAction::None;
        PrintD(mode == 2 ? "IR mode ON" : "IR mode OFF");
        s.appliedIrState = mode;
        s.darkCount = s.brightCount = 0;
        return mode == 2 ? IrAction::Night : IrAction::Day;
    }
    const uint16_t r = readRldr();
    s.appliedIrState = 3;
    PrintD("IR mode AUTO. Rldr: %d kohm", r);
    if (r > t.on) {
        s.brightCount = 0;
        if (s.darkCount < kSwitchCount) ++s.darkCount;
        if (s.darkCount == kSwitchCount) {
            s.darkCount = kSwitched;
            PrintE("**********Ambient light reduction, Open IR Leds");
            return IrAction::Night;
        }
    } else if (r < t.off) {
        s.darkCount = 0;
        if (s.brightCount < kSwitchCount) ++s.brightCount;
        if (s.brightCount == kSwitchCount) {
            s.brightCount = kSwitched;
            PrintE("**********Ambient light rise, close IR Leds");
            return IrAction::Day;
        }
    }
    return IrAction::None;
}

}  // namespace NSQmService
}  // namespace RURaDizo
