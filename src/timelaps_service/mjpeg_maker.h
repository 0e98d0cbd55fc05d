#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Where the AVI writer puts its bytes: a file written front to back through
// one buffer, whose header fields can be patched in place afterwards. Every
// write is checked; after the first failure every call fails.
class AviOutput {
public:
    AviOutput() = default;
    ~AviOutput();
    AviOutput(const AviOutput&) = delete;
    AviOutput& operator=(const AviOutput&) = delete;

    bool open(const std::string& path);
    bool write(const void* data, std::size_t size);
    bool fourcc(const char* id) { return write(id, 4); }
    bool u32(uint32_t value);
    bool u16(uint16_t value);
    // Overwrites four bytes already written at offset.
    bool patch32(uint64_t offset, uint32_t value);
    // Flushes and closes; false when anything failed.
    bool close();
    uint64_t position() const { return position_; }
    bool ok() const { return ok_; }

private:
    bool flush();

    int fd_ = -1;
    bool ok_ = false;
    uint64_t position_ = 0;
    std::vector<uint8_t> buffer_;
};

// Turns a folder tree of JPEG photos into one AVI file with a single
// Motion-JPEG stream: every photo one frame, its bytes copied unchanged.
class MjpegMaker {
public:
    struct IndexEntry {
        uint32_t offset;  // of the frame's chunk header, from the "movi" list type
        uint32_t size;    // as in the chunk header, pad byte included
    };
    static constexpr uint32_t kWidth = 1920;
    static constexpr uint32_t kHeight = 1080;
    static constexpr std::size_t kBlockSize = 51200;
    // Where the "movi" list type sits; frame offsets count from it.
    static constexpr uint32_t kMoviTypeOffset = 220;
    static constexpr uint32_t kHeaderSize = 224;

    // Writes the whole file: to a temporary name beside it, renamed into
    // place once complete, so a failed make leaves no broken video and an
    // earlier video of the same name stays until the new one is whole.
    bool videoMake(const std::string& sourceDir, const std::string& outputPath, uint32_t expectedFrames, double fps);
    // Frames of one folder tree: its photos in name order, then its day
    // folders in date and index order.
    bool processDirectoryRecursive(const std::string& dir, AviOutput& out, std::vector<IndexEntry>& index);
    // One photo as a frame chunk, with its index entry. False when the file
    // could not be written or would pass the format's 4 GiB.
    bool writeFrameChunk(const std::string& photoPath, AviOutput& out, std::vector<IndexEntry>& index);
    // Copies the photo into out; the bytes copied (0 when it cannot be read).
    uint64_t writeImageFileInBlocks(const std::string& photoPath, AviOutput& out, std::size_t blockSize);
    static bool isJpegFile(const std::string& name);

    // Frame rates the header can carry: 1 to 1000 frames per second.
    static bool isValidFps(double fps);

    // Tested and set in one step: false when a video is already being made.
    bool tryBegin() { return !busy_.exchange(true); }
    void end() { busy_ = false; }
    // A make under way stops at its next frame and fails (for shut-down).
    void cancel() { cancelled_ = true; }
    void resetCancel() { cancelled_ = false; }

    uint32_t framesWritten() const { return framesWritten_.load(); }
    uint32_t framesExpected() const { return framesExpected_.load(); }
    bool busy() const { return busy_.load(); }
    // What the "already in progress" message shows; nothing fills it.
    std::string name() const { return std::string(); }

private:
    bool writeHeaders(AviOutput& out, uint32_t frames, double fps);

    std::atomic<bool> busy_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<uint32_t> framesWritten_{0};
    std::atomic<uint32_t> framesExpected_{0};
    std::vector<uint8_t> block_;
};
