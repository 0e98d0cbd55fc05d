#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace toolkit {

// A running digest over OpenSSL's EVP interface. final() gives the digest as
// lower-case hex and starts the context over.
class DigestContext {
public:
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
    ~DigestContext();

    void update(const void* data, std::size_t length);
    // Reads the stream to its end.
    void update(std::istream& input);
    std::string final();

protected:
    explicit DigestContext(const EVP_MD* type);

private:
    void reset();
    const EVP_MD* type_;
    EVP_MD_CTX* ctx_;
};

// SHA-1 (FIPS 180), for checking downloaded firmware packages.
class Sha1Context : public DigestContext {
public:
    Sha1Context();
};

// MD5 (RFC 1321), for the camera's identity headers.
class Md5Context : public DigestContext {
public:
    Md5Context();
};

// MD5 of the bytes as 32 lower-case hex digits.
std::string md5Hex(const std::string& data);
// SHA-1 of a file's bytes as 40 lower-case hex digits; "" when the file cannot
// be opened or read, so it never matches an expected digest.
std::string sha1FromFile(const std::string& path);

enum AesKeySize { AES_128 = 0, AES_192 = 1, AES_256 = 2 };

// AES in CBC mode with PKCS#7 padding. The key is 16, 24 or 32 bytes after the
// key size; the initialisation vector is 16 bytes.
class AesCipher {
public:
    // A cipher result: a buffer with its length; empty (no buffer, 0) on failure.
    struct Result {
        std::shared_ptr<uint8_t> data;
        std::size_t size = 0;
        bool empty() const { return size == 0; }
        std::string str() const { return data ? std::string(reinterpret_cast<const char*>(data.get()), size) : ""; }
    };

    explicit AesCipher(AesKeySize keySize = AES_128);

    // Always pads: the result is the length rounded down to 16, plus 16.
    Result encryptCbc(const uint8_t* plaintext, std::size_t length, const uint8_t* key, const uint8_t* iv) const;
    // Empty for a length that is not a positive multiple of 16 and for an
    // unusable padding byte. The buffer holds a zero byte after the data.
    Result decryptCbc(const uint8_t* ciphertext, std::size_t length, const uint8_t* key, const uint8_t* iv) const;

    std::size_t keyLength() const;

private:
    AesKeySize keySize_;
};

// RFC 4648 section 4, "=" padding, no line breaks.
std::string base64Encode(const uint8_t* data, std::size_t length);
inline std::string base64Encode(const std::string& data) {
    return base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}
// Reads both the section 4 and the section 5 alphabets; "=" or "." pad.
// Throws std::runtime_error "Input is not valid base64-encoded data." for a
// foreign character and std::out_of_range for a lone last character.
std::string base64Decode(const std::string& text, bool removeLineBreaks = true);

}  // namespace toolkit
