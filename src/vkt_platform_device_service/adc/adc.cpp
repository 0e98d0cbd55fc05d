/*
 * Reads one raw sample from a sysfs IIO voltage channel and returns it as an unsigned number, with
 * 0 for any failure.
 */
#include "adc/adc.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Util/logger.h"
#include "platform/board_path.h"

namespace RURaDizo {
namespace NSQmTools {

unsigned getAdc(int channel) {
    const std::string path = "/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(channel) + "_raw";
    std::FILE* f = std::fopen(platform::boardPath(path).c_str(), "r");
    if (f == nullptr) {
        PrintE("Error: Could not open file %s\n", path.c_str());
        return 0;
    }
    char line[64] = {};
    const bool got = std::fgets(line, sizeof(line), f) != nullptr;
    std::fclose(f);
    // atoi stops at the trailing newline and gives 0 for text that is not a number, so such a line
    // also reads as 0.
    return got ? static_cast<unsigned>(std::atoi(line)) : 0;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
