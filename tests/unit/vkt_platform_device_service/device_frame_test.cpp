// The frame API over a media platform that hands out chosen packs: what is
// copied, what is refused, and that the encoder memory always goes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#include "device_test_support.h"
#include "fake_media_platform.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::VktPlatformDeviceService;
using device_test::FakeMediaPlatform;

// Counts the allocations of the calling thread while counting is on.
namespace {
// Both flags are thread_local, so only allocations made on the thread that switches counting on
// are counted, and allocations by any other thread leave the tally alone.
thread_local bool g_counting = false;
thread_local int g_allocations = 0;
}  // namespace

// Replaces the global operator new for the whole test binary. A zero-size request asks malloc for
// one byte so a usable pointer comes back, and a failed malloc throws bad_alloc as the standard
// operator does.
void* operator new(std::size_t size) {
    if (g_counting) ++g_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Both delete forms pair with the malloc in operator new by calling free; the sized form ignores
// the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Byte i is seed + 7*i cut to 8 bits (seed 1 gives 1, 8, 15, ...), so a copy from the wrong offset
// shows up as a mismatch.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// gtest builds the members before SetUp runs, so the service exists before the fake is installed,
// but every frame call in a test comes after SetUp and reaches the fake.
class FrameApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = std::make_shared<FakeMediaPlatform>();
        platform::setMediaPlatform(fake);
    }
    void TearDown() override { platform::setMediaPlatform(nullptr); }

    // board is declared first, so it is built before the service and destroyed after it.
    device_test::BoardRoot board;
    std::shared_ptr<FakeMediaPlatform> fake;
    VktPlatformDeviceService service;
};

}  // namespace

TEST_F(FrameApiTest, JpegIsCopiedFromThePackOffset) {
    auto block = pattern(2000, 1);
    // Channel 0 serves the still frame: one 1000-byte pack at offset 64 of a 2000-byte block, so
    // the output must equal block[64..1064).
    fake->packs[0] = {{FakeMediaPlatform::handleOf(block), 1000, 64}};
    std::vector<uint8_t> out(1000, 0);
    EXPECT_EQ(service.get_jpeg_frame(out.data(), 1000), 1000u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), block.begin() + 64));
    EXPECT_EQ(fake->starts[0], 1);
    EXPECT_EQ(fake->releases[0], 1);
}

TEST_F(FrameApiTest, JpegFailuresGiveZeroAndReleaseWhatWasTaken) {
    auto block = pattern(2000, 3);
    struct Case {
        const char* name;
        uint32_t capacity;
        platform::MbHandle handle;
        int startResult, getResult;
        int releases;  // expected
    };
    // Capacity 999 is one byte short of the 1000-byte pack, and the pack is still released. A
    // refused start or a stream read that reports no data leaves nothing taken, so there are no
    // releases.
    const std::vector<Case> cases = {
        {"larger than the buffer", 999, FakeMediaPlatform::handleOf(block), 0, 0, 1},
        {"block cannot be mapped", 1000, FakeMediaPlatform::unmappable(), 0, 0, 1},
        {"start refused", 1000, FakeMediaPlatform::handleOf(block), -1, 0, 0},
        {"no still in time", 1000, FakeMediaPlatform::handleOf(block), 0, platform::kErrMediaNoData, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->releases[0] = 0;
        fake->startResult = c.startResult;
        fake->getStreamResult[0] = c.getResult;
        fake->packs[0] = {{c.handle, 1000, 0}};
        // The 0xAA fill shows that no failing case writes part of a frame into the caller's
        // buffer.
        std::vector<uint8_t> out(1000, 0xAA);
        EXPECT_EQ(service.get_jpeg_frame(out.data(), c.capacity), 0u);
        EXPECT_EQ(fake->releases[0], c.releases);
        EXPECT_EQ(out, std::vector<uint8_t>(1000, 0xAA));
    }
}

TEST_F(FrameApiTest, H264PacksAreConcatenatedInOrder) {
    auto a = pattern(300, 10), b = pattern(500, 20), c = pattern(200, 30);
    // The expected total is 100 bytes from a at offset 50 plus 200 from c, which makes 300. The
    // null-handle pack and the zero-length pack add nothing.
    fake->packs[1] = {
        {FakeMediaPlatform::handleOf(a), 100, 50},
        {nullptr, 77, 0},                          // no block: skipped
        {FakeMediaPlatform::handleOf(b), 0, 0},    // empty: skipped
        {FakeMediaPlatform::handleOf(c), 200, 0},
    };
    std::vector<uint8_t> out(400, 0);
    ASSERT_EQ(service.get_h264_frame(out.data(), 400, 100), 300);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, a.begin() + 50));
    EXPECT_TRUE(std::equal(out.begin() + 100, out.begin() + 300, c.begin()));
    EXPECT_EQ(fake->releases[1], 1);
}

