#pragma once

#include "rtc/channel.hpp"

#include <memory>
#include <optional>

namespace rtc {

namespace impl { class DataChannelImpl; }

struct DataChannelInit {
    std::string protocol;
};

// A reliable, ordered data channel that this side opened (DCEP).
class DataChannel final : public Channel {
public:
    explicit DataChannel(std::shared_ptr<impl::DataChannelImpl> impl);
    ~DataChannel() override;

    std::string label() const;
    std::string protocol() const;
    std::optional<uint16_t> stream() const;

    // Text and binary messages of at most 65536 bytes; false when the channel is
    // not open or the message is too large. Never blocks.
    bool send(message_variant data) override;
    bool send(const byte* data, size_t size);
    bool isOpen() const override;
    bool isClosed() const override;
    void close() override;

private:
    friend class impl::DataChannelImpl;
    std::shared_ptr<impl::DataChannelImpl> mImpl;
};

}  // namespace rtc
