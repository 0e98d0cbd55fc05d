#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qm_peripheral_spi/qm_peri_spi.h"

namespace RURaDizo {
namespace NSQmTools {

class QmMotor {
public:
    virtual ~QmMotor() = default;
};

// The two-channel stepper driver chip on SPI. Besides the motors it switches
// the IR-cut filter, so it is set up on every board.
class Tmi8150b_Motor : public QmMotor {
public:
    // Directions: 0 axis 0 forward, 1 axis 0 back, 2 axis 1 forward, 3 axis 1 back.
    virtual void move(uint32_t direction, uint16_t degrees) = 0;
};

struct MotorCommand {
    uint32_t direction = 0;
    uint16_t degrees = 0;
};

// The chip driving two 24BYJ48-type steppers (horizontal on axis 0, vertical
// on axis 1). Each axis runs its queued moves in order on a worker of its own.
class Tmi8150b_Xdy24Byj48 : public Tmi8150b_Motor {
public:
    static constexpr uint16_t kUnknownPosition = 0xFFFF;

    static Tmi8150b_Xdy24Byj48& getInstance();

    // The process uses getInstance; tests make their own.
    Tmi8150b_Xdy24Byj48();
    ~Tmi8150b_Xdy24Byj48() override;
    Tmi8150b_Xdy24Byj48(const Tmi8150b_Xdy24Byj48&) = delete;
    Tmi8150b_Xdy24Byj48& operator=(const Tmi8150b_Xdy24Byj48&) = delete;

    void move(uint32_t direction, uint16_t degrees) override;
    float getStepAngle() const { return 0.087890625f; }
    int getStepDivider() const { return 8; }
    // Opens the chip (replacing a previous device), writes its register set-up
    // and starts the axis workers that are not running yet.
    void init(const std::string& path, uint32_t speedHz);
    int getAxisSelect() const { return 1; }
    uint16_t getHorizontalMaxDegree() const { return 350; }
    uint16_t getVerticalMaxDegree() const { return 60; }

    // Pulses the IR-cut filter to its night (on) or day position; takes 200 ms.
    void setIrCut(bool on);

    // Steps the chip makes for a move, and the time the move takes.
    uint16_t stepsFor(uint16_t degrees) const;
    static uint32_t runTimeMs(uint16_t steps);

    // The tracked position of an axis; nothing in the system sets it, so it
    // stays unknown unless a test sets it.
    void setPosition(int axis, uint16_t degrees);
    uint16_t position(int axis);
    // For tests: moves queued or running on the axis.
    std::size_t pending(int axis);

private:
    struct Axis {
        std::mutex mutex;
        std::condition_variable cv;
        std::atomic<bool> running{false};
        std::deque<MotorCommand> queue;
        std::shared_ptr<std::thread> worker;
        uint16_t position = kUnknownPosition;
    };

    void writeRegister(uint8_t reg, uint8_t value);
    void runMove(int axis, const MotorCommand& command);
    void workerLoop(int axis);
    // Sleeps on the process clock, returning early when the axis is stopped.
    void sleepUnlessStopped(const Axis& axis, uint32_t ms);

    std::mutex spiMutex;  // guards the pointer, not the transfers
    std::shared_ptr<QmPeriSPI> spi;
    std::array<Axis, 2> axes;
};

}  // namespace NSQmTools
}  // namespace RURaDizo
