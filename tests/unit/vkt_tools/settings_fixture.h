#pragma once
// Shared by the settings and system-tool tests: a temporary board root, file
// helpers, fake host programs on PATH, and a log capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Util/logger.h"
#include "log_capture.h"

namespace settings_test {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

using test_support::LogCapture;

class BoardRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("settings_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        setenv("CAMERA_BOARD_ROOT", root_.c_str(), 1);
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        log_ = std::make_shared<LogCapture>();
        toolkit::Logger::getInstance().add(log_);
    }
    void TearDown() override {
        toolkit::Logger::getInstance().del(log_->name());
        setenv("PATH", oldPath_.c_str(), 1);
        unsetenv("CAMERA_BOARD_ROOT");
        fs::remove_all(root_);
    }

    fs::path board(const std::string& p) const { return root_ / p.substr(p.front() == '/' ? 1 : 0); }

    // Puts a fake program first on PATH. Each run appends its arguments, one
    // per line after a "--" line, to fake.log; `body` is its shell text.
    void fakeProgram(const std::string& name, const std::string& body) {
        fs::path bin = root_ / "fakebin";
        fs::create_directories(bin);
        fs::path exe = bin / name;
        // One write per start, so a reader never sees a name without its arguments.
        writeFile(exe, "#!/bin/sh\nr='-- " + name + "\n'\nfor a in \"$@\"; do r=\"$r$a\n\"; done\nprintf '%s' \"$r\" >> \"" +
                           (root_ / "fake.log").string() + "\"\n" + body + "\n");
        fs::permissions(exe, fs::perms::owner_all);
        setenv("PATH", (bin.string() + ":" + oldPath_).c_str(), 1);
    }
    // Only the fakes: programs that were not faked are missing.
    void onlyFakesOnPath() { setenv("PATH", (root_ / "fakebin").c_str(), 1); }
    std::string fakeLog() { return readFile(root_ / "fake.log"); }

    fs::path root_;
    std::string oldPath_;
    std::shared_ptr<LogCapture> log_;
};

}  // namespace settings_test
