// Runs with TZ=Asia/Tokyo (UTC+9, no daylight saving), so local midnight is
// 15:00 UTC and day boundaries are not the UTC ones.
#include "Util/file_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "Util/util.h"
#include "platform/clock.h"

namespace {

using namespace toolkit;

// Seconds of a local (Tokyo) time.
time_t local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // timegm reads the fields as UTC. Subtracting nine hours turns them into the Tokyo instant, so
    // the default 12:00 becomes 03:00 UTC of the same day.
    return timegm(&t) - 9 * 3600;
}

// Builds a record with a fixed file, function and line, then overwrites its timestamp, so the
// channel files it by the record's own time. The 250000 µs appear as .250 in the line.
LogContextPtr record(time_t seconds, const std::string& text, LogLevel level = LInfo) {
    auto ctx = std::make_shared<LogContext>(level, "/src/x/service.cpp", "tick", 12);
    *ctx << text;
    ctx->time.tv_sec = seconds;
    ctx->time.tv_usec = 250000;
    return ctx;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class FileChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Day boundaries in these tests depend on the process being nine hours ahead of UTC, so
        // any other zone stops the fixture here.
        ASSERT_EQ(localUtcOffset(), 9 * 3600) << "run with TZ=Asia/Tokyo";
        char tmpl[] = "/tmp/file_channel_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // dir does not exist yet; channels create it, and TearDown removes root with everything
        // under it.
        dir = root + "/logs";
        // Every test starts with the clock at noon on 2025-03-07 local, and cleaning by age
        // measures from this clock.
        setNow(local(2025, 3, 7));
    }
    void TearDown() override {
        // Resets the process clock so that a manual clock does not carry over into later tests.
        platform::setClock(nullptr);
        deletePath(root);
    }
    void setNow(time_t seconds) {
        // Installs a clock fixed at the given instant. Nothing advances it; only setNow replaces
        // it.
        platform::setClock(std::make_shared<platform::ManualClock>(std::chrono::system_clock::from_time_t(seconds)));
    }
    void touch(const std::string& name, const std::string& text = "old\n") {
        // Creates dir first if needed, so files can be seeded before any channel exists.
        createParentDirs(dir + "/" + name, 0777);
        std::ofstream(dir + "/" + name) << text;
    }
    bool exists(const std::string& name) {
        struct stat st {};
        // lstat counts a symbolic link as present even when its target is missing.
        return lstat((dir + "/" + name).c_str(), &st) == 0;
    }
    // Makes the current file the given size and lets a size check see it: the
    // check runs at most once a minute and reads the position of the last
    // line written, so one line goes in after the growth and one 62 s later.
    void growAndCheck(FileChannel& chn, off_t bytes, time_t& t) {
        // truncate sets the exact size without writing those bytes, so 64 MB costs no real
        // writing.
        ASSERT_EQ(truncate(chn.path().c_str(), bytes), 0);
        chn.write(logger, record(t += 1, "after growth"));
        // t + 62 after the line at t + 1 puts this write 63 s after the previous call's check,
        // past the once-a-minute limit.
        chn.write(logger, record(t += 62, "checked"));
    }
    std::vector<std::string> names(const FileChannel& chn) {
        std::vector<std::string> out;
        // Keeps the part after the last '/', in the order files() gives.
        for (const auto& p : chn.files()) out.push_back(p.substr(p.rfind('/') + 1));
        return out;
    }

    // This name appears in every line, right after the level letter.
    Logger logger{"camera_app"};
    std::string root, dir;
};

