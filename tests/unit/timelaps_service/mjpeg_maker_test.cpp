/*
 * Checks MjpegMaker's AVI output byte by byte against a 224-byte header built by expectedHeader,
 * with frame chunks after the movi list and an idx1 index at the end. Tests cover how frame rates
 * map into the header and which rates are refused, which file names count as photos, and the order
 * in which day folders and photos become frames. They also cover failure paths that must leave no
 * output file. The last test passes a real 30-photo video to ffprobe and ffmpeg.
 */
#include "mjpeg_maker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "board_root.h"
#include "timelaps_test_support.h"

using namespace timelapse_test;
namespace fs = std::filesystem;

namespace {

class MjpegMakerTest : public ::testing::Test {
protected:
    // Creates the folder under the board root and returns its real path for the maker.
    std::string dir(const std::string& p) {
        board.mkdir(p);
        return board.path(p);
    }
    test_support::BoardRoot board;
    MjpegMaker maker;
};

// The header as the camera has always written it, for 3 frames at 12.5 fps.
std::string expectedHeader(uint32_t frames, uint32_t usPerFrame, uint32_t rate, uint32_t riffSize, uint32_t moviSize) {
    std::string h;
    // All header fields are little-endian, written byte by byte from lowest to highest.
    auto u32 = [&h](uint32_t v) {
        for (int i = 0; i < 4; ++i) h.push_back(char(v >> (8 * i)));
    };
    auto u16 = [&h](uint16_t v) {
        h.push_back(char(v));
        h.push_back(char(v >> 8));
    };
    auto id = [&h](const char* s) { h.append(s, 4); };
    // Sizes add up to 224 bytes: RIFF header 12, hdrl list 8 + 192, movi list header 12. The 192
    // is hdrl's type 4 + avih 64 + strl list 124, and strl's 116 is its type 4 + strh 64 + strf
    // 48.
    id("RIFF"), u32(riffSize), id("AVI "), id("LIST"), u32(192), id("hdrl"), id("avih"), u32(56);
    u32(usPerFrame), u32(0), u32(0), u32(0x10), u32(frames), u32(0), u32(1), u32(0), u32(1920), u32(1080);
    u32(0), u32(0), u32(0), u32(0);
    id("LIST"), u32(116), id("strl"), id("strh"), u32(56), id("vids"), id("MJPG"), u32(0), u16(0), u16(0), u32(0);
    // The frame rate is written as the rate value over a scale of 1, and the frame count is
    // repeated in the stream header.
    u32(1), u32(rate), u32(0), u32(frames), u32(0), u32(0xFFFFFFFF), u32(0), u16(0), u16(0), u16(0), u16(0);
    id("strf"), u32(40), u32(40), u32(1920), u32(1080), u16(1), u16(24), id("MJPG");
    u32(0), u32(0), u32(0), u32(0), u32(0);
    id("LIST"), u32(moviSize), id("movi");
    return h;
}

}  // namespace

