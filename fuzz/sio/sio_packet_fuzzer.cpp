// Engine.IO frames and socket.io packets as a server could send them: the
// input is split at each 0xFF 0x00 pair into WebSocket messages, the first a
// text frame and the rest binary attachments. Every packet that decodes must
// encode and decode again to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engineio.h"
#include "packet.h"

using namespace sio::detail;

namespace {

void roundTrip(packet&& p) {
    std::string name;
    sio::message::list args;
    if (p.type == packet_type::event || p.type == packet_type::binary_event) {
        if (!split_event(p.data, name, args)) std::abort();
    }
    encoded_packet first = encode_packet(p);
    packet_decoder again;
    auto st = again.feed_text(first.text);
    for (const auto& a : first.attachments) {
        if (st != packet_decoder::status::need_attachment) std::abort();
        st = again.feed_binary(a);
    }
    if (st != packet_decoder::status::complete) std::abort();
    if (encode_packet(again.take()).text != first.text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> frames;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < in.size(); ++i) {
        if (in[i] == '\xff' && in[i + 1] == '\0') {
            frames.push_back(in.substr(start, i - start));
            start = i + 2;
            ++i;
        }
    }
    frames.push_back(in.substr(start));

    eio_packet e;
    if (!decode_eio_text(frames[0], e)) return 0;
    if (e.type == eio_type::open) {
        eio_handshake h;
        std::string error;
        parse_eio_open(e.data, h, error);
        return 0;
    }
    if (e.type != eio_type::message) return 0;
    packet_decoder d;
    auto st = d.feed_text(e.data);
    for (std::size_t i = 1; i < frames.size() && st == packet_decoder::status::need_attachment; ++i)
        st = d.feed_binary(std::make_shared<const std::string>(frames[i]));
    if (st == packet_decoder::status::complete) roundTrip(d.take());
    return 0;
}