TEST_F(FileChannelTest, WritesPlainDetailedLinesIntoDatedNumberedFiles) {
    FileChannel chn("FileLogChannel", dir, LTrace);  // no trailing "/", folder not there yet
    chn.write(logger, record(local(2025, 3, 7, 8, 30, 5), "hello"));
    chn.write(logger, record(local(2025, 3, 7, 8, 30, 6), "world"));
    // The first record creates the folder and number 00 for the record's day.
    ASSERT_EQ(names(chn), std::vector<std::string>{"2025-03-07_00.log"});
    EXPECT_EQ(chn.path(), dir + "/2025-03-07_00.log");
    std::string text = slurp(dir + "/2025-03-07_00.log");
    // The first line must carry this process's id before the '-'; the rest up to ']' is not
    // pinned.
    std::regex layout("2025-03-07 08:30:05\\.250 I camera_app\\[" + std::to_string(getpid()) +
                      "-[^\\]]+\\] service\\.cpp:12 tick \\| hello\n"
                      "2025-03-07 08:30:06\\.250 I camera_app\\[[^\\]]+\\] service\\.cpp:12 tick \\| world\n");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
    // No escape character, so no terminal colour codes reach the file.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(FileChannelTest, ContinuesTodaysHighestNumberAndRotatesPast64MB) {
    // _03 is the highest number for the current day, and _07 belongs to another day, so the
    // channel continues in _03.
    for (const char* name : {"2025-03-07_00.log", "2025-03-07_01.log", "2025-03-07_02.log", "2025-03-07_03.log",
                             "2025-03-06_07.log"})
        touch(name);
    FileChannel chn("FileLogChannel", dir + "/", LTrace);
    // The limit is in megabytes: 64 means 64 * 1048576 bytes, as the growth sizes below show.
    chn.setFileMaxSize(64);
    time_t t = local(2025, 3, 7, 9);
    chn.write(logger, record(t, "appended"));
    EXPECT_EQ(chn.path(), dir + "/2025-03-07_03.log");
    std::string text = slurp(chn.path());
    EXPECT_EQ(text.substr(0, 4), "old\n");
    EXPECT_NE(text.find("| appended\n"), std::string::npos);
    chn.write(logger, record(t += 1, "first size check"));

    // 64 MB less 4096 bytes stays under the limit, while 64 MB plus one byte goes over, which
    // moves the number from 03 to 04.
    growAndCheck(chn, 64 * 1048576 - 4096, t);  // below the limit: stays
    EXPECT_EQ(chn.path(), dir + "/2025-03-07_03.log");
    growAndCheck(chn, 64 * 1048576 + 1, t);
    EXPECT_EQ(chn.path(), dir + "/2025-03-07_04.log");
    // The checked line already lands in the new file, so the size check runs before the line is
    // written.
    EXPECT_NE(slurp(chn.path()).find("| checked\n"), std::string::npos);
    // Only 30 s after the last check, so no check runs and the path stays.
    chn.write(logger, record(t += 30, "within the minute"));
    EXPECT_EQ(chn.path(), dir + "/2025-03-07_04.log");
}

// The card is often mounted behind a link: the folder named on the command
// line is followed, what lies inside it still is not.
TEST_F(FileChannelTest, FolderBehindALinkIsScannedAndCleaned) {
    setNow(local(2025, 4, 10));
    touch("2025-04-10_05.log");
    touch("2025-03-01_00.log");  // older than 30 days
    std::string link = root + "/card-link";
    // card-link points at dir. The channel is given the link and reports its paths under the link.
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir((root + "/elsewhere").c_str(), 0755), 0);
    std::ofstream(root + "/elsewhere/2025-03-02_00.log") << "not ours to clean\n";
    // A log-named link inside the folder points at another directory, and the file behind it must
    // survive cleaning.
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (dir + "/2025-03-03_00.log").c_str()), 0);

    FileChannel chn("FileLogChannel", link, LTrace);
    chn.write(logger, record(local(2025, 4, 10, 8), "continued"));
    EXPECT_EQ(chn.path(), link + "/2025-04-10_05.log");
    // This file lies more than 30 days back and is gone, so cleaning ran in the folder reached
    // through the link.
    EXPECT_FALSE(exists("2025-03-01_00.log"));
    struct stat st {};
    EXPECT_EQ(stat((root + "/elsewhere/2025-03-02_00.log").c_str(), &st), 0);
}

TEST_F(FileChannelTest, ZeroSizeLimitIsOneMegabyte) {
    FileChannel chn("FileLogChannel", dir, LTrace);
    chn.setFileMaxSize(0);
    time_t t = local(2025, 3, 7, 9);
    chn.write(logger, record(t, "a"));
    chn.write(logger, record(t += 1, "b"));
    // 1 MB less 4096 bytes keeps _00 and 1 MB plus one moves to _01, so a limit of 0 acts as
    // 1048576 bytes.
    growAndCheck(chn, 1048576 - 4096, t);
    EXPECT_EQ(chn.path(), dir + "/2025-03-07_00.log");
    growAndCheck(chn, 1048576 + 1, t);
    EXPECT_EQ(chn.path(), dir + "/2025-03-07_01.log");
}

