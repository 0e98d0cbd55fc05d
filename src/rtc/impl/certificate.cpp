/*
 * Creates and holds a self-signed ECDSA P-256 certificate with its private key, and computes the
 * colon-separated SHA-256 fingerprint that peers are checked against. generate builds the key and
 * the certificate; if any step fails it frees both and throws. The private constructor takes
 * ownership of the two OpenSSL objects, which the destructor frees, and computes the fingerprint
 * once. processCertificate generates one certificate on its first call and hands the same
 * shared_ptr to every later caller.
 */
#include "impl/certificate.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>

namespace rtc::impl {

// The fingerprint is computed once here and fixed for the object's life; if the digest fails it
// stays empty.
Certificate::Certificate(X509* x509, EVP_PKEY* key) : mX509(x509), mKey(key), mFingerprint(fingerprintOf(x509)) {}

Certificate::~Certificate() {
    X509_free(mX509);
    EVP_PKEY_free(mKey);
}

std::shared_ptr<Certificate> Certificate::processCertificate() {
    static std::once_flag once;
    static std::shared_ptr<Certificate> certificate;
    // call_once makes concurrent first callers wait for a single generate; if generate throws, the
    // flag stays unset and the next call tries again.
    std::call_once(once, [] { certificate = generate("rtc"); });
    return certificate;
}

std::shared_ptr<Certificate> Certificate::generate(const std::string& commonName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("cannot make the DTLS key");
    X509* x509 = X509_new();
    if (!x509) {
        EVP_PKEY_free(key);
        throw std::runtime_error("cannot make the DTLS certificate");
    }
    // Version field value 2 means X.509 v3, since the field counts from zero.
    bool ok = X509_set_version(x509, 2) == 1;
    unsigned char serial[8];
    RAND_bytes(serial, sizeof(serial));
    // The random 8 bytes become the serial; BN_to_ASN1_INTEGER writes into the serial the
    // certificate already owns, so bn is freed right after on both paths.
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x509));
    BN_free(bn);
    // Valid from a day ago (clock skew) for a year.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(x509), -24 * 3600) &&
         X509_gmtime_adj(X509_getm_notAfter(x509), 365L * 24 * 3600);
    // The subject name is reused as the issuer and the certificate is signed with its own key,
    // which is what makes it self-signed.
    X509_NAME* name = X509_get_subject_name(x509);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    ok = ok && X509_set_issuer_name(x509, name) && X509_set_pubkey(x509, key) && X509_sign(x509, key, EVP_sha256());
    if (!ok) {
        X509_free(x509);
        EVP_PKEY_free(key);
        throw std::runtime_error("cannot sign the DTLS certificate");
    }
    // The constructor is private, so std::make_shared cannot reach it and plain new is used.
    return std::shared_ptr<Certificate>(new Certificate(x509, key));
}

std::string Certificate::fingerprintOf(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // An empty result marks a failed digest; DtlsTransport treats empty as a mismatch.
    if (!X509_digest(certificate, EVP_sha256(), digest, &size)) return {};
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Each byte becomes two uppercase hex digits with a colon between bytes: bytes 0xAB 0x0C give
    // "AB:0C", and a 32-byte SHA-256 digest gives 32*2 + 31 = 95 characters.
    for (unsigned i = 0; i < size; ++i) {
        if (i) out += ':';
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace rtc::impl
