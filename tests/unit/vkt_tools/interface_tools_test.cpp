// Runs in a private network namespace: the test makes its own interfaces.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "Util/qm_fingerprint_generation_tool.h"

namespace {

// The fixture's own set-up, started directly: the camera's program port refuses
// network tools on a host.
bool run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Interfaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("CAMERA_IN_NETNS") == nullptr) GTEST_SKIP() << "needs its private network namespace";
        // eth9 comes first in the list, so wlan0's address is not simply the first one.
        if (!run({"ip", "link", "add", "eth9", "type", "veth", "peer", "name", "peer9"}) ||
            !run({"ip", "addr", "add", "127.0.3.3/32", "dev", "eth9"}) ||
            !run({"ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "peer0"}) ||
            !run({"ip", "link", "set", "wlan0", "address", "02:ab:cd:ef:01:23"}) ||
            !run({"ip", "addr", "add", "127.0.2.7/32", "dev", "wlan0"})) {
            GTEST_SKIP() << "cannot make interfaces here";
        }
    }
    void TearDown() override {
        run({"ip", "link", "del", "wlan0"});
        run({"ip", "link", "del", "eth9"});
    }
};

}  // namespace

TEST_F(Interfaces, AddressesByName) {
    EXPECT_EQ("127.0.2.7", toolkit::getInterfaceIpv4("wlan0"));
    EXPECT_EQ("127.0.3.3", toolkit::getInterfaceIpv4("eth9"));
    EXPECT_EQ("127.0.0.1", toolkit::getInterfaceIpv4("lo"));
    EXPECT_EQ("0.0.0.0", toolkit::getInterfaceIpv4("peer0"));  // no address
    EXPECT_EQ("0.0.0.0", toolkit::getInterfaceIpv4("absent0"));
    EXPECT_EQ("02:AB:CD:EF:01:23", toolkit::getInterfaceMac("wlan0"));
    EXPECT_EQ("", toolkit::getInterfaceMac("absent0"));
    // Cut at the NUL this would name wlan0; it must not.
    EXPECT_EQ("", toolkit::getInterfaceMac(std::string("wlan0\0extra", 11)));
    EXPECT_EQ("", toolkit::getInterfaceMac(std::string(20, 'x')));
}

TEST_F(Interfaces, FingerprintIsTheWifiMacElseRandomText) {
    EXPECT_EQ("02:AB:CD:EF:01:23", toolkit::generateFingerPrint());
    ASSERT_TRUE(run({"ip", "link", "del", "wlan0"}));
    std::string a = toolkit::generateFingerPrint(), b = toolkit::generateFingerPrint();
    ASSERT_EQ(10u, a.size());
    for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    EXPECT_NE(a, b);
}
