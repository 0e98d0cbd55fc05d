/*
 * Wraps one descriptor on a flash partition. open decides once whether the path is a regular file,
 * and getInfo and erase then use either the MTD ioctls or plain file I/O accordingly. seek and
 * write use the descriptor directly in both cases. open must succeed before the other calls, which
 * all use fd_ as it set.
 */
#include "mtd_device.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace RURaDizo {
namespace NSQmService {

MtdDevice::MtdDevice(std::string path) : path_(std::move(path)) {}

MtdDevice::~MtdDevice() { close(); }

bool MtdDevice::open() {
    // Reopening closes any earlier descriptor first, so repeated opens do not leak.
    close();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        // errno is saved because closing could overwrite the fstat error the caller reads.
        int saved = errno;
        close();
        errno = saved;
        return false;
    }
    emulated_ = S_ISREG(st.st_mode);
    return true;
}

void MtdDevice::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool MtdDevice::getInfo(Info& info) {
    if (!emulated_) {
        mtd_info_user mtd {};
        if (ioctl(fd_, MEMGETINFO, &mtd) != 0) return false;
        info = {mtd.size, mtd.erasesize, mtd.writesize};
        return true;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) return false;
    info = {static_cast<uint64_t>(st.st_size), kEmulatedEraseSize, kEmulatedWriteSize};
    return true;
}

bool MtdDevice::erase(uint64_t start, uint32_t length) {
    if (!emulated_) {
        erase_info_user block {};
        block.start = static_cast<uint32_t>(start);
        block.length = length;
        return ioctl(fd_, MEMERASE, &block) == 0;
    }
    // As the kernel does, a block that is not wholly inside the partition is
    // refused.
    Info info;
    if (!getInfo(info)) return false;
    // A zero length, or a block that runs past the end, fails with EINVAL. With size 0x20000,
    // start 0x10000 and length 0x10000 pass, but length 0x20000 is refused.
    if (length == 0 || start + length > info.size) {
        errno = EINVAL;
        return false;
    }
    std::vector<uint8_t> erased(length, 0xFF);
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd_, erased.data() + done, length - done, static_cast<off_t>(start + done));
        // An interrupted write is retried, and a zero-byte write counts as failure so the loop
        // cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// True only when the new position is exactly offset.
bool MtdDevice::seek(off_t offset) { return lseek(fd_, offset, SEEK_SET) == offset; }

// Only EINTR is retried; a short write returns its count, and the caller must write the rest.
ssize_t MtdDevice::write(const void* data, std::size_t length) {
    ssize_t n;
    do {
        n = ::write(fd_, data, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace NSQmService
}  // namespace RURaDizo
