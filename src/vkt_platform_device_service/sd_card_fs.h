#pragma once

#include <sys/statvfs.h>

#include <memory>
#include <string>

namespace RURaDizo {
namespace NSQmService {

// The filesystem calls behind the microSD checks: the free-space query and the
// three steps of the write test. Tests put a full or read-only card here; they
// run as root, for whom file modes never refuse a write.
class SdCardFs {
public:
    virtual ~SdCardFs() = default;

    // statvfs(2); 0 on success, -1 with errno set.
    virtual int statFs(const std::string& path, struct statvfs* out);
    // Creates or truncates the file and writes the content; false when it
    // cannot be opened for writing. A failed write shows up in the read-back.
    virtual bool writeFile(const std::string& path, const std::string& content);
    // The file's first line (without its newline); false when it cannot be opened.
    virtual bool readFirstLine(const std::string& path, std::string& line);
    virtual bool removeFile(const std::string& path);
};

// The real calls, shared by every service object that was given no other.
std::shared_ptr<SdCardFs> defaultSdCardFs();

}  // namespace NSQmService
}  // namespace RURaDizo
