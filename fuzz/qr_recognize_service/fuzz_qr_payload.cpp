// The text of any QR code held in front of the lens.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qr_payload.h"

namespace {
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
    return count;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qr_payload::Plan plan = qr_payload::planPayload(text);
    if (plan.result == qr_payload::QR_WIFI_ACCEPTED) {
        if (plan.token.empty() || plan.token.size() > qr_payload::kMaxTokenLength) std::abort();
        if (plan.ssid.empty() || plan.ssid.size() > qr_payload::kMaxSsidLength) std::abort();
        if (plan.pwd.size() < qr_payload::kMinPwdLength || plan.pwd.size() > qr_payload::kMaxPwdLength) std::abort();
        for (unsigned char c : plan.pwd)
            if (c < 0x20 || c > 0x7E) std::abort();
    }
    if (plan.result == qr_payload::QR_REJECTED && !plan.steps.empty()) std::abort();
    for (const auto& step : plan.steps) {
        if (step.event == "set_volume" && (step.argument < qr_payload::kMinVolume || step.argument > qr_payload::kMaxVolume))
            std::abort();
    }
    std::string logged = qr_payload::maskedForLog(text);
    for (unsigned char c : logged)
        if (c < 0x20 || c == 0x7F) std::abort();
    // A secret long enough to matter never reaches the log whole: the log
    // may show it only as often as it stands in the code outside its own
    // field (under another, non-secret key, say).
    if (plan.result == qr_payload::QR_WIFI_ACCEPTED && plan.pwd.size() >= 8 &&
        text.find("\"pwd\"") != std::string::npos) {
        const std::size_t inText = occurrences(text, plan.pwd);
        if (occurrences(logged, plan.pwd) + 1 > std::max<std::size_t>(inText, 1)) std::abort();
    }
    return 0;
}
