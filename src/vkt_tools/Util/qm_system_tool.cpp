/*
 * Helpers for the camera's Wi-Fi driver and channel: they check /proc/modules, load a module from
 * its file with a modprobe fallback, unload with retries while busy, and pick the access-point
 * channel from iwlist output. External programs run through platform::runProgram with argument
 * vectors, not a shell. parseChannelText turns both the channel listing and the scan text into
 * numbers. File paths go through platform::boardPath, and no function keeps state.
 */
#include "Util/qm_system_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "Util/logger.h"
#include "platform/board_path.h"
#include "platform/clock.h"
#include "platform/system_port.h"

namespace toolkit {

bool systemOk(const std::vector<std::string>& argv) { return platform::runProgram(argv).exitStatus == 0; }

void parseChannelText(const std::string& text, const std::function<void(int32_t)>& onChannel) {
    static const std::string marker = "Channel ";
    std::size_t pos = 0;
    // pos moves past each marker, so every occurrence is reported once; "Channel 06" gives 0 * 10
    // + 6 = 6.
    while ((pos = text.find(marker, pos)) != std::string::npos) {
        pos += marker.size();
        int32_t channel = 0;
        // Channel numbers have at most three digits; more would only overflow.
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Nine digits stay below INT32_MAX; later digits are skipped without being added, so
            // "Channel 1234567890" gives 123456789.
            if (digits++ < 9) channel = channel * 10 + (text[pos] - '0');
            ++pos;
        }
        onChannel(channel);
    }
}

bool parseChannelList(const std::string& path, const std::function<void(int32_t)>& onChannel) {
    struct stat st {};
    // stat checks only that the path exists; a file that exists but cannot be read gives empty
    // text, no callback, and still true.
    if (::stat(path.c_str(), &st) != 0) return false;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    parseChannelText(text.str(), onChannel);
    return true;
}

}  // namespace toolkit

namespace RURaDizo {
namespace NSQmTools {

namespace {

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// The lines of `text` that contain `pattern`, as grep would pass them; empty
// when none does (grep's failure).
std::string linesContaining(const std::string& text, const std::string& pattern) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    // getline drops the newline, so each kept line gets one back, including a last line that had
    // none.
    while (std::getline(in, line)) {
        if (line.find(pattern) != std::string::npos) out += line + "\n";
    }
    return out;
}

// What a program printed; whether it succeeded does not matter, as in a
// pipe into grep, where only the matching lines count.
std::string outputOf(const std::vector<std::string>& argv) { return platform::runProgram(argv).output; }

}  // namespace

bool qm_is_driver_loaded(const std::string& moduleName) {
    const std::string path = platform::boardPath("/proc/modules");
    std::ifstream in(path);
    if (!in) {
        PrintE("Could not open %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    // Only the whole first field counts: "8188eu" is not "8188eus".
    std::string line;
    while (std::getline(in, line)) {
        // For a line with no blank, find gives npos and the whole line is compared.
        if (line.substr(0, line.find(' ')) == moduleName) return true;
    }
    return false;
}

bool qm_insmod(const std::string& moduleName, const std::string& modulePath, const std::string& parameters) {
    if (qm_is_driver_loaded(moduleName)) {
        PrintI("%s has loaded!\n", moduleName.c_str());
        return true;
    }
    const std::string file = platform::boardPath(modulePath);
    bool readable = false;
    {
        // Opening and fstat together require a readable regular file; a missing file or a
        // directory skips the direct load and goes to modprobe.
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) readable = true;
        if (fd >= 0) ::close(fd);
    }
    if (!readable) {
        PrintW("Unable to read driver module: %s\n", modulePath.c_str());
    } else if (platform::loadKernelModule(file, parameters) == 0) {
        return true;
    } else {
        PrintE("Unable to load driver module %s\n", modulePath.c_str());
    }
    // Module parameters are blank-separated words, each its own argument.
    std::vector<std::string> argv{"modprobe", moduleName};
    for (auto& word : splitWords(parameters)) argv.push_back(word);
    if (toolkit::systemOk(argv)) {
        PrintW("use modprobe load driver: %s", moduleName.c_str());
        return true;
    }
    return false;
}

int32_t qm_rmmod(const std::string& moduleName) {
    int error = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // errno is cleared first, so an EAGAIN seen belongs to this attempt.
        errno = 0;
        int ret = platform::unloadKernelModule(moduleName);
        error = errno;
        PrintE("**************qm_rmmod %s ret = %d\n", moduleName.c_str(), ret);
        if (ret == 0) return 0;
        // A positive result or any error other than EAGAIN stops at once. A busy module is tried
        // 10 times with a sleep after each try, so up to about 5 s.
        if (ret > 0 || error != EAGAIN) break;
        // Busy: the driver is still winding down.
        platform::clock().sleepFor(std::chrono::milliseconds(500));
    }
    PrintE("Unable to unload driver module %s: \n", moduleName.c_str());
    return 1;
}

int32_t qm_get_best_wifi_channel() {
    constexpr int32_t kFallback = 11;
    // If wlan0 cannot be brought up, no listing is tried and 11 is returned.
    if (!toolkit::systemOk({"ifconfig", "wlan0", "up"})) return kFallback;
    // " Channel" (with the blank) keeps the "Channel 01 : 2.412 GHz" lines and
    // drops "Current Frequency:... (Channel 6)".
    std::string supported = linesContaining(outputOf({"iwlist", "wlan0", "channel"}), " Channel");
    if (supported.empty()) return kFallback;
    std::map<int32_t, int> heard;
    // Every supported channel starts at 0, so a channel absent from the scan stays a candidate and
    // wins.
    toolkit::parseChannelText(supported, [&](int32_t ch) { heard[ch] = 0; });

    std::string scanned = linesContaining(outputOf({"iwlist", "wlan0", "scan"}), "Channel");
    if (scanned.empty()) return kFallback;
    // operator[] also inserts channels seen only in the scan, so they take part in the choice too.
    toolkit::parseChannelText(scanned, [&](int32_t ch) { ++heard[ch]; });

    int32_t best = kFallback;
    int lowest = 65535;
    // The map is walked in ascending channel order and only a strictly lower count replaces the
    // choice, so ties go to the lowest channel: counts {1:3, 6:0, 11:0} give 6. If no number was
    // parsed, 11 stays.
    for (const auto& kv : heard) {
        if (kv.second < lowest) {
            lowest = kv.second;
            best = kv.first;
        }
    }
    return best;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
