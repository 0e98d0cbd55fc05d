/*
 * Controls sysfs GPIO lines through one shared QmPeriSysGPIO. Each read or write exports the line
 * if its directory is missing, rewrites its direction, then opens the value file. Every path
 * passes through platform::boardPath. writeText does one complete open-write-close and logs the
 * caller's message for whichever step failed.
 */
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

// A null leaf gives the line's directory itself, which export_gpio checks to decide whether the
// line is already exported.
std::string linePath(int line, const char* leaf) {
    std::string path = "/sys/class/gpio/gpio" + std::to_string(line);
    if (leaf != nullptr) path += std::string("/") + leaf;
    return path;
}

// One complete open-write-close. The caller's words for an open that failed
// and for a write that failed go to the log.
bool writeText(const std::string& boardFile, const std::string& text, const std::string& openFailed,
               const std::string& writeFailed) {
    // Truncating costs nothing on sysfs and keeps "in" after "out" from
    // reading "int" in a plain file.
    int fd = ::open(platform::boardPath(boardFile).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        PrintE("%s", openFailed.c_str());
        return false;
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    // A partial write counts as a failure.
    if (n != static_cast<ssize_t>(text.size())) {
        PrintE("%s", writeFailed.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<QmPeriSysGPIO> QmPeriSysGPIO::getInstance() {
    // Created once on first use; every caller shares the same object.
    static std::shared_ptr<QmPeriSysGPIO> instance = std::make_shared<QmPeriSysGPIO>();
    return instance;
}

bool QmPeriSysGPIO::export_gpio(int line) {
    struct stat st {};
    // If the line directory exists, nothing is written; otherwise the line number, such as "56",
    // goes to the export file.
    if (::stat(platform::boardPath(linePath(line, nullptr)).c_str(), &st) == 0) return true;
    return writeText("/sys/class/gpio/export", std::to_string(line), "open /sys/class/gpio/export failed!",
                     "export " + std::to_string(line) + " failed!");
}

bool QmPeriSysGPIO::set_direct(int line, bool output) {
    // The export result is ignored; a failed export shows up when the direction file cannot be
    // opened.
    export_gpio(line);
    const std::string path = linePath(line, "direction");
    return writeText(path, output ? "out" : "in", "open " + path + " failed!",
                     "Failed to set " + std::to_string(line) + (output ? " output!" : " input!"));
}

bool QmPeriSysGPIO::get_level(int line) {
    // Every read sets the direction to "in" first, so reading a line that was last driven as an
    // output turns it into an input.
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
    // Only '1' reads high; open and read failures also return false, the same as a low line.
    return c == '1';
}

bool QmPeriSysGPIO::set_level(int line, int level) {
    set_direct(line, true);
    const std::string path = linePath(line, "value");
    // Only level 1 drives the line high; any other value, such as 2, writes "0".
    const bool high = level == 1;
    return writeText(path, high ? "1" : "0", "open " + path + " failed!",
                     std::string("set gpio ") + (high ? "high" : "low") + " failed!");
}

}  // namespace NSQmTools
}  // namespace RURaDizo
