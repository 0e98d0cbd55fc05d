#pragma once

#include <memory>

namespace RURaDizo {
namespace NSQmTools {

// A GPIO line: the LED, the infrared LED enable and the motor chip's enable.
class QmPeriGPIO {
public:
    virtual ~QmPeriGPIO() = default;
    // False on failure as well as for a low line.
    virtual bool get_level(int line) = 0;
    // Level 1 drives the line high; any other level drives it low.
    virtual bool set_level(int line, int level) = 0;
};

// The sysfs GPIO interface under /sys/class/gpio. Every call exports the line
// and sets its direction again, so a line that another program unexported or
// turned around is taken back.
class QmPeriSysGPIO : public QmPeriGPIO {
public:
    static std::shared_ptr<QmPeriSysGPIO> getInstance();

    bool get_level(int line) override;
    bool set_level(int line, int level) override;

    bool export_gpio(int line);
    bool set_direct(int line, bool output);
};

}  // namespace NSQmTools
}  // namespace RURaDizo
