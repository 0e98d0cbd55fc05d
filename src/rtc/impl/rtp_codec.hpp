// RTP/RTCP wire helpers: pure functions over bytes.
#pragma once

#include "rtc/common.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace rtc::impl {

inline uint16_t load16(const byte* p) {
    return static_cast<uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}
inline uint32_t load32(const byte* p) {
    return (uint32_t(load16(p)) << 16) | load16(p + 2);
}
inline void store16(byte* p, uint16_t v) {
    p[0] = byte(v >> 8);
    p[1] = byte(v & 0xff);
}
inline void store32(byte* p, uint32_t v) {
    store16(p, uint16_t(v >> 16));
    store16(p + 2, uint16_t(v & 0xffff));
}

constexpr size_t kRtpHeaderSize = 12;

// Writes a 12-byte RTP header (version 2, no CSRC, no extension).
void writeRtpHeader(byte* out, bool marker, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                    uint32_t ssrc);

struct RtpHeaderView {
    bool marker;
    uint8_t payloadType;
    uint16_t sequence;
    uint32_t timestamp;
    uint32_t ssrc;
    size_t headerSize;
};
std::optional<RtpHeaderView> parseRtpHeader(const byte* data, size_t size);

// RFC 5761: with rtcp-mux, packet types 192..223 in the second byte are RTCP.
bool isRtcp(const byte* data, size_t size);

// The sequence numbers asked for by the generic NACKs (RTPFB, FMT 1) of a
// compound RTCP packet, in order. Malformed packets end the walk.
std::vector<uint16_t> parseGenericNacks(const byte* data, size_t size);

// Generic NACK for the given media SSRC asking for the given sequence numbers.
binary makeGenericNack(uint32_t senderSsrc, uint32_t mediaSsrc, const std::vector<uint16_t>& sequences);

struct SenderReport {
    uint32_t ssrc;
    uint64_t ntpTimestamp;
    uint32_t rtpTimestamp;
    uint32_t packetCount;
    uint32_t octetCount;
};
// SR without report blocks followed by an SDES chunk with the CNAME.
binary makeSenderReport(const SenderReport& report, const std::string& cname);
std::optional<SenderReport> parseSenderReport(const byte* data, size_t size);

}  // namespace rtc::impl