TEST_F(FrameApiTest, H264IncompleteFramesGiveZero) {
    auto a = pattern(300, 10), b = pattern(500, 20);
    struct Case {
        const char* name;
        std::vector<platform::VencPack> packs;
        uint32_t capacity;
        int getResult;
        int releases;
    };
    // 300 + 500 = 800 bytes against a capacity of 799, so the whole frame is refused, not cut
    // short, and the taken stream is released once.
    const std::vector<Case> cases = {
        {"two packs beyond the buffer", {{FakeMediaPlatform::handleOf(a), 300, 0}, {FakeMediaPlatform::handleOf(b), 500, 0}},
         799, 0, 1},
        {"second pack cannot be mapped",
         {{FakeMediaPlatform::handleOf(a), 300, 0}, {FakeMediaPlatform::unmappable(), 500, 0}}, 1000, 0, 1},
        {"no frame in time", {{FakeMediaPlatform::handleOf(a), 300, 0}}, 1000, platform::kErrMediaNoData, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->releases[1] = 0;
        fake->packs[1] = c.packs;
        fake->getStreamResult[1] = c.getResult;
        std::vector<uint8_t> out(1000, 0);
        EXPECT_EQ(service.get_h264_frame(out.data(), c.capacity, 100), 0);
        EXPECT_EQ(fake->releases[1], c.releases);
    }
}

TEST_F(FrameApiTest, H264ReleaseFailureKeepsTheFrame) {
    auto a = pattern(300, 10);
    fake->packs[1] = {{FakeMediaPlatform::handleOf(a), 300, 0}};
    // The release fails, yet the 300 bytes already copied are still returned.
    fake->releaseResult = -1;
    std::vector<uint8_t> out(300, 0);
    EXPECT_EQ(service.get_h264_frame(out.data(), 300, 100), 300);
    EXPECT_EQ(out, a);
}

TEST_F(FrameApiTest, RawFrameWindow) {
    const uint32_t fw = 64, fh = 48;
    // The plane holds 64*48*3/2 = 4608 bytes. The window check reads only rows of the first fw*fh
    // bytes: output row r comes from offset (r+4)*64 + 8.
    fake->viPlane = pattern(fw * fh * 3 / 2, 5);
    fake->frameWidth = fw;
    fake->frameHeight = fh;

    EXPECT_EQ(service.get_vi_frame(nullptr), 0);

    std::vector<uint8_t> buf(32 * 16);
    sSupportFrame req;
    req.x = 8;
    req.y = 4;
    req.width = 32;
    req.height = 16;
    req.buf = buf.data();
    // 511 bytes for a 32x16 window is refused before the platform is asked for a frame, so viGets
    // stays 0.
    req.buf_capacity = 32 * 16 - 1;  // one byte short
    EXPECT_EQ(service.get_vi_frame(&req), 0);
    EXPECT_EQ(fake->viGets, 0);

    req.buf_capacity = 32 * 16;
    ASSERT_EQ(service.get_vi_frame(&req), 1);
    EXPECT_TRUE(req.crop);
    for (uint32_t r = 0; r < 16; ++r) {
        ASSERT_TRUE(std::equal(buf.begin() + r * 32, buf.begin() + (r + 1) * 32,
                               fake->viPlane.begin() + (r + 4) * fw + 8))
            << "row " << r;
    }

    // A window so large that width x height overflows 32 bits is refused, not wrapped.
    sSupportFrame huge = req;
    // 0x10000 * 0x10001 = 0x100010000, which wraps to 65536 in 32 bits and would fit the
    // 0xFFFFFFFF capacity if the product were cut to 32 bits.
    huge.width = 0x10000;
    huge.height = 0x10001;
    huge.buf_capacity = 0xFFFFFFFFu;
    EXPECT_EQ(service.get_vi_frame(&huge), 0);
}

TEST_F(FrameApiTest, EncoderSizeCodes) {
    struct Case {
        uint32_t w, h;
        int getResult;
        int code;
    };
    // Only exact sizes get codes 7, 6 and 5. 1920x1088 and 800x600 fall through to 4, as does a
    // failed attribute read.
    const std::vector<Case> cases = {
        {1920, 1080, 0, 7}, {1280, 720, 0, 6}, {640, 480, 0, 5},
        {800, 600, 0, 4},   {1920, 1088, 0, 4}, {1280, 720, -1, 4},  // a failed read leaves 0 x 0
    };
    for (const auto& c : cases) {
        fake->vencWidth = c.w;
        fake->vencHeight = c.h;
        fake->vencGetAttrResult = c.getResult;
        EXPECT_EQ(service.get_current_venc_resolution(1), c.code) << c.w << "x" << c.h;
    }
}

// The live channel is read at frame rate by the streaming threads: one copy
// into the caller's buffer and nothing allocated on the way. (The still
// channel logs three lines per call, so it is not held to this.)
TEST_F(FrameApiTest, H264FramesAllocateNothing) {
    auto a = pattern(5000, 1);
    fake->packs[1] = {{FakeMediaPlatform::handleOf(a), 5000, 0}};
    std::vector<uint8_t> out(10000);
    // This call is made before counting starts, so allocations made once on first use are not
    // counted.
    service.get_h264_frame(out.data(), 10000, 100);  // the first call may set up singletons
    g_allocations = 0;
    g_counting = true;
    int total = 0;
    for (int i = 0; i < 100; ++i) total += service.get_h264_frame(out.data(), 10000, 100);
    g_counting = false;
    // 100 * 5000 shows that every counted call returned the whole frame, so a zero allocation
    // count is not an early failure.
    EXPECT_EQ(total, 100 * 5000);
    EXPECT_EQ(g_allocations, 0);
}
