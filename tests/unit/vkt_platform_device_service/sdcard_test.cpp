// The microSD card checks and the monitor's events, with the card's filesystem
// calls stood in by a fake where a full or read-only card is needed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_timing.h"
#include "Util/logger.h"
#include "device_test_support.h"
#include "platform/clock.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::SdCardFs;
using RURaDizo::NSQmService::VktPlatformDeviceService;
using namespace RURaDizo::NSQmService;

namespace {

// The real calls, with a card that can be made full, read-only or failing.
class FakeCardFs : public SdCardFs {
public:
    // Each flag is read by one override below on every call, so a test can flip it between service
    // calls. The flags are atomics because a monitor thread may call in while the test thread
    // writes them.
    std::atomic<bool> readOnly{false};
    std::atomic<bool> corruptWrites{false};
    std::atomic<bool> unreadable{false};
    std::atomic<bool> unremovable{false};
    std::atomic<bool> statFails{false};
    // With the defaults, statFs reports 1000 MB over 4096-byte blocks as f_blocks 256000, and 500
    // MB free as f_bfree 128000.
    std::atomic<uint64_t> blockSize{4096};
    std::atomic<uint64_t> totalMb{1000};
    std::atomic<uint64_t> freeMb{500};
    // writeTests counts every writeFile call, failed ones included; the tests use it as the number
    // of write tests run.
    std::atomic<int> writeTests{0};

    // Only f_bsize, f_blocks and f_bfree get values; every other field is zero.
    int statFs(const std::string& path, struct statvfs* out) override {
        if (statFails) {
            errno = EIO;
            return -1;
        }
        *out = {};
        out->f_bsize = blockSize;
        // The shift happens in 64 bits because totalMb is uint64_t. For 2u << 20 MB the byte count
        // is 2^41, which 32 bits could not hold.
        out->f_blocks = (totalMb << 20) / blockSize;
        out->f_bfree = (freeMb << 20) / blockSize;
        return 0;
    }
    bool writeFile(const std::string& path, const std::string& content) override {
        ++writeTests;
        if (readOnly) {
            errno = EROFS;
            return false;
        }
        // With corruptWrites set, the real write stores an empty file, so the line read back
        // differs from the content that was written.
        return SdCardFs::writeFile(path, corruptWrites ? std::string() : content);
    }
    bool readFirstLine(const std::string& path, std::string& line) override {
        if (unreadable) return false;
        return SdCardFs::readFirstLine(path, line);
    }
    bool removeFile(const std::string& path) override {
        // The real removal always runs first, so even the unremovable case leaves no file on disk;
        // only the reported result is false.
        bool removed = SdCardFs::removeFile(path);
        return removed && !unremovable;
    }
};

// A board with a card slot whose state a test changes step by step.
class SdCardTest : public ::testing::Test {
protected:
    // A fresh service sees the mount folder but no block device and no card in the mount table.
    // The fake filesystem is installed before any call.
    void SetUp() override {
        board.mkdir("/mnt/sdcard");
        board.write("/proc/mounts", std::string("proc /proc proc rw 0 0\n"));
        fs = std::make_shared<FakeCardFs>();
        service.setSdCardFs(fs);
    }

    void insertCard() {
        // A block device entry, the mount folder and a mount-table line naming the mapped mount
        // point together make the card count as mounted.
        board.write("/sys/class/block/mmcblk1/dev", std::string("179:0\n"));
        board.mkdir("/mnt/sdcard");
        board.write("/proc/mounts", "proc /proc proc rw 0 0\n/dev/mmcblk1p1 " + board.path("/mnt/sdcard") +
                                        " vfat rw,relatime 0 0\n");
    }
    // The mount folder stays, so dropping the block device and the mount-table line alone must be
    // enough for the card to count as gone.
    void removeCard() {
        board.remove("/sys/class/block/mmcblk1");
        board.write("/proc/mounts", std::string("proc /proc proc rw 0 0\n"));
    }

    device_test::BoardRoot board;
    std::shared_ptr<FakeCardFs> fs;
    VktPlatformDeviceService service;
};

}  // namespace

