/*
 * Encodes and decodes the fixed RTP header and three RTCP forms: generic NACK feedback, a sender
 * report followed by a CNAME SDES chunk, and the payload-type test that separates RTCP from RTP on
 * a muxed port. Every multi-byte field is big-endian through load16/store16/load32/store32. Each
 * parser checks sizes before reading and returns nullopt, false or a shorter result instead of
 * reading past size.
 */
#include "impl/rtp_codec.hpp"

#include <cstring>

namespace rtc::impl {

void writeRtpHeader(byte* out, bool marker, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                    uint32_t ssrc) {
    // 0x80 sets version 2 with the padding, extension and CSRC count all zero.
    out[0] = byte(0x80);
    // Masking to 7 bits keeps a payload type above 127 from touching the marker bit.
    out[1] = byte((marker ? 0x80 : 0) | (payloadType & 0x7f));
    store16(out + 2, sequence);
    store32(out + 4, timestamp);
    store32(out + 8, ssrc);
}

std::optional<RtpHeaderView> parseRtpHeader(const byte* data, size_t size) {
    // The top two bits of byte 0 must hold version 2.
    if (size < kRtpHeaderSize || (std::to_integer<unsigned>(data[0]) >> 6) != 2) return std::nullopt;
    RtpHeaderView view{};
    const unsigned b0 = std::to_integer<unsigned>(data[0]);
    const unsigned b1 = std::to_integer<unsigned>(data[1]);
    view.marker = b1 & 0x80;
    view.payloadType = uint8_t(b1 & 0x7f);
    view.sequence = load16(data + 2);
    view.timestamp = load32(data + 4);
    view.ssrc = load32(data + 8);
    // The CSRC count is the low four bits; for example, byte 0 = 0x82 gives 2 CSRCs and a 20-byte
    // header.
    size_t header = kRtpHeaderSize + 4 * (b0 & 0x0f);
    // With the X bit set, a 4-byte extension header follows, with its length in 32-bit words at
    // offset 2; for example, 20 + 4 + 4×3 = 36 bytes.
    if (b0 & 0x10) {
        if (size < header + 4) return std::nullopt;
        header += 4 + 4 * size_t(load16(data + header + 2));
    }
    // Catches CSRCs or an extension running past the buffer; padding at the end is not removed, so
    // headerSize only marks where the payload starts.
    if (size < header) return std::nullopt;
    view.headerSize = header;
    return view;
}

bool isRtcp(const byte* data, size_t size) {
    // 8 bytes is the fixed RTCP header plus the sender SSRC.
    if (size < 8) return false;
    const unsigned pt = std::to_integer<unsigned>(data[1]);
    return pt >= 192 && pt <= 223;
}

std::vector<uint16_t> parseGenericNacks(const byte* data, size_t size) {
    std::vector<uint16_t> sequences;
    size_t offset = 0;
    while (offset + 4 <= size) {
        const byte* p = data + offset;
        const unsigned b0 = std::to_integer<unsigned>(p[0]);
        if ((b0 >> 6) != 2) break;
        // The length field is the size in 32-bit words minus one, so a value of 2 means a 12-byte
        // packet.
        const size_t length = (size_t(load16(p + 2)) + 1) * 4;
        if (offset + length > size) break;
        const unsigned pt = std::to_integer<unsigned>(p[1]);
        // PT 205 is transport-layer feedback, and FMT 1 in the low five bits is generic NACK; its
        // FCIs start after the 12 bytes of header and two SSRCs.
        if (pt == 205 && (b0 & 0x1f) == 1 && length >= 12) {
            // Each FCI: packet id and a bitmask of the 16 following losses.
            for (size_t fci = 12; fci + 4 <= length; fci += 4) {
                const uint16_t pid = load16(p + fci);
                const uint16_t blp = load16(p + fci + 2);
                sequences.push_back(pid);
                // Bit i of the mask marks pid + i + 1 as lost; for example, pid 100 with mask
                // 0x0005 yields 100, 101 and 103.
                for (int bit = 0; bit < 16; ++bit)
                    if (blp & (1u << bit)) sequences.push_back(uint16_t(pid + bit + 1));
            }
        }
        offset += length;
    }
    return sequences;
}

binary makeGenericNack(uint32_t senderSsrc, uint32_t mediaSsrc, const std::vector<uint16_t>& sequences) {
    std::vector<std::pair<uint16_t, uint16_t>> fcis;
    for (uint16_t seq : sequences) {
        if (!fcis.empty()) {
            // The difference is taken against the current FCI's pid, with 16-bit wrap, so 65535
            // then 3 gives delta 4. For example, 100, 101, 117 becomes (100, 0x0001) and (117, 0).
            // Duplicates or out-of-order numbers start new FCIs.
            const uint16_t delta = uint16_t(seq - fcis.back().first);
            if (delta >= 1 && delta <= 16) {
                fcis.back().second |= uint16_t(1u << (delta - 1));
                continue;
            }
        }
        fcis.emplace_back(seq, 0);
    }
    // An empty list still yields a 12-byte packet with no FCIs.
    binary out(12 + 4 * fcis.size());
    out[0] = byte(0x81);
    out[1] = byte(205);
    // The length is in words minus one; for example, two FCIs make 20 bytes, stored as 4.
    store16(out.data() + 2, uint16_t(out.size() / 4 - 1));
    store32(out.data() + 4, senderSsrc);
    store32(out.data() + 8, mediaSsrc);
    for (size_t i = 0; i < fcis.size(); ++i) {
        store16(out.data() + 12 + 4 * i, fcis[i].first);
        store16(out.data() + 14 + 4 * i, fcis[i].second);
    }
    return out;
}

binary makeSenderReport(const SenderReport& report, const std::string& cname) {
    const size_t cnameSize = std::min<size_t>(cname.size(), 255);
    // SDES: header, SSRC, item type/length/text, end byte, padded to 4 bytes.
    const size_t sdesSize = (8 + 2 + cnameSize + 1 + 3) / 4 * 4;
    binary out(28 + sdesSize);
    byte* sr = out.data();
    sr[0] = byte(0x80);
    sr[1] = byte(200);
    // 6 words means (6+1)×4 = 28 bytes, an SR with no report blocks.
    store16(sr + 2, 6);
    store32(sr + 4, report.ssrc);
    store32(sr + 8, uint32_t(report.ntpTimestamp >> 32));
    store32(sr + 12, uint32_t(report.ntpTimestamp));
    store32(sr + 16, report.rtpTimestamp);
    store32(sr + 20, report.packetCount);
    store32(sr + 24, report.octetCount);
    byte* sdes = out.data() + 28;
    sdes[0] = byte(0x81);
    sdes[1] = byte(202);
    store16(sdes + 2, uint16_t(sdesSize / 4 - 1));
    store32(sdes + 4, report.ssrc);
    // Item type 1 is CNAME.
    sdes[8] = byte(1);
    sdes[9] = byte(cnameSize);
    std::memcpy(sdes + 10, cname.data(), cnameSize);
    return out;
}

std::optional<SenderReport> parseSenderReport(const byte* data, size_t size) {
    // Only PT 200 and the 28-byte fixed part are checked; the version and report blocks are not,
    // and within a compound packet only an SR placed first is found.
    if (size < 28 || std::to_integer<unsigned>(data[1]) != 200) return std::nullopt;
    SenderReport report{};
    report.ssrc = load32(data + 4);
    report.ntpTimestamp = (uint64_t(load32(data + 8)) << 32) | load32(data + 12);
    report.rtpTimestamp = load32(data + 16);
    report.packetCount = load32(data + 20);
    report.octetCount = load32(data + 24);
    return report;
}

}  // namespace rtc::impl
