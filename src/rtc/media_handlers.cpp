// RTP packetization settings, the handler chain and the three handlers a
// video track uses: H.264 packetizer, sender reports, NACK responses.
#include "rtc/h264rtppacketizer.hpp"
#include "rtc/mediahandler.hpp"
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtcpsrreporter.hpp"
#include "rtc/rtp.hpp"

#include "impl/rtp_codec.hpp"

#include <openssl/rand.h>

#include <cmath>
#include <cstring>

namespace rtc {

using namespace impl;

namespace {
// Fills a zero-initialized T with bytes from OpenSSL's RAND_bytes; the four-argument config
// constructor uses it for the first sequence number and start time stamp.
template <typename T>
T randomValue() {
    T value{};
    RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value));
    return value;
}
}  // namespace

// ---- RtpPacketizationConfig ----

RtpPacketizationConfig::RtpPacketizationConfig(uint32_t ssrc_, std::string cname_, uint8_t payloadType_,
                                               uint32_t clockRate_)
    : RtpPacketizationConfig(ssrc_, std::move(cname_), payloadType_, clockRate_, randomValue<uint16_t>(),
                             randomValue<uint32_t>()) {}

// timestamp and startTimestamp start equal; the packetizer later sets timestamp to startTimestamp
// plus each frame's offset, so startTimestamp stays the fixed origin.
RtpPacketizationConfig::RtpPacketizationConfig(uint32_t ssrc_, std::string cname_, uint8_t payloadType_,
                                               uint32_t clockRate_, uint16_t sequenceNumber_,
                                               uint32_t startTimestamp_)
    : ssrc(ssrc_), cname(std::move(cname_)), payloadType(payloadType_), clockRate(clockRate_),
      sequenceNumber(sequenceNumber_), timestamp(startTimestamp_), startTimestamp(startTimestamp_) {}

// Rounds seconds times clockRate to the nearest tick and keeps the low 32 bits, so large values
// wrap like RTP time stamps: at 90000 Hz, 0.04 s gives 3600 ticks.
uint32_t RtpPacketizationConfig::secondsToTimestamp(double seconds) const {
    return static_cast<uint32_t>(static_cast<uint64_t>(std::llround(seconds * clockRate)));
}

// ---- MediaHandler ----

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) {
    // Follows next() from this handler to the tail and links the new handler there, so calling
    // addToChain on any member of a chain appends at its end.
    auto last = shared_from_this();
    while (auto n = last->next()) last = n;
    last->setNext(std::move(handler));
}

std::shared_ptr<MediaHandler> MediaHandler::next() const {
    std::lock_guard<std::mutex> lock(mNextMutex);
    return mNext;
}

void MediaHandler::setNext(std::shared_ptr<MediaHandler> handler) {
    std::lock_guard<std::mutex> lock(mNextMutex);
    mNext = std::move(handler);
}

// Outgoing messages pass head to tail, each handler seeing them as the previous one left them, so
// a packetizer must come before handlers that expect RTP packets.
void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send) {
    outgoing(messages, send);
    if (auto n = next()) n->outgoingChain(messages, send);
}

// Incoming messages pass tail first, the reverse of outgoing: the recursion reaches the last
// handler before this handler's own incoming runs.
void MediaHandler::incomingChain(message_vector& messages, const message_callback& send) {
    if (auto n = next()) n->incomingChain(messages, send);
    incoming(messages, send);
}

// ---- H264RtpPacketizer ----

H264RtpPacketizer::H264RtpPacketizer(NalUnit::Separator separator, std::shared_ptr<RtpPacketizationConfig> rtpConfig,
                                     size_t maxFragmentSize)
    : mSeparator(separator), mRtpConfig(std::move(rtpConfig)),
      mMaxFragmentSize(std::max<size_t>(maxFragmentSize, 3)) {}