// A card counts as mounted only when a mount-table line's second field equals the mapped mount
// point exactly, that folder exists, and an mmcblk0 or mmcblk1 block device is present. Otherwise
// the mode reads "UNKNOWN".
TEST_F(SdCardTest, MountedOnlyWithExactMountPointReachableDirAndBlockDevice) {
    struct Case {
        const char* name;
        std::string mounts;  // "@" stands for the mapped mount point
        bool mountDir;
        const char* blockDevice;  // nullptr: none
        bool mounted;
    };
    const std::vector<Case> cases = {
        {"all three, mmcblk1", "/dev/mmcblk1p1 @ vfat rw 0 0", true, "mmcblk1", true},
        {"all three, mmcblk0", "/dev/mmcblk0p1 @ exfat rw 0 0", true, "mmcblk0", true},
        {"not in the mount table", "", true, "mmcblk1", false},
        {"another mount point with the same prefix", "/dev/mmcblk1p1 @2 vfat rw 0 0", true, "mmcblk1", false},
        {"a folder below the mount point", "/dev/mmcblk1p1 @/sub vfat rw 0 0", true, "mmcblk1", false},
        {"the path as a device name only", "@ /media vfat rw 0 0", true, "mmcblk1", false},
        {"no block device", "/dev/mmcblk1p1 @ vfat rw 0 0", true, nullptr, false},
        {"no mount point folder", "/dev/mmcblk1p1 @ vfat rw 0 0", false, "mmcblk1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the block devices and the mount folder from nothing, so nothing
        // carries over from the previous case.
        board.remove("/sys/class/block");
        board.remove("/mnt/sdcard");
        std::string mounts = c.mounts;
        // Every "@" becomes the mapped path, so "@2" and "@/sub" turn into paths that merely start
        // with the mount point.
        for (auto pos = mounts.find('@'); pos != std::string::npos; pos = mounts.find('@'))
            mounts.replace(pos, 1, board.path("/mnt/sdcard"));
        board.write("/proc/mounts", "proc /proc proc rw 0 0\n" + mounts + "\n");
        if (c.mountDir) board.mkdir("/mnt/sdcard");
        if (c.blockDevice) board.mkdir(std::string("/sys/class/block/") + c.blockDevice);
        EXPECT_EQ(service.isSdCardMounted(false), c.mounted);
        // Mounted cases read "RW" because the write test through the fake succeeds.
        EXPECT_EQ(service.getSdCardMode(), c.mounted ? "RW" : "UNKNOWN");
    }
}

// The mode starts empty, and an unforced check runs the write test only for a newly seen mount.
// The second check reuses the result, a forced check makes the count 2, and remounting after a
// removal makes it 3.
TEST_F(SdCardTest, WriteTestOncePerMountOrWhenForced) {
    EXPECT_EQ(service.getSdCardMode(), "");
    insertCard();
    EXPECT_TRUE(service.isSdCardMounted(false));
    EXPECT_TRUE(service.isSdCardMounted(false));
    EXPECT_EQ(fs->writeTests, 1);
    EXPECT_EQ(service.getSdCardMode(), "RW");
    EXPECT_TRUE(service.isSdCardMounted(true));
    EXPECT_EQ(fs->writeTests, 2);

    removeCard();
    EXPECT_FALSE(service.isSdCardMounted(false));
    // After a removal the mode reads "UNKNOWN", which differs from the empty mode of a service
    // that has never checked.
    EXPECT_EQ(service.getSdCardMode(), "UNKNOWN");
    insertCard();
    EXPECT_TRUE(service.isSdCardMounted(false));
    EXPECT_EQ(fs->writeTests, 3);
}

// With nullptr the service uses its real filesystem calls, so .writetestfile is really created and
// removed in the mapped mount folder.
TEST_F(SdCardTest, RealWriteTestLeavesNoFileBehind) {
    service.setSdCardFs(nullptr);
    insertCard();
    EXPECT_TRUE(service.isSdCardMounted(false));
    EXPECT_EQ(service.getSdCardMode(), "RW");
    EXPECT_FALSE(board.exists("/mnt/sdcard/.writetestfile"));
}

// Each knob breaks one step of the forced write test and turns the mode to "RO" while the card
// stays mounted. Clearing the knob and forcing another test brings "RW" back.
TEST_F(SdCardTest, FailedWriteTestsMarkTheCardReadOnly) {
    struct Case {
        const char* name;
        // A pointer to member lets one loop set and clear whichever flag the case names on the
        // shared fake.
        std::atomic<bool> FakeCardFs::*knob;
    };
    const std::vector<Case> cases = {
        {"cannot open for writing", &FakeCardFs::readOnly},
        {"content does not come back", &FakeCardFs::corruptWrites},
        {"cannot open for reading", &FakeCardFs::unreadable},
        {"cannot remove", &FakeCardFs::unremovable},
    };
    insertCard();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ((*fs).*(c.knob)) = true;
        // Still mounted: callers that write look at the mode.
        EXPECT_TRUE(service.isSdCardMounted(true));
        EXPECT_EQ(service.getSdCardMode(), "RO");
        // Even a failed write test leaves no test file on the card.
        EXPECT_FALSE(board.exists("/mnt/sdcard/.writetestfile"));
        ((*fs).*(c.knob)) = false;
        EXPECT_TRUE(service.isSdCardMounted(true));
        EXPECT_EQ(service.getSdCardMode(), "RW");
    }
}

