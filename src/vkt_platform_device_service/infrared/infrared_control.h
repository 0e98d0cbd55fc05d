#pragma once

#include <cstdint>
#include <functional>

namespace RURaDizo {
namespace NSQmService {

// Light-sensor thresholds in kilo-ohm: darker than `on` counts as dark,
// brighter than `off` as bright. Both 0 for an unknown sensor type.
struct IrThresholds {
    uint16_t on = 0;
    uint16_t off = 0;
};
IrThresholds get_ambient_light_threshold(int lightSensorType);

// The light sensor's resistance in kilo-ohm from a raw reading of the 10-bit,
// 1.8 V ADC.
uint16_t rldrFromAdc(unsigned raw, int lightSensorType);

enum class IrAction { None, Night, Day };

// What the 2 s day/night tick has done so far.
struct IrTickState {
    int appliedIrState = 0;  // 0 nothing yet, else the infrared mode last acted on
    uint8_t darkCount = 0;
    uint8_t brightCount = 0;
};

// One tick: a manual mode applies once per change; automatic switches on the
// fifth reading in a row on one side. readRldr is called in automatic mode only.
IrAction irTick(IrTickState& state, int irMode, IrThresholds thresholds, const std::function<uint16_t()>& readRldr);

}  // namespace NSQmService
}  // namespace RURaDizo
