#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace rtc::impl {

// The self-signed ECDSA P-256 certificate of this process's DTLS endpoints.
class Certificate {
public:
    // Made on first use and shared by every connection of the process.
    static std::shared_ptr<Certificate> processCertificate();
    static std::shared_ptr<Certificate> generate(const std::string& commonName);
    ~Certificate();

    X509* x509() const { return mX509; }
    EVP_PKEY* key() const { return mKey; }
    // "AB:CD:..." sha-256 digest of the DER certificate.
    const std::string& fingerprint() const { return mFingerprint; }

    static std::string fingerprintOf(X509* certificate);

private:
    Certificate(X509* x509, EVP_PKEY* key);
    X509* mX509;
    EVP_PKEY* mKey;
    std::string mFingerprint;
};

}  // namespace rtc::impl
