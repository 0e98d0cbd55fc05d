/*
 * Log channels that append formatted records to files. FileChannelBase owns one append-mode
 * stream, closing it every thirty records and after a failed write and reopening it on the next
 * record; FileChannel decides which file that stream points at. FileChannel keeps an ordered set
 * of dated, numbered log files, found in its folder or made by it. It switches to a new file when
 * the local day changes or, checked at most once a minute, when the current file outgrows the size
 * limit. After each switch it deletes files that are too old or too many, oldest first, but never
 * the current one.
 */
#include "Util/file_channel.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "Util/util.h"
#include "platform/clock.h"

namespace toolkit {

namespace {

constexpr uint64_t kMegabyte = 1048576;

// Wall-clock seconds from the platform clock, used for today's date in the constructor and in
// clean().
time_t nowSeconds() { return std::chrono::system_clock::to_time_t(platform::clock().systemNow()); }

// Days since 1970-01-01 of a calendar date.
int64_t dayNumber(int year, int month, int day) {
    struct tm date {};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    // timegm reads the fields as UTC midnight, so dividing by 86400 gives a whole day number:
    // 172800 seconds is day 2.
    return static_cast<int64_t>(timegm(&date)) / 86400;
}

// Reads exactly count digits at pos.
bool digits(const std::string& s, std::size_t pos, std::size_t count, int& value) {
    // Fails rather than read past the end, and on any non-digit; value may be partly filled when
    // it fails.
    if (pos + count > s.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------ FileChannelBase

FileChannelBase::FileChannelBase(const std::string& name, const std::string& path, LogLevel level)
    : LogChannel(name, level), path_(path) {}

FileChannelBase::~FileChannelBase() { close(); }

void FileChannelBase::write(const Logger& logger, const LogContextPtr& ctx) {
    // Records below this channel's level are dropped before any counting or file work.
    if (ctx->level < level_) return;
    // On the thirtieth record the file is flushed and closed, then reopened just below.
    if (++lineCount_ > 29) {
        fstream_.flush();
        close();
        lineCount_ = 0;
    }
    if (!fstream_.is_open() && !open()) return;
    if (!fstream_) {
        // A full card: drop this line; the next one reopens the file.
        close();
        return;
    }
    format(logger, fstream_, ctx, false, true);
}

bool FileChannelBase::open() {
    // A FileChannel has no path until its first change of file, so open() must not run before
    // then.
    if (path_.empty()) throw std::runtime_error("Log file path must be set.");
    close();
    createParentDirs(path_, 0777);
    // Clears error bits left by an earlier failed write so the reopened stream can write again.
    fstream_.clear();
    fstream_.open(path_, std::ios::out | std::ios::app);
    return fstream_.is_open();
}

void FileChannelBase::close() {
    if (fstream_.is_open()) fstream_.close();
}

std::streamoff FileChannelBase::size() {
    if (!fstream_.is_open()) return -1;
    fstream_.flush();
    return fstream_.tellp();
}

// ---------------------------------------------------------------- FileChannel

bool FileChannel::LogFile::operator<(const LogFile& o) const {
    // Orders by day, then by number within the day, then by path, so begin() of the set is always
    // the oldest file.
    if (day != o.day) return day < o.day;
    if (number != o.number) return number < o.number;
    return path < o.path;
}

// "%d-%02d-%02d_%02d.log": a four-digit year, month, day, and a number of at
// least two digits. Nothing else in the folder is taken for a log file.
bool FileChannel::parseName(const std::string& name, LogFile& file) {
    int year = 0, month = 0, day = 0;
    // 17 characters is the shortest name, YYYY-MM-DD_NN.log.
    if (name.size() < 17 || !endsWith(name, ".log")) return false;
    if (!digits(name, 0, 4, year) || name[4] != '-' || !digits(name, 5, 2, month) || name[7] != '-' ||
        !digits(name, 8, 2, day) || name[10] != '_')
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    // The number is what lies between the 11-character date prefix and ".log": 2 to 9 digits,
    // which still fits an int.
    std::size_t numberLength = name.size() - 4 - 11;
    if (numberLength < 2 || numberLength > 9) return false;
    int number = 0;
    if (!digits(name, 11, numberLength, number)) return false;
    file.day = dayNumber(year, month, day);
    file.number = static_cast<uint32_t>(number);
    return true;
}

FileChannel::FileChannel(const std::string& name, const std::string& dir, LogLevel level)
    : FileChannelBase(name, "", level), dir_(dir) {
    // A trailing slash is added so file names can be appended directly; an empty dir becomes "/".
    if (dir_.empty() || dir_.back() != '/') dir_ += '/';
    scanDirectory(
        dir_,
        [this](const std::string& path, bool isDir) {
            LogFile file;
            // Only entries that are not folders and whose names parse as log files are tracked;
            // everything else is left alone and never deleted.
            if (!isDir && parseName(path.substr(path.rfind('/') + 1), file)) {
                file.path = path;
                files_.insert(file);
            }
            return true;
        },
        false);
    // The first file of the run continues today's highest-numbered file.
    struct tm today = localTimeOf(nowSeconds());
    int64_t todayNumber = dayNumber(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday);
    for (const auto& file : files_)
        if (file.day == todayNumber && file.number > index_) index_ = file.number;
}

void FileChannel::setFileMaxSize(uint32_t megabytes) { maxSize_ = megabytes ? megabytes : 1; }

std::vector<std::string> FileChannel::files() const {
    std::vector<std::string> paths;
    for (const auto& file : files_) paths.push_back(file.path);
    return paths;
}

void FileChannel::write(const Logger& logger, const LogContextPtr& ctx) {
    // A record this channel does not write must not open or rotate files.
    if (ctx->level < level_) return;
    time_t seconds = ctx->time.tv_sec;
    // The local day of the record's own time, so records are filed by when they were made, not by
    // when the writer thread handles them.
    int64_t day = (static_cast<int64_t>(seconds) + localUtcOffset()) / 86400;
    if (day != lastDay_) {
        // On the first record the index found by the constructor is kept; a later change of day
        // starts again at 00.
        if (lastDay_ != -1) index_ = 0;
        lastDay_ = day;
        changeFile(seconds);
    } else {
        checkSize(seconds);
    }
    if (canWrite_) FileChannelBase::write(logger, ctx);
}

void FileChannel::checkSize(time_t seconds) {
    // The size is checked at most once per 60 seconds of record time.
    if (seconds - lastCheckTime_ <= 60) return;
    // Taken before a change of file, whose failure is logged and comes back here.
    lastCheckTime_ = seconds;
    // A closed file (-1) counts as too large, so a failed open is retried.
    if (static_cast<uint64_t>(size()) > maxSize_ * kMegabyte) changeFile(seconds);
}

void FileChannel::changeFile(time_t seconds) {
    // Post-increment: the file opened now takes the current index and the next change of file uses
    // the one after, so index 3 opens _03 and leaves 4.
    uint32_t number = index_++;
    struct tm local = localTimeOf(seconds);
    char name[64];
    snprintf(name, sizeof name, "%d-%02d-%02d_%02u.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             number);
    std::string path = dir_ + name;
    LogFile file{dayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday), number, path};
    // Inserting a file that is already in the set, as when continuing today's highest file, leaves
    // the set unchanged.
    files_.insert(file);
    // A failed open clears canWrite_, so write() drops records until the next change of file.
    canWrite_ = setPath(path);
    if (!canWrite_) ErrorL << "Failed to open log file: " << path;
    clean();
}

bool FileChannel::setPath(const std::string& path) {
    path_ = path;
    lineCount_ = 0;
    return open();
}

void FileChannel::clean() {
    int64_t today = (static_cast<int64_t>(nowSeconds()) + localUtcOffset()) / 86400;
    // The current file is never deleted, whatever the clock says.
    while (!files_.empty() && files_.begin()->path != path_ && today >= files_.begin()->day + maxDay_) {
        deletePath(files_.begin()->path);
        files_.erase(files_.begin());
    }
    // Count rule: with 31 files the oldest is removed, unless it is the current file.
    while (files_.size() > maxCount_ && files_.begin()->path != path_) {
        deletePath(files_.begin()->path);
        files_.erase(files_.begin());
    }
}

}  // namespace toolkit
