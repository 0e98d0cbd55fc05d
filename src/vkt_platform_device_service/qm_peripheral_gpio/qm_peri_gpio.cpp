#include "qm_peripheral_gpio/qm_peri_gpio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Util/logger.h"
#include "platform/board_path.h"

namespace RURaDizo {
namespace NSQmTools {

namespace {

std::string linePath(int line, const char* leaf) {
    std::string path = "/sys/class/gpio/gpio" + std::to_string(line);
    if (leaf != nullptr) path += std::string("/") + leaf;
    return path;
}

// One complete open-write-close; the caller logs the failure in its own words.
enum class WriteResult { kOk, kOpenFailed, kWriteFailed };

WriteResult writeText(const std::string& boardFile, const std::string& text) {
    // Truncating costs nothing on sysfs and keeps "in" after "out" from
    // reading "int" in a plain file.
    int fd = ::open(platform::boardPath(boardFile).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return WriteResult::kOpenFailed;
    ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    return n == static_cast<ssize_t>(text.size()) ? WriteResult::kOk : WriteResult::kWriteFailed;
}

}  // namespace

std::shared_ptr<QmPeriSysGPIO> QmPeriSysGPIO::getInstance() {
    static std::shared_ptr<QmPeriSysGPIO> instance = std::make_shared<QmPeriSysGPIO>();
    return instance;
}

bool QmPeriSysGPIO::export_gpio(int line) {
    struct stat st {};
    if (::stat(platform::boardPath(linePath(line, nullptr)).c_str(), &st) == 0) return true;
    switch (writeText("/sys/class/gpio/export", std::to_string(line))) {
    case WriteResult::kOk:
        return true;
    case WriteResult::kOpenFailed:
        PrintE("open /sys/class/gpio/export failed!");
        return false;
    case WriteResult::kWriteFailed:
        PrintE("export %d failed!", line);
        return false;
    }
    return false;
}

bool QmPeriSysGPIO::set_direct(int line, bool output) {
    export_gpio(line);
    const std::string path = linePath(line, "direction");
    switch (writeText(path, output ? "out" : "in")) {
    case WriteResult::kOk:
        return true;
    case WriteResult::kOpenFailed:
        PrintE("open %s failed!", path.c_str());
        return false;
    case WriteResult::kWriteFailed:
        PrintE("Failed to set %d %s!", line, output ? "output" : "input");
        return false;
    }
    return false;
}

bool QmPeriSysGPIO::get_level(int line) {
    set_direct(line, false);
    const std::string path = linePath(line, "value");
    int fd = ::open(platform::boardPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PrintE("open %s failed!", path.c_str());
        return false;
    }
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    ::close(fd);
    if (n != 1) {
        PrintE("read %s failed!", path.c_str());
        return false;
    }
    return c == '1';
}

bool QmPeriSysGPIO::set_level(int line, int level) {
    set_direct(line, true);
    const std::string path = linePath(line, "value");
    const bool high = level == 1;
    switch (writeText(path, high ? "1" : "0")) {
    case WriteResult::kOk:
        return true;
    case WriteResult::kOpenFailed:
        PrintE("open %s failed!", path.c_str());
        return false;
    case WriteResult::kWriteFailed:
        PrintE("set gpio %s failed!", high ? "high" : "low");
        return false;
    }
    return false;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
