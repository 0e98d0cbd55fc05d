/*
 * Provides the naming rules shared by the timelapse code. It cleans job names into FAT32-safe
 * folder names and builds day folder names from a date plus an optional "_N" index. It also builds
 * fixed-width photo names from the time of day, parses and orders day folder names, recognises
 * JPEG file names by extension, and reads the "name:status" lines of the video index.
 */
#include "timelapse_names.h"

#include <cstdio>
#include <sstream>

namespace timelapse_names {

namespace {

// Only ASCII letters, digits, '-', '.' and '_' are kept; each byte of a UTF-8 character becomes
// its own '_'.
bool isFolderNameByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Digits only, 1 to 9 of them (so the value fits 32 bits).
bool parseDigits(const std::string& text, std::size_t begin, std::size_t end, uint32_t& value) {
    // Nine digits at most give 999999999, which is below 2^32, so the value cannot overflow.
    if (end <= begin || end - begin > 9) return false;
    value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + uint32_t(text[i] - '0');
    }
    return true;
}

}  // namespace

std::string cleanFolderNameForFAT32(const std::string& name, bool* truncated) {
    std::string out;
    out.reserve(name.size());
    // Example: "My Job!.." becomes "My_Job_.." here and "My_Job_" after the trailing dots are
    // dropped. "..." cleans to an empty name.
    for (unsigned char c : name) out.push_back(isFolderNameByte(c) ? char(c) : '_');
    // A leading dot would hide the folder and could make it ".." or collide
    // with the service's own dot files.
    std::size_t first = out.find_first_not_of('.');
    out.erase(0, first == std::string::npos ? out.size() : first);
    auto dropTrailingDots = [&out] {
        std::size_t last = out.find_last_not_of(". ");
        out.erase(last == std::string::npos ? 0 : last + 1);
    };
    dropTrailingDots();
    // The flag reflects the cleaned length before the cut.
    if (truncated) *truncated = out.size() > kMaxJobNameLength;
    if (out.size() > kMaxJobNameLength) {
        out.resize(kMaxJobNameLength);
        dropTrailingDots();  // FAT drops them itself; the name must match the folder
    }
    return out;
}

std::string dateFolderName(const struct tm& local) {
    char text[32];
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted before printing as digits.
    std::snprintf(text, sizeof text, "%d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

std::string dayFolderName(const std::string& date, int index) {
    return index == 0 ? date : date + "_" + std::to_string(index);
}

std::string photoFileName(const struct tm& local, int milliseconds) {
    char text[64];
    // Zero-padded fields keep every name the same width, so byte order equals time order within a
    // day. Milliseconds are expected in 0 to 999.
    std::snprintf(text, sizeof text, "timelapse_%02d-%02d-%02d-%03d.jpg", local.tm_hour, local.tm_min, local.tm_sec,
                  milliseconds);
    return text;
}

bool parseDayFolderName(const std::string& name, DayFolderKey& key) {
    // The split is at the first underscore. Example: "123_4" gives date 123 and index 4, while
    // "1_2_3" fails because "2_3" has a non-digit.
    std::size_t underscore = name.find('_');
    if (underscore == std::string::npos) {
        key.index = 0;
        return parseDigits(name, 0, name.size(), key.date);
    }
    return parseDigits(name, 0, underscore, key.date) && parseDigits(name, underscore + 1, name.size(), key.index);
}

bool dayFolderLess(const std::string& a, const std::string& b) {
    DayFolderKey ka, kb;
    bool da = parseDayFolderName(a, ka);
    bool db = parseDayFolderName(b, kb);
    // Parseable names sort before all others, and names that don't parse compare by bytes.
    if (da != db) return da;
    if (!da) return a < b;
    if (ka.date != kb.date) return ka.date < kb.date;
    if (ka.index != kb.index) return ka.index < kb.index;
    return a < b;  // "1_02" and "1_2": one order, whatever the listing
}

bool isJpegFile(const std::string& name) {
    std::size_t dot = name.rfind('.');
    // A name without a dot is checked whole, so a file named "jpg" counts.
    std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
    if (ext.size() != 3 && ext.size() != 4) return false;
    // Lowercasing is ASCII only, so "PHOTO.JPG" and "a.Jpeg" both match.
    for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == "jpg" || ext == "jpeg";
}

std::map<std::string, char> parseVideoIndex(const std::string& text) {
    std::map<std::string, char> statuses;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first colon ends the name, and the byte after it is the status.
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // A line cut after its ":" has no status; it says nothing.
        if (colon + 1 >= line.size()) continue;
        // When a name appears on several lines, the last line wins.
        statuses[line.substr(0, colon)] = line[colon + 1];
    }
    return statuses;
}

}  // namespace timelapse_names