TEST_F(FileChannelTest, LocalMidnightStartsNumberZero) {
    FileChannel chn("FileLogChannel", dir, LTrace);
    // With a 1 MB limit, each 2 MB growth moves the number on, from _00 to _01 to _02.
    chn.setFileMaxSize(1);
    time_t t = local(2025, 3, 7, 23, 50);
    chn.write(logger, record(t, "late"));
    chn.write(logger, record(t += 1, "b"));
    growAndCheck(chn, 2 * 1048576, t);
    growAndCheck(chn, 2 * 1048576, t);
    EXPECT_EQ(chn.path(), dir + "/2025-03-07_02.log");
    chn.write(logger, record(local(2025, 3, 7, 23, 59, 59), "last of the day"));
    // One second before local midnight is still 2025-03-07, so the number stays 02.
    EXPECT_EQ(chn.path(), dir + "/2025-03-07_02.log");
    // 15:00 UTC is midnight in Tokyo.
    chn.write(logger, record(local(2025, 3, 8, 0, 0, 0), "first of the day"));
    // The new day starts again at _00 instead of continuing at _03.
    EXPECT_EQ(chn.path(), dir + "/2025-03-08_00.log");
    EXPECT_NE(slurp(chn.path()).find("2025-03-08 00:00:00.250 I "), std::string::npos);
    EXPECT_NE(slurp(dir + "/2025-03-07_02.log").find("| last of the day\n"), std::string::npos);
}

TEST_F(FileChannelTest, CleanKeepsThirtyDaysAndThirtyFiles) {
    setNow(local(2025, 4, 10));
    touch("2025-03-11_00.log");  // 30 days before: deleted
    touch("2025-03-12_00.log");  // 29 days before: stays
    touch("2025-03-12_01.log");
    touch("notes.log");         // not a log file name: stays
    touch("2025-3-1_0.log");    // not the pattern either
    touch("readme.txt");
    touch(".2025-01-01_00.log");  // hidden
    ASSERT_EQ(mkdir((dir + "/2025-01-01_00.log").c_str(), 0755), 0);  // a folder
    FileChannel chn("FileLogChannel", dir, LTrace);
    chn.write(logger, record(local(2025, 4, 10, 8), "x"));
    EXPECT_FALSE(exists("2025-03-11_00.log"));
    EXPECT_TRUE(exists("2025-03-12_00.log"));
    for (const char* kept : {"notes.log", "2025-3-1_0.log", "readme.txt", ".2025-01-01_00.log", "2025-01-01_00.log"})
        EXPECT_TRUE(exists(kept)) << kept;
    // files() lists only log names, ordered by date then number, and includes the new 2025-04-10
    // file.
    EXPECT_EQ(names(chn),
              (std::vector<std::string>{"2025-03-12_00.log", "2025-03-12_01.log", "2025-04-10_00.log"}));
}

TEST_F(FileChannelTest, CleanDeletesOldestBeyondThirtyFiles) {
    // 30 files of the last days; the first record adds the 31st.
    for (int i = 0; i < 30; ++i) {
        char name[32];
        // Five files a day for six days: i = 0..4 give 03-01_00 to _04, and i = 25..29 give
        // 03-06_00 to _04.
        snprintf(name, sizeof name, "2025-03-%02d_%02d.log", 1 + i / 5, i % 5);
        touch(name);
    }
    touch("2025-03-01_100.log");  // numbers order numerically within a day
    setNow(local(2025, 3, 7));
    FileChannel chn("FileLogChannel", dir, LTrace);
    // 30 seeded files plus the _100 one make 31 before the first write.
    EXPECT_EQ(chn.files().size(), 31u);
    chn.write(logger, record(local(2025, 3, 7, 8), "x"));
    // The first write adds 2025-03-07_00, making 32, and cleaning cuts back to 30, so the two
    // oldest go.
    EXPECT_EQ(chn.files().size(), 30u);
    for (const char* gone : {"2025-03-01_00.log", "2025-03-01_01.log"}) EXPECT_FALSE(exists(gone)) << gone;
    EXPECT_TRUE(exists("2025-03-01_02.log"));
    EXPECT_TRUE(exists("2025-03-01_100.log"));
    EXPECT_EQ(names(chn).back(), "2025-03-07_00.log");
}

TEST_F(FileChannelTest, NeverDeletesTheCurrentFile) {
    // The clock is far ahead of the record times: every file is "old".
    setNow(local(2025, 9, 1));
    FileChannel chn("FileLogChannel", dir, LTrace);
    chn.write(logger, record(local(2025, 3, 7, 8), "x"));
    chn.write(logger, record(local(2025, 3, 8, 8), "y"));
    // 2025-03-07_00 is older than 30 days by the clock and went once the channel moved on to
    // 03-08. The file in use survives although it is just as old.
    EXPECT_FALSE(exists("2025-03-07_00.log"));
    EXPECT_TRUE(exists("2025-03-08_00.log"));
    EXPECT_NE(slurp(dir + "/2025-03-08_00.log").find("| y\n"), std::string::npos);
}

