/*
 * Reads CAMERA_BOARD_ROOT on every call, strips its trailing slashes, and puts the result in front
 * of absolute paths only.
 */
#include "platform/board_path.h"

#include <cstdlib>

namespace platform {

std::string boardRoot() {
    const char* root = std::getenv("CAMERA_BOARD_ROOT");
    if (root == nullptr) return {};
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::string boardPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return path;
    std::string root = boardRoot();
    // A root that is "/" alone, such as "///" after stripping, leaves every path as it is.
    if (root.empty() || root == "/") return path;
    return root + path;
}

}  // namespace platform
