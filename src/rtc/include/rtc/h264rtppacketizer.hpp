#pragma once

#include "rtc/mediahandler.hpp"
#include "rtc/rtp.hpp"

namespace rtc {

struct NalUnit {
    enum class Separator { Length, StartSequence };
};

// Turns one H.264 access unit per frame into RTP packets: single NAL unit
// packets, or FU-A fragments for NAL units larger than the maximum fragment size
// (the whole RTP payload stays within it); the last packet of a frame carries
// the marker bit.
class H264RtpPacketizer : public MediaHandler {
public:
    static constexpr size_t kDefaultMaxFragmentSize = 1220;

    H264RtpPacketizer(NalUnit::Separator separator, std::shared_ptr<RtpPacketizationConfig> rtpConfig,
                      size_t maxFragmentSize = kDefaultMaxFragmentSize);

    void outgoing(message_vector& messages, const message_callback& send) override;

    std::shared_ptr<RtpPacketizationConfig> rtpConfig() const { return mRtpConfig; }

private:
    void packetize(const binary& frame, message_vector& out);
    void addPacket(message_vector& out, const byte* header, size_t headerSize, const byte* payload,
                   size_t payloadSize);

    const NalUnit::Separator mSeparator;
    const std::shared_ptr<RtpPacketizationConfig> mRtpConfig;
    const size_t mMaxFragmentSize;
};

}  // namespace rtc