TEST_F(MjpegMakerTest, OddAndEvenPhotosGivePaddedChunksAndAnIndexFromMovi) {
    std::string src = dir("/job");
    board.write("/job/a.jpg", std::string(1001, 'a'));
    board.write("/job/b.jpg", std::string(1000, 'b'));
    std::string out = board.path("/job.avi");
    ASSERT_TRUE(maker.videoMake(src, out, 7, 12.5));
    std::string avi = readFile(out);

    // Chunks at 224 (1001 bytes padded to 1002) and 1234; then the index.
    const uint32_t indexAt = 224 + 8 + 1002 + 8 + 1000;
    ASSERT_EQ(indexAt + 8 + 32, avi.size());
    // The RIFF size is the file size minus 8. The movi size counts from its type at offset 220, so
    // it is 2242 - 220 = 2022.
    EXPECT_EQ(expectedHeader(2, 80000, 12, uint32_t(avi.size() - 8), indexAt - 220), avi.substr(0, 224));
    EXPECT_EQ("00dc", avi.substr(224, 4));
    // The stored chunk size includes the pad byte, 1002 rather than 1001.
    EXPECT_EQ(1002u, le32(avi, 228));
    EXPECT_EQ(std::string(1001, 'a') + '\0', avi.substr(232, 1002));
    EXPECT_EQ("00dc", avi.substr(1234, 4));
    EXPECT_EQ(1000u, le32(avi, 1238));
    EXPECT_EQ("idx1", avi.substr(indexAt, 4));
    EXPECT_EQ(32u, le32(avi, indexAt + 4));
    // Entries: "00dc", key frame, offset of the chunk header from "movi", size.
    EXPECT_EQ("00dc", avi.substr(indexAt + 8, 4));
    EXPECT_EQ(0x10u, le32(avi, indexAt + 12));
    // Index offsets count from the "movi" type at 220, so the chunks at 224 and 1234 give 4 and
    // 1014.
    EXPECT_EQ(4u, le32(avi, indexAt + 16));
    EXPECT_EQ(1002u, le32(avi, indexAt + 20));
    EXPECT_EQ(1014u, le32(avi, indexAt + 32));
    EXPECT_EQ(1000u, le32(avi, indexAt + 36));
    EXPECT_EQ(2u, maker.framesWritten());
    // framesExpected keeps the announced 7, while framesWritten gives the 2 photos actually found.
    EXPECT_EQ(7u, maker.framesExpected());
    expectValidIndex(out, 2);
    // The output is built in a .part file and renamed, so no .part file remains after success.
    EXPECT_FALSE(fs::exists(out + ".part"));
}

TEST_F(MjpegMakerTest, HeaderCarriesTheFrameRate) {
    struct Case {
        double fps;
        uint32_t usPerFrame;
        uint32_t rate;
    } cases[] = {{10, 100000, 10}, {12.5, 80000, 12}, {1, 1000000, 1}, {30, 33333, 30}, {1000, 1000, 1000}};
    std::string src = dir("/job");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        std::string out = board.path("/rate.avi");
        ASSERT_TRUE(maker.videoMake(src, out, 0, c.fps));
        std::string avi = readFile(out);
        // Offset 32 is the avih microseconds-per-frame field, and 132 is the strh rate field.
        EXPECT_EQ(c.usPerFrame, le32(avi, 32));
        EXPECT_EQ(c.rate, le32(avi, 132));
    }
}

TEST_F(MjpegMakerTest, RefusesFrameRatesTheHeaderCannotCarry) {
    std::string src = dir("/job");
    // Rates below 1 or above 1000, NaN and infinity are refused, and no output file is created for
    // them.
    for (double fps : {0.0, 0.99, -5.0, 1000.5, 1e12, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(fps);
        EXPECT_FALSE(maker.videoMake(src, board.path("/bad.avi"), 1, fps));
        EXPECT_FALSE(board.exists("/bad.avi"));
    }
}

TEST_F(MjpegMakerTest, EmptyTreeGivesAValidFileWithoutFrames) {
    std::string src = dir("/job");
    board.mkdir("/job/20260105");
    std::string out = board.path("/empty.avi");
    ASSERT_TRUE(maker.videoMake(src, out, 30, 10));
    std::string avi = readFile(out);
    // An empty tree gives only the header and an idx1 chunk with size 0.
    ASSERT_EQ(224u + 8u, avi.size());
    EXPECT_EQ("idx1", avi.substr(224, 4));
    EXPECT_EQ(0u, le32(avi, 228));
    EXPECT_EQ(0u, le32(avi, 48));   // frames actually written, not the 30 announced
    EXPECT_EQ(0u, le32(avi, 140));
    // Offsets 48 and 140 are the frame counts in avih and strh, and 216 is the movi list size.
    EXPECT_EQ(4u, le32(avi, 216));  // the movi list holds only its type
    expectValidIndex(out, 0);
}

TEST_F(MjpegMakerTest, TakesJpegNamesInAnyCaseOnly) {
    struct Case {
        const char* name;
        bool jpeg;
    } cases[] = {{"a.jpg", true},      {"b.JPG", true},  {"c.Jpeg", true},       {"d.jpeg", true},
                 {"e.jpg.bak", false}, {"thumbs.db", false}, {"jpg", true},      {"f.jpgx", false},
                 {".jpg", true},       {"g.", false},    {"h.png", false},       {"i.jpe", false}};
    std::string src = dir("/job");
    int jpegs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.jpeg, MjpegMaker::isJpegFile(c.name));
        board.write(std::string("/job/") + c.name, std::string(10, 'x'));
        jpegs += c.jpeg;
    }
    board.mkdir("/job/sub.jpg");  // a folder is walked, never taken as a photo
    // Neither the folder sub.jpg nor the symlink link.jpg adds a frame, because the expected count
    // covers only the files in the table.
    ASSERT_EQ(0, symlink(board.path("/job/a.jpg").c_str(), board.path("/job/link.jpg").c_str()));
    std::string out = board.path("/sel.avi");
    ASSERT_TRUE(maker.videoMake(src, out, 0, 10));
    EXPECT_EQ(uint32_t(jpegs), maker.framesWritten());
    expectValidIndex(out, jpegs);
}

