/*
 * Supplies the simulated sensor's picture for a requested size and frame. Scene::picture calls
 * refreshLocked, which looks for a scene file at most every 100 ms and decodes the first one found
 * into a full-range YUV 4:2:0 Image420, using libpng, libjpeg-turbo or the built-in PNM reader.
 * scaledLocked then resamples that image once per requested size. With no usable file,
 * patternLocked builds a test image wider than asked, and each frame scrolls by pointing the
 * planes at a later column. One mutex guards every cache, and the caches hand out shared_ptrs, so
 * a returned Picture stays valid after a cache is cleared.
 */
#include "scene.h"

#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/board_path.h"

namespace platform {
namespace sim {

namespace {

// The test pattern scrolls sideways by whole 16-byte steps through a plane
// wider than the picture, so a frame is a pointer into it and costs nothing.
constexpr int kPatternPeriod = 512;  // pixels; the pattern repeats every 256
constexpr int kPatternStep = 16;     // pixels per frame
constexpr auto kSceneCheckInterval = std::chrono::milliseconds(100);
// 64 << 20 is 67,108,864 bytes; loadImageFile refuses larger files before reading them, because it
// holds the whole file in memory.
constexpr std::size_t kMaxSceneFileBytes = 64u << 20;
// Order is priority: refreshLocked takes the first regular file found, so scene.png wins over
// scene.jpg when both exist.
const char* const kSceneNames[] = {"scene.png", "scene.jpg", "scene.jpeg", "scene.pgm", "scene.ppm"};

uint8_t clampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Takes long so that PNG's unsigned sizes and PNM header values up to 1,000,000 fit unchanged;
// error may be null, and then only the result reports the failure.
bool validSize(long w, long h, std::string* error) {
    if (w < 1 || h < 1 || w > kMaxSceneSide || h > kMaxSceneSide) {
        if (error) *error = "image size " + std::to_string(w) + "x" + std::to_string(h) + " out of range";
        return false;
    }
    return true;
}

// Returns the text after the last dot, lower-cased, or empty when there is no dot or the last dot
// sits in a directory name: "/a.b/scene" gives "", "SCENE.PNG" gives "png".
std::string lowerExtension(const std::string& path) {
    auto slash = path.find_last_of('/');
    auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// Uses libpng's simplified in-memory API: read the header, check the size, then let libpng convert
// any colour type and depth to packed 8-bit RGB.
bool decodePng(const uint8_t* data, std::size_t size, Image420* out, std::string* error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        if (error) *error = image.message;
        return false;
    }
    // The header has been read here, so the size check runs before any pixel buffer is allocated
    // for an oversized image.
    if (!validSize(image.width, image.height, error)) {
        png_image_free(&image);
        return false;
    }
    // Setting the output format after the header read asks libpng to convert to RGB whatever the
    // file stores.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        if (error) *error = image.message;
        png_image_free(&image);
        return false;
    }
    rgbToImage420(rgb.data(), image.width, image.height, PNG_IMAGE_ROW_STRIDE(image), out);
    return true;
}

bool decodeJpeg(const uint8_t* data, std::size_t size, Image420* out, std::string* error) {
    tjhandle tj = tjInitDecompress();
    if (!tj) {
        if (error) *error = "cannot start the JPEG decoder";
        return false;
    }
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    // The size check runs only when the header parsed, so a huge JPEG is rejected before rgb is
    // allocated.
    bool ok = tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &subsamp, &colorspace) == 0 &&
              validSize(w, h, error);
    std::vector<uint8_t> rgb;
    if (ok) {
        rgb.resize(static_cast<std::size_t>(w) * h * 3);
        ok = tjDecompress2(tj, data, static_cast<unsigned long>(size), rgb.data(), w, w * 3, h, TJPF_RGB, 0) == 0;
    }
    // A size message from validSize is kept; the decoder's own text fills error only when nothing
    // was written to it yet.
    if (!ok && error && error->empty()) *error = tjGetErrorStr2(tj);
    tjDestroy(tj);
    // The pitch w * 3 matches the tightly packed buffer that tjDecompress2 filled above.
    if (ok) rgbToImage420(rgb.data(), w, h, static_cast<std::size_t>(w) * 3, out);
    return ok;
}

}  // namespace

