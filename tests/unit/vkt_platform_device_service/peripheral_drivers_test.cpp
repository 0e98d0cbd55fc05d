// The sysfs, IIO, spidev and input-event drivers over a fake board tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "adc/adc.h"
#include "device_test_support.h"
#include "log_capture.h"
#include "peripheral_test_support.h"
#include "pwm/pwm.h"
#include "qm_peripheral_gpio/qm_peri_gpio.h"
#include "qm_peripheral_input/qm_peri_input.h"
#include "qm_peripheral_spi/qm_peri_spi.h"
#include "test_timing.h"

using namespace RURaDizo::NSQmTools;
using device_test::BoardRoot;

// Each case starts with an empty export file. Because it is emptied again after each write, the
// final check can tell whether the successful set_level wrote an export.
TEST(PeripheralGpio, SetLevelExportsTurnsToOutputAndWrites) {
    struct Case {
        const char* name;
        bool exported;
        int level;
        const char* written;
    };
    for (const Case& c : {Case{"not yet exported", false, 1, "1"}, Case{"exported, high", true, 1, "1"},
                          Case{"low", true, 0, "0"}, Case{"anything but 1 is low", true, 2, "0"}}) {
        SCOPED_TRACE(c.name);
        BoardRoot board;
        // The export file has to exist as a plain file before export_gpio can write the line
        // number into it.
        board.write("/sys/class/gpio/export", "");
        if (c.exported) {
            device_test::fakeGpioLine(board, 56);
        } else {
            // Without the line's folder the export is written; the kernel would
            // then make the folder, which the fake does next.
            EXPECT_TRUE(QmPeriSysGPIO::getInstance()->export_gpio(56));
            EXPECT_EQ(board.read("/sys/class/gpio/export"), "56");
            // Here the export has been written but the line's folder is still missing, so
            // set_level fails because its direction and value files cannot be found.
            EXPECT_FALSE(QmPeriSysGPIO::getInstance()->set_level(56, c.level));
            device_test::fakeGpioLine(board, 56);
            // Emptying the export file again lets the last check show that set_level does not
            // export a line whose folder already exists.
            board.write("/sys/class/gpio/export", "");
        }
        // In every case the direction reads "out" afterwards, although fakeGpioLine wrote "in". So
        // set_level switches the direction before it writes the value.
        EXPECT_TRUE(QmPeriSysGPIO::getInstance()->set_level(56, c.level));
        EXPECT_EQ(board.read("/sys/class/gpio/gpio56/direction"), "out");
        EXPECT_EQ(board.read("/sys/class/gpio/gpio56/value"), c.written);
        EXPECT_EQ(board.read("/sys/class/gpio/export"), "");  // an exported line is not exported again
    }
}

// get_level sets the direction to "in" before reading. It treats the line as high only when the
// value file starts with '1', so a trailing newline is ignored and "0" reads as low.
TEST(PeripheralGpio, GetLevelReadsTheFirstCharacter) {
    BoardRoot board;
    device_test::fakeGpioLine(board, 54, "1\n");
    board.write("/sys/class/gpio/gpio54/direction", "out");
    EXPECT_TRUE(QmPeriSysGPIO::getInstance()->get_level(54));
    EXPECT_EQ(board.read("/sys/class/gpio/gpio54/direction"), "in");
    board.write("/sys/class/gpio/gpio54/value", "0\n");
    EXPECT_FALSE(QmPeriSysGPIO::getInstance()->get_level(54));
    // An empty value file has no first character, and get_level reports it as low.
    board.write("/sys/class/gpio/gpio54/value", "");
    EXPECT_FALSE(QmPeriSysGPIO::getInstance()->get_level(54));
}

// With no sysfs files at all, each of the three calls returns false; the test only needs them to
// return rather than throw.
TEST(PeripheralGpio, MissingTreeFailsWithoutThrowing) {
    BoardRoot board;
    EXPECT_FALSE(QmPeriSysGPIO::getInstance()->export_gpio(55));
    EXPECT_FALSE(QmPeriSysGPIO::getInstance()->set_level(55, 1));
    EXPECT_FALSE(QmPeriSysGPIO::getInstance()->get_level(55));
}

