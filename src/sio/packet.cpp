/*
 * Encodes packets into the text-plus-attachments form and decodes them back. packet_decoder is a
 * small state machine: feed_text parses and validates a packet's header and JSON, then either
 * completes or, when attachments were announced, sets m_pending and waits for feed_binary to
 * deliver them in order. finish writes each attachment into its placeholder slot, and take then
 * hands the packet out. fail drops any partial packet, so the next text starts over.
 */
#include "packet.h"

namespace sio {
namespace detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_binary_type(packet_type t) { return t == packet_type::binary_event || t == packet_type::binary_ack; }

}  // namespace

std::size_t encoded_packet::size() const {
    std::size_t n = text.size();
    for (const auto& a : attachments) n += a->size();
    return n;
}

// "" gives "/", "chat" gives "/chat", and "/chat" is kept as is.
std::string normalize_nsp(std::string_view nsp) {
    if (nsp.empty()) return "/";
    if (nsp[0] != '/') return "/" + std::string(nsp);
    return std::string(nsp);
}

encoded_packet encode_packet(const packet& p) {
    encoded_packet out;
    std::string json;
    if (p.data) write_json(p.data, json, out.attachments);

    packet_type type = p.type;
    // The attachments are known only after the JSON is written, so the binary variant is chosen
    // afterwards.
    if (!out.attachments.empty()) {
        if (type == packet_type::event) type = packet_type::binary_event;
        if (type == packet_type::ack) type = packet_type::binary_ack;
    }
    out.text.push_back(static_cast<char>('0' + static_cast<int>(type)));
    if (is_binary_type(type)) out.text += std::to_string(out.attachments.size()) + "-";
    // The default namespace is left out. An event on "/chat" with ack id 12 and data ["hi"]
    // encodes as 2/chat,12["hi"].
    if (p.nsp != "/" && !p.nsp.empty()) {
        out.text += p.nsp;
        out.text.push_back(',');
    }
    if (p.ack_id) out.text += std::to_string(*p.ack_id);
    out.text += json;
    return out;
}

// m_pending is cleared too, so a text following an error is parsed rather than refused.
packet_decoder::status packet_decoder::fail(std::string why) {
    m_error = std::move(why);
    m_pending = false;
    m_attachments.clear();
    m_placeholders.clear();
    return status::error;
}

void packet_decoder::reset() {
    m_packet = packet{};
    m_expected = 0;
    m_attachments.clear();
    m_placeholders.clear();
    m_pending = false;
    m_error.clear();
}

