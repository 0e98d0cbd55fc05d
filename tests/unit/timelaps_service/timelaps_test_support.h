#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/system_port.h"

namespace timelapse_test {

inline platform::ProgramResult run(const std::vector<std::string>& argv) {
    platform::ProgramOptions options;
    options.timeout = std::chrono::seconds(60);
    options.captureStderr = true;
    return platform::runProgram(argv, options);
}

// count real JPEG photos of a moving test picture, from ffmpeg, as
// dir/prefix01.jpg, dir/prefix02.jpg, ... The camera's stills are 1920x1080,
// the size the AVI header states; a reader takes smaller pictures under that
// header for interlaced fields.
inline void makeJpegs(const std::string& dir, int count, const std::string& prefix = "timelapse_") {
    auto r = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=10", "-frames:v",
                  std::to_string(count), "-q:v", "20", dir + "/" + prefix + "%02d.jpg"});
    ASSERT_EQ(0, r.exitStatus) << r.output;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline uint32_t le32(const std::string& bytes, std::size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

// The strict index checker; its output on failure.
inline void expectValidIndex(const std::string& avi, int frames) {
    auto r = run({"/usr/bin/python3", std::string(CAMERA_TIMELAPSE_TEST_DIR) + "/avi_index_check.py", avi,
                  std::to_string(frames)});
    EXPECT_EQ(0, r.exitStatus) << r.output;
}

}  // namespace timelapse_test