// getAdc reads in_voltage<N>_raw of iio:device0 as a decimal number. An empty file and a missing
// file both give 0, the same as a real zero reading.
TEST(PeripheralAdc, ReadsTheChannelsRawValue) {
    BoardRoot board;
    const std::string dir = "/sys/bus/iio/devices/iio:device0/";
    board.write(dir + "in_voltage1_raw", "733\n");
    board.write(dir + "in_voltage2_raw", "");
    EXPECT_EQ(getAdc(1), 733u);
    EXPECT_EQ(getAdc(2), 0u);  // empty
    EXPECT_EQ(getAdc(3), 0u);  // missing
}

// fakePwm creates pwm0 in advance, so init_pwm writes period 10000, duty cycle 0 and enable 1
// without touching the export file. set_duty_cycle then rewrites only duty_cycle.
TEST(PeripheralPwm, InitWritesPeriodDutyAndEnable) {
    BoardRoot board;
    device_test::fakePwm(board, 8);
    EXPECT_TRUE(init_pwm(8));
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip8/export"), "");  // pwm0 exists: nothing exported
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip8/pwm0/period"), "10000");
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip8/pwm0/duty_cycle"), "0");
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip8/pwm0/enable"), "1");
    EXPECT_TRUE(set_duty_cycle(8, 8000));
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip8/pwm0/duty_cycle"), "8000");
}

// export_pwm with true writes channel 0 to the chip's export file. With false it writes 0 to
// unexport only when pwm0 exists, and it returns true in both cases.
TEST(PeripheralPwm, ExportAndUnexportWriteZero) {
    BoardRoot board;
    board.write("/sys/class/pwm/pwmchip7/export", "");
    board.write("/sys/class/pwm/pwmchip7/unexport", "");
    EXPECT_TRUE(export_pwm(7, true));
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip7/export"), "0");
    EXPECT_TRUE(export_pwm(7, false));  // pwm0 absent: nothing to unexport
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip7/unexport"), "");
    board.mkdir("/sys/class/pwm/pwmchip7/pwm0");
    EXPECT_TRUE(export_pwm(7, false));
    EXPECT_EQ(board.read("/sys/class/pwm/pwmchip7/unexport"), "0");
}

// The chip folder has no export file, so the export fails and init_pwm returns false without
// creating pwm0. set_period then fails because pwm0's period file is missing.
TEST(PeripheralPwm, ChipThatCannotBeExportedGetsNoSettings) {
    BoardRoot board;
    board.mkdir("/sys/class/pwm/pwmchip8");
    EXPECT_FALSE(init_pwm(8));
    EXPECT_FALSE(board.exists("/sys/class/pwm/pwmchip8/pwm0"));
    EXPECT_FALSE(set_period(8, 10000));
}

// A regular file stands in for the spidev node. Each write lands whole and after the previous one,
// so the file holds both buffers back to back.
TEST(PeripheralSpi, WritesGoOutWholeAndInOrder) {
    BoardRoot board;
    board.write("/dev/spidev0.0", "");
    QmPeriSysSPI spi("/dev/spidev0.0", 4000000);
    const uint8_t a[2] = {0x82, 0x03};
    const uint8_t b[2] = {0x91, 0x86};
    EXPECT_TRUE(spi.write(a, 2));
    EXPECT_TRUE(spi.write(b, 2));
    EXPECT_EQ(board.read("/dev/spidev0.0"), std::string("\x82\x03\x91\x86", 4));
    uint8_t buf[2] = {1, 2};
    EXPECT_FALSE(spi.read(buf, 2));  // a plain file takes no transfer
}

// With no device node at the path, write and read both return false.
TEST(PeripheralSpi, MissingDeviceFailsEveryTransfer) {
    BoardRoot board;
    QmPeriSysSPI spi("/dev/spidev0.0", 4000000);
    const uint8_t a[2] = {0x82, 0x03};
    EXPECT_FALSE(spi.write(a, 2));
    uint8_t buf[2] = {};
    EXPECT_FALSE(spi.read(buf, 2));
}

