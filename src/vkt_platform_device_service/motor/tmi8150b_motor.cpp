/*
 * Drives the two-channel stepper chip over SPI. init opens the device, writes the set-up table and
 * starts one worker thread per axis. move picks the axis, clamps the angle and queues a command.
 * Each worker runs its axis's commands in order: it writes that axis's register sequence, then
 * sleeps for the computed run time. Register writes copy the SPI pointer under spiMutex and make
 * the transfer outside it. The destructor stops and joins both workers before dropping the device.
 */
#include "motor/tmi8150b_motor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Util/logger.h"
#include "Util/util.h"
#include "platform/clock.h"

namespace RURaDizo {
namespace NSQmTools {

namespace {

struct RegisterWrite {
    uint8_t reg;
    uint8_t value;
};

constexpr RegisterWrite kInitTable[] = {
    {2, 0x03},  {2, 0x83},  {8, 0x00},  {9, 0x00},  {6, 0x05},  {11, 0x00}, {12, 0x00},
    {10, 0x00}, {4, 0x07},  {5, 0x65},  {24, 0x00}, {25, 0x00}, {22, 0x05}, {27, 0x00},
    {28, 0x00}, {26, 0x00}, {20, 0x07}, {21, 0x6A}, {2, 0x89},
};

constexpr uint8_t kIrCutRegister = 17;
// 8191 is 0x1FFF.
constexpr uint16_t kMaxCount = 8191;  // the count registers hold 13 bits

// Directions 1 and 3 are the back moves of axis 0 and axis 1.
bool isBack(uint32_t direction) { return direction == 1 || direction == 3; }

}  // namespace

Tmi8150b_Xdy24Byj48& Tmi8150b_Xdy24Byj48::getInstance() {
    static Tmi8150b_Xdy24Byj48 instance;
    return instance;
}

Tmi8150b_Xdy24Byj48::Tmi8150b_Xdy24Byj48() = default;

Tmi8150b_Xdy24Byj48::~Tmi8150b_Xdy24Byj48() {
    // running is cleared under the axis mutex so a worker waiting on cv sees it. A worker in the
    // middle of a move notices it within 100 ms through sleepUnlessStopped.
    for (auto& axis : axes) {
        {
            std::lock_guard<std::mutex> lock(axis.mutex);
            axis.running = false;
        }
        axis.cv.notify_all();
        if (axis.worker && axis.worker->joinable()) axis.worker->join();
        axis.worker.reset();
    }
    // The device is dropped only after both workers have been joined.
    std::lock_guard<std::mutex> lock(spiMutex);
    spi.reset();
}

void Tmi8150b_Xdy24Byj48::init(const std::string& path, uint32_t speedHz) {
    {
        // The device is built outside the lock; the previous one is released when the pointer is
        // replaced.
        auto device = std::make_shared<QmPeriSysSPI>(path, speedHz, false, 8, 0, false);
        std::lock_guard<std::mutex> lock(spiMutex);
        spi = std::move(device);
    }
    for (const auto& w : kInitTable) writeRegister(w.reg, w.value);
    for (int a = 0; a < 2; ++a) {
        Axis& axis = axes[a];
        std::lock_guard<std::mutex> lock(axis.mutex);
        // An axis whose worker is still running keeps it; otherwise any finished thread is joined
        // before a new one starts.
        if (axis.running.load()) continue;
        if (axis.worker && axis.worker->joinable()) axis.worker->join();
        axis.running = true;
        axis.worker = std::make_shared<std::thread>([this, a] { workerLoop(a); });
    }
}

// Truncated result. For 90 degrees: 90 / 0.087890625 = 1024, then 1024 / 8 = 128 steps. The
// 350-degree horizontal maximum gives 497 steps.
uint16_t Tmi8150b_Xdy24Byj48::stepsFor(uint16_t degrees) const {
    float steps = static_cast<float>(degrees) / getStepAngle() / static_cast<float>(getStepDivider());
    return static_cast<uint16_t>(steps);
}

// For example, 128 steps give 128 * 14.543428 + 10 = 1871 ms.
uint32_t Tmi8150b_Xdy24Byj48::runTimeMs(uint16_t steps) {
    float ms = static_cast<float>(steps) * 14.543428f + 10.0f;
    return static_cast<uint32_t>(ms);
}

void Tmi8150b_Xdy24Byj48::move(uint32_t direction, uint16_t degrees) {
    if (direction >= 4) return;
    const bool vertical = direction >= 2;
    // getAxisSelect returns 1, so directions 0 and 1 go to axis 0 and directions 2 and 3 go to
    // axis 1.
    const int axisIndex = vertical ? (getAxisSelect() != 0 ? 1 : 0) : (getAxisSelect() != 0 ? 0 : 1);
    const uint16_t maximum = vertical ? getVerticalMaxDegree() : getHorizontalMaxDegree();
    // Position is tracked on the direction's own axis (the same one with the
    // axis selection this chip has).
    Axis& axis = axes[axisIndex];
    {
        std::lock_guard<std::mutex> lock(axis.mutex);
        // No axis turns further than its range, so a larger angle from outside
        // would only overflow the 13-bit step count and hold the worker for
        // minutes.
        if (degrees > maximum) {
            PrintW("motor move of %u degrees limited to %u", degrees, maximum);
            degrees = maximum;
        }
        uint16_t& p = axis.position;
        // The position changes when the move is queued, not when it runs. At 340 of 350, a forward
        // move of 30 is cut to 10 and the position becomes 350. At 20, a back move of 30 is cut to
        // 20 and the position becomes 0. With an unknown position, only the range clamp applies.
        if (p != kUnknownPosition) {
            if (isBack(direction)) {
                if (p == 0) {
                    std::printf("%s degree is %u\n", vertical ? "ver" : "hor", p);
                    return;
                }
                if (degrees > p) degrees = p;
                p = static_cast<uint16_t>(p - degrees);
            } else {
                if (p >= maximum) {
                    std::printf("%s degree is %u\n", vertical ? "ver" : "hor", p);
                    return;
                }
                if (p + degrees > maximum) degrees = static_cast<uint16_t>(maximum - p);
                p = static_cast<uint16_t>(p + degrees);
            }
        }
        axis.queue.push_back(MotorCommand{direction, degrees});
        // Under the lock: the destructor takes it before the axis goes away.
        axis.cv.notify_all();
    }
}

void Tmi8150b_Xdy24Byj48::setIrCut(bool on) {
    // Blocks the caller for 200 ms between the pulse and the final write.
    writeRegister(kIrCutRegister, on ? 0x86 : 0x8A);
    platform::clock().sleepFor(std::chrono::milliseconds(200));
    writeRegister(kIrCutRegister, 0x06);
}

void Tmi8150b_Xdy24Byj48::setPosition(int axis, uint16_t degrees) {
    // axis indexes the two-element array directly, so it must be 0 or 1.
    std::lock_guard<std::mutex> lock(axes[axis].mutex);
    axes[axis].position = degrees;
}

uint16_t Tmi8150b_Xdy24Byj48::position(int axis) {
    std::lock_guard<std::mutex> lock(axes[axis].mutex);
    return axes[axis].position;
}

std::size_t Tmi8150b_Xdy24Byj48::pending(int axis) {
    std::lock_guard<std::mutex> lock(axes[axis].mutex);
    return axes[axis].queue.size();
}

void Tmi8150b_Xdy24Byj48::writeRegister(uint8_t reg, uint8_t value) {
    std::shared_ptr<QmPeriSPI> device;
    {
        std::lock_guard<std::mutex> lock(spiMutex);
        device = spi;
    }
    if (!device) return;
    // The frame is the register number with bit 7 set, followed by the value; register 17 goes out
    // as 0x91.
    const uint8_t frame[2] = {static_cast<uint8_t>(0x80 | (reg & 0x7F)), value};
    device->write(frame, sizeof(frame));  // failures are logged by the driver
}

void Tmi8150b_Xdy24Byj48::runMove(int axisIndex, const MotorCommand& command) {
    const uint16_t steps = stepsFor(command.degrees);
    const bool back = isBack(command.direction);
    // For 128 steps, a back move writes 128 (low 0x80, high 0x00). A forward move writes 8191 -
    // 128 = 8063 (low 0x7F, high 0x1F).
    const uint16_t count = back ? steps : static_cast<uint16_t>(kMaxCount - std::min(steps, kMaxCount));
    const uint8_t directionValue = back ? 0x65 : 0x6A;
    const uint8_t countLow = static_cast<uint8_t>(count & 0xFF);
    const uint8_t countHigh = static_cast<uint8_t>((count >> 8) & 0x1F);
    if (axisIndex == 0) {
        const RegisterWrite sequence[] = {{2, 0x83}, {8, 0x00},           {9, 0x00},  {2, 0x8B},        {4, 0x07},
                                          {5, directionValue}, {11, countLow}, {12, countHigh}, {4, 0x87}};
        for (const auto& w : sequence) writeRegister(w.reg, w.value);
    } else {
        const RegisterWrite sequence[] = {{2, 0x83},           {24, 0x00},      {25, 0x00},       {2, 0x8B},
                                          {21, directionValue}, {27, countLow}, {28, countHigh}, {20, 0x87}};
        for (const auto& w : sequence) writeRegister(w.reg, w.value);
    }
    // The chip runs the steps on its own; the worker waits them out.
    sleepUnlessStopped(axes[axisIndex], runTimeMs(steps));
}

// Sleeps in slices of at most 100 ms so a cleared running flag ends the wait early. If the flag is
// already clear, it returns at once.
void Tmi8150b_Xdy24Byj48::sleepUnlessStopped(const Axis& axis, uint32_t ms) {
    platform::Clock& clock = platform::clock();
    const auto deadline = clock.steadyNow() + std::chrono::milliseconds(ms);
    while (axis.running.load()) {
        auto now = clock.steadyNow();
        if (now >= deadline) return;
        clock.sleepUntil(std::min(deadline, now + std::chrono::milliseconds(100)));
    }
}

void Tmi8150b_Xdy24Byj48::workerLoop(int axisIndex) {
    toolkit::setThreadName(axisIndex == 0 ? "motor_axis_0" : "motor_axis_1");
    Axis& axis = axes[axisIndex];
    while (true) {
        MotorCommand command;
        {
            std::unique_lock<std::mutex> lock(axis.mutex);
            axis.cv.wait(lock, [&] { return !axis.queue.empty() || !axis.running.load(); });
            if (!axis.running.load()) return;
            command = axis.queue.front();  // stays queued while it runs
        }
        // A failed move is logged and still popped below, so the queue moves on to the next
        // command.
        try {
            runMove(axisIndex, command);
        } catch (const std::exception& e) {
            PrintE("motor move failed: %s", e.what());
        }
        std::lock_guard<std::mutex> lock(axis.mutex);
        axis.queue.pop_front();
    }
}

}  // namespace NSQmTools
}  // namespace RURaDizo
