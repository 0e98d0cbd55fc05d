/*
 * Encodes and decodes the two DCEP control messages: the open request, a 12-byte header followed
 * by the label and protocol strings, and the one-byte ack. dcepType only peeks at the first byte,
 * so the caller picks the parser by type.
 */
#include "impl/dcep.hpp"

#include "impl/rtp_codec.hpp"

#include <cstring>

namespace rtc::impl {

binary makeDcepOpen(const DcepOpenMessage& open) {
    // Lengths are capped at 65535 to fit the 16-bit length fields; a 70000-byte label sends only
    // its first 65535 bytes.
    const size_t labelSize = std::min<size_t>(open.label.size(), 65535);
    const size_t protocolSize = std::min<size_t>(open.protocol.size(), 65535);
    // Layout: type (1), channel type (1), priority (2), reliability (4), label length (2),
    // protocol length (2), then label and protocol bytes.
    binary out(12 + labelSize + protocolSize);
    out[0] = byte(DcepOpen);
    out[1] = byte(open.channelType);
    store16(out.data() + 2, open.priority);
    store32(out.data() + 4, open.reliability);
    store16(out.data() + 8, uint16_t(labelSize));
    store16(out.data() + 10, uint16_t(protocolSize));
    std::memcpy(out.data() + 12, open.label.data(), labelSize);
    std::memcpy(out.data() + 12 + labelSize, open.protocol.data(), protocolSize);
    return out;
}

binary makeDcepAck() { return binary{byte(DcepAck)}; }

std::optional<uint8_t> dcepType(const byte* data, size_t size) {
    if (size == 0) return std::nullopt;
    return std::to_integer<uint8_t>(data[0]);
}

std::optional<DcepOpenMessage> parseDcepOpen(const byte* data, size_t size) {
    // Shorter than the fixed header, or typed other than open, is rejected.
    if (size < 12 || data[0] != byte(DcepOpen)) return std::nullopt;
    DcepOpenMessage open;
    open.channelType = std::to_integer<uint8_t>(data[1]);
    open.priority = load16(data + 2);
    open.reliability = load32(data + 4);
    const size_t labelSize = load16(data + 8);
    const size_t protocolSize = load16(data + 10);
    // Both declared lengths must fit in the buffer; trailing bytes beyond them are ignored. Each
    // length is at most 65535, so the sum cannot overflow.
    if (12 + labelSize + protocolSize > size) return std::nullopt;
    open.label.assign(reinterpret_cast<const char*>(data + 12), labelSize);
    open.protocol.assign(reinterpret_cast<const char*>(data + 12 + labelSize), protocolSize);
    return open;
}

}  // namespace rtc::impl
