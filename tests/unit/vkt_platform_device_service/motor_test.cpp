// The motor chip over a plain file standing in for spidev: register set-up,
// moves per axis with their run time on a manual clock, and the IR-cut pulse.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "device_test_support.h"
#include "peripheral_test_support.h"
#include "motor/tmi8150b_motor.h"
#include "platform/clock.h"
#include "test_timing.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmTools::Tmi8150b_Xdy24Byj48;
using namespace std::chrono_literals;
using device_test::waitUntil;

namespace {

using Writes = std::vector<std::pair<int, int>>;  // (register, value)

// The nineteen (register, value) writes expected from init, in order; as two-byte frames they make
// the 38 bytes the first test counts.
const Writes kInitWrites = {{2, 0x03},  {2, 0x83},  {8, 0x00},  {9, 0x00},  {6, 0x05},  {11, 0x00}, {12, 0x00},
                            {10, 0x00}, {4, 0x07},  {5, 0x65},  {24, 0x00}, {25, 0x00}, {22, 0x05}, {27, 0x00},
                            {28, 0x00}, {26, 0x00}, {20, 0x07}, {21, 0x6A}, {2, 0x89}};


class MotorTest : public ::testing::Test {
protected:
    // An empty file stands in for the SPI device. The manual clock starts without auto-advance, so
    // tests move time themselves.
    void SetUp() override {
        board.write(kSpi, "");
        platform::setClock(clock);
    }
    void TearDown() override {
        // Moves still sleeping finish at once.
        clock->setAutoAdvance(true);
        // Advancing an hour lets any move still waiting on the clock finish before the motor is
        // destroyed and the clock cleared.
        clock->advance(std::chrono::hours(1));
        motor.reset();
        platform::setClock(nullptr);
    }

    // Every register write since the last mark, in order; the write frame
    // sets the top bit. (The file is never truncated: the driver keeps its
    // descriptor and offset.)
    void mark() { markAt = board.read(kSpi).size(); }
    Writes writes() {
        std::string bytes = board.read(kSpi).substr(markAt);
        Writes out;
        // Frames are two bytes: the register with the top bit set, then the value. A trailing odd
        // byte is ignored.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const auto first = static_cast<uint8_t>(bytes[i]);
            EXPECT_TRUE(first & 0x80) << "frame " << i / 2;
            // For example, bytes 0x82 0x83 give the pair (2, 0x83).
            out.emplace_back(first & 0x7F, static_cast<uint8_t>(bytes[i + 1]));
        }
        return out;
    }
    Writes writesAfterInit() {
        Writes all = writes();
        // Skips the init writes counted from the mark; min keeps the start iterator in range when
        // fewer were written.
        return Writes(all.begin() + std::min(all.size(), kInitWrites.size()), all.end());
    }
    void init() {
        motor->init(kSpi, 4000000);
        // Without a mark, writes() starts at byte 0 of the file, so this compares everything
        // written so far.
        ASSERT_EQ(writes(), kInitWrites);
    }

    static constexpr const char* kSpi = "/dev/spidev0.0";
    // Byte offset into the SPI file where writes() starts reading.
    std::size_t markAt = 0;
    device_test::BoardRoot board;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // Held by pointer so TearDown can destroy it while the manual clock is still installed.
    std::unique_ptr<Tmi8150b_Xdy24Byj48> motor = std::make_unique<Tmi8150b_Xdy24Byj48>();
};

}  // namespace

TEST_F(MotorTest, InitWritesTheNineteenRegisterPairs) {
    init();
    EXPECT_EQ(board.read(kSpi).size(), 38u);
}

TEST_F(MotorTest, StepArithmetic) {
    struct Case {
        uint16_t degrees;
        uint16_t steps;
        uint32_t ms;
    };
    // 0 degrees still takes 10 ms. 350 degrees gives 497 steps and 60 gives 85 in
    // LargeAnglesAreLimitedToTheAxisRange.
    for (const Case& c : {Case{360, 512, 7456}, Case{90, 128, 1871}, Case{45, 64, 940}, Case{0, 0, 10}}) {
        SCOPED_TRACE(c.degrees);
        EXPECT_EQ(motor->stepsFor(c.degrees), c.steps);
        EXPECT_EQ(Tmi8150b_Xdy24Byj48::runTimeMs(c.steps), c.ms);
    }
}

