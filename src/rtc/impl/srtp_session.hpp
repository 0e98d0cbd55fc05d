// SRTP (AES_CM_128_HMAC_SHA1_80) for one connection: outgoing packets protected
// with the local key, incoming RTCP checked with the remote key.
#pragma once

#include "impl/dtls_transport.hpp"
#include "rtc/common.hpp"

#include <srtp2/srtp.h>

namespace rtc::impl {

class SrtpSession {
public:
    SrtpSession() = default;
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    bool start(const SrtpKeys& keys);
    bool isStarted() const { return mOut != nullptr; }

    // Protect in place; the buffer grows by the authentication tag.
    bool protectRtp(binary& packet);
    bool protectRtcp(binary& packet);
    bool unprotectRtcp(binary& packet);
    bool unprotectRtp(binary& packet);

private:
    srtp_t mOut = nullptr;
    srtp_t mIn = nullptr;
};

}  // namespace rtc::impl