packet_decoder::status packet_decoder::feed_text(std::string_view s) {
    if (m_pending) return fail("text packet while binary attachments were expected");
    m_packet = packet{};
    m_attachments.clear();
    m_placeholders.clear();
    m_expected = 0;

    std::size_t i = 0;
    // The first character is the type digit, 0 to 6; anything else, including an empty text,
    // fails.
    if (s.empty() || s[0] < '0' || s[0] > '6') return fail("unknown packet type");
    m_packet.type = static_cast<packet_type>(s[0] - '0');
    i = 1;

    if (is_binary_type(m_packet.type)) {
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i]) && i - start < 3) ++i;
        if (i == start || i >= s.size() || s[i] != '-') return fail("malformed attachment count");
        m_expected = std::stoul(std::string(s.substr(start, i - start)));
        if (m_expected > max_attachments) return fail("more than " + std::to_string(max_attachments) + " attachments");
        ++i;
    }

    // The namespace runs from '/' to the first comma, or to the end when there is none.
    if (i < s.size() && s[i] == '/') {
        std::size_t comma = s.find(',', i);
        std::size_t end = comma == std::string_view::npos ? s.size() : comma;
        m_packet.nsp = std::string(s.substr(i, end - i));
        i = comma == std::string_view::npos ? s.size() : comma + 1;
    }

    if (i < s.size() && is_digit(s[i])) {
        uint64_t id = 0;
        while (i < s.size() && is_digit(s[i])) {
            id = id * 10 + static_cast<uint64_t>(s[i] - '0');
            // Checked after each digit, so id is at most max_ack_id before the next multiply and
            // cannot wrap a uint64_t.
            if (id > max_ack_id) return fail("acknowledgement id out of range");
            ++i;
        }
        m_packet.ack_id = id;
    }

    if (i < s.size()) {
        json_result r = parse_json(s.substr(i));
        if (!r.value) return fail(r.error);
        m_packet.data = std::move(r.value);
        m_placeholders = std::move(r.placeholders);
    }

    // Each type's data must have the shape later code relies on, e.g. an event's first element
    // must be its name string.
    switch (m_packet.type) {
        case packet_type::event:
        case packet_type::binary_event:
            if (!m_packet.data || m_packet.data->get_flag() != message::flag_array ||
                m_packet.data->get_vector().empty() ||
                m_packet.data->get_vector()[0]->get_flag() != message::flag_string)
                return fail("event without a name");
            break;
        case packet_type::ack:
        case packet_type::binary_ack:
            if (!m_packet.ack_id) return fail("acknowledgement without an id");
            if (!m_packet.data || m_packet.data->get_flag() != message::flag_array)
                return fail("acknowledgement without an argument list");
            break;
        case packet_type::connect:
            if (m_packet.data && m_packet.data->get_flag() != message::flag_object)
                return fail("connect data is not an object");
            break;
        case packet_type::connect_error:
            if (m_packet.data && m_packet.data->get_flag() != message::flag_object &&
                m_packet.data->get_flag() != message::flag_string)
                return fail("connect error data is neither an object nor a text");
            break;
        case packet_type::disconnect:
            if (m_packet.data) return fail("disconnect with data");
            break;
    }
    if ((m_packet.type == packet_type::connect || m_packet.type == packet_type::disconnect ||
         m_packet.type == packet_type::connect_error) &&
        m_packet.ack_id)
        return fail("acknowledgement id on a packet that takes none");

    // This also keeps finish within received attachments: data in a "51-" packet whose placeholder
    // says num 1 fails, since only num 0 will arrive.
    for (const auto& p : m_placeholders)
        if (p.num >= m_expected) return fail("placeholder for a missing attachment");

    if (m_expected == 0) return finish();
    m_pending = true;
    return status::need_attachment;
}

packet_decoder::status packet_decoder::feed_binary(std::shared_ptr<const std::string> bytes) {
    if (!m_pending) return fail("binary message without a packet");
    m_attachments.push_back(std::move(bytes));
    // Attachments are kept in arrival order, so the first binary message fills num 0, the second
    // num 1.
    if (m_attachments.size() < m_expected) return status::need_attachment;
    return finish();
}

packet_decoder::status packet_decoder::finish() {
    // Several placeholders with the same num share one attachment's bytes.
    for (auto& p : m_placeholders) message_access::set_binary(*p.slot, m_attachments[p.num]);
    m_placeholders.clear();
    m_attachments.clear();
    m_pending = false;
    return status::complete;
}

// The packet is moved out, so take is called once per complete answer.
packet packet_decoder::take() { return std::move(m_packet); }

// ["msg",1,2] gives name "msg" and arguments [1,2]; the argument pointers are shared with data,
// not deep-copied.
bool split_event(const message::ptr& data, std::string& name, message::list& args) {
    if (!data || data->get_flag() != message::flag_array) return false;
    const auto& v = data->get_vector();
    if (v.empty() || v[0]->get_flag() != message::flag_string) return false;
    name = v[0]->get_string();
    args = message::list(std::vector<message::ptr>(v.begin() + 1, v.end()));
    return true;
}

bool split_ack(const message::ptr& data, message::list& args) {
    if (!data || data->get_flag() != message::flag_array) return false;
    args = message::list(data->get_vector());
    return true;
}

}  // namespace detail
}  // namespace sio
