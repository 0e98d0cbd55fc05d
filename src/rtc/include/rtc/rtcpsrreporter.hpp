#pragma once

#include "rtc/mediahandler.hpp"
#include "rtc/rtp.hpp"

#include <chrono>
#include <functional>

namespace rtc {

// Counts the RTP packets going out and adds an RTCP sender report (with an SDES
// CNAME chunk) at most once per report interval.
class RtcpSrReporter : public MediaHandler {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> rtpConfig);

    void outgoing(message_vector& messages, const message_callback& send) override;

    uint32_t lastReportedTimestamp() const;
    uint32_t packetCount() const;
    uint32_t octetCount() const;
    void setReportInterval(std::chrono::milliseconds interval) { mInterval = interval; }
    // Tests replace the wall clock that fills the NTP time.
    void setClock(Clock clock) { mClock = std::move(clock); }

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

private:
    binary makeReport(uint32_t rtpTimestamp);

    mutable std::mutex mMutex;
    uint32_t mPacketCount = 0;
    uint32_t mOctetCount = 0;
    uint32_t mLastReportedTimestamp = 0;
    std::chrono::steady_clock::time_point mLastReport{};
    bool mReported = false;
    std::chrono::milliseconds mInterval{1000};
    Clock mClock;
};

}  // namespace rtc