// Chroma starts at 128, the neutral value, so a caller that fills only y, as decodePnm does for
// PGM, gets a grey image.
void Image420::allocate(int w, int h) {
    width = w;
    height = h;
    y.assign(static_cast<std::size_t>(w) * h, 0);
    std::size_t c = static_cast<std::size_t>(chromaWidth()) * chromaHeight();
    u.assign(c, 128);
    v.assign(c, 128);
}

// Luma comes from every pixel; each chroma sample averages a 2x2 block, and on odd sizes the last
// row or column is counted twice.
void rgbToImage420(const uint8_t* rgb, int width, int height, std::size_t rowBytes, Image420* out) {
    out->allocate(width, height);
    for (int yy = 0; yy < height; ++yy) {
        const uint8_t* p = rgb + yy * rowBytes;
        uint8_t* d = &out->y[static_cast<std::size_t>(yy) * width];
        // The three weights add up to 65536, so (x << 16 summed) >> 16 maps grey back to itself:
        // 100,100,100 gives 100. Adding 32768 rounds to nearest.
        for (int x = 0; x < width; ++x, p += 3) d[x] = clampByte((19595 * p[0] + 38470 * p[1] + 7471 * p[2] + 32768) >> 16);
    }
    const int cw = out->chromaWidth(), ch = out->chromaHeight();
    for (int cy = 0; cy < ch; ++cy) {
        // With height 5 the last chroma row has cy 2, so y0 is 4 and y1 is min(5, 4), which is 4:
        // the bottom row is counted twice to keep four samples.
        const int y0 = 2 * cy, y1 = std::min(2 * cy + 1, height - 1);
        for (int cx = 0; cx < cw; ++cx) {
            const int x0 = 2 * cx, x1 = std::min(2 * cx + 1, width - 1);
            int r = 0, g = 0, b = 0;
            for (int yy : {y0, y1})
                for (int xx : {x0, x1}) {
                    const uint8_t* p = rgb + yy * rowBytes + static_cast<std::size_t>(xx) * 3;
                    r += p[0];
                    g += p[1];
                    b += p[2];
                }
            // Sums of four pixels: shift two more bits.
            const std::size_t i = static_cast<std::size_t>(cy) * cw + cx;
            // Each row of coefficients sums to zero, so a grey block gives exactly 128. The shift
            // of 18 divides by 65536 and by 4, and 1 << 17 rounds it.
            out->u[i] = clampByte(128 + ((-11059 * r - 21709 * g + 32768 * b + (1 << 17)) >> 18));
            out->v[i] = clampByte(128 + ((32768 * r - 27439 * g - 5329 * b + (1 << 17)) >> 18));
        }
    }
}

