#include "qm_peripheral_input/qm_peri_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <type_traits>

#include "Util/logger.h"
#include "Util/util.h"
#include "platform/board_path.h"

namespace RURaDizo {
namespace NSQmTools {

namespace {

template <typename T>
T readLe(const uint8_t* p) {
    typename std::make_unsigned<T>::type v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<decltype(v)>(p[i]) << (8 * i);
    return static_cast<T>(v);
}

template <typename T>
void writeLe(T value, uint8_t* p) {
    auto v = static_cast<typename std::make_unsigned<T>::type>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

sQmInputEvent decodeInputEvent(const uint8_t* bytes) {
    sQmInputEvent e;
    e.sec = readLe<int32_t>(bytes);
    e.usec = readLe<int32_t>(bytes + 4);
    e.type = readLe<uint16_t>(bytes + 8);
    e.code = readLe<uint16_t>(bytes + 10);
    e.value = readLe<int32_t>(bytes + 12);
    return e;
}

void encodeInputEvent(const sQmInputEvent& e, uint8_t* bytes) {
    writeLe(e.sec, bytes);
    writeLe(e.usec, bytes + 4);
    writeLe(e.type, bytes + 8);
    writeLe(e.code, bytes + 10);
    writeLe(e.value, bytes + 12);
}

QmPeriInput::QmPeriInput(const std::string& deviceName, std::chrono::milliseconds retryPeriod)
    : path("/dev/input/" + deviceName), retryPeriod(retryPeriod) {}

QmPeriInput::~QmPeriInput() { stop(); }

void QmPeriInput::setCallback(Callback cb) {
    std::lock_guard<std::mutex> lock(mutex);
    callback = std::move(cb);
}

void QmPeriInput::start() {
    std::lock_guard<std::mutex> lock(mutex);
    if (running.load() || !callback) return;
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    running = true;
    reader = std::make_shared<std::thread>([this, cb = callback] { monitor(cb); });
}

void QmPeriInput::stop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running.exchange(false)) return;
    if (wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(wakeFd, &one, sizeof(one));
        (void)n;
    }
    if (reader && reader->joinable() && reader->get_id() != std::this_thread::get_id()) reader->join();
    reader.reset();
    if (wakeFd >= 0) ::close(wakeFd);
    wakeFd = -1;
}

void QmPeriInput::waitForStop(std::chrono::milliseconds timeout) {
    struct pollfd wake = {wakeFd, POLLIN, 0};
    // Without a wake-up descriptor the wait is cut short, so a stop still
    // gets through within half a second.
    const auto ms = wakeFd >= 0 ? timeout.count() : std::min<std::chrono::milliseconds::rep>(timeout.count(), 500);
    ::poll(&wake, wakeFd >= 0 ? 1 : 0, static_cast<int>(ms));
}

void QmPeriInput::monitor(Callback cb) {
    toolkit::setThreadName("input_reader");
    lastFailure.clear();
    while (running.load()) {
        // 0 is a valid descriptor (a process started with stdin closed). Not
        // blocking: a FIFO standing in for the device would otherwise hold
        // the open, and so the stop, until a writer came.
        int fd = ::open(platform::boardPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // The device may come later (a driver still loading).
            fail("can't open " + path);
            waitForStop(retryPeriod);
            continue;
        }
        readRecords(fd, cb);
        ::close(fd);
        if (running.load()) waitForStop(retryPeriod);
    }
}

void QmPeriInput::fail(const std::string& what) {
    if (what != lastFailure) PrintE("%s", what.c_str());
    lastFailure = what;
}

void QmPeriInput::readRecords(int fd, const Callback& cb) {
    uint8_t record[kQmInputEventSize];
    while (running.load()) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // The time-out only bounds a stop whose wake-up could not be sent.
        int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, 500);
        if (ready < 0 && errno != EINTR) {
            fail("poll " + path + " failed: " + std::strerror(errno));
            return;
        }
        if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        ssize_t n = ::read(fd, record, sizeof(record));
        if (n == static_cast<ssize_t>(sizeof(record))) {
            // Working again: a later failure is news.
            lastFailure.clear();
            sQmInputEvent event = decodeInputEvent(record);
            try {
                cb(&event);
            } catch (const std::exception& e) {
                // One bad record must not end the reader.
                PrintE("input event handler failed: %s", e.what());
            }
        } else if (n == 0) {
            // A FIFO without writers reads as its end: wait instead of spinning.
            waitForStop(std::chrono::milliseconds(100));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // Gone, failing, or no device at all: reading again at once would
            // only fail again, as fast as the core allows.
            fail("read " + path + " failed: " + std::strerror(errno));
            return;
        }
    }
}

}  // namespace NSQmTools
}  // namespace RURaDizo
