/*
 * Drives one serial line through the process-wide descriptor g_fd. UART_init opens the board path
 * of kUartDevice, sets raw 115200 8N1 and sets reads that do not wait for a byte. UART_PrintString
 * and UART_ReadString use the descriptor as it stands. UART_deinit swaps it back to -1 and closes
 * it. Before UART_init or after UART_deinit the descriptor is -1: print and read then return false
 * or empty, and the attribute setters log a tcgetattr error.
 */
#include "uart/uart.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "Util/logger.h"
#include "platform/board_path.h"

namespace {

// -1 means the line is closed; the atomic exchange in UART_deinit lets only one caller close a
// given descriptor.
std::atomic<int> g_fd{-1};

}  // namespace

void UART_init() {
    if (g_fd.load() >= 0) {
        PrintW("UART already initialized");
        return;
    }
    const std::string device = platform::boardPath(kUartDevice);
    // O_NOCTTY keeps the port from becoming the controlling terminal; O_SYNC makes each write
    // complete at the device before it returns.
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        PrintE("Error opening UART interface %s: %s", kUartDevice, std::strerror(errno));
        return;
    }
    // Stored before the setters run, because both read g_fd. Their results are not checked, so a
    // failed setting leaves the line open with its earlier settings.
    g_fd = fd;
    UART_SetInterface_attribs(B115200, 0);
    UART_SetBlocking(false);
}

int UART_SetInterface_attribs(int speed, int parity) {
    const int fd = g_fd.load();
    termios tty {};
    if (::tcgetattr(fd, &tty) != 0) {
        PrintE("Error from tcgetattr: %s (errno: %d)", std::strerror(errno), errno);
        return -1;
    }
    ::cfsetospeed(&tty, static_cast<speed_t>(speed));
    ::cfsetispeed(&tty, static_cast<speed_t>(speed));
    tty.c_cflag = (tty.c_cflag & ~CSIZE) | CS8;
    tty.c_iflag &= ~(IGNBRK | IXON | IXOFF | IXANY);
    // With lflag 0 there is no canonical mode, echo or signal keys, and with oflag 0 there is no
    // output translation, so bytes pass unchanged both ways.
    tty.c_lflag = 0;
    tty.c_oflag = 0;
    tty.c_cc[VMIN] = 0;
    // VTIME counts tenths of a second: 5 means 0.5 s.
    tty.c_cc[VTIME] = 5;
    tty.c_cflag |= CLOCAL | CREAD;
    tty.c_cflag &= ~(PARENB | PARODD);
    // parity is ORed in after PARENB and PARODD are cleared: 0 gives no parity, PARENB gives even
    // parity and PARENB|PARODD gives odd parity.
    tty.c_cflag |= static_cast<tcflag_t>(parity);
    tty.c_cflag &= ~CSTOPB;
    tty.c_cflag &= ~CRTSCTS;
    if (::tcsetattr(fd, TCSANOW, &tty) != 0) {
        PrintE("Error from tcsetattr: %s (errno: %d)", std::strerror(errno), errno);
        return -1;
    }
    return 0;
}

void UART_SetBlocking(bool blocking) {
    const int fd = g_fd.load();
    termios tty {};
    if (::tcgetattr(fd, &tty) != 0) {
        PrintE("Error from tcgetattr: %s (errno: %d)", std::strerror(errno), errno);
        return;
    }
    // Only VMIN and VTIME change; the rest of the current settings are written back as read.
    tty.c_cc[VMIN] = blocking ? 1 : 0;
    tty.c_cc[VTIME] = 5;
    if (::tcsetattr(fd, TCSANOW, &tty) != 0) {
        PrintE("Error from tcsetattr: %s (errno: %d)", std::strerror(errno), errno);
    }
}

bool UART_PrintString(const std::string& text) {
    const int fd = g_fd.load();
    if (fd < 0 || text.empty()) return false;
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
        PrintE("UART write error: %s (errno: %d)", std::strerror(errno), errno);
        return false;
    }
    if (static_cast<std::size_t>(written) < text.size()) {
        PrintW("UART partial write: %zd/%zu bytes", written, text.size());
        return false;
    }
    return true;
}

std::string UART_ReadString(std::size_t limit, const std::function<bool()>& stopRequested) {
    using clock = std::chrono::steady_clock;
    // The line's own time-out (VTIME) ends a read after the same quiet, but a
    // read that waits in the kernel cannot see a stop, and a line whose
    // settings did not take would wait for a byte for ever. So the wait is
    // polled in slices, and the stop is asked between them.
    constexpr auto kQuiet = std::chrono::milliseconds(500);
    constexpr auto kSlice = std::chrono::milliseconds(100);
    std::string result;
    const int fd = g_fd.load();
    if (fd < 0) return result;
    char buf[256];
    auto quietUntil = clock::now() + kQuiet;
    for (;;) {
        if (stopRequested && stopRequested()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // The poll waits for the smaller of the quiet time left and one slice: with 350 ms left it
        // waits 100 ms, with 40 ms left it waits 40 ms.
        int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
        // A poll timeout or an interrupted poll loops back to the stop and quiet checks.
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        ssize_t got = -1;
        if (ready > 0) {
            std::memset(buf, 0, sizeof buf);
            // At most 255 bytes per read; the buffer was zeroed first.
            got = ::read(fd, buf, sizeof buf - 1);
            if (got < 0 && errno == EINTR) continue;
        }
        // got is -1 both after a failed read and after a poll error other than EINTR; errno then
        // comes from whichever call failed.
        if (got < 0) {
            if (errno != EAGAIN) {
                int e = errno;
                std::cout << "UART read error: " << std::strerror(e) << " (errno: " << e << ")" << std::endl;
            }
            break;
        }
        // A read of 0 bytes after poll reported input ends the read with what has arrived.
        if (got == 0) break;
        // Bytes past the limit are dropped but still restart the quiet time: with limit 10, chunks
        // of 8 and 6 bytes keep the 8 and then 2 more.
        if (result.size() < limit) result.append(buf, std::min(static_cast<std::size_t>(got), limit - result.size()));
        quietUntil = clock::now() + kQuiet;
    }
    return result;
}

int UART_deinit() {
    int fd = g_fd.exchange(-1);
    // Already closed: -1 is returned and close is not called.
    if (fd < 0) return fd;
    return ::close(fd);
}
