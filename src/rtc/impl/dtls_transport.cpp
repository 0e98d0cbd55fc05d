/*
 * Runs DTLS 1.2 entirely in memory. Incoming datagrams are written into a memory BIO, and
 * everything OpenSSL emits goes through a custom BIO whose write callback hands each datagram to
 * the lower send function. start configures a context from the shared certificate, and on the
 * client side sends the first flight. incoming then advances the handshake or, once connected,
 * reads application data out to onData. The peer is accepted only if its certificate fingerprint
 * equals the one given to start and an SRTP profile was agreed. The owner arms the retransmission
 * timer through onTimer and calls handleTimeout when it fires.
 */
#include "impl/dtls_transport.hpp"

#include <openssl/err.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace rtc::impl {
namespace {

// Room for IP, UDP and TURN headers within a 1280-byte path.
constexpr long kDtlsMtu = 1200;

// The method is built once per process and shared by every transport. Only the callbacks passed on
// the first call are used, and each BIO finds its own transport through its data pointer.
BIO_METHOD* datagramMethod(int (*write)(BIO*, const char*, int), long (*ctrl)(BIO*, int, long, void*)) {
    static std::once_flag once;
    static BIO_METHOD* method = nullptr;
    std::call_once(once, [&] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc datagram");
        BIO_meth_set_write(method, write);
        BIO_meth_set_ctrl(method, ctrl);
        // The create hook marks the BIO initialised; BIO_write refuses an uninitialised BIO.
        BIO_meth_set_create(method, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
    });
    return method;
}

// Pops the whole OpenSSL error queue into one "; "-joined string, which also leaves the queue
// empty for the next call.
std::string sslErrors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof(buffer));
        if (!out.empty()) out += "; ";
        out += buffer;
    }
    return out;
}

}  // namespace

DtlsTransport::DtlsTransport(std::shared_ptr<Certificate> certificate, SendFunction lower, Callbacks callbacks)
    : mCertificate(std::move(certificate)), mLower(std::move(lower)), mCallbacks(std::move(callbacks)) {}

DtlsTransport::~DtlsTransport() {
    if (mSsl) SSL_free(mSsl);  // frees both BIOs
    if (mCtx) SSL_CTX_free(mCtx);
}

int DtlsTransport::writeCallback(BIO* bio, const char* data, int size) {
    // Each write is one DTLS datagram: sent at once, never coalesced.
    auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
    // While the data pointer is unset the write is still reported as done, so OpenSSL does not
    // retry it.
    if (!self || size <= 0) return size;
    self->mLower(reinterpret_cast<const byte*>(data), static_cast<size_t>(size));
    return size;
}

// Answers the queries OpenSSL makes of a datagram BIO: flush succeeds, the MTU is the fixed 1200
// bytes, and nothing is ever pending because each write leaves at once.
long DtlsTransport::ctrlCallback(BIO*, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kDtlsMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
    }
}

