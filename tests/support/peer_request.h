#pragma once

// Reading what the TLS test peer (tests/peers/https) logged of a request.

#include <openssl/evp.h>
#include <strings.h>

#include <string>

#include <nlohmann/json.hpp>

namespace test_support {

// The value of a request header, "<missing>" when it was not sent.
inline std::string requestHeader(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    return "<missing>";
}

// Lower-case hex digest of the bytes (EVP_sha256(), EVP_sha1(), ...), to
// compare with the peer's "body_sha256" or a package's "sha1sum".
inline std::string hexDigest(const EVP_MD* type, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, type, nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace test_support
