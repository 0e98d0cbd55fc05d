/*
 * Runs SRTP for one connection with two libsrtp sessions: an outbound one keyed with the local key
 * and an inbound one keyed with the remote key, both on the AES-CM-128 / HMAC-SHA1-80 profile for
 * RTP and RTCP. start() must succeed before any transform works; protect calls need the outbound
 * session and unprotect calls the inbound one. Every transform works in place and resizes the
 * vector to the length libsrtp reports.
 */
#include "impl/srtp_session.hpp"

#include <cstring>
#include <mutex>

namespace rtc::impl {
namespace {

// srtp_init runs once per process; its result is cached, so after a failed init every later
// start() also fails.
bool initLibrary() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = srtp_init() == srtp_err_status_ok; });
    return ok;
}

// Returns nullptr when libsrtp refuses the policy; the cast is only because the policy's key field
// is not const.
srtp_t makeSession(const unsigned char* keySalt, srtp_ssrc_type_t direction) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = direction;
    policy.key = const_cast<unsigned char*>(keySalt);
    // Room for NACK retransmissions of recent packets.
    policy.window_size = 1024;
    // Lets a packet with an already-used sequence number be protected again, as a retransmission
    // needs.
    policy.allow_repeat_tx = 1;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) return nullptr;
    return session;
}

}  // namespace

SrtpSession::~SrtpSession() {
    if (mOut) srtp_dealloc(mOut);
    if (mIn) srtp_dealloc(mIn);
}

bool SrtpSession::start(const SrtpKeys& keys) {
    // A second start() is refused while the outbound session exists, so live sessions are never
    // replaced.
    if (!initLibrary() || mOut) return false;
    mOut = makeSession(keys.local, ssrc_any_outbound);
    mIn = makeSession(keys.remote, ssrc_any_inbound);
    return mOut && mIn;
}

bool SrtpSession::protectRtp(binary& packet) {
    // Twelve bytes is the fixed RTP header; shorter input never reaches libsrtp.
    if (!mOut || packet.size() < 12) return false;
    const size_t size = packet.size();
    // Room for the tag libsrtp appends: a 100-byte packet gets a 10-byte tag and ends at 110.
    packet.resize(size + SRTP_MAX_TRAILER_LEN);
    int length = static_cast<int>(size);
    if (srtp_protect(mOut, packet.data(), &length) != srtp_err_status_ok) {
        // On failure the spare room is cut off again, so the caller keeps its original bytes and
        // size.
        packet.resize(size);
        return false;
    }
    packet.resize(static_cast<size_t>(length));
    return true;
}

bool SrtpSession::protectRtcp(binary& packet) {
    if (!mOut || packet.size() < 8) return false;
    const size_t size = packet.size();
    // SRTCP also appends a 4-byte index, so 100 bytes become 114.
    packet.resize(size + SRTP_MAX_TRAILER_LEN + 4);
    int length = static_cast<int>(size);
    if (srtp_protect_rtcp(mOut, packet.data(), &length) != srtp_err_status_ok) {
        packet.resize(size);
        return false;
    }
    packet.resize(static_cast<size_t>(length));
    return true;
}

bool SrtpSession::unprotectRtcp(binary& packet) {
    if (!mIn || packet.size() < 8) return false;
    int length = static_cast<int>(packet.size());
    // On failure the packet is left at its received size; on success the tag is stripped.
    if (srtp_unprotect_rtcp(mIn, packet.data(), &length) != srtp_err_status_ok) return false;
    packet.resize(static_cast<size_t>(length));
    return true;
}

bool SrtpSession::unprotectRtp(binary& packet) {
    if (!mIn || packet.size() < 12) return false;
    int length = static_cast<int>(packet.size());
    if (srtp_unprotect(mIn, packet.data(), &length) != srtp_err_status_ok) return false;
    packet.resize(static_cast<size_t>(length));
    return true;
}

}  // namespace rtc::impl
