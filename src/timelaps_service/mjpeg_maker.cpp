/*
 * Builds a Motion-JPEG AVI from a tree of photos. AviOutput is a buffered, sticky-failure file
 * writer that can overwrite bytes it already wrote. MjpegMaker::videoMake opens a ".part" file and
 * writes a fixed 224-byte header with placeholder sizes. It then walks the folder tree, adding one
 * "00dc" chunk per photo and collecting index entries, and appends the "idx1" index. Finally it
 * patches the RIFF size, the movi size and the frame counts, closes the file and renames it into
 * place. Any failure or cancel deletes the ".part" file.
 */
#include "mjpeg_maker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "Util/logger.h"
#include "timelapse_names.h"

namespace {

// Writes smaller than this are collected in the buffer; a write that would not fit flushes the
// buffer, and one at least this large goes straight to the file.
constexpr std::size_t kOutputBufferSize = 256 * 1024;
// The avih flag says an idx1 index follows; the index flag marks every frame as a key frame, since
// each JPEG stands alone.
constexpr uint32_t kAviHasIndex = 0x10;
constexpr uint32_t kIndexKeyFrame = 0x10;
// Fields patched once the frames are known.
constexpr uint64_t kRiffSizeOffset = 4;
// These follow from writeHeaders: avih data starts at 32, so total frames (fifth field) is at 48;
// strh data starts at 108, so its length field is at 140; the movi LIST size sits at 216, right
// before the "movi" type at 220.
constexpr uint64_t kTotalFramesOffset = 48;
constexpr uint64_t kStreamLengthOffset = 140;
constexpr uint64_t kMoviSizeOffset = 216;
// RIFF sizes are 32-bit: the whole file must stay below 4 GiB.
constexpr uint64_t kMaxFileSize = std::numeric_limits<uint32_t>::max();

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

enum class EntryKind { File, Directory, Other };

// Symbolic links are neither: a video never reaches outside its folder tree.
EntryKind kindOf(const std::string& dir, const dirent* entry) {
    // When the filesystem leaves d_type unknown, lstat decides instead.
    switch (entry->d_type) {
        case DT_REG: return EntryKind::File;
        case DT_DIR: return EntryKind::Directory;
        case DT_UNKNOWN: break;
        default: return EntryKind::Other;
    }
    struct stat st;
    // lstat does not follow links, so a link is classed as itself and comes out Other; an entry
    // that vanished since readdir is Other too.
    if (lstat((dir + "/" + entry->d_name).c_str(), &st) != 0) return EntryKind::Other;
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    return EntryKind::Other;
}

bool writeAll(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, so a write that makes no progress cannot loop
        // forever.
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// AviOutput

AviOutput::~AviOutput() {
    if (fd_ >= 0) ::close(fd_);
}

bool AviOutput::open(const std::string& path) {
    // O_TRUNC empties any ".part" file left from an earlier failed make.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ok_ = fd_ >= 0;
    position_ = 0;
    buffer_.clear();
    buffer_.reserve(kOutputBufferSize);
    return ok_;
}

bool AviOutput::flush() {
    if (!ok_) return false;
    // The buffer is emptied even when the write fails; ok_ stays false, so every later call fails.
    if (!buffer_.empty() && !writeAll(fd_, buffer_.data(), buffer_.size())) ok_ = false;
    buffer_.clear();
    return ok_;
}

bool AviOutput::write(const void* data, std::size_t size) {
    if (!ok_) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Example: with 250000 bytes buffered, a 20000-byte write flushes first and is then buffered;
    // a 300000-byte write flushes and then goes directly to the file.
    if (buffer_.size() + size > kOutputBufferSize) {
        if (!flush()) return false;
        if (size >= kOutputBufferSize) {
            if (!writeAll(fd_, bytes, size)) return ok_ = false;
            position_ += size;
            return true;
        }
    }
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    position_ += size;
    return true;
}

bool AviOutput::u32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return write(b, 4);
}

bool AviOutput::u16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return write(b, 2);
}

