#pragma once

// socket.io protocol 5 packets, carried in Engine.IO messages:
//   <type>[<attachments>-][<namespace>,][<ack id>][<JSON data>]
// A packet with binary attachments is followed by one binary message per
// attachment, which replace {"_placeholder":true,"num":N} in the data.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "sio/message.h"

namespace sio {
namespace detail {

enum class packet_type : uint8_t {
    connect = 0,
    disconnect = 1,
    event = 2,
    ack = 3,
    connect_error = 4,
    binary_event = 5,
    binary_ack = 6,
};

constexpr std::size_t max_attachments = 8;
// Acknowledgement ids are JavaScript numbers on the server.
constexpr uint64_t max_ack_id = (uint64_t{1} << 53) - 1;

struct packet {
    packet_type type = packet_type::event;
    std::string nsp = "/";
    std::optional<uint64_t> ack_id;
    message::ptr data;  // null when the packet carries none
};

// One encoded packet: the text of the Engine.IO message, then the binary
// attachments in order.
struct encoded_packet {
    std::string text;
    std::vector<std::shared_ptr<const std::string>> attachments;
    std::size_t size() const;
};

// Encodes a packet; an event or ack whose data holds binary values becomes
// the binary variant with attachments.
encoded_packet encode_packet(const packet& p);

// The "/" spelling of a namespace name: "" and "/" are the default one.
std::string normalize_nsp(std::string_view nsp);

// Reassembles packets from the Engine.IO messages of one connection.
class packet_decoder {
public:
    enum class status { complete, need_attachment, error };

    status feed_text(std::string_view text);
    status feed_binary(std::shared_ptr<const std::string> bytes);

    // The finished packet, after feed_* answered complete.
    packet take();
    // What was wrong, after feed_* answered error; never payload content.
    const std::string& error() const { return m_error; }
    void reset();

private:
    status fail(std::string why);
    status finish();

    packet m_packet;
    std::size_t m_expected = 0;
    std::vector<std::shared_ptr<const std::string>> m_attachments;
    std::vector<placeholder> m_placeholders;
    bool m_pending = false;
    std::string m_error;
};

// Validated event: name and arguments from an event packet's data.
bool split_event(const message::ptr& data, std::string& name, message::list& args);
// Arguments of an ack packet's data.
bool split_ack(const message::ptr& data, message::list& args);

}  // namespace detail
}  // namespace sio
