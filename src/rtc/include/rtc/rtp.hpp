#pragma once

#include <cstdint>
#include <string>

namespace rtc {

// What the RTP packets of one outgoing stream carry.
class RtpPacketizationConfig {
public:
    // Sequence number and start time stamp are random unless given.
    RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate);
    RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate,
                           uint16_t sequenceNumber, uint32_t startTimestamp);

    const uint32_t ssrc;
    const std::string cname;
    const uint8_t payloadType;
    const uint32_t clockRate;
    // Advanced by the packetizer.
    uint16_t sequenceNumber;
    uint32_t timestamp;
    const uint32_t startTimestamp;

    uint32_t secondsToTimestamp(double seconds) const;
};

}  // namespace rtc
