/*
 * Hash, cipher and text-encoding helpers over OpenSSL's EVP interface. DigestContext owns one EVP
 * digest context and feeds it bytes from memory or a stream; sha1FromFile feeds it from a file
 * descriptor. On final() it returns lower-case hex and reinitialises itself for reuse, and the
 * SHA-1 and MD5 subclasses only choose the algorithm. AesCipher does CBC with its own PKCS#7
 * padding and passes the cipher whole blocks through runBlocks with OpenSSL padding turned off.
 * The base64 pair encodes with the standard alphabet and decodes both the standard and the
 * URL-safe ones.
 */
#include "Util/digests.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace toolkit {

namespace {

// Two hex digits per byte, high nibble first: 0x3c becomes "3c".
std::string toHex(const unsigned char* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(length * 2, '0');
    for (std::size_t i = 0; i < length; ++i) {
        hex[2 * i] = kDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return hex;
}

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// A zero-filled byte array held by a shared_ptr with an array deleter, so copies of a Result share
// the buffer and it is released with delete[].
std::shared_ptr<uint8_t> allocate(std::size_t size) {
    return std::shared_ptr<uint8_t>(new uint8_t[size](), std::default_delete<uint8_t[]>());
}

}  // namespace

// ------------------------------------------------------------------ digests

DigestContext::DigestContext(const EVP_MD* type) : type_(type), ctx_(EVP_MD_CTX_new()) {
    // A failed allocation of the EVP context is reported as std::bad_alloc, so a constructed
    // object always holds a context.
    if (!ctx_) throw std::bad_alloc();
    reset();
}

DigestContext::~DigestContext() { EVP_MD_CTX_free(ctx_); }

// Restarts the digest with the same algorithm; it runs from the constructor and after each
// final(), which is what lets one object hash several inputs in turn.
void DigestContext::reset() { EVP_DigestInit_ex(ctx_, type_, nullptr); }

void DigestContext::update(const void* data, std::size_t length) {
    // Zero-length input is skipped without calling EVP.
    if (length) EVP_DigestUpdate(ctx_, data, length);
}

void DigestContext::update(std::istream& input) {
    char buffer[65536];
    // A short last read sets the fail bit, but gcount still holds its bytes, so they are hashed
    // before the loop ends; the stream is left in a failed state at the end of input.
    while (input) {
        input.read(buffer, sizeof buffer);
        std::streamsize n = input.gcount();
        if (n <= 0) break;
        update(buffer, static_cast<std::size_t>(n));
    }
}

std::string DigestContext::final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    // Resetting here means the next update starts a fresh digest rather than working on a
    // finalised context.
    reset();
    return toHex(digest, length);
}

Sha1Context::Sha1Context() : DigestContext(EVP_sha1()) {}

Md5Context::Md5Context() : DigestContext(EVP_md5()) {}

std::string md5Hex(const std::string& data) {
    Md5Context md5;
    md5.update(data.data(), data.size());
    return md5.final();
}

std::string sha1FromFile(const std::string& path) {
    // Reads through a raw descriptor in 128 KiB chunks; a path that cannot be opened gives the
    // same empty result as a read error.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    Sha1Context sha1;
    std::vector<char> buffer(1 << 17);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is retried rather than taken as the end of the file.
            if (errno == EINTR) continue;
            close(fd);  // a directory or a failing card: no digest rather than a wrong one
            return "";
        }
        sha1.update(buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return sha1.final();
}

// ------------------------------------------------------------------ AES-CBC

namespace {

// Any value other than AES_192 or AES_256 selects the 128-bit cipher, matching keyLength().
const EVP_CIPHER* cbcCipher(AesKeySize size) {
    switch (size) {
        case AES_192: return EVP_aes_192_cbc();
        case AES_256: return EVP_aes_256_cbc();
        default: return EVP_aes_128_cbc();
    }
}

// Runs whole blocks through the cipher; padding is ours, so both directions
// behave exactly as the stored token format needs.
bool runBlocks(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
               std::size_t length, uint8_t* out) {
    // CipherCtx frees the context on every return path.
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::size_t done = 0;
    // EVP takes int lengths; go in slices well below INT_MAX.
    const std::size_t kSlice = std::size_t(1) << 30;
    // Each slice must come out the same size it went in, since padding is off and the input is
    // whole blocks; a shortfall fails the call. A 3 GiB buffer runs as three 1 GiB slices.
    while (done < length) {
        std::size_t slice = std::min(kSlice, length - done);
        int outLength = 0;
        if (EVP_CipherUpdate(ctx.get(), out + done, &outLength, in + done, static_cast<int>(slice)) != 1) return false;
        done += static_cast<std::size_t>(outLength);
        if (static_cast<std::size_t>(outLength) != slice) return false;
    }
    int tail = 0;
    // With padding off the final call should emit nothing; any trailing output counts as failure.
    return EVP_CipherFinal_ex(ctx.get(), out + done, &tail) == 1 && tail == 0;
}

}  // namespace