void DtlsTransport::start(bool client, std::string expectedFingerprint) {
    // Only the first call does anything; later calls are ignored.
    if (mState != State::New) return;
    mClient = client;
    mExpectedFingerprint = std::move(expectedFingerprint);
    mState = State::Connecting;

    mCtx = SSL_CTX_new(DTLS_method());
    // Min and max are both DTLS 1.2, so no other version can be negotiated. Unlike the other
    // calls, SSL_CTX_set_tlsext_use_srtp returns 0 on success.
    bool ok = mCtx && SSL_CTX_set_min_proto_version(mCtx, DTLS1_2_VERSION) &&
              SSL_CTX_set_max_proto_version(mCtx, DTLS1_2_VERSION) &&
              SSL_CTX_use_certificate(mCtx, mCertificate->x509()) == 1 &&
              SSL_CTX_use_PrivateKey(mCtx, mCertificate->key()) == 1 &&
              SSL_CTX_set_cipher_list(mCtx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA:"
                                            "ECDHE-RSA-AES128-SHA") == 1 &&
              SSL_CTX_set_tlsext_use_srtp(mCtx, "SRTP_AES128_CM_SHA1_80") == 0;
    if (!ok) return fail("cannot set up DTLS: " + sslErrors());
    // SSL_OP_NO_QUERY_MTU keeps OpenSSL on the MTU set below instead of asking the BIO.
    SSL_CTX_set_options(mCtx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    // Read-ahead lets OpenSSL take a whole datagram from the memory BIO at once.
    SSL_CTX_set_read_ahead(mCtx, 1);
    // The peer's certificate is self-signed: it is checked against the
    // signalled fingerprint once the handshake is done, not against a CA.
    SSL_CTX_set_verify(mCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });

    mSsl = SSL_new(mCtx);
    mInBio = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(datagramMethod(writeCallback, ctrlCallback));
    // On failure the BIOs are freed here and mSsl is left for the destructor; mInBio is cleared so
    // the freed BIO is not referred to again.
    if (!mSsl || !mInBio || !out) {
        BIO_free(mInBio);
        BIO_free(out);
        mInBio = nullptr;
        return fail("cannot set up DTLS: " + sslErrors());
    }
    // An empty memory BIO then reports retry (-1) instead of end of file, so SSL_do_handshake and
    // SSL_read yield WANT_READ rather than an error.
    BIO_set_mem_eof_return(mInBio, -1);
    // The write callback reaches this object through this pointer. The destructor frees mSsl, so
    // the BIO cannot outlive the transport.
    BIO_set_data(out, this);
    SSL_set_bio(mSsl, mInBio, out);
    // The MTU is set on both the SSL object and the link so that handshake flights are fragmented
    // to 1200 bytes.
    SSL_set_mtu(mSsl, kDtlsMtu);
    DTLS_set_link_mtu(mSsl, kDtlsMtu);
    if (client)
        SSL_set_connect_state(mSsl);
    else
        SSL_set_accept_state(mSsl);
    // Only the client speaks first; the server waits for the ClientHello to arrive through
    // incoming.
    if (client) afterHandshakeStep(SSL_do_handshake(mSsl));
}

void DtlsTransport::incoming(const byte* data, size_t size) {
    // Datagrams that arrive before start, or after failure or close, are dropped.
    if (!mSsl || (mState != State::Connecting && mState != State::Connected)) return;
    BIO_write(mInBio, data, static_cast<int>(size));
    if (mState == State::Connecting)
        afterHandshakeStep(SSL_do_handshake(mSsl));
    else
        drainApplicationData();
}

void DtlsTransport::afterHandshakeStep(int ret) {
    // A return of 1 means the handshake just finished, so the retransmission timer is cancelled
    // before the peer is checked.
    if (ret == 1) {
        if (mCallbacks.onTimer) mCallbacks.onTimer(std::nullopt);
        X509* peer = SSL_get1_peer_certificate(mSsl);
        const std::string actual = peer ? Certificate::fingerprintOf(peer) : std::string();
        X509_free(peer);
        // A missing peer certificate or a failed digest gives an empty string and fails like a
        // mismatch. The comparison is exact, so the signalled fingerprint must use the same
        // uppercase, colon-separated form.
        if (actual.empty() || actual != mExpectedFingerprint)
            return fail("peer certificate does not match the signalled fingerprint");
        if (!SSL_get_selected_srtp_profile(mSsl)) return fail("peer did not agree on an SRTP profile");
        mState = State::Connected;
        if (mCallbacks.onConnected) mCallbacks.onConnected();
        // Any application data OpenSSL already holds is read now, without waiting for another
        // datagram.
        drainApplicationData();
        return;
    }
    const int error = SSL_get_error(mSsl, ret);
    // WANT_READ or WANT_WRITE only means waiting for the peer; the timer is re-armed with
    // OpenSSL's current retransmission delay.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        armTimer();
        return;
    }
    fail("DTLS handshake failed: " + sslErrors());
}

