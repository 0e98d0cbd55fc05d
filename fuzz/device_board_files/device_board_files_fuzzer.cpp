// The files the device service reads at start-up and for its status: the
// version chip (and what the service makes of its decoded data),
// "/mnt/sdcard/video_cfg" (on the user's card), the thermal zone and the mount
// table; and what the peripherals read from the kernel: the light sensor's ADC
// file (with the resistance computed for each sensor type), a GPIO value, and
// input-event records. The first byte picks the input, the rest is its content.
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
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::VktPlatformDeviceService;

namespace {

std::string boardRoot() {
    static std::string root = [] {
        char tmpl[] = "/tmp/device_fuzz_XXXXXX";
        std::string r = mkdtemp(tmpl);
        setenv("CAMERA_BOARD_ROOT", r.c_str(), 1);
        for (const char* d : {"/sys", "/sys/class", "/sys/class/spi_master", "/sys/class/spi_master/spi2",
                              "/sys/class/spi_master/spi2/spi2.0", "/mnt", "/mnt/sdcard", "/sys/class/thermal",
                              "/sys/class/thermal/thermal_zone0", "/sys/class/gpio",
                              "/sys/class/gpio/gpio55", "/sys/bus", "/sys/bus/iio", "/sys/bus/iio/devices",
                              "/sys/bus/iio/devices/iio:device0", "/proc", "/sys/class/block",
                              "/sys/class/block/mmcblk0"}) {
            mkdir((r + d).c_str(), 0755);
        }
        return r;
    }();
    return root;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen((boardRoot() + path).c_str(), "wb");
    if (f == nullptr) abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static VktPlatformDeviceService service;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    switch (data[0] % 7) {
    case 0: {
        put("/sys/class/spi_master/spi2/spi2.0/version", body, length);
        auto chip = VktPlatformDeviceService::readVersionChip();
        if (!chip.present || chip.bytesRead != static_cast<int>(length < 128 ? length : 128)) abort();
        if (chip.otpNotBurned != (chip.serialNumber == -1)) abort();
        VktPlatformDeviceService::decodeVersionChip(body, static_cast<int>(length));
        service.init_fingerPrint();
        service.ReadHwVersionFromCamera();
        break;
    }
    case 1: {
        put("/mnt/sdcard/video_cfg", body, length);
        int quality = 6;
        bool ok = service.checkVideoInitCfgFileVideoMode(quality);
        if (ok ? (quality < 5 || quality > 7) : quality != 6) abort();
        break;
    }
    case 2:
        put("/sys/class/thermal/thermal_zone0/temp", body, length);
        service.getMcuTemperature();
        break;
    case 3: {
        put("/sys/bus/iio/devices/iio:device0/in_voltage1_raw", body, length);
        const unsigned raw = RURaDizo::NSQmTools::getAdc(1);
        for (int type : {0, 1, 2}) RURaDizo::NSQmService::rldrFromAdc(raw, type);
        break;
    }
    case 4:
        put("/sys/class/gpio/gpio55/value", body, length);
        RURaDizo::NSQmTools::QmPeriSysGPIO::getInstance()->get_level(55);
        break;
    case 5: {
        using namespace RURaDizo;
        NSQmService::IrTickState state;
        constexpr size_t kRecord = NSQmTools::kQmInputEventSize;
        for (size_t i = 0; i + kRecord <= length; i += kRecord) {
            NSQmTools::sQmInputEvent e = NSQmTools::decodeInputEvent(body + i);
            uint8_t back[kRecord];
            NSQmTools::encodeInputEvent(e, back);
            for (size_t b = 0; b < kRecord; ++b) {
                if (back[b] != body[i + b]) abort();
            }
            const auto reading = static_cast<uint16_t>(e.value);
            NSQmService::irTick(state, e.type % 4, {e.code, static_cast<uint16_t>(e.code / 2)},
                                [reading] { return reading; });
        }
        break;
    }
    default: {
        // '@' stands for the board root, so that a line can name the card's mount point.
        std::string table;
        for (size_t i = 0; i < length; ++i) {
            if (body[i] == '@')
                table += boardRoot();
            else
                table += static_cast<char>(body[i]);
        }
        put("/proc/mounts", reinterpret_cast<const uint8_t*>(table.data()), table.size());
        service.isSdCardMounted(true);
        break;
    }
    }
    return 0;
}
