// Response header lines, Content-Length values and chunk size lines: the
// bytes a server controls before the HTTPS client decides how to read a body.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "http/client_https.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    std::istringstream in(text);
    std::string version, status;
    SimpleWeb::CaseInsensitiveMultimap header;
    if (SimpleWeb::ResponseMessage::parse(in, version, status, header)) {
        auto length = header.find("content-length");
        uint64_t value = 0;
        if (length != header.end()) SimpleWeb::parseContentLength(length->second, value);
    }

    auto line_end = text.find('\n');
    std::string first = text.substr(0, line_end);
    uint64_t value = 0;
    SimpleWeb::parseChunkSize(first, value);
    SimpleWeb::parseContentLength(first, value);
    return 0;
}
