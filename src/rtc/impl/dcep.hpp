// Data Channel Establishment Protocol messages (RFC 8832) and the SCTP payload
// protocol identifiers of data channels (RFC 8831).
#pragma once

#include "rtc/common.hpp"

#include <optional>
#include <string>

namespace rtc::impl {

enum Ppid : uint32_t {
    PpidControl = 50,
    PpidString = 51,
    PpidBinaryPartial = 52,
    PpidBinary = 53,
    PpidStringPartial = 54,
    PpidStringEmpty = 56,
    PpidBinaryEmpty = 57,
};

enum DcepType : uint8_t { DcepAck = 0x02, DcepOpen = 0x03 };

struct DcepOpenMessage {
    uint8_t channelType = 0;  // reliable, ordered
    uint16_t priority = 0;
    uint32_t reliability = 0;
    std::string label;
    std::string protocol;
};

binary makeDcepOpen(const DcepOpenMessage& open);
binary makeDcepAck();
// Type of a control message, or nothing when it is empty.
std::optional<uint8_t> dcepType(const byte* data, size_t size);
std::optional<DcepOpenMessage> parseDcepOpen(const byte* data, size_t size);

}  // namespace rtc::impl
