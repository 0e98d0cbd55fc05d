// DTLS 1.2 over a datagram transport below (ICE), with the DTLS-SRTP extension.
// Driven from one thread; it never blocks: the owner feeds it datagrams and
// fires its retransmission timer.
#pragma once

#include "impl/certificate.hpp"
#include "rtc/common.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace rtc::impl {

struct SrtpKeys {
    // AES_CM_128_HMAC_SHA1_80: 16-byte key followed by a 14-byte salt.
    unsigned char local[30];
    unsigned char remote[30];
};

class DtlsTransport {
public:
    enum class State { New, Connecting, Connected, Failed, Closed };
    using SendFunction = std::function<bool(const byte* data, size_t size)>;

    struct Callbacks {
        std::function<void()> onConnected;                  // after the fingerprint check
        std::function<void(const std::string&)> onFailed;   // handshake error or wrong certificate
        std::function<void(const byte*, size_t)> onData;    // application data (SCTP)
        std::function<void()> onClosed;                     // peer sent close_notify
        // Asked to (re)arm the retransmission timer; nothing = no timer.
        std::function<void(std::optional<std::chrono::milliseconds>)> onTimer;
    };

    DtlsTransport(std::shared_ptr<Certificate> certificate, SendFunction lower, Callbacks callbacks);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // The peer's certificate must have this sha-256 digest ("AB:CD:...").
    void start(bool client, std::string expectedFingerprint);
    void incoming(const byte* data, size_t size);
    bool send(const byte* data, size_t size);
    void handleTimeout();
    void close();

    State state() const { return mState; }
    bool isClient() const { return mClient; }
    bool exportSrtpKeys(SrtpKeys& keys) const;

    // RFC 7983: the first byte tells DTLS (20..63) from RTP/RTCP (128..191).
    static bool isDtls(const byte* data, size_t size) {
        if (size == 0) return false;
        const unsigned b = std::to_integer<unsigned>(data[0]);
        return b >= 20 && b <= 63;
    }

private:
    static int writeCallback(BIO* bio, const char* data, int size);
    static long ctrlCallback(BIO* bio, int cmd, long num, void* ptr);
    void afterHandshakeStep(int ret);
    void fail(const std::string& reason);
    void drainApplicationData();
    void armTimer();

    std::shared_ptr<Certificate> mCertificate;
    SendFunction mLower;
    Callbacks mCallbacks;
    SSL_CTX* mCtx = nullptr;
    SSL* mSsl = nullptr;
    BIO* mInBio = nullptr;
    State mState = State::New;
    bool mClient = false;
    std::string mExpectedFingerprint;
};

}  // namespace rtc::impl
