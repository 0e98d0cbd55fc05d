#pragma once

// Engine.IO protocol 4 over WebSocket: one packet per frame. A text frame is
// the packet type digit followed by its data; a binary frame is a message
// whose data is the frame's bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace sio {
namespace detail {

enum class eio_type : char {
    open = '0',
    close = '1',
    ping = '2',
    pong = '3',
    message = '4',
    upgrade = '5',
    noop = '6',
};

struct eio_packet {
    eio_type type;
    std::string_view data;  // points into the decoded frame
};

// False when the frame is not an Engine.IO packet.
bool decode_eio_text(std::string_view frame, eio_packet& out);
std::string encode_eio_text(eio_type type, std::string_view data = {});

// The open packet's data: {"sid":..., "pingInterval":..., "pingTimeout":..., ...}.
struct eio_handshake {
    std::string sid;
    uint32_t ping_interval_ms = 0;
    uint32_t ping_timeout_ms = 0;
};

// Longest ping interval or time-out accepted from a server.
constexpr uint32_t max_ping_ms = 10 * 60 * 1000;

// False with a reason when the data is not a usable open packet.
bool parse_eio_open(std::string_view data, eio_handshake& out, std::string& error);

}  // namespace detail
}  // namespace sio
