#include "Util/util.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <sstream>
#include <thread>

namespace toolkit {

void setThreadName(const std::string& name) {
    std::string cut = name.substr(0, 15);
    prctl(PR_SET_NAME, cut.c_str(), 0, 0, 0);
}

std::string currentThreadName() {
    char name[32] = {0};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0] != '\0') {
        return name;
    }
    std::ostringstream id;
    id << std::this_thread::get_id();
    return id.str();
}

std::string executableName() {
    char path[PATH_MAX + 1] = {0};
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) return {};
    std::string p(path, static_cast<std::size_t>(n));
    return p.substr(p.rfind('/') + 1);
}

}  // namespace toolkit
