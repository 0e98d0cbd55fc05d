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

}  // namespace NSQmService
}  // namespace RURaDizo
