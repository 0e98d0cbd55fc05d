/*
 * Table tests for the timelapse naming helpers: cleaning job names into FAT32-safe folder names
 * with a truncation flag, building date folder and photo file names from a struct tm, parsing day
 * folder names and sorting them by date then index, and reading the video index text. Each table
 * test runs its cases under SCOPED_TRACE, so a failure names the input that caused it.
 */
#include "timelapse_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace timelapse_names;

// Each disallowed byte becomes one underscore, including blanks, NUL, newline and each byte of a
// multibyte character; dots are then stripped from both ends. For example, "../../etc" becomes
// ".._.._etc" and then loses its leading dots.
TEST(TimelapseNames, JobNamesAreCleanedForFat32) {
    struct Case {
        std::string in;
        std::string out;
        bool truncated;
    } cases[] = {
        {"My Print #1 (PLA).gcode", "My_Print__1__PLA_.gcode", false},
        {std::string(60, 'a'), std::string(50, 'a'), true},
        {"benchy...", "benchy", false},
        {"benchy. . .", "benchy._._", false},  // blanks became "_" first
        {"", "", false},
        {"...", "", false},
        {"..", "", false},
        {"../../etc", "_.._etc", false},
        {".hidden", "hidden", false},
        {".timelapse_videos.csv", "timelapse_videos.csv", false},
        {"a/b\\c:d", "a_b_c_d", false},
        {"caf\xc3\xa9", "caf__", false},
        {std::string("nul\0in", 6), "nul_in", false},
        {"line\nbreak", "line_break", false},
        {std::string(49, 'b') + ".cd", std::string(49, 'b'), true},  // cut at the dot: no trailing dot left
        {"Ok-name_1.2", "Ok-name_1.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Reset for each case, so a call that leaves the flag alone still reads as not truncated.
        bool truncated = false;
        EXPECT_EQ(c.out, cleanFolderNameForFAT32(c.in, &truncated));
        EXPECT_EQ(c.truncated, truncated);
    }
}

// tm_year counts years since 1900 and tm_mon is zero-based, which is why month 0 appears as 01 in
// the folder name.
TEST(TimelapseNames, DatesAndPhotoNames) {
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 7;
    EXPECT_EQ("20260105", dateFolderName(t));
    // Index 0 gives the bare date, and any other index is added after an underscore.
    EXPECT_EQ("20260105", dayFolderName("20260105", 0));
    EXPECT_EQ("20260105_2", dayFolderName("20260105", 2));
    // The last argument is zero-padded to three digits, so 5 becomes 005, after the hour, minute
    // and second joined by dashes.
    EXPECT_EQ("timelapse_14-03-07-125.jpg", photoFileName(t, 125));
    EXPECT_EQ("timelapse_14-03-07-005.jpg", photoFileName(t, 5));
}

// A valid name is exactly eight digits, optionally followed by an underscore and unsigned digits.
// Ten digits, an empty or signed suffix, or a second suffix are all refused.
TEST(TimelapseNames, DayFolderNamesParse) {
    struct Case {
        std::string name;
        bool ok;
        uint32_t date;
        uint32_t index;
    } cases[] = {
        {"20260105", true, 20260105, 0},  {"20260105_1", true, 20260105, 1}, {"20260105_10", true, 20260105, 10},
        {"20260105_", false, 0, 0},       {"_1", false, 0, 0},               {"2026010a", false, 0, 0},
        {"20260105_1_2", false, 0, 0},    {"1234567890", false, 0, 0},       {"20260105_-1", false, 0, 0},
        {"20260105_+1", false, 0, 0},     {"", false, 0, 0},                 {"notes", false, 0, 0},
        {"20260105_999999999", true, 20260105, 999999999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DayFolderKey key;
        ASSERT_EQ(c.ok, parseDayFolderName(c.name, key));
        if (c.ok) {
            EXPECT_EQ(c.date, key.date);
            EXPECT_EQ(c.index, key.index);
        }
    }
}

// Names that parse sort by date and then numerically by index, so _10 follows _2. Names that do
// not parse go after all of them, in plain string order.
TEST(TimelapseNames, DayFoldersSortByDateThenIndex) {
    std::vector<std::string> names = {"zz", "20260105_10", "20260106", "20260105_2", "20251231", "20260105",
                                      "20260105_1", "abc"};
    std::sort(names.begin(), names.end(), dayFolderLess);
    EXPECT_EQ((std::vector<std::string>{"20251231", "20260105", "20260105_1", "20260105_2", "20260105_10",
                                        "20260106", "abc", "zz"}),
              names);
}

// Lines have the form name:status. Blank lines, lines with no colon and entries with nothing after
// the colon are skipped, a CRLF ending is accepted, an empty name is kept, and a later line for a
// name replaces its earlier status.
TEST(TimelapseNames, VideoIndexLaterLinesWin) {
    auto statuses = parseVideoIndex("job-a.avi:E\n\njunk line\njob-b.avi:P\r\njob-a.avi:D\ncut.avi:\n:X\n");
    EXPECT_EQ('D', statuses["job-a.avi"]);
    EXPECT_EQ('P', statuses["job-b.avi"]);
    EXPECT_EQ(0u, statuses.count("cut.avi"));
    EXPECT_EQ('X', statuses[""]);
}