// Reads only binary P5 (grey) and P6 (RGB) with maxval up to 255. Header tokens may be separated
// by any whitespace and '#' comments.
bool decodePnm(const uint8_t* data, std::size_t size, Image420* out, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    if (size < 2 || data[0] != 'P' || (data[1] != '5' && data[1] != '6')) return fail("not a binary PGM or PPM file");
    const bool color = data[1] == '6';
    std::size_t pos = 2;
    // Skips whitespace and whole comment lines, then reads one decimal number, advancing pos past
    // it. It fails on a non-digit or once the value passes 1,000,000, which keeps v far from
    // overflow.
    auto number = [&](long* value) {
        for (;;) {
            while (pos < size && std::isspace(data[pos])) ++pos;
            if (pos < size && data[pos] == '#') {
                while (pos < size && data[pos] != '\n') ++pos;
                continue;
            }
            break;
        }
        if (pos >= size || !std::isdigit(data[pos])) return false;
        long v = 0;
        while (pos < size && std::isdigit(data[pos])) {
            v = v * 10 + (data[pos++] - '0');
            if (v > 1000000) return false;
        }
        *value = v;
        return true;
    };
    long w = 0, h = 0, maxval = 0;
    if (!number(&w) || !number(&h) || !number(&maxval)) return fail("bad PGM/PPM header");
    // The format allows exactly one whitespace byte after maxval, so the pixel data starts right
    // after it, even if the next byte is itself whitespace.
    if (pos >= size || !std::isspace(data[pos])) return fail("bad PGM/PPM header");
    ++pos;
    if (maxval < 1 || maxval > 255) return fail("only 8-bit PGM/PPM files are supported");
    if (!validSize(w, h, error)) return false;
    const std::size_t channels = color ? 3 : 1;
    const std::size_t need = static_cast<std::size_t>(w) * h * channels;
    // pos is at most size here, so the subtraction cannot wrap.
    if (size - pos < need) return fail("PGM/PPM file is truncated");
    const uint8_t* pixels = data + pos;
    std::vector<uint8_t> rescaled;
    // Values are scaled to 0..255 with rounding, and values above maxval are clamped: with maxval
    // 15, sample 15 gives 255 and 7 gives (1785 + 7) / 15, which is 119.
    if (maxval != 255) {
        rescaled.resize(need);
        for (std::size_t i = 0; i < need; ++i)
            rescaled[i] = static_cast<uint8_t>((std::min<long>(pixels[i], maxval) * 255 + maxval / 2) / maxval);
        pixels = rescaled.data();
    }
    if (color) {
        rgbToImage420(pixels, w, h, static_cast<std::size_t>(w) * 3, out);
    } else {
        // PGM goes straight into luma; allocate has already set chroma to 128.
        out->allocate(w, h);
        std::memcpy(out->y.data(), pixels, need);
    }
    return true;
}

// Reads the whole file into memory and picks the decoder from the path's extension, not from the
// file's contents.
bool loadImageFile(const std::string& path, Image420* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open";
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    // tellg returns -1 when seeking failed, which is caught here together with the size cap.
    if (length < 0 || static_cast<std::size_t>(length) > kMaxSceneFileBytes) {
        if (error) *error = "file too large";
        return false;
    }
    in.seekg(0);
    std::vector<uint8_t> bytes(static_cast<std::size_t>(length));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), length)) {
        if (error) *error = "cannot read";
        return false;
    }
    return decodeImage(bytes.data(), bytes.size(), lowerExtension(path), out, error);
}

// An empty or unlisted type is rejected with "unknown image type".
bool decodeImage(const uint8_t* data, std::size_t size, const std::string& type, Image420* out, std::string* error) {
    if (type == "png") return decodePng(data, size, out, error);
    if (type == "jpg" || type == "jpeg") return decodeJpeg(data, size, out, error);
    if (type == "pgm" || type == "ppm" || type == "pnm") return decodePnm(data, size, out, error);
    if (error) *error = "unknown image type";
    return false;
}

