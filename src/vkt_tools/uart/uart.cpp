#include "uart/uart.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "Util/logger.h"
#include "platform/board_path.h"

namespace {

std::atomic<int> g_fd{-1};

}  // namespace

void UART_init() {
    if (g_fd.load() >= 0) {
        PrintW("UART already initialized");
        return;
    }
    const std::string device = platform::boardPath(kUartDevice);
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        PrintE("Error opening UART interface %s: %s", kUartDevice, std::strerror(errno));
        return;
    }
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
    tty.c_lflag = 0;
    tty.c_oflag = 0;
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 5;
    tty.c_cflag |= CLOCAL | CREAD;
    tty.c_cflag &= ~(PARENB | PARODD);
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

std::string UART_ReadString(std::size_t limit) {
    std::string result;
    const int fd = g_fd.load();
    if (fd < 0) return result;
    char buf[256];
    for (;;) {
        std::memset(buf, 0, sizeof buf);
        ssize_t got = ::read(fd, buf, sizeof buf - 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (errno != EAGAIN) {
                int e = errno;
                std::cout << "UART read error: " << std::strerror(e) << " (errno: " << e << ")" << std::endl;
            }
            break;
        }
        if (got == 0) break;
        if (result.size() < limit) result.append(buf, std::min(static_cast<std::size_t>(got), limit - result.size()));
    }
    return result;
}

int UART_deinit() {
    int fd = g_fd.exchange(-1);
    if (fd < 0) return fd;
    return ::close(fd);
}