// decodeInputEvent and encodeInputEvent must be exact inverses over the 16-byte record: the
// decoded fields re-encode to the very same bytes.
TEST(PeripheralInput, RecordLayoutIsTheBoards16Bytes) {
    const uint8_t bytes[16] = {0x10, 0, 0, 0, 0x20, 0xA1, 0x07, 0, 1, 0, 0x94, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    sQmInputEvent e = decodeInputEvent(bytes);
    EXPECT_EQ(e.sec, 16);
    EXPECT_EQ(e.usec, 500000);
    EXPECT_EQ(e.type, 1);
    EXPECT_EQ(e.code, 0x94);
    EXPECT_EQ(e.value, -1);
    uint8_t back[16] = {};
    encodeInputEvent(e, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), std::vector<uint8_t>(bytes, bytes + 16));
}

namespace {

// A FIFO standing in for the input device, held open read-write by the test
// so the reader's open does not wait for a writer.
class InputFifo {
public:
    // The FIFO sits under the board root at the name QmPeriInput opens for "event0". Because the
    // test keeps a writer open, the reader blocks between sends instead of seeing end of file.
    explicit InputFifo(const BoardRoot& board) {
        board.mkdir("/dev/input");
        path_ = board.path("/dev/input/event0");
        // mkfifo fails if anything already sits at the path, so a test that first put a folder
        // there must remove it before building this.
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~InputFifo() { ::close(fd_); }
    // Only type, code and value are set here; none of the callbacks in these tests look at the
    // time fields.
    void send(uint16_t type, uint16_t code, int32_t value) {
        sQmInputEvent e;
        e.type = type;
        e.code = code;
        e.value = value;
        uint8_t bytes[16];
        encodeInputEvent(e, bytes);
        // A 16-byte write to a FIFO is below PIPE_BUF, so it is atomic and the reader never gets
        // half a record from one send.
        ASSERT_EQ(::write(fd_, bytes, sizeof(bytes)), 16);
    }
    // Writes any byte count, so a caller can send part of a record or several records at once.
    void sendRaw(const void* data, std::size_t n) { ASSERT_EQ(::write(fd_, data, n), static_cast<ssize_t>(n)); }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace

// The callback runs on the reader's own thread, so got is guarded by m. Once three records have
// arrived, stop must return within the stretched 600 ms even though the reader is blocked reading
// a FIFO that still has a writer.
TEST(PeripheralInput, DeliversEachWholeRecordOnItsThread) {
    BoardRoot board;
    InputFifo fifo(board);
    QmPeriInput input("event0");
    std::mutex m;
    std::vector<sQmInputEvent> got;
    input.setCallback([&](const sQmInputEvent* e) {
        std::lock_guard<std::mutex> lock(m);
        got.push_back(*e);
    });
    input.start();
    fifo.send(1, 0x94, 1);
    fifo.send(0, 0, 0);
    fifo.send(1, 0x94, 0);
    device_test::waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return got.size() >= 3;
    });
    auto start = std::chrono::steady_clock::now();
    input.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(camera_test::bound(600)));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].value, 1);
    EXPECT_EQ(got[1].type, 0);
    EXPECT_EQ(got[2].value, 0);
    EXPECT_FALSE(input.isRunning());
    input.stop();  // a second stop changes nothing
}

// start launches the reader thread only when a callback is set; with none, isRunning stays false
// even though the device exists.
TEST(PeripheralInput, WithoutCallbackNoThreadStarts) {
    BoardRoot board;
    InputFifo fifo(board);
    QmPeriInput input("event0");
    input.start();
    EXPECT_FALSE(input.isRunning());
}