namespace {

// Per output position along one axis: the first source index and 14-bit weights.
struct Taps {
    // Leftmost source index read for each output position.
    std::vector<int> first;
    // Number of source samples that contribute to each output position.
    std::vector<int> count;
    // Every output's weights sum to exactly 1 << 14, because makeTaps gives the last weight
    // whatever the rounded ones left over.
    std::vector<int> weights;  // count[i] entries per output, back to back
    // Index into weights of each output's first weight.
    std::vector<int> offset;
};

// Shrinking uses area coverage: srcLen 3 to dstLen 2 gives output 0 source pixels 0 and 1, covered
// 1 and 0.5, so weights 10923 and 5461. Enlarging uses bilinear taps between the two nearest
// centres.
Taps makeTaps(int srcLen, int dstLen) {
    Taps t;
    t.first.resize(dstLen);
    t.count.resize(dstLen);
    t.offset.resize(dstLen);
    const double scale = static_cast<double>(srcLen) / dstLen;
    for (int i = 0; i < dstLen; ++i) {
        std::vector<double> w;
        int first = 0;
        if (scale >= 1.0) {
            const double a = i * scale, b = (i + 1) * scale;
            first = static_cast<int>(std::floor(a));
            // ceil(b) - 1 includes a partly covered last pixel, and the min keeps it inside the
            // source.
            const int last = std::min(srcLen - 1, static_cast<int>(std::ceil(b)) - 1);
            for (int j = first; j <= last; ++j) w.push_back(std::min<double>(b, j + 1) - std::max<double>(a, j));
        } else {
            // Maps output pixel centres onto source centres: srcLen 2 to dstLen 4 gives c = 0.25
            // for output 1, so weights 0.75 and 0.25 on pixels 0 and 1.
            const double c = (i + 0.5) * scale - 0.5;
            const int j0 = static_cast<int>(std::floor(c));
            const double f = c - j0;
            first = std::max(0, j0);
            const int j1 = std::min(srcLen - 1, j0 + 1);
            // Before the first centre or past the last one, the nearest edge pixel is copied with
            // full weight: for output 0 above, c is -0.25.
            if (j0 < 0) {
                w.push_back(1.0);
            } else if (j1 == j0) {
                w.push_back(1.0);
            } else {
                w.push_back(1.0 - f);
                w.push_back(f);
            }
        }
        double sum = 0;
        for (double x : w) sum += x;
        t.first[i] = first;
        t.count[i] = static_cast<int>(w.size());
        t.offset[i] = static_cast<int>(t.weights.size());
        int acc = 0;
        for (std::size_t k = 0; k < w.size(); ++k) {
            // Rounding each weight separately could make the sum 16383 or 16385; giving the
            // remainder to the last weight keeps a flat plane flat.
            int q = k + 1 == w.size() ? (1 << 14) - acc : static_cast<int>(std::lround(w[k] / sum * (1 << 14)));
            acc += q;
            t.weights.push_back(q);
        }
    }
    return t;
}

}  // namespace

// Resamples separably: a horizontal pass into a temporary plane dstWidth wide and srcHeight tall,
// then a vertical pass from it into dst.
void resamplePlane(const uint8_t* src, int srcWidth, int srcHeight, int srcStride, uint8_t* dst, int dstWidth,
                   int dstHeight, int dstStride) {
    // For an equal size the rows are copied exactly, so no rounding touches the pixels.
    if (srcWidth == dstWidth && srcHeight == dstHeight) {
        for (int y = 0; y < dstHeight; ++y)
            std::memcpy(dst + static_cast<std::size_t>(y) * dstStride, src + static_cast<std::size_t>(y) * srcStride,
                        dstWidth);
        return;
    }
    const Taps tx = makeTaps(srcWidth, dstWidth);
    const Taps ty = makeTaps(srcHeight, dstHeight);
    std::vector<uint8_t> mid(static_cast<std::size_t>(dstWidth) * srcHeight);
    for (int y = 0; y < srcHeight; ++y) {
        const uint8_t* s = src + static_cast<std::size_t>(y) * srcStride;
        uint8_t* m = &mid[static_cast<std::size_t>(y) * dstWidth];
        for (int x = 0; x < dstWidth; ++x) {
            const int* w = &tx.weights[tx.offset[x]];
            const uint8_t* p = s + tx.first[x];
            int acc = 0;
            for (int k = 0; k < tx.count[x]; ++k) acc += w[k] * p[k];
            // The sum is at most 255 * 16384, far inside int. Adding 1 << 13 before the 14-bit
            // shift rounds to nearest.
            m[x] = clampByte((acc + (1 << 13)) >> 14);
        }
    }
    for (int y = 0; y < dstHeight; ++y) {
        const int* w = &ty.weights[ty.offset[y]];
        uint8_t* d = dst + static_cast<std::size_t>(y) * dstStride;
        for (int x = 0; x < dstWidth; ++x) {
            int acc = 0;
            for (int k = 0; k < ty.count[y]; ++k) acc += w[k] * mid[static_cast<std::size_t>(ty.first[y] + k) * dstWidth + x];
            d[x] = clampByte((acc + (1 << 13)) >> 14);
        }
    }
}

