/*
 * Checks that boardPath puts the directory in CAMERA_BOARD_ROOT in front of absolute paths, and
 * leaves a path alone when the variable is unset, empty or "/", or when the path is relative or
 * empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/board_path.h"

using platform::boardPath;

TEST(BoardPath, PrefixesAbsolutePathsWithTheBoardRoot) {
    struct Case {
        const char* root;  // nullptr: unset
        const char* path;
        const char* expected;
    } cases[] = {
        {nullptr, "/data/vkt_config.ini", "/data/vkt_config.ini"},
        {"", "/proc/mounts", "/proc/mounts"},
        {"/tmp/board", "/data/vkt_config.ini", "/tmp/board/data/vkt_config.ini"},
        {"/tmp/board/", "/dev/mtd3", "/tmp/board/dev/mtd3"},
        {"/tmp/board", "relative/file", "relative/file"},
        {"/tmp/board", "", ""},
        {"/", "/etc/TZ", "/etc/TZ"},
    };
    // Each case sets or unsets the variable anew, so one case's root never carries into the next;
    // a trailing slash on the root gives no doubled slash.
    for (const auto& c : cases) {
        if (c.root) {
            setenv("CAMERA_BOARD_ROOT", c.root, 1);
        } else {
            unsetenv("CAMERA_BOARD_ROOT");
        }
        EXPECT_EQ(c.expected, boardPath(c.path)) << (c.root ? c.root : "(unset)") << " " << c.path;
    }
    // Unset at the end so tests run later in this process see no board root.
    unsetenv("CAMERA_BOARD_ROOT");
}
