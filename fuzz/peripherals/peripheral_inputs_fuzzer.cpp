// What the peripherals read from the kernel: the light sensor's ADC file (and
// the resistance computed from it for each sensor type), a GPIO value file,
// and input-event records. The first byte picks the input, the rest is it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "adc/adc.h"
#include "infrared/infrared_control.h"
#include "qm_peripheral_gpio/qm_peri_gpio.h"
#include "qm_peripheral_input/qm_peri_input.h"

namespace {

// Makes the temporary board root once, on first call, and exports it as CAMERA_BOARD_ROOT before
// any file is written; later calls return the same path.
std::string boardRoot() {
    static std::string root = [] {
        char tmpl[] = "/tmp/peripheral_fuzz_XXXXXX";
        std::string r = mkdtemp(tmpl);
        setenv("CAMERA_BOARD_ROOT", r.c_str(), 1);
        std::string path = r;
        // path grows with each +=, so the mkdir calls make one nested level at a time (sys,
        // sys/class, sys/class/gpio, sys/class/gpio/gpio55), since mkdir does not create parents.
        for (const char* d : {"/sys", "/class", "/gpio", "/gpio55"}) mkdir((path += d).c_str(), 0755);
        // Restarts from the root for the second chain; mkdir of the existing /sys fails and is
        // ignored.
        path = r;
        for (const char* d : {"/sys", "/bus", "/iio", "/devices", "/iio:device0"}) mkdir((path += d).c_str(), 0755);
        return r;
    }();
    return root;
}

// Opening with "wb" truncates, so the file holds exactly this input's bytes.
void put(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen((boardRoot() + path).c_str(), "wb");
    if (f == nullptr) abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // E.g. a first byte of 5 picks 5 % 3 = 2, the input-event reader; the pointer and size then
    // skip that byte.
    const uint8_t which = data[0] % 3;
    ++data;
    --size;
    using namespace RURaDizo;
    switch (which) {
    case 0: {
        put("/sys/bus/iio/devices/iio:device0/in_voltage1_raw", data, size);
        const unsigned raw = NSQmTools::getAdc(1);
        for (int type : {0, 1, 2}) (void)NSQmService::rldrFromAdc(raw, type);
        break;
    }
    case 1:
        put("/sys/class/gpio/gpio55/value", data, size);
        (void)NSQmTools::QmPeriSysGPIO::getInstance()->get_level(55);
        break;
    default: {
        // One state carries across all records of an input, and starts fresh for each input.
        NSQmService::IrTickState state;
        // Only whole records are read; a trailing partial record is ignored.
        for (size_t i = 0; i + NSQmTools::kQmInputEventSize <= size; i += NSQmTools::kQmInputEventSize) {
            NSQmTools::sQmInputEvent e = NSQmTools::decodeInputEvent(data + i);
            uint8_t back[NSQmTools::kQmInputEventSize];
            NSQmTools::encodeInputEvent(e, back);
            // The decoded event must encode back to the identical bytes, or the run aborts.
            for (size_t b = 0; b < sizeof(back); ++b) {
                if (back[b] != data[i + b]) abort();
            }
            const auto reading = static_cast<uint16_t>(e.value);
            (void)NSQmService::irTick(state, e.type % 4, {e.code, static_cast<uint16_t>(e.code / 2)},
                                      [reading] { return reading; });
        }
        break;
    }
    }
    return 0;
}