// Clearing nextCheck_ makes the next picture rescan at once, and clearing stamp_ makes even an
// unchanged file load again.
void Scene::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    nextCheck_ = {};
    stamp_ = {};
    source_.reset();
    scaled_.clear();
    patterns_.clear();
}

// Caller holds mutex_. Called on every picture, but it touches the file system at most once per
// kSceneCheckInterval.
void Scene::refreshLocked() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCheck_) return;
    nextCheck_ = now + kSceneCheckInterval;

    FileStamp found;
    const std::string dir = boardPath("/sim/");
    for (const char* name : kSceneNames) {
        struct stat st;
        const std::string path = dir + name;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            found.path = path;
            // The stamp joins the path, the nanosecond modification time and the size, so
            // replacing the file with another of the same mtime still differs if its size does.
            found.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            found.size = st.st_size;
            break;
        }
    }
    // With no change, the loaded image and every scaled copy stay as they are.
    if (found == stamp_) return;
    stamp_ = found;
    // The old scaled copies belong to the previous file; Pictures already handed out keep their
    // images alive through storage.
    scaled_.clear();
    source_.reset();
    // No scene file found: source_ stays null and picture falls back to the test pattern.
    if (found.path.empty()) return;
    auto image = std::make_shared<Image420>();
    std::string error;
    if (loadImageFile(found.path, image.get(), &error)) {
        source_ = std::move(image);
    } else {
        // Reported once per version of the file; the test pattern runs meanwhile.
        std::fprintf(stderr, "simulated camera: scene %s not used: %s\n", found.path.c_str(), error.c_str());
    }
}

// Needs source_ to be non-null; picture calls it only then. Each size is resampled once and kept
// until the file changes or reset runs.
std::shared_ptr<const Image420> Scene::scaledLocked(int width, int height) {
    auto key = std::make_pair(width, height);
    auto it = scaled_.find(key);
    if (it != scaled_.end()) return it->second;
    auto img = std::make_shared<Image420>();
    img->allocate(width, height);
    const Image420& s = *source_;
    // Image420 planes are tightly packed, so each stride equals the plane's width.
    resamplePlane(s.y.data(), s.width, s.height, s.width, img->y.data(), width, height, width);
    resamplePlane(s.u.data(), s.chromaWidth(), s.chromaHeight(), s.chromaWidth(), img->u.data(), img->chromaWidth(),
                  img->chromaHeight(), img->chromaWidth());
    resamplePlane(s.v.data(), s.chromaWidth(), s.chromaHeight(), s.chromaWidth(), img->v.data(), img->chromaWidth(),
                  img->chromaHeight(), img->chromaWidth());
    scaled_.emplace(key, img);
    return img;
}

