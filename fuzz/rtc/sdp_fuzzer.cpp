// Everything the remote side of a WebRTC session controls before and after the
// handshake: the answer, its candidates, ICE server URLs from the cloud, DCEP
// messages and RTCP feedback. The first byte picks the parser.
#include "impl/dcep.hpp"
#include "impl/rtp_codec.hpp"
#include "rtc/candidate.hpp"
#include "rtc/configuration.hpp"
#include "rtc/description.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto* bytes = reinterpret_cast<const std::byte*>(data + 1);
    try {
        switch (selector % 5) {
        case 0: {
            rtc::Description description(text, "answer");
            (void)std::string(description);
            for (const auto& c : description.candidates()) (void)std::string(c);
            break;
        }
        case 1: {
            rtc::Candidate candidate(text);
            // What is written back parses to the same candidate.
            rtc::Candidate again{std::string(candidate)};
            if (!(again == candidate)) __builtin_trap();
            break;
        }
        case 2: {
            rtc::IceServer server(text);
            break;
        }
        case 3: (void)rtc::impl::parseDcepOpen(bytes, size - 1); break;
        case 4:
            (void)rtc::impl::parseGenericNacks(bytes, size - 1);
            (void)rtc::impl::parseRtpHeader(bytes, size - 1);
            (void)rtc::impl::parseSenderReport(bytes, size - 1);
            break;
        }
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
