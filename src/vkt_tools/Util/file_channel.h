#pragma once

#include <cstdint>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Util/logger.h"

namespace toolkit {

// A channel writing plain (uncoloured, detailed) lines into one file. The file
// is closed after every 30 lines and reopened by the next, so a card pulled or
// a file deleted costs at most those lines.
class FileChannelBase : public LogChannel {
public:
    FileChannelBase(const std::string& name = "FileChannel", const std::string& path = "", LogLevel level = LTrace);
    ~FileChannelBase() override;

    void write(const Logger& logger, const LogContextPtr& ctx) override;
    // Makes the parent folders and opens the path for appending. Throws
    // std::runtime_error when no path was set.
    virtual bool open();
    virtual void close();
    // The write position after a flush; -1 when the file is not open.
    virtual std::streamoff size();

    const std::string& path() const { return path_; }

protected:
    std::string path_;
    std::ofstream fstream_;
    uint8_t lineCount_ = 0;
};

// Dated, numbered files "YYYY-MM-DD_NN.log" in one folder: a new file each
// local day and when the current one outgrows the size limit; files older than
// 30 days and all but the newest 30 are deleted. Only files named that way are
// ever deleted. Called only from the logger's writer thread after construction.
class FileChannel : public FileChannelBase {
public:
    FileChannel(const std::string& name, const std::string& dir, LogLevel level = LTrace);

    void write(const Logger& logger, const LogContextPtr& ctx) override;
    // Megabytes; 0 is taken as 1.
    void setFileMaxSize(uint32_t megabytes);

    // The log files known to the channel, oldest first.
    std::vector<std::string> files() const;

private:
    // A log file: its day number (days since 1970-01-01 of the date in its
    // name) and its number within that day, which order the files.
    struct LogFile {
        int64_t day;
        uint32_t number;
        std::string path;
        bool operator<(const LogFile& o) const;
    };
    static bool parseName(const std::string& name, LogFile& file);

    void changeFile(time_t seconds);
    void checkSize(time_t seconds);
    void clean();
    bool setPath(const std::string& path);

    std::string dir_;
    int64_t maxDay_ = 30;
    uint64_t maxSize_ = 128;  // megabytes
    std::size_t maxCount_ = 30;
    uint32_t index_ = 0;
    int64_t lastDay_ = -1;
    time_t lastCheckTime_ = 0;
    bool canWrite_ = false;
    std::set<LogFile> files_;
};

}  // namespace toolkit
