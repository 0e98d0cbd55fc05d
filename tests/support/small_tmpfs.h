#pragma once

// A tmpfs of a given size mounted over a directory for the object's lifetime,
// so a test can fill a board directory (/userdata) the way a full flash does.
// It mounts only in the private namespaces of tests/netns-run.sh (a test
// registered with NETNS), so the mount never shows outside the test.

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace test_support {

class SmallTmpfs {
public:
    // size: as the tmpfs option takes it ("64k").
    SmallTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
        if (!std::getenv("CAMERA_IN_NETNS")) {
            error_ = "needs the private mount namespace of tests/netns-run.sh";
            return;
        }
        std::string options = "size=" + size;
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace test_support
