/*
 * Runs one response through a state machine: the header, then a body delimited by length, by
 * chunks or by the server closing, ending in finished or failed. For each read the client sizes it
 * with wanted(), commits the bytes to the response streambuf and then calls advance(), which
 * dispatches on the state and answers more, piece, done or failed. The streambuf's max_size is the
 * bound checked everywhere, and a reply that still needs bytes when wanted() is 0 fails with
 * message_size. A chunked body is decoded into a side string and copied back into the streambuf at
 * its end.
 */
#include "http/response_reader.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace SimpleWeb {

namespace {

// A whole TLS record per read while the header and a buffered body arrive.
constexpr std::size_t kHeaderReadSize = 16384;
// Largest read in the body states, and the largest piece handed over in stream form.
constexpr std::size_t kPieceSize = 65536;

// Start of the readable bytes; pointer arithmetic over buffer.size() bytes relies on the
// streambuf's input area being one contiguous block.
const char* begin_of(const asio::streambuf& buffer) { return static_cast<const char*>(buffer.data().data()); }

}  // namespace

ResponseReader::ResponseReader(ClientBase::Response& response, bool stream, bool header_only) noexcept
    : response(response), stream(stream), header_only(header_only) {}

// Room under the bound from Response's constructor; e.g. a bound of 1048576 with 1000000 bytes
// buffered leaves 48576.
std::size_t ResponseReader::room() const noexcept {
    return response.streambuf.max_size() - response.streambuf.size();
}

std::size_t ResponseReader::wanted() const noexcept {
    uint64_t n = 0;
    switch (state) {
        case State::header: n = kHeaderReadSize; break;
        case State::length:
            // The stream form reads only up to the end of the current piece so that each piece
            // ends exactly on its boundary; the kept-whole form asks for the rest of the body.
            n = stream ? piece_size - piece_read : response.content_length - response.read_total;
            n = std::min<uint64_t>(n, kPieceSize);
            break;
        case State::chunk_size:
        case State::chunk_data:
        case State::chunk_end:
        case State::trailers:
        case State::until_close: n = kPieceSize; break;
        case State::finished:
        case State::failed: return 0;
    }
    // Capped by room(), so no read can push the buffer past its bound.
    return static_cast<std::size_t>(std::min<uint64_t>(n, room()));
}

ResponseReader::Step ResponseReader::fail(std::errc e) {
    state = State::failed;
    failure = std::make_error_code(e);
    return Step::failed;
}

ResponseReader::Step ResponseReader::advance(std::size_t added, bool closed) {
    Step step = Step::more;
    switch (state) {
        // Each handler's piece, done or failed is returned as it is; only more goes on to the
        // close and room checks below.
        case State::header: step = take_header(); break;
        case State::length: step = read_length(added); break;
        case State::chunk_size:
        case State::chunk_data:
        case State::chunk_end:
        case State::trailers: step = read_chunks(); break;
        case State::until_close:
            if (closed) {
                state = State::finished;
                return Step::done;
            }
            break;
        case State::finished: return Step::done;
        case State::failed: return Step::failed;
    }
    if (step != Step::more) return step;
    // The server closed while the response still needed bytes (until_close has already returned
    // above), so the reply is cut short and fails with eof.
    if (closed) {
        state = State::failed;
        failure = asio::error::eof;
        return Step::failed;
    }
    // Nothing more fits under the bound: a header line, chunk line or body
    // that does not end within it.
    if (wanted() == 0) return fail(std::errc::message_size);
    return Step::more;
}

ResponseReader::Step ResponseReader::take_header() {
    auto& buffer = response.streambuf;
    const char* data = begin_of(buffer);
    std::size_t size = buffer.size();
    static const char kEnd[] = "\r\n\r\n";
    // Backs up three bytes so that a CRLFCRLF split across two reads is still found; e.g. with
    // scanned 100 the search restarts at 97.
    std::size_t from = scanned >= 3 ? scanned - 3 : 0;
    const char* end = std::search(data + from, data + size, kEnd, kEnd + 4);
    if (end == data + size) {
        scanned = size;
        return Step::more;
    }
    std::size_t header_size = static_cast<std::size_t>(end - data) + 4;
    // Copies only the header; the bytes after it stay in the buffer as the start of the body.
    std::istringstream header_text(std::string(data, header_size));
    buffer.consume(header_size);
    if (!ResponseMessage::parse(header_text, response.http_version, response.status_code, response.header))
        return fail(std::errc::protocol_error);
    if (header_only) {
        state = State::finished;
        return Step::done;
    }

    auto connection_field = response.header.find("Connection");
    // A plain string comparison of the version, under which "1.0" < "1.1", so an HTTP/1.0 reply
    // counts as closing.
    bool server_closes = response.http_version < "1.1" ||
                         (connection_field != response.header.end() && connection_field->second == "close");
    if (server_closes) keep = false;

    uint64_t beyond = buffer.size();
    auto length_field = response.header.find("Content-Length");
    if (length_field != response.header.end()) {
        uint64_t length = 0;
        if (!parseContentLength(length_field->second, length)) return fail(std::errc::protocol_error);
        // A body that is kept whole must fit under the bound; a streamed one is
        // taken out piece by piece.
        if (!stream && length > buffer.max_size()) return fail(std::errc::message_size);
        response.content_length = length;
        // Body bytes that arrived with the header are already counted; more of them than the
        // length means bytes past the body, so the connection is not kept.
        response.read_total = beyond;
        if (beyond > length) keep = false;
        if (beyond >= length) {
            state = State::finished;
            return Step::done;
        }
        state = State::length;
        piece_size = std::min<uint64_t>(length - beyond, kPieceSize);
        piece_read = 0;
        return Step::more;
    }
    auto encoding_field = response.header.find("Transfer-Encoding");
    if (encoding_field != response.header.end() && encoding_field->second == "chunked") {
        state = State::chunk_size;
        return read_chunks();
    }
    // With neither a length nor chunked encoding, a closing server ends the body by closing, and
    // any other reply is taken to have no body.
    if (server_closes) {
        state = State::until_close;
        return Step::more;
    }
    state = State::finished;
    return Step::done;
}

