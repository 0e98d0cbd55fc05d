// Text from the network (host names, labels, resolver messages) for a log
// line: control characters become \xNN, so one record stays one line and
// cannot pose as another.
#pragma once

#include <string>

namespace rtc::impl {

inline std::string logText(const std::string& text, size_t max = 256) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    const size_t n = text.size() < max ? text.size() : max;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > max) out += "...";
    return out;
}

}  // namespace rtc::impl