void DtlsTransport::drainApplicationData() {
    std::vector<unsigned char> buffer(16384);
    // Reads while whole records remain. Checking the state on each pass also stops the loop if a
    // callback closes or fails the transport.
    while (mState == State::Connected) {
        const int n = SSL_read(mSsl, buffer.data(), static_cast<int>(buffer.size()));
        if (n > 0) {
            if (mCallbacks.onData) mCallbacks.onData(reinterpret_cast<const byte*>(buffer.data()), size_t(n));
            continue;
        }
        const int error = SSL_get_error(mSsl, n);
        // The peer's close_notify ends the session; WANT_READ just means no full record is
        // buffered yet.
        if (error == SSL_ERROR_ZERO_RETURN) {
            mState = State::Closed;
            if (mCallbacks.onClosed) mCallbacks.onClosed();
        } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            // A damaged record is dropped; DTLS tolerates loss.
            ERR_clear_error();
        }
        return;
    }
}

bool DtlsTransport::send(const byte* data, size_t size) {
    if (mState != State::Connected) return false;
    const int n = SSL_write(mSsl, data, static_cast<int>(size));
    // Errors are cleared so they do not appear in a later sslErrors message.
    if (n <= 0) {
        ERR_clear_error();
        return false;
    }
    return true;
}

void DtlsTransport::handleTimeout() {
    if (mState != State::Connecting || !mSsl) return;
    // DTLSv1_handle_timeout retransmits the last flight when its timer has expired; a negative
    // result fails the handshake.
    if (DTLSv1_handle_timeout(mSsl) < 0) return fail("DTLS handshake timed out");
    armTimer();
}

void DtlsTransport::armTimer() {
    if (!mCallbacks.onTimer) return;
    timeval tv{};
    // The timeval is converted to whole milliseconds: 1 s and 500000 µs becomes 1500 ms. When
    // OpenSSL runs no timer, the owner is told to cancel.
    if (DTLSv1_get_timeout(mSsl, &tv) == 1)
        mCallbacks.onTimer(std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000));
    else
        mCallbacks.onTimer(std::nullopt);
}

void DtlsTransport::close() {
    // close_notify is sent only when connected. Failed stays Failed and every other state becomes
    // Closed; onClosed is not called here.
    if (mState == State::Connected) {
        SSL_shutdown(mSsl);
        ERR_clear_error();
    }
    if (mState != State::Failed) mState = State::Closed;
    if (mCallbacks.onTimer) mCallbacks.onTimer(std::nullopt);
}

void DtlsTransport::fail(const std::string& reason) {
    // Failure is reported once; later failures are ignored.
    if (mState == State::Failed) return;
    mState = State::Failed;
    if (mCallbacks.onTimer) mCallbacks.onTimer(std::nullopt);
    if (mCallbacks.onFailed) mCallbacks.onFailed(reason);
}

bool DtlsTransport::exportSrtpKeys(SrtpKeys& keys) const {
    if (mState != State::Connected) return false;
    // 60 bytes are two 16-byte keys plus two 14-byte salts, in the order given below; for example
    // the server salt starts at 16 + 16 + 14 = 46.
    unsigned char material[60];
    static const char label[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(mSsl, material, sizeof(material), label, sizeof(label) - 1, nullptr, 0, 0) != 1)
        return false;
    // client key, server key, client salt, server salt
    const unsigned char* clientKey = material;
    const unsigned char* serverKey = material + 16;
    const unsigned char* clientSalt = material + 32;
    const unsigned char* serverSalt = material + 46;
    // The client uses the client key and salt as local and the server's as remote; the server does
    // the reverse, so each side's remote is the other's local.
    std::memcpy(keys.local, mClient ? clientKey : serverKey, 16);
    std::memcpy(keys.local + 16, mClient ? clientSalt : serverSalt, 14);
    std::memcpy(keys.remote, mClient ? serverKey : clientKey, 16);
    std::memcpy(keys.remote + 16, mClient ? serverSalt : clientSalt, 14);
    // The exported secret is wiped from the stack once it has been copied into keys.
    OPENSSL_cleanse(material, sizeof(material));
    return true;
}

}  // namespace rtc::impl
