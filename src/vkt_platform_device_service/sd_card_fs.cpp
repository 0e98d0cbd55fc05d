/*
 * Default card filesystem calls, each a thin wrapper over statvfs, stdio or iostreams. One shared
 * instance serves every service object that was given no other; tests swap in their own subclass
 * through the virtual methods.
 */
#include "sd_card_fs.h"

#include <cstdio>
#include <fstream>

namespace RURaDizo {
namespace NSQmService {

int SdCardFs::statFs(const std::string& path, struct statvfs* out) { return ::statvfs(path.c_str(), out); }

bool SdCardFs::writeFile(const std::string& path, const std::string& content) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    // The byte count fwrite returns is not looked at, so the result reports only whether the file
    // could be opened.
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return true;
}

bool SdCardFs::readFirstLine(const std::string& path, std::string& line) {
    std::ifstream in(path);
    if (!in) return false;
    line.clear();
    // An empty file still returns true with an empty line, which the write test then treats as a
    // mismatch.
    std::getline(in, line);
    return true;
}

bool SdCardFs::removeFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

std::shared_ptr<SdCardFs> defaultSdCardFs() {
    // A function-local static is built once, on the first call, and is thread-safe to construct;
    // every later caller gets the same pointer.
    static const std::shared_ptr<SdCardFs> fs = std::make_shared<SdCardFs>();
    return fs;
}

}  // namespace NSQmService
}  // namespace RURaDizo
