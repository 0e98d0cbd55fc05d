#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

// The names the timelapse service gives to folders, photos and videos on the
// card, and the parsing of what it finds there. Pure functions over text.
namespace timelapse_names {

constexpr std::size_t kMaxJobNameLength = 50;

// A print-job name made safe as one FAT32 folder name: blanks and every byte
// outside [A-Za-z0-9._-] become "_", leading dots and trailing dots and blanks
// go, and the rest is cut to 50 characters (truncated, when given, tells
// whether it was). May be empty.
std::string cleanFolderNameForFAT32(const std::string& name, bool* truncated = nullptr);

// "%d%02d%02d" of the local year, month and day.
std::string dateFolderName(const struct tm& local);
// The day folder: the date, then "_" and the index when it is not 0.
std::string dayFolderName(const std::string& date, int index);
// "timelapse_HH-MM-SS-mmm.jpg".
std::string photoFileName(const struct tm& local, int milliseconds);

// A day folder's place in a video: its date and subfolder index.
struct DayFolderKey {
    uint32_t date = 0;
    uint32_t index = 0;
};
// Parses "YYYYMMDD" or "YYYYMMDD_N" (digits only, no sign, at most 9 digits
// each); false for any other name.
bool parseDayFolderName(const std::string& name, DayFolderKey& key);
// The order day folders go into a video: by date, then by index (so "_10"
// comes after "_2"); names that are no day folder come last, in byte order.
bool dayFolderLess(const std::string& a, const std::string& b);

// Whether the text after the last "." (the whole name without one) is "jpg"
// or "jpeg" in any case.
bool isJpegFile(const std::string& name);

// The video status index: "name:S" lines, later lines winning; empty lines
// and lines without ":" are skipped.
std::map<std::string, char> parseVideoIndex(const std::string& text);

}  // namespace timelapse_names