TEST_F(MjpegMakerTest, DayFoldersComeInDateAndIndexOrder) {
    std::string src = dir("/job");
    // Each photo holds its folder's name, so the frame order can be read back.
    const std::vector<std::string> order = {"20251231", "20260105", "20260105_1", "20260105_2",
                                            "20260105_10", "20260106", "notes"};
    // Written in reverse order so that creation order cannot produce the expected order by chance.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        // Padding odd names with a space gives every photo an even size, so no pad byte follows
        // the folder name.
        board.write("/job/" + *it + "/timelapse_00-00-00-000.jpg", *it + std::string(it->size() % 2, ' '));
    }
    std::string out = board.path("/order.avi");
    ASSERT_TRUE(maker.videoMake(src, out, 0, 10));
    std::string avi = readFile(out);
    std::size_t at = 224;
    for (const auto& name : order) {
        SCOPED_TRACE(name);
        ASSERT_EQ("00dc", avi.substr(at, 4));
        uint32_t size = le32(avi, at + 4);
        EXPECT_EQ(name, avi.substr(at + 8, name.size()));
        // Steps past the chunk header and the stored size, which already includes any pad byte.
        at += 8 + size;
    }
}

TEST_F(MjpegMakerTest, PhotosWithinAFolderComeInTimeOrder) {
    std::string src = dir("/job/20260105");
    for (const char* t : {"14-03-07-125", "09-00-00-000", "23-59-59-999", "14-03-07-124"})
        board.write(std::string("/job/20260105/timelapse_") + t + ".jpg", std::string(t));
    std::string out = board.path("/t.avi");
    ASSERT_TRUE(maker.videoMake(board.path("/job"), out, 0, 10));
    std::string avi = readFile(out);
    std::vector<std::string> got;
    // Reads the first 12 data bytes of each 00dc chunk until the idx1 chunk is reached. The
    // expected order is the time order of the names, down to the millisecond.
    for (std::size_t at = 224; avi.substr(at, 4) == "00dc"; at += 8 + le32(avi, at + 4)) got.push_back(avi.substr(at + 8, 12));
    EXPECT_EQ((std::vector<std::string>{"09-00-00-000", "14-03-07-124", "14-03-07-125", "23-59-59-999"}), got);
}

