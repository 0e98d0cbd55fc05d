// Server replies through the whole reading path of the HTTPS client, over an
// in-memory stream: an optional proxy CONNECT reply, then the status line,
// header, and a body of any kind (Content-Length kept whole or streamed,
// chunked with trailers, until close), arriving in pieces of varying size.
//
// Input: byte 0 = flags (bit 0 stream form, bit 1 a proxy reply first, bits
// 2..7 the read size), byte 1 = the response bound, then the server's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/client_https.h"
#include "http/response_reader.h"

using SimpleWeb::ClientBase;
using SimpleWeb::ResponseReader;

namespace {

struct Server {
    const uint8_t* data;
    std::size_t size;
    std::size_t read_size;

    // What one read returns: at most n bytes, at most read_size.
    std::size_t read(asio::streambuf& buffer, std::size_t n) {
        std::size_t k = std::min(std::min(n, size), read_size);
        auto room = buffer.prepare(n);
        std::memcpy(room.data(), data, k);
        buffer.commit(k);
        data += k;
        size -= k;
        return k;
    }
};

// Drives a reader as the client's read loop does; returns its last step.
ResponseReader::Step drive(ResponseReader& reader, ClientBase::Response& response, Server& server) {
    // The response buffer behind content (an asio::streambuf).
    auto& buffer = *static_cast<asio::streambuf*>(response.content.rdbuf());
    for (;;) {
        std::size_t want = reader.wanted();
        if (want == 0) std::abort();  // asked for more without room under the bound
        std::size_t got = server.read(buffer, want);
        bool closed = got == 0;
        if (closed && !reader.ends_at_close()) return ResponseReader::Step::failed;
        auto step = reader.advance(got, closed);
        if (buffer.size() > buffer.max_size()) std::abort();
        switch (step) {
            case ResponseReader::Step::more: break;
            case ResponseReader::Step::piece: response.content.string(); break;  // the caller takes it
            default: return step;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    bool stream = data[0] & 1;
    bool proxy = data[0] & 2;
    std::size_t read_size = 1 + (static_cast<std::size_t>(data[0] >> 2) * 97);
    std::size_t bound = 16 + static_cast<std::size_t>(data[1]) * 64;
    Server server{data + 2, size - 2, read_size};

    if (proxy) {
        ClientBase::Response answer(bound);
        ResponseReader reader(answer, false, true);
        if (drive(reader, answer, server) != ResponseReader::Step::done) return 0;
        if (answer.status_code.compare(0, 3, "200") != 0) return 0;
    }
    ClientBase::Response response(bound);
    ResponseReader reader(response, stream);
    if (drive(reader, response, server) == ResponseReader::Step::done) {
        if (response.content.size() > bound) std::abort();
        if (!stream && response.header.count("Content-Length") && response.content.size() < response.content_length)
            std::abort();  // a body shorter than announced never ends as complete
    }
    return 0;
}