// Sizes come out in whole megabytes, and used is total minus free: 1000 - 100 = 900. With no card,
// or a type outside the enum, the result is 0.
TEST_F(SdCardTest, SpaceInMegabytes) {
    EXPECT_EQ(service.getSdCardSpace(SD_SPACE_FREE), 0u);  // no card
    insertCard();
    fs->totalMb = 1000;
    fs->freeMb = 100;
    EXPECT_EQ(service.getSdCardSpace(SD_SPACE_FREE), 100u);
    EXPECT_EQ(service.getSdCardSpace(SD_SPACE_TOTAL), 1000u);
    EXPECT_EQ(service.getSdCardSpace(SD_SPACE_USED), 900u);
    EXPECT_EQ(service.getSdCardSpace(static_cast<SdCardSpaceType>(3)), 0u);

    // 2 TiB in 4 KiB blocks: the byte count needs 64 bits.
    fs->totalMb = 2u << 20;
    // 2u << 20 MB is 2 TiB and 3u << 19 MB is 1.5 TiB free, leaving 1u << 19 MB used; these
    // megabyte results still fit in 32 bits.
    fs->freeMb = 3u << 19;
    EXPECT_EQ(service.getSdCardSpace(SD_SPACE_TOTAL), 2u << 20);
    EXPECT_EQ(service.getSdCardSpace(SD_SPACE_FREE), 3u << 19);
    EXPECT_EQ(service.getSdCardSpace(SD_SPACE_USED), 1u << 19);

    // When statfs fails, the total reads 0.
    fs->statFails = true;
    EXPECT_EQ(service.getSdCardSpace(SD_SPACE_TOTAL), 0u);
}

// The host's values vary, so only their relations are checked. used may differ from total minus
// free by 1 MB plus total/1000, for example 11 MB on a 10000 MB filesystem.
TEST_F(SdCardTest, RealSpaceOfTheHostFilesystem) {
    service.setSdCardFs(nullptr);
    insertCard();
    uint32_t total = service.getSdCardSpace(SD_SPACE_TOTAL);
    uint32_t freeMb = service.getSdCardSpace(SD_SPACE_FREE);
    uint32_t used = service.getSdCardSpace(SD_SPACE_USED);
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeMb, total);
    EXPECT_NEAR(double(used), double(total) - double(freeMb), 1.0 + total / 1000.0);
}