TEST_F(MjpegMakerTest, PhotoThatCannotBeReadBecomesAnEmptyFrame) {
    std::string src = dir("/job");
    makeJpegs(src, 3);
    std::string avi = board.path("/u.avi");
    AviOutput out;
    ASSERT_TRUE(out.open(avi));
    // A zero-filled header placeholder puts the first chunk where videoMake would place it, so
    // index offsets line up with kMoviTypeOffset.
    ASSERT_TRUE(out.write(std::string(MjpegMaker::kHeaderSize, '\0').data(), MjpegMaker::kHeaderSize));
    std::vector<MjpegMaker::IndexEntry> index;
    EXPECT_TRUE(maker.writeFrameChunk(src + "/timelapse_01.jpg", out, index));
    // Listed, then gone (or unreadable) when its turn came.
    EXPECT_TRUE(maker.writeFrameChunk(src + "/vanished.jpg", out, index));
    EXPECT_TRUE(maker.writeFrameChunk(src + "/timelapse_02.jpg", out, index));
    ASSERT_TRUE(out.close());
    ASSERT_EQ(3u, index.size());
    // A listed photo that cannot be opened still becomes a chunk, with size 0, so the frame count
    // and index stay consistent.
    EXPECT_EQ(0u, index[1].size);
    EXPECT_EQ(index[0].offset + 8 + index[0].size, index[1].offset);
    // The empty chunk takes only its 8-byte header, so the next chunk starts 8 bytes later.
    EXPECT_EQ(index[1].offset + 8, index[2].offset);
    std::string bytes = readFile(avi);
    EXPECT_EQ("00dc", bytes.substr(MjpegMaker::kMoviTypeOffset + index[1].offset, 4));
    EXPECT_EQ(0u, le32(bytes, MjpegMaker::kMoviTypeOffset + index[1].offset + 4));
    EXPECT_EQ(3u, maker.framesWritten());
}

TEST_F(MjpegMakerTest, UnreadableFolderFailsAndLeavesNoFile) {
    std::string out = board.path("/none.avi");
    board.write("/old.avi", std::string("earlier video"));
    // A failed make must leave an existing file at the output path untouched and remove its .part
    // file.
    EXPECT_FALSE(maker.videoMake(board.path("/missing"), board.path("/old.avi"), 1, 10));
    EXPECT_EQ("earlier video", board.read("/old.avi"));
    EXPECT_FALSE(board.exists("/old.avi.part"));
    EXPECT_FALSE(maker.videoMake(board.path("/missing"), out, 1, 10));
    EXPECT_FALSE(board.exists("/none.avi"));
}

TEST_F(MjpegMakerTest, UnwritableOutputFails) {
    std::string src = dir("/job");
    makeJpegs(src, 2);
    EXPECT_FALSE(maker.videoMake(src, board.path("/no/such/folder/x.avi"), 2, 10));
}

TEST_F(MjpegMakerTest, RefusesAVideoThatWouldPassFourGiB) {
    std::string src = dir("/job");
    makeJpegs(src, 2);
    // A sparse photo: its size counts, no disk space is used.
    board.write("/job/timelapse_99.jpg", std::string());
    // A size of 2^32 - 200 plus the header and the two other frames pushes the file past what
    // 32-bit RIFF sizes can hold.
    ASSERT_EQ(0, truncate(board.path("/job/timelapse_99.jpg").c_str(), (off_t(1) << 32) - 200));
    std::string out = board.path("/big.avi");
    // The maker refuses before writing, so neither the output nor its .part file exists.
    EXPECT_FALSE(maker.videoMake(src, out, 3, 10));
    EXPECT_FALSE(board.exists("/big.avi"));
    EXPECT_FALSE(board.exists("/big.avi.part"));
}

TEST_F(MjpegMakerTest, RealPhotosMakeAVideoThatFfmpegReadsWithoutError) {
    std::string src = dir("/job/20260105");
    makeJpegs(src, 30);
    std::string out = board.path("/real.avi");
    ASSERT_TRUE(maker.videoMake(board.path("/job"), out, 30, 10));
    expectValidIndex(out, 30);

    auto probe = run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,r_frame_rate,nb_frames,nb_read_frames", "-of", "default=nw=1", out});
    ASSERT_EQ(0, probe.exitStatus) << probe.output;
    std::map<std::string, std::string> fields;
    std::istringstream lines(probe.output);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ("mjpeg", fields["codec_name"]);
    // The 10 fps rate must read back as 10/1, and the index must list all 30 frames.
    EXPECT_EQ("10/1", fields["r_frame_rate"]);
    EXPECT_EQ("30", fields["nb_frames"]);
    EXPECT_EQ("30", fields["nb_read_frames"]);

    // -xerror makes ffmpeg exit non-zero on the first decode error, so status 0 means every frame
    // decoded.
    auto decode = run({"ffmpeg", "-v", "error", "-xerror", "-i", out, "-f", "null", "-"});
    EXPECT_EQ(0, decode.exitStatus) << decode.output;
}
