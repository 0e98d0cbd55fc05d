/*
 * Turns Engine.IO text frames into a type and data and back, and checks the open packet that
 * starts a session. decode_eio_text only checks that the first byte is a type digit from '0' to
 * '6'. The data it returns is a view into the frame, so it is valid only while the frame is.
 * parse_eio_open requires a JSON object with a non-empty sid of at most 256 bytes, then reads both
 * ping times through read_ms.
 */
#include "engineio.h"

#include "json.h"

namespace sio {
namespace detail {

bool decode_eio_text(std::string_view frame, eio_packet& out) {
    if (frame.empty() || frame[0] < '0' || frame[0] > '6') return false;
    out.type = static_cast<eio_type>(frame[0]);
    out.data = frame.substr(1);
    return true;
}

std::string encode_eio_text(eio_type type, std::string_view data) {
    std::string s;
    s.reserve(1 + data.size());
    s.push_back(static_cast<char>(type));
    s.append(data);
    return s;
}

namespace {
bool read_ms(const message::ptr& obj, const char* key, uint32_t& out, std::string& error) {
    // at() answers a null pointer for an absent key, so !v covers a missing member. The caller has
    // already checked that obj is an object.
    const auto& v = static_cast<const object_message&>(*obj).at(key);
    if (!v || v->get_flag() != message::flag_integer || v->get_int() < 1 || v->get_int() > max_ping_ms) {
        error = std::string("open packet has no usable ") + key;
        return false;
    }
    // The range check above keeps the value within 1..max_ping_ms, so the narrowing cast cannot
    // wrap.
    out = static_cast<uint32_t>(v->get_int());
    return true;
}
}  // namespace

bool parse_eio_open(std::string_view data, eio_handshake& out, std::string& error) {
    json_result r = parse_json(data);
    if (!r.value) {
        error = "open packet: " + r.error;
        return false;
    }
    if (r.value->get_flag() != message::flag_object) {
        error = "open packet is not an object";
        return false;
    }
    const auto& sid = static_cast<const object_message&>(*r.value).at("sid");
    if (!sid || sid->get_flag() != message::flag_string || sid->get_string().empty() || sid->get_string().size() > 256) {
        error = "open packet has no usable sid";
        return false;
    }
    eio_handshake h;
    h.sid = sid->get_string();
    if (!read_ms(r.value, "pingInterval", h.ping_interval_ms, error)) return false;
    if (!read_ms(r.value, "pingTimeout", h.ping_timeout_ms, error)) return false;
    // out is written only on success; on any failure it keeps its old contents and error holds the
    // reason.
    out = std::move(h);
    return true;
}

}  // namespace detail
}  // namespace sio
