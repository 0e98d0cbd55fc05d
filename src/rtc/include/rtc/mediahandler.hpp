#pragma once

#include "rtc/message.hpp"

#include <memory>
#include <mutex>

namespace rtc {

// One link of a track's media chain. Outgoing messages pass from the first
// handler to the last, incoming (RTCP) messages from the last to the first.
// `send` puts a packet on the wire directly (used for retransmissions).
class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
public:
    virtual ~MediaHandler() = default;

    virtual void outgoing(message_vector& messages, const message_callback& send) {}
    virtual void incoming(message_vector& messages, const message_callback& send) {}

    // Appends the handler at the end of this chain.
    void addToChain(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> next() const;
    void setNext(std::shared_ptr<MediaHandler> handler);

    void outgoingChain(message_vector& messages, const message_callback& send);
    void incomingChain(message_vector& messages, const message_callback& send);

private:
    mutable std::mutex mNextMutex;
    std::shared_ptr<MediaHandler> mNext;
};

}  // namespace rtc
