#pragma once

#include <cstddef>
#include <string>

#include "http/client_https.h"

namespace SimpleWeb {

// Server text made safe for one log line: control bytes written as \xHH, cut
// after maxLength bytes (marked "...").
std::string printableText(const std::string& text, std::size_t maxLength = 1024);

// "header info:" and then each response header as "  name: value".
void logResponseHeaders(const CaseInsensitiveMultimap& header);

}  // namespace SimpleWeb
