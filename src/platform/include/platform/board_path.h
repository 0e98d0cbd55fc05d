#pragma once

#include <string>

namespace platform {

// Maps an absolute path of the board's filesystem ("/data/vkt_config.ini",
// "/sys/class/...", "/proc/mounts", "/dev/mtd3") to where it lives here. On the
// board CAMERA_BOARD_ROOT is unset and the path is returned unchanged; on a host
// the directory named by CAMERA_BOARD_ROOT is put in front of it. Relative paths
// are returned unchanged. The variable is read on every call, so a test may set
// it before the code under test runs.
std::string boardPath(const std::string& path);

// The board root in use ("" on the board).
std::string boardRoot();

}  // namespace platform
