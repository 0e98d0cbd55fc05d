#pragma once

#include <array>
#include <cstdint>

namespace RURaDizo {
namespace NSQmTools {

// One hardware variant, told apart by the serial number in the version chip.
struct sHwVariant {
    int32_t lowestSerial;   // inclusive
    int32_t highestSerial;  // inclusive
    const char* hwVersion;  // reported hardware version
    int32_t lightSensorType;  // 0 or 1: selects the infrared control's thresholds
    bool hasMotor;
    const char* model;
};

// Ascending, non-overlapping ranges. Constant-initialised, so it is complete
// before any constructor of the program runs.
inline constexpr std::array<sHwVariant, 12> hwVariantTable{{
    {1, 5100, "ZR.1.0.0", 0, true, "Kestrel"},
    {5201, 7200, "ZR.1.1.0", 1, false, "Kestrel-R2"},
    {7201, 12200, "ZR.1.0.1", 1, true, "Kestrel"},
    {13000, 23049, "ZR.1.1.0", 1, false, "Kestrel-R2"},
    {23100, 27099, "ZR.1.1.0", 1, false, "Kestrel-R2"},
    {27200, 31199, "ZR.1.1.0", 1, false, "Kestrel-R2"},
    {31200, 34199, "ZR.1.0.1", 1, true, "Kestrel"},
    {34200, 39699, "ZR.1.1.0", 1, false, "Kestrel-R2"},
    {39700, 45199, "ZR.1.1.0", 1, false, "Kestrel-R2"},
    {50000, 55499, "ZR.1.1.0", 1, false, "Kestrel-R2"},
    {55500, 60999, "ZR.1.1.0", 1, false, "Kestrel-R2"},
    {1000030, 1000229, "ZR.1.1.1", 1, false, "Kestrel-E1"},
}};

// Every serial number that no row covers. Its own range 0..0 is never
// matched: serial 0 gets it because no row covers 0.
inline constexpr sHwVariant defaultHwVariant{0, 0, "ZR.", 1, false, "Kestrel."};

// The first row whose range holds the serial number (signed comparison), else
// the default row.
constexpr const sHwVariant& lookupHwVariant(int32_t serial) {
    for (const auto& row : hwVariantTable) {
        if (row.lowestSerial <= serial && serial <= row.highestSerial) return row;
    }
    return defaultHwVariant;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
