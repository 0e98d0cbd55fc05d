#pragma once

#include "rtc/common.hpp"
#include "rtc/frameinfo.hpp"

#include <memory>
#include <vector>

namespace rtc {

// One unit travelling through a media handler chain: a whole frame before the
// packetizer, an RTP packet after it, or an RTCP packet (Control).
struct Message : binary {
    enum Type { Binary, Control };
    Message(binary data, Type type = Binary) : binary(std::move(data)), type(type) {}
    Message(size_t size, Type type = Binary) : binary(size), type(type) {}
    Type type;
    std::shared_ptr<FrameInfo> frameInfo;
};

using message_ptr = std::shared_ptr<Message>;
using message_vector = std::vector<message_ptr>;
using message_callback = std::function<void(message_ptr)>;

inline message_ptr make_message(binary data, Message::Type type = Message::Binary) {
    return std::make_shared<Message>(std::move(data), type);
}

}  // namespace rtc
