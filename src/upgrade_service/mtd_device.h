#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace RURaDizo {
namespace NSQmService {

// A raw flash partition (/dev/mtdN). On the board it is an MTD character
// device driven by the MEMGETINFO and MEMERASE ioctls; where the path is a
// regular file (a host's board root) the file stands in for the flash: its
// size is the partition size and an erase writes 0xFF over the block.
class MtdDevice {
public:
    struct Info {
        uint64_t size = 0;
        uint32_t eraseSize = 0;
        uint32_t writeSize = 0;  // the smallest write the flash takes (a NAND page)
    };
    // What a regular file stands in for: NAND-like pages in 64 KiB blocks.
    static constexpr uint32_t kEmulatedEraseSize = 0x10000;
    static constexpr uint32_t kEmulatedWriteSize = 0x800;

    explicit MtdDevice(std::string path);
    ~MtdDevice();
    MtdDevice(const MtdDevice&) = delete;
    MtdDevice& operator=(const MtdDevice&) = delete;

    // Opens for reading and writing; false (errno set) on failure.
    bool open();
    void close();
    bool emulated() const { return emulated_; }

    // false with errno set on failure.
    bool getInfo(Info& info);
    bool erase(uint64_t start, uint32_t length);
    bool seek(off_t offset);
    // The byte count written, or -1 with errno set.
    ssize_t write(const void* data, std::size_t length);

private:
    std::string path_;
    int fd_ = -1;
    bool emulated_ = false;
};

}  // namespace NSQmService
}  // namespace RURaDizo
