// The stored token text (base64 of AES-CBC), version strings and URLs reach
// these helpers from files and servers.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "Util/digests.h"
#include "Util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    try {
        std::string bytes = toolkit::base64Decode(text, true);
        static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        static const uint8_t iv[16] = {0};
        toolkit::AesCipher aes;
        auto plain = aes.decryptCbc(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), key, iv);
        if (plain.size > bytes.size()) abort();
    } catch (const std::runtime_error&) {
    } catch (const std::out_of_range&) {
    }

    // Whatever the bytes, encoding then decoding gives them back.
    if (toolkit::base64Decode(toolkit::base64Encode(text)) != text) abort();

    for (const auto& piece : toolkit::split(text, '.')) toolkit::parseInt(piece);
    std::string host = toolkit::findField(text, "://", "/");
    if (host.size() > text.size()) abort();
    toolkit::trimmed(text, " \r\n\t");
    return 0;
}