// The image is kPatternPeriod columns wider than asked, so any scroll offset below kPatternPeriod
// still leaves a full width of columns to the right.
std::shared_ptr<const Image420> Scene::patternLocked(int width, int height) {
    auto key = std::make_pair(width, height);
    auto it = patterns_.find(key);
    if (it != patterns_.end()) return it->second;
    // Diagonal shading with a checker over it, and colour that changes along x:
    // every part of the picture moves when it scrolls.
    auto img = std::make_shared<Image420>();
    const int wide = width + kPatternPeriod;
    img->allocate(wide, height);
    // Each row repeats every 256 pixels: work out one period, copy the rest.
    constexpr int kRowPeriod = 256;
    // With the period a multiple of 256, an offset of 0 and one of kPatternPeriod show the same
    // columns, so the scroll wraps without a jump.
    static_assert(kPatternPeriod % kRowPeriod == 0, "the scroll must land on the same pattern");
    for (int y = 0; y < height; ++y) {
        uint8_t* row = &img->y[static_cast<std::size_t>(y) * wide];
        for (int x = 0; x < std::min(wide, kRowPeriod); ++x) {
            // Luma is a triangle wave along x + y/2 with period 256 in x, ranging 16 to 216 before
            // the checker is added.
            const int tri = (2 * x + y) & 511;
            const int shade = 16 + (tri < 256 ? tri : 511 - tri) * 200 / 255;
            // Squares 64 pixels on a side alternate between +20 and -20.
            const int checker = (((x >> 6) ^ (y >> 6)) & 1) ? 20 : -20;
            row[x] = clampByte(shade + checker);
        }
        // Copies the first 256 columns across the rest of the row; the last copy is cut to the
        // remaining width.
        for (int x = kRowPeriod; x < wide; x += kRowPeriod) std::memcpy(row + x, row, std::min(kRowPeriod, wide - x));
    }
    // Colour changes along x only: one row of each chroma plane, repeated.
    const int cw = img->chromaWidth(), ch = img->chromaHeight();
    // One full colour cycle spans kPatternPeriod luma columns, which is half that many chroma
    // samples, so chroma wraps along with luma.
    const double k = 2.0 * 3.14159265358979323846 / kPatternPeriod;
    for (int cx = 0; cx < cw; ++cx) {
        const double phase = k * 2 * cx;
        img->u[cx] = clampByte(128 + static_cast<int>(std::lround(50 * std::sin(phase))));
        img->v[cx] = clampByte(128 + static_cast<int>(std::lround(50 * std::cos(phase))));
    }
    // Every chroma row is a copy of row 0, since the colour depends only on x.
    for (int cy = 1; cy < ch; ++cy) {
        std::memcpy(&img->u[static_cast<std::size_t>(cy) * cw], img->u.data(), cw);
        std::memcpy(&img->v[static_cast<std::size_t>(cy) * cw], img->v.data(), cw);
    }
    patterns_.emplace(key, img);
    return img;
}

// Keeps one buffer of 128s and replaces it only when a larger one is needed; older Pictures keep
// the previous buffer through their storage.
std::shared_ptr<const std::vector<uint8_t>> Scene::flatChromaLocked(std::size_t bytes) {
    if (!flatChroma_ || flatChroma_->size() < bytes) flatChroma_ = std::make_shared<std::vector<uint8_t>>(bytes, 128);
    return flatChroma_;
}

// Width and height must be even: the scroll and mono paths halve them.
Picture Scene::picture(int width, int height, uint64_t frameIndex, bool mono) {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshLocked();
    Picture p;
    p.width = width;
    p.height = height;
    std::shared_ptr<const Image420> img;
    if (source_) {
        img = scaledLocked(width, height);
        p.plane[0] = img->y.data();
        p.plane[1] = img->u.data();
        p.plane[2] = img->v.data();
        p.stride[0] = img->width;
        p.stride[1] = p.stride[2] = img->chromaWidth();
    } else {
        img = patternLocked(width, height);
        // 16 pixels per frame with a period of 512: frame 3 starts at column 48, and frame 32 is
        // back at column 0.
        const int offset = static_cast<int>((frameIndex * kPatternStep) % kPatternPeriod);
        p.plane[0] = img->y.data() + offset;
        // The offset is always a multiple of 16, so halving it lands exactly on the chroma column
        // of the same picture position.
        p.plane[1] = img->u.data() + offset / 2;
        p.plane[2] = img->v.data() + offset / 2;
        p.stride[0] = img->width;
        p.stride[1] = p.stride[2] = img->chromaWidth();
    }
    if (mono) {
        // Sized from the even width and height; rows are width/2 apart, matching the stride set
        // below.
        const std::size_t chromaBytes = static_cast<std::size_t>(width / 2) * (height / 2);
        auto flat = flatChromaLocked(chromaBytes);
        p.plane[1] = p.plane[2] = flat->data();
        p.stride[1] = p.stride[2] = width / 2;
        // storage holds both the image and the flat chroma buffer, so the luma and chroma pointers
        // both stay valid for as long as the Picture is kept.
        p.storage = std::make_shared<std::pair<std::shared_ptr<const Image420>, decltype(flat)>>(img, flat);
    } else {
        p.storage = img;
    }
    return p;
}

}  // namespace sim
}  // namespace platform
