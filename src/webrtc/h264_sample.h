#pragma once

#include <cstddef>
#include <cstdint>

#include "rtc/common.hpp"

namespace RURaDizo {
namespace NSQmService {

// The encoder hands out an access unit whose NAL units each follow a start
// code (00 00 01 or 00 00 00 01); the packetizer wants each NAL unit after
// its length in 4 bytes, big-endian. Bytes before the first start code are
// dropped; text without any start code gives an empty sample. The output
// replaces `out`, whose buffer is reused.
void ConvertStartCodesToLengthPrefixed(const uint8_t* data, size_t size, rtc::binary& out);

// A length-prefixed access unit that holds an IDR slice: decoding can start
// here, and no later frame refers to any frame before it.
bool IsKeyFrame(const rtc::binary& lengthPrefixed);

}  // namespace NSQmService
}  // namespace RURaDizo