TEST_F(FileChannelTest, LevelFilter) {
    FileChannel chn("FileLogChannel", dir, LWarn);
    // Below the LWarn threshold, so the record is dropped before any file is opened.
    chn.write(logger, record(local(2025, 3, 7, 8), "debug", LDebug));
    EXPECT_TRUE(chn.files().empty()) << "nothing written, nothing opened";
    chn.write(logger, record(local(2025, 3, 7, 8), "error", LError));
    std::string text = slurp(dir + "/2025-03-07_00.log");
    EXPECT_EQ(text.find("debug"), std::string::npos);
    EXPECT_NE(text.find(" E camera_app["), std::string::npos);
}

// Catches the error record the channel logs through the process logger.
struct Catcher : LogChannel {
    // The name is the key that del removes this channel by.
    Catcher() : LogChannel("zz catcher") {}
    // Keeps only each record's text, which is all the test compares.
    void write(const Logger&, const LogContextPtr& ctx) override { texts.push_back(ctx->content()); }
    std::vector<std::string> texts;
};

TEST_F(FileChannelTest, UnopenableFileIsReportedAndRetriedAtSizeChecks) {
    auto catcher = std::make_shared<Catcher>();
    Logger::getInstance().add(catcher);
    std::ofstream(root + "/blocker") << "a file where the folder should be";
    // root/blocker is a regular file, so neither the folder nor any log file can be created under
    // it.
    FileChannel chn("FileLogChannel", root + "/blocker", LTrace);
    chn.write(logger, record(local(2025, 3, 7, 8), "lost"));
    chn.write(logger, record(local(2025, 3, 7, 8, 0, 30), "lost too"));
    chn.write(logger, record(local(2025, 3, 7, 8, 1, 1), "no check yet"));
    chn.write(logger, record(local(2025, 3, 7, 8, 1, 31), "retried"));
    // Removed before the comparison so that later tests do not feed this catcher.
    Logger::getInstance().del("zz catcher");
    std::vector<std::string> expected;
    for (const char* n : {"00", "01", "02"})
        expected.push_back("Failed to open log file: " + root + "/blocker/2025-03-07_" + n + ".log");
    // One report per failed open, each naming the next number of the day, so every retry moves on
    // to a new number.
    EXPECT_EQ(catcher->texts, expected);
}

TEST_F(FileChannelTest, ReopensAfterThirtyLinesAndRecoversFromWriteErrors) {
    FileChannel chn("FileLogChannel", dir, LTrace);
    time_t t = local(2025, 3, 7, 8);
    chn.write(logger, record(t, "first"));
    // The file is closed after every 30 lines, so one deleted behind the
    // channel's back comes back by the 30th line.
    ASSERT_EQ(unlink(chn.path().c_str()), 0);
    for (int i = 0; i < 29; ++i) chn.write(logger, record(t, "line " + std::to_string(i)));
    EXPECT_TRUE(exists("2025-03-07_00.log"));
    EXPECT_NE(slurp(chn.path()).find("| line 28\n"), std::string::npos);

    // A full card: lines are dropped and the file reopened; a failing file
    // counts as too large, so the next size check moves on to a new number.
    ASSERT_EQ(symlink("/dev/full", (dir + "/2025-03-07_01.log").c_str()), 0);
    // 200 MB is over the limit, so the check moves the channel on to _01, the /dev/full link.
    growAndCheck(chn, 200 * 1048576, t);
    EXPECT_EQ(chn.path(), dir + "/2025-03-07_01.log");
    // 70 lines at one per second pass both a 30-line reopen and a minute-spaced check, where the
    // failing _01 counts as too large and _02 follows.
    for (int i = 0; i < 70; ++i) chn.write(logger, record(t += 1, "to the full card " + std::to_string(i)));
    EXPECT_EQ(chn.path(), dir + "/2025-03-07_02.log");
    EXPECT_NE(slurp(chn.path()).find("| to the full card 69\n"), std::string::npos);
}

TEST(FileChannelBaseTest, OpenWithoutPathThrows) {
    FileChannelBase chn;
    try {
        chn.open();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Log file path must be set.");
    }
    // With no path set, size reports -1 rather than throwing.
    EXPECT_EQ(chn.size(), -1);
}

}  // namespace
