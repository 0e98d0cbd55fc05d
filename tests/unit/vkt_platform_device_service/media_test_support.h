/*
 * Shared helpers for the media tests: a gtest fixture, file helpers, and wrappers that run ffmpeg
 * and ffprobe and parse their output. SetUp makes a fresh temporary directory, points
 * CAMERA_BOARD_ROOT at it, resets the simulated camera with video and audio pacing off, and
 * installs an auto-advancing ManualClock. TearDown resets the camera again, clears the clock and
 * deletes the directory. Tests form file names under the root with path(), for example root +
 * "/sim/scene.pgm". nalTypes splits Annex B bytes at start codes so tests can check H.264 access
 * units.
 */
#pragma once

// A temporary board root with the simulated camera at power-on, unpaced, and
// a clock that jumps over the media device's one-second waits.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/board_path.h"
#include "platform/clock.h"
#include "platform/media_platform.h"
#include "platform/sim/simulated_camera.h"
#include "platform/system_port.h"

namespace media_test {

// The single camera instance shared by all tests; the fixture resets it around each test.
inline platform::sim::SimulatedCamera& sim() { return platform::sim::SimulatedCamera::instance(); }

class BoardRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/media_test_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so tmpl holds the created path afterwards.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/sim");
        std::filesystem::create_directories(root_ + "/oem/usr/etc");
        ::setenv("CAMERA_BOARD_ROOT", root_.c_str(), 1);
        sim().reset();
        sim().setVideoPaced(false);
        sim().setAudioPaced(false);
        clock_ = std::make_shared<platform::ManualClock>();
        clock_->setAutoAdvance(true);
        platform::setClock(clock_);
    }
    void TearDown() override {
        sim().reset();
        platform::setClock(nullptr);
        ::unsetenv("CAMERA_BOARD_ROOT");
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(root_, ec);
    }

    // boardPath must start with '/', since it is appended directly to the root.
    std::string path(const std::string& boardPath) const { return root_ + boardPath; }

    std::string root_;
    std::shared_ptr<platform::ManualClock> clock_;
};

inline void writeFile(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // ASSERT inside a void helper stops only this helper; the caller carries on.
    ASSERT_TRUE(out.good()) << path;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A grey image whose every pixel differs from its neighbours in a known way.
inline std::vector<uint8_t> grayPattern(int width, int height) {
    std::vector<uint8_t> g(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) g[static_cast<std::size_t>(y) * width + x] = static_cast<uint8_t>((x * 7 + y * 13 + (x * y) / 5) & 0xff);
    return g;
}

inline void writePgm(const std::string& path, int width, int height, const std::vector<uint8_t>& gray) {
    // Binary P5 with maxval 255. gray is expected to hold width*height bytes.
    std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::string bytes = header + std::string(gray.begin(), gray.end());
    writeFile(path, bytes.data(), bytes.size());
}

inline platform::ProgramResult run(const std::vector<std::string>& argv) {
    platform::ProgramOptions options;
    // stderr is captured into output, so ffmpeg's "-v error" messages appear in result.output.
    options.timeout = std::chrono::seconds(60);
    options.captureStderr = true;
    return platform::runProgram(argv, options);
}

// ffprobe's key=value lines, one map per section (stream or frame).
inline std::vector<std::map<std::string, std::string>> probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    // compact=p=0 prints each section as one line of '|'-separated key=value fields with no
    // section name. For example, "codec_name=h264|width=1920" becomes a row with those two keys.
    argv.insert(argv.end(), {"-of", "compact=p=0"});
    auto result = run(argv);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    std::vector<std::map<std::string, std::string>> rows;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        // Blank lines are skipped so they do not become empty rows.
        if (line.empty()) continue;
        std::map<std::string, std::string> row;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            auto eq = field.find('=');
            if (eq != std::string::npos) row[field.substr(0, eq)] = field.substr(eq + 1);
        }
        rows.push_back(row);
    }
    return rows;
}

// Decodes the whole file; true when ffmpeg finds no error at all.
inline bool decodesCleanly(const std::string& file) {
    // -xerror makes ffmpeg stop with an error at the first decode problem. With "-v error", clean
    // decoding leaves the output empty.
    auto r = run({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(r.output, "");
    return r.exitStatus == 0;
}

// NAL unit types of an Annex B access unit, in order.
inline std::vector<int> nalTypes(const uint8_t* p, std::size_t n) {
    std::vector<int> types;
    // i + 3 < n ensures the header byte after a 00 00 01 start code exists. A 4-byte start code
    // matches at its last three bytes.
    for (std::size_t i = 0; i + 3 < n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            types.push_back(p[i + 3] & 0x1f);
            // Together with the loop's ++i, this moves i to the header byte. For 00 00 00 01 67,
            // the match is at i=1 and the type is 0x67 & 0x1f = 7.
            i += 2;
        }
    }
    return types;
}

}  // namespace media_test
