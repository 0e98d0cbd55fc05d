/*
 * Two helpers over H.264 access units. The first rewrites start-code-separated NAL units into
 * units behind 4-byte big-endian lengths. The second walks such a length-prefixed sample, reading
 * only each unit's header byte, and looks for an IDR slice.
 */
#include "h264_sample.h"

namespace RURaDizo {
namespace NSQmService {

void ConvertStartCodesToLengthPrefixed(const uint8_t* d, size_t n, rtc::binary& out) {
    out.clear();
    size_t i = 0;
    while (i < n) {
        size_t start;
        // The 4-byte form is tested first; otherwise 00 00 00 01 would match the 3-byte form one
        // byte late. Example: 00 00 00 01 67 AA 00 00 01 68 BB gives 00 00 00 02 67 AA 00 00 00 02
        // 68 BB. The first unit ends where 00 00 01 is found at offset 6, and the second runs to
        // the end.
        if (i + 3 < n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) {
            start = i + 4;
        } else if (i + 2 < n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            start = i + 3;
        } else {
            ++i;
            continue;
        }
        // A start code within the last three bytes cannot open a unit, so it
        // is not taken as the end of this one.
        size_t end = n;
        for (size_t j = start; j + 3 < n; ++j) {
            if (d[j] == 0 && d[j + 1] == 0 && (d[j + 2] == 1 || (d[j + 2] == 0 && d[j + 3] == 1))) {
                end = j;
                break;
            }
        }
        const size_t length = end - start;
        // Two start codes back to back give a zero length, and nothing is written for them.
        if (length > 0) {
            const uint32_t l = static_cast<uint32_t>(length);
            const std::byte prefix[4] = {std::byte(l >> 24), std::byte(l >> 16), std::byte(l >> 8), std::byte(l)};
            out.insert(out.end(), prefix, prefix + 4);
            const auto* unit = reinterpret_cast<const std::byte*>(d + start);
            out.insert(out.end(), unit, unit + length);
        }
        i = end;
    }
}

bool IsKeyFrame(const rtc::binary& sample) {
    constexpr unsigned kIdrSlice = 5;
    size_t i = 0;
    // At least one byte must follow the 4-byte length, so a sample of 4 bytes or fewer is never a
    // key frame.
    while (i + 4 < sample.size()) {
        const size_t length = (std::to_integer<size_t>(sample[i]) << 24) | (std::to_integer<size_t>(sample[i + 1]) << 16) |
                              (std::to_integer<size_t>(sample[i + 2]) << 8) | std::to_integer<size_t>(sample[i + 3]);
        i += 4;
        // A zero length, or one running past the end, makes the sample count as no key frame, even
        // if an IDR slice appeared later.
        if (length == 0 || length > sample.size() - i) return false;
        // The low 5 bits of a unit's first byte are its NAL type.
        if ((std::to_integer<unsigned>(sample[i]) & 0x1f) == kIdrSlice) return true;
        i += length;
    }
    return false;
}

}  // namespace NSQmService
}  // namespace RURaDizo