bool AviOutput::patch32(uint64_t offset, uint32_t v) {
    if (!ok_ || offset + 4 > position_) return ok_ = false;
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    // This is the file offset where the buffer begins. Example: position 300000 with 40000 bytes
    // buffered gives 260000, so offsets from 260000 up are patched in memory.
    const uint64_t buffered = position_ - buffer_.size();
    if (offset >= buffered) {
        // Still in the buffer: the usual case for a frame's own size field.
        std::memcpy(buffer_.data() + (offset - buffered), b, 4);
        return true;
    }
    // If the four bytes straddle the disk and the buffer, flushing puts them all on disk first.
    // pwrite leaves the file offset alone, so later writes still append at the end.
    if (offset + 4 > buffered && !flush()) return false;
    std::size_t done = 0;
    while (done < 4) {
        ssize_t n = ::pwrite(fd_, b + done, 4 - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ok_ = false;
        done += std::size_t(n);
    }
    return true;
}

bool AviOutput::close() {
    if (fd_ < 0) return false;
    // A failed flush clears ok_, which the return value reports.
    flush();
    if (::close(fd_) != 0) ok_ = false;
    fd_ = -1;
    return ok_;
}

// ---------------------------------------------------------------------------
// MjpegMaker

bool MjpegMaker::isJpegFile(const std::string& name) { return timelapse_names::isJpegFile(name); }

// Example: 1000 fps gives a frame time of 1000 µs, and 1 fps gives 1000000 µs.
bool MjpegMaker::isValidFps(double fps) { return std::isfinite(fps) && fps >= 1.0 && fps <= 1000.0; }

// The list sizes are fixed. hdrl is 192 bytes: its type plus avih's 64 and the strl list's 124.
// strl is 116 bytes: its type plus strh's 64 and strf's 48. The final position check catches any
// edit that shifts the patched offsets.
bool MjpegMaker::writeHeaders(AviOutput& out, uint32_t frames, double fps) {
    out.fourcc("RIFF");
    out.u32(0);  // patched at the end
    out.fourcc("AVI ");
    out.fourcc("LIST");
    out.u32(192);
    out.fourcc("hdrl");
    out.fourcc("avih");
    out.u32(56);
    // Example: at 10 fps each frame lasts 100000 µs. The strh rate below is the whole part of fps,
    // with scale 1.
    out.u32(uint32_t(1000000.0 / fps));
    out.u32(0);             // maximum bytes per second
    out.u32(0);             // padding granularity
    out.u32(kAviHasIndex);  // flags
    out.u32(frames);        // patched with the frames written
    out.u32(0);             // initial frames
    out.u32(1);             // streams
    out.u32(0);             // suggested buffer size
    out.u32(kWidth);
    out.u32(kHeight);
    for (int i = 0; i < 4; ++i) out.u32(0);
    out.fourcc("LIST");
    out.u32(116);
    out.fourcc("strl");
    out.fourcc("strh");
    out.u32(56);
    out.fourcc("vids");
    out.fourcc("MJPG");
    out.u32(0);  // flags
    out.u16(0);  // priority
    out.u16(0);  // language
    out.u32(0);  // initial frames
    out.u32(1);  // scale
    out.u32(uint32_t(fps));
    out.u32(0);       // start
    out.u32(frames);  // length, patched with the frames written
    out.u32(0);       // suggested buffer size
    out.u32(0xFFFFFFFFu);
    out.u32(0);  // sample size
    for (int i = 0; i < 4; ++i) out.u16(0);
    out.fourcc("strf");
    out.u32(40);
    out.u32(40);
    out.u32(kWidth);
    out.u32(kHeight);
    out.u16(1);   // planes
    out.u16(24);  // bit count
    out.fourcc("MJPG");
    for (int i = 0; i < 5; ++i) out.u32(0);
    out.fourcc("LIST");
    out.u32(0);  // patched at the end
    out.fourcc("movi");
    return out.ok() && out.position() == kHeaderSize;
}

bool MjpegMaker::videoMake(const std::string& sourceDir, const std::string& outputPath, uint32_t expectedFrames,
                           double fps) {
    PrintW("Creating video from directory: %s", sourceDir.c_str());
    // This is set before any check, so a status reader sees the target even when the make fails
    // early.
    framesExpected_ = expectedFrames;
    if (!isValidFps(fps)) {
        PrintE("Video frame rate %f is not between 1 and 1000, no video made", fps);
        return false;
    }
    const std::string partPath = outputPath + ".part";
    AviOutput out;
    if (!out.open(partPath)) {
        PrintW("Can't open output file: %s", outputPath.c_str());
        return false;
    }
    auto fail = [&](const char* why) {
        PrintE("%s: %s", why, outputPath.c_str());
        out.close();
        ::unlink(partPath.c_str());
        return false;
    };
    // The returns of the single header writes are not checked, because AviOutput's failure is
    // sticky and shows up here or at close.
    if (!writeHeaders(out, expectedFrames, fps)) return fail("Can't write video header");
    framesWritten_ = 0;
    // The copy block is allocated once per make and released afterwards.
    block_.resize(kBlockSize);

    std::vector<IndexEntry> index;
    bool walked = processDirectoryRecursive(sourceDir, out, index);
    block_.clear();
    block_.shrink_to_fit();
    if (!walked) return fail("Video not made");

    const uint64_t indexPos = out.position();
    // The movi size counts from the "movi" type at 220 up to where the index begins.
    out.patch32(kMoviSizeOffset, uint32_t(indexPos - kMoviTypeOffset));
    out.fourcc("idx1");
    // Each index entry is four u32 values, 16 bytes.
    out.u32(uint32_t(16 * index.size()));
    for (const auto& entry : index) {
        out.fourcc("00dc");
        out.u32(kIndexKeyFrame);
        out.u32(entry.offset);
        out.u32(entry.size);
    }
    // The RIFF size excludes the "RIFF" id and the size field itself.
    out.patch32(kRiffSizeOffset, uint32_t(out.position() - 8));
    out.patch32(kTotalFramesOffset, uint32_t(index.size()));
    out.patch32(kStreamLengthOffset, uint32_t(index.size()));
    // close returns false if any earlier write, patch or flush failed, including the unchecked
    // index writes and patches.
    if (!out.close()) return fail("Can't write video file");
    if (::rename(partPath.c_str(), outputPath.c_str()) != 0) {
        PrintE("Can't rename %s to %s: %s", partPath.c_str(), outputPath.c_str(), std::strerror(errno));
        ::unlink(partPath.c_str());
        return false;
    }
    PrintW("Video created successfully: %s . Total frames: %zu", outputPath.c_str(), index.size());
    return true;
}

bool MjpegMaker::processDirectoryRecursive(const std::string& dir, AviOutput& out, std::vector<IndexEntry>& index) {
    std::vector<std::string> photos;
    std::vector<std::string> folders;
    {
        // The directory handle closes at the end of this block, before any photo is copied or
        // folder entered, so at most one is open at a time.
        std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
        if (!d) {
            PrintW("Can't open directory: %s", dir.c_str());
            return false;
        }
        while (const dirent* entry = readdir(d.get())) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            switch (kindOf(dir, entry)) {
                case EntryKind::File:
                    if (isJpegFile(name)) photos.push_back(name);
                    break;
                case EntryKind::Directory: folders.push_back(name); break;
                case EntryKind::Other: break;
            }
        }
    }
    // Photo names carry the time of day at fixed width: byte order is time order.
    std::sort(photos.begin(), photos.end());
    for (const auto& photo : photos) {
        // Cancellation is checked only between photos, and each nested folder's own loop checks it
        // too.
        if (cancelled_) {
            PrintW("Video making cancelled");
            return false;
        }
        if (!writeFrameChunk(dir + "/" + photo, out, index)) return false;
    }
    // Subfolders of any name are entered; dayFolderLess sorts dated names first.
    std::sort(folders.begin(), folders.end(), timelapse_names::dayFolderLess);
    for (const auto& folder : folders) {
        if (!processDirectoryRecursive(dir + "/" + folder, out, index)) return false;
    }
    return true;
}

