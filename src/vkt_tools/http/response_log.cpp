/*
 * Formats text sent by the server for one log line, escaping control bytes and cutting long
 * fields.
 */
#include "http/response_log.h"

#include "Util/logger.h"
#include "Util/util.h"

namespace SimpleWeb {

std::string printableText(const std::string& text, std::size_t maxLength) {
    if (text.size() <= maxLength) return toolkit::escapeControlCharacters(text);
    return toolkit::escapeControlCharacters(text.substr(0, maxLength)) + "...";
}

void logResponseHeaders(const CaseInsensitiveMultimap& header) {
    PrintI("header info:");
    for (const auto& field : header) {
        // Names are cut after 256 bytes and values after the default 1024; a cut field ends in
        // "...".
        PrintI("  %s: %s", printableText(field.first, 256).c_str(), printableText(field.second).c_str());
    }
}

}  // namespace SimpleWeb
