// Engine.IO frames and socket.io packets as a server could send them, in a
// sequence through one decoder as the client core feeds it: the input is split
// at each 0xFF 0x00 pair into WebSocket messages; one starting with 0x01 is a
// binary message (the rest its payload), any other a text frame. So text may
// arrive while attachments are pending, and binary with no packet. Every
// packet that decodes must encode and decode again to the same text, and its
// event or acknowledgement arguments split as the client splits them.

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

void dispatch(packet&& p) {
    if (p.type == packet_type::ack || p.type == packet_type::binary_ack) {
        sio::message::list args;
        split_ack(p.data, args);
    }
    roundTrip(std::move(p));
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

    packet_decoder d;
    for (std::string_view frame : frames) {
        packet_decoder::status st;
        if (!frame.empty() && frame[0] == '\x01') {
            st = d.feed_binary(std::make_shared<const std::string>(frame.substr(1)));
        } else {
            eio_packet e;
            if (!decode_eio_text(frame, e)) continue;
            if (e.type == eio_type::open) {
                eio_handshake h;
                std::string error;
                parse_eio_open(e.data, h, error);
                continue;
            }
            if (e.type != eio_type::message) continue;
            st = d.feed_text(e.data);
        }
        if (st == packet_decoder::status::complete) dispatch(d.take());
        // A protocol error drops the session; the next one starts with a fresh decoder.
        if (st == packet_decoder::status::error) d = packet_decoder();
    }
    return 0;
}
