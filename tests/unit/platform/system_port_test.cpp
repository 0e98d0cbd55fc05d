#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/board_path.h"
#include "platform/system_port.h"
#include "test_timing.h"

namespace fs = std::filesystem;

namespace {

class BoardRoot : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("board_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(root_);
        setenv("CAMERA_BOARD_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("CAMERA_BOARD_ROOT");
        fs::remove_all(root_);
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path root_;
};

}  // namespace

TEST_F(BoardRoot, ArgumentsReachTheProgramAsLiteralWords) {
    // Shell characters stay inside one argument: nothing is interpreted.
    auto r = platform::runProgram({"printf", "%s|", "wlan0; touch pwned", "$(id)", "a b"});
    EXPECT_EQ(0, r.exitStatus);
    EXPECT_EQ("wlan0; touch pwned|$(id)|a b|", r.output);
    EXPECT_FALSE(fs::exists("pwned"));
}

// Under qemu-arm, starting a missing program reports success and the child
// exits 127: what a real board's missing program gives cannot be seen there.
constexpr const char* kEmulatorSpawn = "under qemu-arm a missing program starts and exits 127";

TEST_F(BoardRoot, ExitStatusMissingProgramAndTimeout) {
    if (camera_test::kEmulated) GTEST_SKIP() << kEmulatorSpawn;
    EXPECT_EQ(3, platform::runProgram({"sh", "-c", "exit 3"}).exitStatus);
    EXPECT_EQ(-1, platform::runProgram({"no-such-program-here"}).exitStatus);
    EXPECT_EQ(-1, platform::runProgram({}).exitStatus);
    platform::ProgramOptions quick;
    quick.timeout = std::chrono::milliseconds(100);
    auto start = std::chrono::steady_clock::now();
    auto r = platform::runProgram({"sleep", "5"}, quick);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(-1, r.exitStatus);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(BoardRoot, OutputIsBoundedAndStderrOnlyWhenAsked) {
    platform::ProgramOptions small;
    small.maxOutput = 10;
    auto r = platform::runProgram({"sh", "-c", "yes | head -c 100000; echo err >&2"}, small);
    EXPECT_EQ(0, r.exitStatus);
    EXPECT_EQ(10u, r.output.size());
    platform::ProgramOptions both;
    both.captureStderr = true;
    EXPECT_EQ("err\n", platform::runProgram({"sh", "-c", "echo err >&2"}, both).output);
}

TEST_F(BoardRoot, RebootIsOnlyRecorded) {
    platform::requestReboot();
    EXPECT_EQ("reboot\n", read(root_ / "host/requests"));
}

TEST_F(BoardRoot, ModuleLoadAndUnloadShowInProcModules) {
    fs::create_directories(root_ / "oem/usr/ko");
    std::ofstream(root_ / "oem/usr/ko/aic8800_fdrv.ko") << "module";
    std::string ko = platform::boardPath("/oem/usr/ko/aic8800_fdrv.ko");
    EXPECT_EQ(0, platform::loadKernelModule(ko, "country=US"));
    EXPECT_EQ(-1, platform::loadKernelModule(ko, ""));  // already loaded
    EXPECT_NE(std::string::npos, read(root_ / "proc/modules").find("aic8800_fdrv "));
    EXPECT_EQ(-1, platform::loadKernelModule(platform::boardPath("/oem/usr/ko/missing.ko"), ""));
    EXPECT_EQ(0, platform::unloadKernelModule("aic8800_fdrv"));
    EXPECT_EQ(-1, platform::unloadKernelModule("aic8800_fdrv"));
    EXPECT_EQ("", read(root_ / "proc/modules"));
    EXPECT_EQ("insmod " + ko + " country=US\nrmmod aic8800_fdrv\n", read(root_ / "host/requests"));
}

TEST_F(BoardRoot, HostRefusesTheBoardsSystemToolsFromHostFolders) {
    if (camera_test::kEmulated) GTEST_SKIP() << kEmulatorSpawn;  // the tools this machine lacks
    // A real modprobe or ip on this machine must never run from a host build...
    for (const char* tool : {"modprobe", "ip", "ifconfig", "iw", "wpa_cli", "/sbin/reboot"}) {
        EXPECT_EQ(-1, platform::runProgram({tool, "--version"}).exitStatus) << tool;
    }
    // ...while a fake placed first on PATH by a test does.
    fs::create_directories(root_ / "fakebin");
    std::ofstream(root_ / "fakebin/modprobe") << "#!/bin/sh\necho fake \"$@\"\n";
    fs::permissions(root_ / "fakebin/modprobe", fs::perms::owner_all);
    std::string oldPath = getenv("PATH");
    setenv("PATH", ((root_ / "fakebin").string() + ":" + oldPath).c_str(), 1);
    auto r = platform::runProgram({"modprobe", "aic8800_fdrv"});
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(0, r.exitStatus);
    EXPECT_EQ("fake aic8800_fdrv\n", r.output);
    EXPECT_NE(std::string::npos, read(root_ / "host/requests").find("refused "));
}