ResponseReader::Step ResponseReader::read_length(std::size_t added) {
    if (!stream) {
        // Kept whole: the buffer itself holds the body, so its size is the total read.
        response.read_total = response.streambuf.size();
        if (response.read_total < response.content_length) return Step::more;
        state = State::finished;
        return Step::done;
    }
    // Stream form: the caller takes content out between pieces, so the total is counted from added
    // and not from the buffer.
    response.read_total += added;
    piece_read += added;
    if (piece_read < piece_size) return Step::more;
    if (response.read_total >= response.content_length) {
        state = State::finished;
        return Step::done;
    }
    // E.g. length 100000 with 1000 bytes beyond the header: after the first 65536 added bytes
    // read_total is 66536, the next piece is 33464, and read_total then reaches 100000 and the
    // reply is done.
    piece_size = std::min<uint64_t>(response.content_length - response.read_total, kPieceSize);
    piece_read = 0;
    return Step::piece;
}

bool ResponseReader::take_line(std::string& line) {
    auto& buffer = response.streambuf;
    const char* data = begin_of(buffer);
    // Only LF is searched for, so a bare LF also ends a line; a CR before it is dropped.
    const void* lf = std::memchr(data, '\n', buffer.size());
    if (!lf) return false;
    std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
    line.assign(data, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    buffer.consume(n + 1);
    return true;
}

ResponseReader::Step ResponseReader::read_chunks() {
    auto& buffer = response.streambuf;
    std::string line;
    // Loops until a state lacks bytes (more), fails, or the trailers end (done); each case
    // consumes what it used, so the call after the next read resumes where this one stopped.
    for (;;) {
        switch (state) {
            case State::chunk_size: {
                if (!take_line(line)) return Step::more;
                uint64_t size = 0;
                if (!parseChunkSize(line, size)) return fail(std::errc::protocol_error);
                // A zero-size chunk ends the data; trailer lines follow up to an empty line.
                if (size == 0) {
                    state = State::trailers;
                    break;
                }
                // Compared before any sum: a size near 2^64 must not wrap.
                if (size > buffer.max_size() - body.size()) return fail(std::errc::message_size);
                chunk_left = size;
                state = State::chunk_data;
                break;
            }
            case State::chunk_data: {
                // Takes what is buffered of the chunk, up to its end; a chunk larger than one read
                // is taken over several passes.
                std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(chunk_left, buffer.size()));
                if (n == 0) return Step::more;
                body.append(begin_of(buffer), n);
                buffer.consume(n);
                chunk_left -= n;
                if (chunk_left == 0) state = State::chunk_end;
                break;
            }
            case State::chunk_end:
                if (buffer.size() < 2) return Step::more;
                // The data of each chunk must be followed by exactly CR LF.
                if (std::memcmp(begin_of(buffer), "\r\n", 2) != 0) return fail(std::errc::protocol_error);
                buffer.consume(2);
                state = State::chunk_size;
                break;
            case State::trailers:
                if (!take_line(line)) return Step::more;
                // Trailer fields are read and dropped.
                if (!line.empty()) break;
                if (buffer.size() > 0) {
                    // Bytes after the body belong to no request: never reuse this stream.
                    keep = false;
                    buffer.consume(buffer.size());
                }
                // Every chunk was checked against the bound, so the body fits.
                buffer.commit(asio::buffer_copy(buffer.prepare(body.size()), asio::buffer(body)));
                // The decoded body becomes the content, so both sizes are the decoded length and
                // not the length of the chunked bytes on the wire.
                response.content_length = response.read_total = body.size();
                // Swapping with an empty string gives the side string's storage back, not just its
                // contents.
                std::string().swap(body);
                state = State::finished;
                return Step::done;
            // Reached only when called in a state that is not one of the chunk states.
            default: return Step::failed;
        }
    }
}

}  // namespace SimpleWeb