// Each step sets card, free space and read-only flag, runs one check and compares running totals.
// Mounted fires per insertion and missing per removal. Low space fires at 10 MB or less, and again
// only after free space rises above 10 MB or the card is reinserted; a read-only card does not
// suppress it.
TEST_F(SdCardTest, MonitorEventsOnceEach) {
    device_test::EventLog events({"sd_card_mounted", "sd_card_missing", "sd_card_low_space"});
    struct Step {
        const char* name;
        bool card;
        uint64_t freeMb;
        bool readOnly;
        int mounted, missing, lowSpace;  // totals after the step
    };
    const std::vector<Step> steps = {
        {"no card at start-up", false, 500, false, 0, 0, 0},
        {"still none", false, 500, false, 0, 0, 0},
        {"inserted", true, 500, false, 1, 0, 0},
        {"unchanged", true, 500, false, 1, 0, 0},
        {"down to 10 MB", true, 10, false, 1, 0, 1},
        {"still 10 MB", true, 10, false, 1, 0, 1},
        {"11 MB re-arms", true, 11, false, 1, 0, 1},
        {"10 MB again", true, 10, false, 1, 0, 2},
        {"removed", false, 10, false, 1, 1, 2},
        {"still removed", false, 10, false, 1, 1, 2},
        {"read-only card inserted, nearly full", true, 3, true, 2, 1, 3},
        {"read-only and full stays quiet", true, 3, true, 2, 1, 3},
        {"removed again", false, 3, false, 2, 2, 3},
        {"full card inserted", true, 0, false, 3, 2, 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.card) insertCard(); else removeCard();
        fs->freeMb = s.freeMb;
        fs->readOnly = s.readOnly;
        service.sdMonitorCheck();
        // waitIdle lets events that are delivered asynchronously arrive before they are counted.
        device_test::EventLog::waitIdle();
        EXPECT_EQ(events.count("sd_card_mounted"), s.mounted);
        EXPECT_EQ(events.count("sd_card_missing"), s.missing);
        EXPECT_EQ(events.count("sd_card_low_space"), s.lowSpace);
        // With readOnly set, the check's write test fails and the mode reads "RO".
        if (s.card) EXPECT_EQ(service.getSdCardMode(), s.readOnly ? "RO" : "RW");
    }
}

// When statfs fails, the free space is unknown and the monitor reports it as low.
TEST_F(SdCardTest, StatvfsFailureReportsLowSpace) {
    device_test::EventLog events({"sd_card_low_space"});
    insertCard();
    fs->statFails = true;
    service.sdMonitorCheck();
    EXPECT_TRUE(events.waitFor("sd_card_low_space", 1));
}

// File logging is switched on after the card was seen; the monitor still switches it off once it
// notices the removal.
TEST_F(SdCardTest, RemovalSwitchesFileLoggingOff) {
    insertCard();
    service.sdMonitorCheck();
    toolkit::Logger::getInstance().setFileLogging(true);
    removeCard();
    service.sdMonitorCheck();
    EXPECT_FALSE(toolkit::Logger::getInstance().isFileLogging());
}

// The first check runs as soon as the thread starts, so the mount event comes without waiting an
// interval. A single event after stop shows the second start added no second check loop, and stop
// must return within a stretched 2 s.
TEST_F(SdCardTest, MonitorThreadChecksAtStartAndStopsPromptly) {
    device_test::EventLog events({"sd_card_mounted"});
    insertCard();
    service.startSdMonitor();
    service.startSdMonitor();  // a second start changes nothing
    EXPECT_TRUE(events.waitFor("sd_card_mounted", 1));
    auto before = std::chrono::steady_clock::now();
    service.stopSdMonitor();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(camera_test::bound(2000)));
    device_test::EventLog::waitIdle();
    EXPECT_EQ(events.count("sd_card_mounted"), 1);
}

TEST_F(SdCardTest, MonitorChecksEveryTenSeconds) {
    // The manual clock drives the monitor's sleep, so the ten-second interval passes through
    // advance() rather than real time. The clock is reset to nullptr at the end.
    auto clock = std::make_shared<platform::ManualClock>();
    platform::setClock(clock);
    device_test::EventLog events({"sd_card_mounted", "sd_card_missing"});
    insertCard();
    service.startSdMonitor();
    ASSERT_TRUE(events.waitFor("sd_card_mounted", 1));
    // The event may arrive before the monitor has begun its sleep.
    while (clock->sleepers() == 0) std::this_thread::yield();
    removeCard();
    // After 9 simulated seconds no check has run and the removal stays unreported; the tenth
    // second wakes the monitor.
    clock->advance(std::chrono::seconds(9));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events.count("sd_card_missing"), 0);
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(events.waitFor("sd_card_missing", 1));

    // The sleeping monitor notices the stop at its next slice of simulated time.
    std::atomic<bool> stopped{false};
    // stopSdMonitor blocks until the monitor thread ends, so it runs on its own thread while this
    // one keeps advancing the clock in 100 ms steps.
    std::thread stopper([&] {
        service.stopSdMonitor();
        stopped = true;
    });
    while (!stopped) {
        clock->advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopper.join();
    platform::setClock(nullptr);
}
