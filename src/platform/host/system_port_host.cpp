// Host build: nothing here may reboot or change the developer's kernel. Requests
// are recorded under the board root so tests can see them.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include "platform/board_path.h"
#include "platform/system_port.h"

namespace platform {

namespace {

// This lock serialises the appends to the requests file and the rewrites of the simulated
// /proc/modules.
std::mutex g_requestsMutex;

// The search starts at 1 so the leading "/" is skipped: "/r/host/requests" creates "/r" and then
// "/r/host", never the last part. mkdir failures, such as a directory that already exists, are
// ignored.
void makeParents(const std::string& path) {
    for (std::size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
        mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

// Without a board root the path stays "/host/requests"; callers hold g_requestsMutex.
void record(const std::string& line) {
    std::string path = boardPath("/host/requests");
    makeParents(path);
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

// The name is the text after the last '/' up to the first '.', so "/lib/wifi.ko" gives "wifi";
// with no '/', rfind gives npos, npos+1 is 0, and the whole string is used.
std::string moduleName(const std::string& modulePath) {
    std::string name = modulePath.substr(modulePath.rfind('/') + 1);
    auto dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

// Programs of the board that act on the system they run on.
const char* const kBoardSystemTools[] = {
    "modprobe", "insmod", "rmmod", "reboot", "ifconfig", "ip", "iw", "iwlist", "iwconfig", "wpa_cli",
    "wpa_supplicant", "hostapd", "udhcpc", "udhcpd", "dnsmasq", "wifi_setup.sh", "route", "killall",
};

// Links are resolved so that a link pointing into a system folder counts; a path that cannot be
// resolved is compared as given.
bool inHostSystemFolder(const std::string& path) {
    char real[PATH_MAX];
    std::string resolved = realpath(path.c_str(), real) ? std::string(real) : path;
    for (const char* dir : {"/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
        if (resolved.rfind(dir, 0) == 0) return true;
    }
    return false;
}

}  // namespace

// Only a program that has a listed name and also resolves into a host system folder is refused and
// recorded; every other program is allowed.
bool programAllowed(const std::string& program) {
    std::string name = program.substr(program.rfind('/') + 1);
    bool systemTool = false;
    for (const char* tool : kBoardSystemTools) systemTool = systemTool || name == tool;
    if (!systemTool) return true;
    std::string resolved = findProgram(program);
    if (resolved.empty()) return true;  // not found: the start fails as usual
    if (!inHostSystemFolder(resolved)) return true;
    std::lock_guard<std::mutex> lock(g_requestsMutex);
    record("refused " + resolved);
    return false;
}

void requestReboot() {
    std::lock_guard<std::mutex> lock(g_requestsMutex);
    record("reboot");
}

void syncFilesystems() { ::sync(); }

// An unreadable module file gives ENOENT, and a name already listed gives EEXIST, as the kernel
// would answer a second load.
int loadKernelModule(const std::string& modulePath, const std::string& params) {
    std::lock_guard<std::mutex> lock(g_requestsMutex);
    std::ifstream probe(modulePath);
    if (!probe) {
        errno = ENOENT;
        return -1;
    }
    std::string name = moduleName(modulePath);
    std::string modules = boardPath("/proc/modules");
    {
        std::ifstream in(modules);
        std::string line;
        while (std::getline(in, line)) {
            if (line.substr(0, line.find(' ')) == name) {
                errno = EEXIST;
                return -1;
            }
        }
    }
    makeParents(modules);
    // The line has the /proc/modules layout with a user count of 0, which is the third field
    // unloadKernelModule reads.
    std::ofstream(modules, std::ios::app) << name << " 16384 0 - Live 0x00000000\n";
    record("insmod " + modulePath + (params.empty() ? "" : " " + params));
    return 0;
}

int unloadKernelModule(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_requestsMutex);
    std::string modules = boardPath("/proc/modules");
    std::ifstream in(modules);
    std::ostringstream kept;
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        if (line.substr(0, line.find(' ')) == name) {
            // "name size users ...": a module still in use stays, and the
            // kernel answers a non-blocking removal with EAGAIN.
            std::istringstream fields(line);
            std::string field;
            long users = 0;
            // The first two reads take the name and the size, so the users value comes from the
            // third field.
            fields >> field >> field >> users;
            if (users > 0) {
                errno = EAGAIN;
                return -1;
            }
            found = true;
            continue;
        }
        kept << line << '\n';
    }
    in.close();
    // A missing modules file also ends here, since nothing was read.
    if (!found) {
        errno = ENOENT;
        return -1;
    }
    // The file is truncated only after it has been read to the end and closed, keeping every line
    // except the removed one.
    std::ofstream(modules, std::ios::trunc) << kept.str();
    record("rmmod " + name);
    return 0;
}

}  // namespace platform