AesCipher::AesCipher(AesKeySize keySize) : keySize_(keySize) {}

std::size_t AesCipher::keyLength() const {
    switch (keySize_) {
        case AES_192: return 24;
        case AES_256: return 32;
        default: return 16;
    }
}

AesCipher::Result AesCipher::encryptCbc(const uint8_t* plaintext, std::size_t length, const uint8_t* key,
                                        const uint8_t* iv) const {
    // PKCS#7 always adds 1 to 16 bytes, each holding the pad count: 20 bytes get 12 bytes of 0x0c
    // for 32 in all, and 32 bytes get a whole block of 0x10 for 48.
    std::size_t pad = 16 - length % 16;
    std::size_t padded = length + pad;
    std::vector<uint8_t> input(padded, static_cast<uint8_t>(pad));
    // The copy is skipped for empty input, so plaintext is not read when length is 0.
    if (length) std::copy(plaintext, plaintext + length, input.begin());
    Result result;
    result.data = allocate(padded);
    // The key must hold keyLength() bytes and the IV 16; on failure the default Result, with no
    // buffer and size 0, is returned.
    if (!runBlocks(cbcCipher(keySize_), true, key, iv, input.data(), padded, result.data.get())) return {};
    result.size = padded;
    return result;
}

AesCipher::Result AesCipher::decryptCbc(const uint8_t* ciphertext, std::size_t length, const uint8_t* key,
                                        const uint8_t* iv) const {
    if (length == 0 || length % 16 != 0) return {};
    Result result;
    result.data = allocate(length);
    if (!runBlocks(cbcCipher(keySize_), false, key, iv, ciphertext, length, result.data.get())) return {};
    uint8_t* plain = result.data.get();
    // Only the last byte is read as the pad count: for 32 bytes ending in 0x05 the result is 27
    // bytes long and byte 27 is set to zero.
    std::size_t pad = plain[length - 1];
    if (pad < 1 || pad > 16) return {};
    // The first padding byte becomes a terminator, so the buffer also reads as text.
    plain[length - pad] = 0;
    result.size = length - pad;
    return result;
}

// ------------------------------------------------------------------ base64

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Accepts both the standard '+' and '/' and the URL-safe '-' and '_' for values 62 and 63;
// anything else, including a pad character in the first two places of a group, throws.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    throw std::runtime_error("Input is not valid base64-encoded data.");
}

bool isPad(char c) { return c == '=' || c == '.'; }

}  // namespace

std::string base64Encode(const uint8_t* data, std::size_t length) {
    std::string text;
    // Each started group of three bytes yields four characters, so 5 bytes reserve 8.
    text.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < length; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        text += kBase64Alphabet[(v >> 18) & 63];
        text += kBase64Alphabet[(v >> 12) & 63];
        text += kBase64Alphabet[(v >> 6) & 63];
        text += kBase64Alphabet[v & 63];
    }
    // One or two leftover bytes become a padded group: "M" encodes as "TQ==" and "Ma" as "TWE=".
    if (i < length) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < length) v |= uint32_t(data[i + 1]) << 8;
        text += kBase64Alphabet[(v >> 18) & 63];
        text += kBase64Alphabet[(v >> 12) & 63];
        text += i + 1 < length ? kBase64Alphabet[(v >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::string base64Decode(const std::string& input, bool removeLineBreaks) {
    if (input.empty()) return "";
    std::string text;
    if (removeLineBreaks) {
        text.reserve(input.size());
        // Only line feeds are removed; a carriage return or a space still reaches base64Value and
        // throws.
        for (char c : input)
            if (c != '\n') text += c;
    } else {
        text = input;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    const std::size_t n = text.size();
    // Decodes one group of four characters at a time. A group may stop after two or three
    // characters, padded or not, so "TWE=" and "TWE" both yield "Ma": T=19 and W=22 give 77 ('M'),
    // and W with E=4 gives 97 ('a').
    for (std::size_t i = 0; i < n; i += 4) {
        int c0 = base64Value(text[i]);
        int c1 = base64Value(text.at(i + 1));  // a lone last character is out of range
        out += static_cast<char>((c0 << 2) | (c1 >> 4));
        // A pad or the end of input after two characters means the group carried one byte; after
        // three, two bytes.
        if (i + 2 >= n || isPad(text[i + 2])) continue;
        int c2 = base64Value(text[i + 2]);
        out += static_cast<char>(((c1 & 0x0f) << 4) | (c2 >> 2));
        if (i + 3 >= n || isPad(text[i + 3])) continue;
        int c3 = base64Value(text[i + 3]);
        out += static_cast<char>(((c2 & 0x03) << 6) | c3);
    }
    return out;
}

}  // namespace toolkit