// "motor_controll" (1, 90) is axis 0 forward: 128 steps, count 8191 - 128.
TEST_F(MotorTest, ForwardMoveOnAxisZeroWritesItsRegistersAndTakesItsTime) {
    RURaDizo::NSQmService::VktPlatformDeviceService service;
    Tmi8150b_Xdy24Byj48::getInstance().init(kSpi, 4000000);  // the process's motor, which the event reaches
    mark();
    service.onMotorControl(1, 90);
    // Nine writes and one clock sleeper mean the move is written and waiting out its run time.
    ASSERT_TRUE(waitUntil([&] { return writes().size() == 9 && clock->sleepers() == 1; }));
    // The forward count is 8191 - 128 = 8063 = 0x1F7F, written low byte to register 11 (0x7F) and
    // high part to register 12 (0x1F).
    EXPECT_EQ(writes(), (Writes{{2, 0x83}, {8, 0x00}, {9, 0x00}, {2, 0x8B}, {4, 0x07}, {5, 0x6A}, {11, 0x7F},
                                {12, 0x1F}, {4, 0x87}}));
    // A second move on the same axis waits for the first one's 1871 ms.
    service.onMotorControl(2, 10);
    clock->advance(1870ms);
    ASSERT_TRUE(waitUntil([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(writes().size(), 9u);
    // The running move and the queued one are both pending on axis 0.
    EXPECT_EQ(Tmi8150b_Xdy24Byj48::getInstance().pending(0), 2u);
    clock->advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return writes().size() == 18; }));
    // Index 14 is the fifth write of the second move. Register 5 gets 0x65 for back, where the
    // forward move wrote 0x6A.
    EXPECT_EQ(writes()[14], (std::pair<int, int>{5, 0x65}));  // back
    ASSERT_TRUE(waitUntil([&] { return clock->sleepers() == 1; }));
    // A second is assumed to cover the 10-degree move.
    clock->advance(1s);
    ASSERT_TRUE(waitUntil([&] { return Tmi8150b_Xdy24Byj48::getInstance().pending(0) == 0; }));
}

TEST_F(MotorTest, BackMoveOnAxisOne) {
    init();
    // A back move writes its 45-degree count of 64 steps directly (27 = 0x40), unlike the forward
    // count of 8191 minus steps.
    motor->move(3, 45);  // "motor_controll" (4, 45)
    ASSERT_TRUE(waitUntil([&] { return writesAfterInit().size() == 8; }));
    EXPECT_EQ(writesAfterInit(), (Writes{{2, 0x83}, {24, 0x00}, {25, 0x00}, {2, 0x8B}, {21, 0x65}, {27, 0x40},
                                         {28, 0x00}, {20, 0x87}}));
}

TEST_F(MotorTest, DirectionsOutsideTheRangeAreIgnored) {
    RURaDizo::NSQmService::VktPlatformDeviceService service;
    Tmi8150b_Xdy24Byj48::getInstance().init(kSpi, 4000000);
    mark();
    // Service directions 5 and 0 and motor direction 4 lie outside the accepted ranges.
    service.onMotorControl(5, 10);
    service.onMotorControl(0, 10);
    motor->move(4, 10);
    // A real-time pause gives any wrongly queued move a chance to write before the check.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(Tmi8150b_Xdy24Byj48::getInstance().pending(0) + Tmi8150b_Xdy24Byj48::getInstance().pending(1), 0u);
}

// An angle from outside larger than the axis can turn is cut to the axis's
// range, so the 13-bit count cannot wrap and the worker is not held for minutes.
TEST_F(MotorTest, LargeAnglesAreLimitedToTheAxisRange) {
    init();
    motor->move(0, 60000);
    ASSERT_TRUE(waitUntil([&] { return writesAfterInit().size() == 9 && clock->sleepers() == 1; }));
    // 350 degrees: 497 steps, count 8191 - 497 = 0x1E0E.
    EXPECT_EQ(writesAfterInit()[6], (std::pair<int, int>{11, 0x0E}));
    EXPECT_EQ(writesAfterInit()[7], (std::pair<int, int>{12, 0x1E}));
    // The 497-step run time is advanced exactly so axis 0 drains before the vertical move.
    clock->advance(std::chrono::milliseconds(Tmi8150b_Xdy24Byj48::runTimeMs(497)));
    ASSERT_TRUE(waitUntil([&] { return motor->pending(0) == 0; }));

    motor->move(3, 65535);  // vertical: 60 degrees, 85 steps back
    ASSERT_TRUE(waitUntil([&] { return writesAfterInit().size() == 17; }));
    // The second move starts at index 9, so indices 14 and 15 are its count registers: 85 and 0.
    EXPECT_EQ(writesAfterInit()[14], (std::pair<int, int>{27, 85}));
    EXPECT_EQ(writesAfterInit()[15], (std::pair<int, int>{28, 0}));
}