// Replaces each Binary message, taken as one access unit, with its RTP packets; other messages
// pass through in order, and the rebuilt list is swapped into messages.
void H264RtpPacketizer::outgoing(message_vector& messages, const message_callback&) {
    message_vector out;
    for (auto& message : messages) {
        if (message->type != Message::Binary) {
            out.push_back(std::move(message));
            continue;
        }
        // With frame info, the time stamp is start plus the frame's offset, wrapping at 2^32:
        // start 1000 and 0.5 s at 90000 Hz give 46000. Without it the previous time stamp is
        // reused.
        if (message->frameInfo)
            mRtpConfig->timestamp =
                mRtpConfig->startTimestamp + mRtpConfig->secondsToTimestamp(message->frameInfo->timestampSeconds.count());
        // Marks where this frame's packets begin, so a frame that yields none never touches a
        // packet belonging to an earlier message.
        const size_t first = out.size();
        packetize(*message, out);
        if (out.size() > first) {
            // Marker on the last packet of the access unit.
            auto& last = *out.back();
            // Byte 1 of the RTP header holds the marker in its top bit above the payload type;
            // every packet was written with marker false, and OR-ing 0x80 sets it without changing
            // the type.
            last[1] = byte(std::to_integer<unsigned>(last[1]) | 0x80);
        }
    }
    messages.swap(out);
}

void H264RtpPacketizer::addPacket(message_vector& out, const byte* header, size_t headerSize, const byte* payload,
                                  size_t payloadSize) {
    // Layout is RTP header, optional FU bytes, then payload; the post-increment gives each packet
    // its own sequence number, wrapping from 65535 to 0.
    auto packet = std::make_shared<Message>(kRtpHeaderSize + headerSize + payloadSize);
    writeRtpHeader(packet->data(), false, mRtpConfig->payloadType, mRtpConfig->sequenceNumber++,
                   mRtpConfig->timestamp, mRtpConfig->ssrc);
    if (headerSize) std::memcpy(packet->data() + kRtpHeaderSize, header, headerSize);
    std::memcpy(packet->data() + kRtpHeaderSize + headerSize, payload, payloadSize);
    out.push_back(std::move(packet));
}

void H264RtpPacketizer::packetize(const binary& frame, message_vector& out) {
    auto emitNal = [&](const byte* nal, size_t size) {
        if (size == 0) return;
        if (size <= mMaxFragmentSize) {
            addPacket(out, nullptr, 0, nal, size);
            return;
        }
        // FU-A: indicator (F, NRI, type 28) and header (S, E, NAL type) replace the NAL header.
        const unsigned nalHeader = std::to_integer<unsigned>(nal[0]);
        // Each fragment carries 2 FU bytes plus at most chunk payload bytes, staying within
        // mMaxFragmentSize; the constructor's floor of 3 keeps chunk at least 1. With max 1200, a
        // 3000-byte NAL sends its 2999 bytes after the header as 1198, 1198 and 603.
        const size_t chunk = mMaxFragmentSize - 2;
        // The NAL header byte is not sent: its F and NRI bits move into the indicator and its type
        // into the FU header, so the receiver can rebuild it.
        const byte* data = nal + 1;
        size_t left = size - 1;
        bool start = true;
        while (left > 0) {
            const size_t n = std::min(chunk, left);
            const bool end = n == left;
            const byte fu[2] = {byte((nalHeader & 0xe0) | 28),
                                byte((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nalHeader & 0x1f))};
            addPacket(out, fu, 2, data, n);
            data += n;
            left -= n;
            start = false;
        }
    };

    const byte* p = frame.data();
    const size_t n = frame.size();
    if (mSeparator == NalUnit::Separator::Length) {
        size_t i = 0;
        // Each NAL unit follows a 4-byte length read with load32; fewer than 4 bytes left ends the
        // loop. Comparing with n - i avoids overflowing i + length, and a zero length emits
        // nothing.
        while (i + 4 <= n) {
            const size_t length = load32(p + i);
            i += 4;
            if (length > n - i) break;  // truncated frame: keep what was whole
            emitNal(p + i, length);
            i += length;
        }
        return;
    }
    // Start sequences (00 00 01 or 00 00 00 01).
    auto findStart = [&](size_t from, size_t& codeSize) -> size_t {
        // Returns the first start code at or after from, with codeSize 3 or 4, or n with codeSize
        // 0 when none is left; for 00 00 00 01 the 4-byte form is found at its first byte.
        for (size_t i = from; i + 3 <= n; ++i) {
            if (p[i] == byte(0) && p[i + 1] == byte(0)) {
                if (p[i + 2] == byte(1)) {
                    codeSize = 3;
                    return i;
                }
                if (i + 4 <= n && p[i + 2] == byte(0) && p[i + 3] == byte(1)) {
                    codeSize = 4;
                    return i;
                }
            }
        }
        codeSize = 0;
        return n;
    };
    size_t codeSize = 0;
    size_t start = findStart(0, codeSize);
    // Each NAL unit runs from after its start code to the next code or the frame end: in 00 00 00
    // 01 67 AA 00 00 01 68 BB, begin 4 and next 6 give 67 AA, then begin 9 and next 11 give 68 BB.
    while (start < n) {
        const size_t begin = start + codeSize;
        size_t nextCode = 0;
        const size_t next = findStart(begin, nextCode);
        emitNal(p + begin, next - begin);
        start = next;
        codeSize = nextCode;
    }
}

