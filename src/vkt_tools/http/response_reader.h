#pragma once

// Reads one HTTP/1.1 response out of the bytes as they arrive, with no I/O of
// its own: the client reads at most wanted() bytes into the response buffer
// and calls advance(). Every length the server sends is checked against the
// response's bound before anything is allocated for it, so a hostile reply
// ends as an error code, never as an allocation attempt or an exception.

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/client_https.h"

namespace SimpleWeb {

class ResponseReader {
public:
    enum class Step {
        more,    // read again (at most wanted() bytes)
        piece,   // stream form: a piece of the body is in content; read again after handing it over
        done,    // the response is complete
        failed,  // error() says why
    };

    // stream: a body of known length is handed over in pieces of at most
    // 65536 bytes and only what is not yet taken counts against the bound.
    // header_only: a proxy's CONNECT reply, complete after its header.
    ResponseReader(ClientBase::Response& response, bool stream, bool header_only = false) noexcept;

    // Bytes the next read may add to the response buffer; never more than the
    // room left under its bound, never 0 while advance() asks for more.
    std::size_t wanted() const noexcept;

    // Takes the added bytes, committed to the response buffer since the last
    // call; closed: the server has ended the stream after them.
    Step advance(std::size_t added, bool closed);

    const error_code& error() const noexcept { return failure; }
    bool in_header() const noexcept { return state == State::header; }
    // The body ends when the server closes the stream (no length, not chunked).
    bool ends_at_close() const noexcept { return state == State::until_close; }
    // False when the server closes the connection or sent bytes past the body.
    bool reusable() const noexcept { return keep; }

private:
    enum class State { header, length, chunk_size, chunk_data, chunk_end, trailers, until_close, finished, failed };

    Step fail(std::errc e);
    Step take_header();
    Step read_length(std::size_t added);
    Step read_chunks();
    std::size_t room() const noexcept;
    // One line ending in LF from the buffer, without its CR LF; false when
    // none is complete yet.
    bool take_line(std::string& line);

    ClientBase::Response& response;
    bool stream;
    bool header_only;
    State state = State::header;
    error_code failure;
    bool keep = true;
    // Where the search for the end of the header goes on.
    std::size_t scanned = 0;
    // Stream form: the size of the piece being read and what of it has arrived.
    uint64_t piece_size = 0;
    uint64_t piece_read = 0;
    // Chunked form: the decoded body and what is left of the current chunk.
    std::string body;
    uint64_t chunk_left = 0;
};

}  // namespace SimpleWeb
