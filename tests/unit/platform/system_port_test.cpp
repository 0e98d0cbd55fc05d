#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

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

// The programs below would run for minutes; a run cut short ends within a
// bound far below that (stretched, yet half of it even under a sanitizer).
constexpr const char* kLongSleep = "600";
const auto kLongEnough = camera_test::bound(std::chrono::seconds(12));

TEST_F(BoardRoot, ExitStatusMissingProgramAndTimeout) {
    if (camera_test::kEmulated) GTEST_SKIP() << kEmulatorSpawn;
    EXPECT_EQ(3, platform::runProgram({"sh", "-c", "exit 3"}).exitStatus);
    EXPECT_EQ(-1, platform::runProgram({"no-such-program-here"}).exitStatus);
    EXPECT_EQ(-1, platform::runProgram({}).exitStatus);
    platform::ProgramOptions quick;
    quick.timeout = std::chrono::milliseconds(100);
    auto start = std::chrono::steady_clock::now();
    auto r = platform::runProgram({"sleep", kLongSleep}, quick);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(-1, r.exitStatus);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLongEnough);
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

TEST_F(BoardRoot, ReturnsAtTheProgramsExitWhileItsDaemonHoldsTheOutput) {
    // A set-up script that leaves a daemon behind: the daemon inherits the
    // output pipe and keeps it open for 2 min.
    auto start = std::chrono::steady_clock::now();
    auto r = platform::runProgram({"sh", "-c", "echo started; sleep 120 2>/dev/null & echo $!"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLongEnough);
    EXPECT_EQ(0, r.exitStatus);
    EXPECT_FALSE(r.timedOut);
    ASSERT_EQ(0u, r.output.rfind("started\n", 0)) << r.output;
    pid_t daemon = std::atoi(r.output.c_str() + 8);
    ASSERT_GT(daemon, 0);
    kill(daemon, SIGTERM);
}

TEST_F(BoardRoot, OutputIsReadWholeUpToTheExit) {
    // More than a pipe holds, written just before the exit.
    platform::ProgramOptions large;
    large.maxOutput = 1 << 20;
    auto r = platform::runProgram({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; exit 4"}, large);
    EXPECT_EQ(4, r.exitStatus);
    EXPECT_EQ(std::string(300000, 'x'), r.output);
}

TEST_F(BoardRoot, AProgramThatClosesItsOutputStillTimesOut) {
    platform::ProgramOptions quick;
    quick.timeout = std::chrono::milliseconds(200);
    auto start = std::chrono::steady_clock::now();
    auto r = platform::runProgram({"sh", "-c", std::string("exec >&-; exec sleep ") + kLongSleep}, quick);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(-1, r.exitStatus);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLongEnough);
}

TEST_F(BoardRoot, AMissingProgramDisturbsNoOtherThread) {
    EXPECT_EQ("", platform::findProgram("no-such-program-here"));
    EXPECT_NE("", platform::findProgram("sh"));
    EXPECT_EQ("/bin/sh", platform::findProgram("/bin/sh"));
    // A blocking call with a time-out in this thread, while another keeps
    // asking for a program that is not there: it ends by its time-out, not
    // by a stray child signal.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local));
    timeval tv{0, 500000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> stop{false};
    std::thread asker([&] {
        while (!stop) EXPECT_EQ(-1, platform::runProgram({"no-such-program-here"}).exitStatus);
    });
    char byte;
    ssize_t n = recv(s, &byte, 1, 0);
    int error = errno;
    stop = true;
    asker.join();
    close(s);
    EXPECT_EQ(-1, n);
    EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << std::strerror(error);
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

namespace {

// True while pid runs; a zombie has ended.
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool waitUntil(const std::function<bool()>& done, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(camera_test::bound(ms));
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST_F(BoardRoot, CancelEndsAProgramTogetherWithWhatItWaitsFor) {
    // A script waiting for a command of its own that never ends.
    const fs::path pids = root_ / "pids";
    platform::ProgramCancel cancel;
    platform::ProgramOptions options;
    options.timeout = std::chrono::seconds(600);
    options.cancel = &cancel;
    platform::ProgramResult result;
    std::thread runner([&] {
        result = platform::runProgram({"sh", "-c", "sleep 600 & echo $$ $! > '" + pids.string() + "'; wait"}, options);
    });
    pid_t script = 0, child = 0;
    ASSERT_TRUE(waitUntil([&] { return (std::istringstream(read(pids)) >> script >> child) && child > 0; }, 5000));
    cancel.cancel();
    runner.join();
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(-1, result.exitStatus);
    EXPECT_TRUE(waitUntil([&] { return !running(script) && !running(child); }, 5000));
    // A later run with the handle starts nothing.
    auto later = platform::runProgram({"touch", (root_ / "started").string()}, options);
    EXPECT_TRUE(later.cancelled);
    EXPECT_FALSE(fs::exists(root_ / "started"));
}

TEST_F(BoardRoot, CancelAfterTheExitLeavesTheProgramsDaemonAlone) {
    platform::ProgramCancel cancel;
    platform::ProgramOptions options;
    options.cancel = &cancel;
    auto r = platform::runProgram({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, options);
    EXPECT_EQ(0, r.exitStatus);
    EXPECT_FALSE(r.cancelled);
    pid_t daemon = std::atoi(r.output.c_str());
    ASSERT_GT(daemon, 0);
    cancel.cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(running(daemon));
    kill(daemon, SIGKILL);
}