// A button device that shows up late is read without a new start, and
// stopping and starting again still work.
TEST(PeripheralInput, AbsentDeviceIsOpenedOnceItAppears) {
    BoardRoot board;
    test_support::ScopedLogCapture log;
    // With a 20 ms interval, the 200 ms sleep below allows several failed opens, yet the log must
    // show the open failure only once.
    QmPeriInput input("event0", std::chrono::milliseconds(20));
    std::atomic<int> calls{0};
    input.setCallback([&](const sQmInputEvent*) { ++calls; });
    input.start();
    // isRunning is already true while the device is absent: the thread keeps retrying the open
    // instead of ending on the first failure.
    EXPECT_TRUE(input.isRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several tries
    InputFifo fifo(board);
    fifo.send(1, 0x94, 1);
    EXPECT_TRUE(device_test::waitUntil([&] { return calls.load() == 1; }));
    log.sync();
    EXPECT_EQ(log.count("can't open /dev/input/event0"), 1);
    const auto start = std::chrono::steady_clock::now();
    input.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(camera_test::bound(600)));
    // After a restart the reader reopens the same FIFO, which the test still holds for writing,
    // and the next record becomes the second callback.
    input.start();
    fifo.send(1, 0x94, 0);
    EXPECT_TRUE(device_test::waitUntil([&] { return calls.load() == 2; }));
}

// A device that cannot be read (here a folder in its place, as a device gone
// or failing with EIO) is logged once and tried again now and then, without
// spinning; once it reads again its records come through.
TEST(PeripheralInput, ReadErrorsNeitherSpinNorEndTheReader) {
    // Opening a folder read-only succeeds, but every read on it fails with EISDIR, so the reader
    // gets past open and then meets read errors.
    BoardRoot board;
    board.mkdir("/dev/input/event0");
    test_support::ScopedLogCapture log;
    QmPeriInput input("event0", std::chrono::milliseconds(20));
    std::atomic<int> calls{0};
    input.setCallback([&](const sQmInputEvent*) { ++calls; });
    // CLOCK_PROCESS_CPUTIME_ID counts the CPU time of the whole process, so the reader thread's
    // time is included with the test's own.
    auto cpu = [] {
        timespec t {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto cpuBefore = cpu();
    const auto wallBefore = std::chrono::steady_clock::now();
    input.start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto used = duration_cast<milliseconds>(cpu() - cpuBefore);
    const auto took = duration_cast<milliseconds>(std::chrono::steady_clock::now() - wallBefore);
    // A spinning reader takes a whole core; one that waits, next to nothing.
    EXPECT_LT(used.count(), took.count() / 10) << "ms of CPU in " << took.count() << " ms";
    log.sync();
    EXPECT_EQ(log.count("read /dev/input/event0 failed"), 1);
    // Replacing the folder with a FIFO lets the reader's next retry open a working device without
    // a restart.
    board.remove("/dev/input/event0");
    InputFifo fifo(board);
    fifo.send(1, 0x94, 1);
    EXPECT_TRUE(device_test::waitUntil([&] { return calls.load() == 1; }));
    input.stop();
}

// A FIFO that no writer holds open neither holds the reader's open nor its
// stop, and a writer that comes later is read.
TEST(PeripheralInput, FifoWithoutWriterDoesNotHoldTheStop) {
    // No InputFifo is used here, so no writer exists when the reader opens the FIFO. A plain
    // blocking open for reading would wait for a writer.
    BoardRoot board;
    board.mkdir("/dev/input");
    const std::string fifo = board.path("/dev/input/event0");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    QmPeriInput input("event0");
    std::atomic<int> calls{0};
    input.setCallback([&](const sQmInputEvent*) { ++calls; });
    input.start();
    // The pause gives the reader time to reach its open before any writer appears; the outcome
    // must be the same whether or not it has.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        uint8_t bytes[16] = {};
        bytes[8] = 1;
        ASSERT_EQ(::write(writer, bytes, sizeof(bytes)), 16);
        ::close(writer);  // the FIFO now reads as its end until the next writer
    }
    // The record written before the writer closed must still be delivered once. Afterwards the
    // reader faces a FIFO with no writer, and stop must still return within the bound.
    EXPECT_TRUE(device_test::waitUntil([&] { return calls.load() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    input.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(camera_test::bound(600)));
}
