#pragma once

#include "rtc/common.hpp"

#include <atomic>
#include <functional>

namespace rtc {

namespace impl { class PeerConnectionImpl; }

// What tracks and data channels have in common: open/closed events and messages.
class Channel {
public:
    virtual ~Channel() = default;

    virtual bool send(message_variant data) = 0;
    virtual bool isOpen() const = 0;
    virtual bool isClosed() const = 0;
    virtual void close() = 0;

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onMessage(std::function<void(message_variant data)> callback);
    void onMessage(std::function<void(binary data)> binaryCallback,
                   std::function<void(string data)> stringCallback);

    // Clears every callback; the layer does so when the channel closes.
    void resetCallbacks();

protected:
    friend class impl::PeerConnectionImpl;
    // Run on the layer's callback thread.
    void triggerOpen();
    void triggerClosed();
    void triggerMessage(message_variant data);

private:
    synchronized_callback<> mOpenCallback;
    synchronized_callback<> mClosedCallback;
    synchronized_callback<message_variant> mMessageCallback;
};

}  // namespace rtc