// ---- RtcpSrReporter ----

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)), mClock([] { return std::chrono::system_clock::now(); }) {}

// Binary messages of at least header size count as RTP packets, their bytes past the fixed header
// as payload octets; both counters wrap at 2^32. A report is added only for a batch with RTP, at
// the first chance and then once mInterval has passed on the steady clock, after this batch's
// packets.
void RtcpSrReporter::outgoing(message_vector& messages, const message_callback&) {
    std::lock_guard<std::mutex> lock(mMutex);
    bool sawRtp = false;
    for (const auto& message : messages) {
        if (message->type != Message::Binary || message->size() < kRtpHeaderSize) continue;
        ++mPacketCount;
        mOctetCount += uint32_t(message->size() - kRtpHeaderSize);
        sawRtp = true;
    }
    if (!sawRtp) return;
    const auto now = std::chrono::steady_clock::now();
    if (mReported && now - mLastReport < mInterval) return;
    mReported = true;
    mLastReport = now;
    // Reads the shared config's time stamp, which the packetizer set for its latest frame when it
    // ran earlier in the chain.
    mLastReportedTimestamp = rtpConfig->timestamp;
    messages.push_back(std::make_shared<Message>(makeReport(rtpConfig->timestamp), Message::Control));
}

binary RtcpSrReporter::makeReport(uint32_t rtpTimestamp) {
    // NTP time: seconds since 1900 in the high word, fraction in the low word.
    const auto sinceEpoch = mClock().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
    const uint64_t seconds = uint64_t(micros / 1000000) + 2208988800ull;
    // Microseconds scaled to 2^32 per second: 500000 µs gives 0x80000000, half a second.
    const uint64_t fraction = (uint64_t(micros % 1000000) << 32) / 1000000;
    SenderReport report{rtpConfig->ssrc, (seconds << 32) | fraction, rtpTimestamp, mPacketCount, mOctetCount};
    return makeSenderReport(report, rtpConfig->cname);
}

uint32_t RtcpSrReporter::lastReportedTimestamp() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastReportedTimestamp;
}
uint32_t RtcpSrReporter::packetCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPacketCount;
}
uint32_t RtcpSrReporter::octetCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOctetCount;
}

// ---- RtcpNackResponder ----

RtcpNackResponder::RtcpNackResponder(size_t maxSize) : mMaxSize(std::max<size_t>(maxSize, 1)) {}

// Caller holds mMutex. A sequence number already stored gets the new packet but keeps its first
// place in mOrder, so both containers hold the same keys and the oldest goes first: with max 2,
// storing 5, 6, 7 evicts 5.
void RtcpNackResponder::store(const message_ptr& packet) {
    auto header = parseRtpHeader(packet->data(), packet->size());
    if (!header) return;
    auto [it, inserted] = mPackets.insert_or_assign(header->sequence, packet);
    if (inserted) mOrder.push_back(header->sequence);
    while (mOrder.size() > mMaxSize) {
        mPackets.erase(mOrder.front());
        mOrder.pop_front();
    }
}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& message : messages)
        if (message->type == Message::Binary) store(message);
}

// Generic NACKs in Control messages are answered by resending stored packets in request order,
// skipping unknown numbers; the lock covers only the lookup, so send runs unlocked, and messages
// are left unchanged for other handlers.
void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send) {
    for (const auto& message : messages) {
        if (message->type != Message::Control) continue;
        const auto sequences = parseGenericNacks(message->data(), message->size());
        for (uint16_t seq : sequences) {
            message_ptr packet;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                auto it = mPackets.find(seq);
                if (it != mPackets.end()) packet = it->second;
            }
            if (packet && send) send(packet);
        }
    }
}

size_t RtcpNackResponder::storedCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPackets.size();
}

}  // namespace rtc
