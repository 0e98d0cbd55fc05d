#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

// A request body that the HTTPS client writes after the header in pieces, so a
// large body (a JPEG image) is never copied whole.
class QmHttpBody : public std::enable_shared_from_this<QmHttpBody> {
public:
    // {bytes, length}; the bytes stay owned by the body and are valid until the
    // next call to read() or the body's end.
    using Piece = std::pair<const uint8_t*, std::size_t>;

    virtual ~QmHttpBody() = default;
    // Bytes not yet handed out.
    virtual uint64_t size() { return 0; }
    // The next piece of at most max bytes; {nullptr, 0} when nothing is left.
    virtual Piece read(std::size_t max) { return {nullptr, 0}; }
};

// A body over a buffer shared with the caller; reusable through setBody().
class QmHttpBufferBody : public QmHttpBody {
public:
    // Shares the buffer (dropping the previous one) and rewinds. size must not
    // exceed the buffer; a negative size counts as an empty body.
    void setBody(std::shared_ptr<uint8_t[]> buffer, int size);

    uint64_t size() override;
    Piece read(std::size_t max) override;

private:
    std::shared_ptr<uint8_t[]> mBuffer;
    int mSize = 0;
    int mPosition = 0;
};
