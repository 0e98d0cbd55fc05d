#pragma once

#include "rtc/mediahandler.hpp"

#include <deque>
#include <unordered_map>

namespace rtc {

// Keeps the last packets sent and resends those that generic NACKs ask for.
class RtcpNackResponder : public MediaHandler {
public:
    static constexpr size_t kDefaultMaxSize = 512;

    explicit RtcpNackResponder(size_t maxSize = kDefaultMaxSize);

    void outgoing(message_vector& messages, const message_callback& send) override;
    void incoming(message_vector& messages, const message_callback& send) override;

    size_t storedCount() const;

private:
    void store(const message_ptr& packet);

    const size_t mMaxSize;
    mutable std::mutex mMutex;
    std::deque<uint16_t> mOrder;
    std::unordered_map<uint16_t, message_ptr> mPackets;
};

}  // namespace rtc
