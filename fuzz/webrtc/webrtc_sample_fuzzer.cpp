// Encoder output to length-prefixed samples, the key-frame test and the offer
// filter, on any bytes: every prefix must describe exactly the bytes that
// follow it, and no length may lead the key-frame test out of its sample.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "h264_sample.h"
#include "webrtc_ttl_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rtc::binary out;
    RURaDizo::NSQmService::ConvertStartCodesToLengthPrefixed(data, size, out);
    size_t pos = 0;
    while (pos < out.size()) {
        if (pos + 4 > out.size()) abort();
        const size_t length = (size_t(out[pos]) << 24) | (size_t(out[pos + 1]) << 16) | (size_t(out[pos + 2]) << 8) |
                              size_t(out[pos + 3]);
        if (length == 0 || pos + 4 + length > out.size()) abort();
        pos += 4 + length;
    }
    if (out.size() > size + size / 3 + 4) abort();
    (void)RURaDizo::NSQmService::IsKeyFrame(out);
    (void)RURaDizo::NSQmService::IsKeyFrame(rtc::binary(reinterpret_cast<const std::byte*>(data),
                                                        reinterpret_cast<const std::byte*>(data) + size));
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string offer = RURaDizo::NSQmService::StripCandidateLines(text);
    if (offer.find("\na=candidate:") != std::string::npos || offer.rfind("a=candidate:", 0) == 0) abort();
    return 0;
}
