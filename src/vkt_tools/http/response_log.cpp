#include "http/response_log.h"

#include <algorithm>
#include <cstdio>

#include "Util/logger.h"

namespace SimpleWeb {

std::string printableText(const std::string& text, std::size_t maxLength) {
    std::string out;
    std::size_t n = std::min(text.size(), maxLength);
    out.reserve(n + 8);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (n < text.size()) out += "...";
    return out;
}

void logResponseHeaders(const CaseInsensitiveMultimap& header) {
    PrintI("header info:");
    for (const auto& field : header) {
        PrintI("  %s: %s", printableText(field.first, 256).c_str(), printableText(field.second).c_str());
    }
}

}  // namespace SimpleWeb