TEST_F(MotorTest, AxesRunAtTheSameTime) {
    init();
    motor->move(0, 90);
    motor->move(2, 30);
    // Both axes have written their sequence and wait for their steps.
    ASSERT_TRUE(waitUntil([&] { return writesAfterInit().size() == 17 && clock->sleepers() == 2; }));
    EXPECT_EQ(motor->pending(0), 1u);
    EXPECT_EQ(motor->pending(1), 1u);
}

// The motor tracks positions in degrees. The cases clip horizontal moves to 0..350 and vertical
// ones to 0..60, and refuse a move that would not change the position.
TEST_F(MotorTest, TrackedPositionClipsMoves) {
    struct Case {
        const char* name;
        uint32_t direction;
        uint16_t start;
        uint16_t degrees;
        bool queued;
        uint16_t end;
    };
    const Case cases[] = {
        {"back past zero stops at zero", 1, 30, 50, true, 0},
        {"back at zero is refused", 1, 0, 10, false, 0},
        {"forward past the end stops there", 0, 340, 50, true, 350},
        {"forward at the end is refused", 0, 350, 1, false, 350},
        {"vertical forward within range", 2, 10, 20, true, 30},
        {"vertical end is 60", 2, 50, 20, true, 60},
    };
    init();
    // Auto-advance lets each move's wait finish without driving the clock by hand.
    clock->setAutoAdvance(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Motor directions 0 and 1 act on axis 0, and 2 and 3 on axis 1.
        const int axis = c.direction >= 2 ? 1 : 0;
        ASSERT_TRUE(waitUntil([&] { return motor->pending(axis) == 0; }));
        const auto before = writes().size();
        motor->setPosition(axis, c.start);
        motor->move(c.direction, c.degrees);
        EXPECT_EQ(motor->position(axis), c.end);
        ASSERT_TRUE(waitUntil([&] { return motor->pending(axis) == 0; }));
        // A refused move writes nothing; a clipped one still writes its sequence.
        EXPECT_EQ(writes().size() > before, c.queued);
    }
    // Unknown position: moves pass unclipped and it stays unknown.
    motor->setPosition(0, Tmi8150b_Xdy24Byj48::kUnknownPosition);
    motor->move(1, 100);
    EXPECT_EQ(motor->position(0), Tmi8150b_Xdy24Byj48::kUnknownPosition);
}

TEST_F(MotorTest, IrCutPulseHoldsTwoHundredMilliseconds) {
    init();
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        mark();
        // setIrCut blocks for the pulse, so it runs on its own thread while the test drives the
        // clock.
        std::thread pulse([&] { motor->setIrCut(on); });
        ASSERT_TRUE(waitUntil([&] { return clock->sleepers() == 1; }));
        EXPECT_EQ(writes(), (Writes{{17, on ? 0x86 : 0x8A}}));
        // The real-time sleep that follows gives the thread a chance to write early. At 199 ms
        // only the first write may be there.
        clock->advance(199ms);
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(writes().size(), 1u);
        clock->advance(1ms);
        pulse.join();
        // The pulse ends with register 17 set to 0x06 for both settings.
        EXPECT_EQ(writes(), (Writes{{17, on ? 0x86 : 0x8A}, {17, 0x06}}));
    }
}

// With the device file missing, a move still waits its full run time, and nothing re-creates the
// file.
TEST_F(MotorTest, MissingDeviceStillTakesTheMovesTime) {
    board.remove(kSpi);
    motor->init(kSpi, 4000000);
    motor->move(0, 90);
    ASSERT_TRUE(waitUntil([&] { return clock->sleepers() == 1; }));
    // 1871 ms is the 90-degree run time from StepArithmetic.
    clock->advance(1871ms);
    ASSERT_TRUE(waitUntil([&] { return motor->pending(0) == 0; }));
    EXPECT_FALSE(board.exists(kSpi));
}
