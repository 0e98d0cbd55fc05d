/*
 * Checks the hardware-variant table, which maps a serial number to a row giving a hardware
 * version, a light-sensor type, a motor flag and a model. lookupHwVariant finds the row whose
 * range contains the serial, and any serial outside every range, INT32_MIN and INT32_MAX included,
 * gets defaultHwVariant. The first test probes both ends of each range and the gaps between them.
 * The second checks that the ranges ascend without overlapping and that a lookup can be evaluated
 * at compile time.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "hw_variant.h"

using RURaDizo::NSQmTools::defaultHwVariant;
using RURaDizo::NSQmTools::hwVariantTable;
using RURaDizo::NSQmTools::lookupHwVariant;

TEST(HwVariantTable, BoundarySerialNumbers) {
    struct Case {
        int32_t serial;
        const char* hw;
        int32_t sensor;
        bool motor;
        const char* model;
    } cases[] = {
        {INT32_MIN, "ZR.", 1, false, "Kestrel."},
        {-1, "ZR.", 1, false, "Kestrel."},
        {0, "ZR.", 1, false, "Kestrel."},
        {1, "ZR.1.0.0", 0, true, "Kestrel"},
        {5000, "ZR.1.0.0", 0, true, "Kestrel"},
        {5100, "ZR.1.0.0", 0, true, "Kestrel"},
        {5101, "ZR.", 1, false, "Kestrel."},
        {5200, "ZR.", 1, false, "Kestrel."},
        {5201, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {7200, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {7201, "ZR.1.0.1", 1, true, "Kestrel"},
        {12200, "ZR.1.0.1", 1, true, "Kestrel"},
        {12201, "ZR.", 1, false, "Kestrel."},
        {12999, "ZR.", 1, false, "Kestrel."},
        {13000, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {23049, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {23050, "ZR.", 1, false, "Kestrel."},
        {23100, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {27100, "ZR.", 1, false, "Kestrel."},
        {27200, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {31199, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {31200, "ZR.1.0.1", 1, true, "Kestrel"},
        {34199, "ZR.1.0.1", 1, true, "Kestrel"},
        {34200, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {45199, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {45200, "ZR.", 1, false, "Kestrel."},
        {49999, "ZR.", 1, false, "Kestrel."},
        {50000, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {60999, "ZR.1.1.0", 1, false, "Kestrel-R2"},
        {61000, "ZR.", 1, false, "Kestrel."},
        {1000029, "ZR.", 1, false, "Kestrel."},
        {1000030, "ZR.1.1.1", 1, false, "Kestrel-E1"},
        {1000229, "ZR.1.1.1", 1, false, "Kestrel-E1"},
        {1000230, "ZR.", 1, false, "Kestrel."},
        {INT32_MAX, "ZR.", 1, false, "Kestrel."},
    };
    // The serial is streamed into every failure message, so a wrong boundary is named directly.
    for (const auto& c : cases) {
        const auto& row = lookupHwVariant(c.serial);
        EXPECT_EQ(std::string(c.hw), row.hwVersion) << c.serial;
        EXPECT_EQ(c.sensor, row.lightSensorType) << c.serial;
        EXPECT_EQ(c.motor, row.hasMotor) << c.serial;
        EXPECT_EQ(std::string(c.model), row.model) << c.serial;
    }
}

TEST(HwVariantTable, RangesAscendWithoutOverlap) {
    for (std::size_t i = 0; i < hwVariantTable.size(); ++i) {
        EXPECT_LE(hwVariantTable[i].lowestSerial, hwVariantTable[i].highestSerial);
        // Strictly ascending, disjoint ranges mean a serial matches at most one row. For example,
        // 5100 and 5201 fall in neighbouring rows, while 5101 to 5200 fall back to the default.
        if (i > 0) EXPECT_LT(hwVariantTable[i - 1].highestSerial, hwVariantTable[i].lowestSerial);
    }
    // Usable in constant expressions: complete before anything runs.
    static_assert(lookupHwVariant(5201).hasMotor == false, "");
    static_assert(&lookupHwVariant(0) == &defaultHwVariant, "");
}
