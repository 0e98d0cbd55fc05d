/*
 * Hands out a shared buffer as consecutive pieces: setBody rewinds the position, read advances it
 * by each piece's length, and size reports what is left.
 */
#include "http/http_body.h"

#include <algorithm>

void QmHttpBufferBody::setBody(std::shared_ptr<uint8_t[]> buffer, int size) {
    mBuffer = std::move(buffer);
    // A null buffer forces size 0, so read returns {nullptr, 0} at once.
    mSize = mBuffer ? std::max(size, 0) : 0;
    mPosition = 0;
}

uint64_t QmHttpBufferBody::size() {
    return static_cast<uint32_t>(mSize - mPosition);
}

QmHttpBody::Piece QmHttpBufferBody::read(std::size_t max) {
    std::size_t n = std::min<std::size_t>(max, size());
    if (n == 0) return {nullptr, 0};
    Piece piece{mBuffer.get() + mPosition, n};
    mPosition += static_cast<int>(n);
    return piece;
}