bool MjpegMaker::writeFrameChunk(const std::string& photoPath, AviOutput& out, std::vector<IndexEntry>& index) {
    const uint64_t chunkPos = out.position();
    // Room for this frame (with a pad byte), its index entry and every earlier one.
    auto fits = [&](uint64_t frameSize) {
        // The check allows for the chunk header (8), the frame, a pad byte, the idx1 header (8)
        // and 16 bytes per index entry including this one. Example: chunkPos 1000, a 5000-byte
        // frame and 2 earlier entries need 1000+8+5000+1+8+48 = 6065.
        return chunkPos + 8 + frameSize + 1 + 8 + 16 * (uint64_t(index.size()) + 1) <= kMaxFileSize;
    };
    struct stat st;
    // If stat fails, this early check is skipped, and only the check after copying applies.
    if (::stat(photoPath.c_str(), &st) == 0 && !fits(uint64_t(st.st_size))) {
        PrintE("Video would pass 4 GiB at %s, not made", photoPath.c_str());
        return false;
    }
    out.fourcc("00dc");
    // The size placeholder is patched below, once the copied size is known.
    out.u32(0);
    const uint64_t copied = writeImageFileInBlocks(photoPath, out, kBlockSize);
    if (!fits(copied)) {  // the photo grew while it was copied
        PrintE("Video would pass 4 GiB at %s, not made", photoPath.c_str());
        return false;
    }
    uint64_t size = copied;
    // Chunks stay word-aligned. Example: a 4999-byte photo gets one zero byte and a recorded size
    // of 5000.
    if (size % 2 == 1) {
        const uint8_t pad = 0;
        out.write(&pad, 1);
        ++size;
    }
    out.patch32(chunkPos + 4, uint32_t(size));
    // This catches a failed copy, pad or patch, since writeImageFileInBlocks reports only the byte
    // count.
    if (!out.ok()) return false;
    index.push_back({uint32_t(chunkPos - kMoviTypeOffset), uint32_t(size)});
    ++framesWritten_;
    return true;
}

uint64_t MjpegMaker::writeImageFileInBlocks(const std::string& photoPath, AviOutput& out, std::size_t blockSize) {
    int fd = ::open(photoPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PrintW("Can't open file: %s", photoPath.c_str());
        return 0;
    }
    // videoMake sizes block_ already; this resize covers a direct call with a larger blockSize.
    if (block_.size() < blockSize) block_.resize(blockSize);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, block_.data(), blockSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            PrintW("Can't read file: %s: %s", photoPath.c_str(), std::strerror(errno));
            break;
        }
        // A failed output write stops the copy, and that block is not counted; ok_ stays false, so
        // writeFrameChunk fails.
        if (n == 0 || !out.write(block_.data(), std::size_t(n))) break;
        total += uint64_t(n);
    }
    ::close(fd);
    return total;
}
