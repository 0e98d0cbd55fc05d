#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace RURaDizo {
namespace NSQmTools {

// One input event as the board's 32-bit kernel delivers it: 16 bytes, in the
// board's (little-endian) byte order. A 64-bit host's struct input_event is
// 24 bytes, so that struct is not used.
struct sQmInputEvent {
    int32_t sec = 0;
    int32_t usec = 0;
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
};
constexpr std::size_t kQmInputEventSize = 16;

// Decodes/encodes one record of kQmInputEventSize bytes.
sQmInputEvent decodeInputEvent(const uint8_t* bytes);
void encodeInputEvent(const sQmInputEvent& event, uint8_t* bytes);

// How long the reader waits before it opens a device again that it could
// not open or read.
constexpr std::chrono::milliseconds kQmInputRetryPeriod{3000};

// Reads "/dev/input/<name>" on a thread of its own and hands every whole
// record to the callback, on that thread. A device that is missing or fails
// is logged once and opened again every `retryPeriod` until the stop.
class QmPeriInput {
public:
    using Callback = std::function<void(const sQmInputEvent*)>;

    explicit QmPeriInput(const std::string& deviceName, std::chrono::milliseconds retryPeriod = kQmInputRetryPeriod);
    ~QmPeriInput();
    QmPeriInput(const QmPeriInput&) = delete;
    QmPeriInput& operator=(const QmPeriInput&) = delete;

    void setCallback(Callback callback);
    // Starts the reader; nothing without a callback or when already running.
    void start();
    // Stops and joins the reader.
    void stop();
    bool isRunning() const { return running.load(); }

private:
    void monitor(Callback callback);
    // Hands the device's records to the callback until the stop, or until
    // the device fails.
    void readRecords(int fd, const Callback& callback);
    // Logs a failure unless it is the one logged last: a device that stays
    // missing or broken is tried again and again, and logged once.
    void fail(const std::string& what);
    // Waits up to `timeout`; a stop ends the wait at once.
    void waitForStop(std::chrono::milliseconds timeout);

    std::string path;  // board path
    std::chrono::milliseconds retryPeriod;
    std::mutex mutex;
    Callback callback;
    std::atomic<bool> running{false};
    int wakeFd = -1;  // stop() wakes the reader through it
    std::shared_ptr<std::thread> reader;
    std::string lastFailure;  // the reader thread's own
};

}  // namespace NSQmTools
}  // namespace RURaDizo
