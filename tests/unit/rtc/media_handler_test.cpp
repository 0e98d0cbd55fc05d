// The video track's handler chain: H.264 packetizer, sender reports, NACKs.
#include "impl/rtp_codec.hpp"
#include "rtc/h264rtppacketizer.hpp"
#include "rtc/rtcpnackresponder.hpp"
#include "rtc/rtcpsrreporter.hpp"

#include <gtest/gtest.h>

using namespace rtc;
using namespace rtc::impl;

namespace {

// Byte i holds i & 0xff after the header byte, so the content depends on position. Any reordered,
// dropped or repeated byte makes a rebuilt NAL differ from nal(header, size).
binary nal(uint8_t header, size_t size) {
    binary out(size);
    out[0] = byte(header);
    for (size_t i = 1; i < size; ++i) out[i] = byte(i & 0xff);
    return out;
}

// Each NAL is preceded by its 4-byte length written by store32; this is the layout
// NalUnit::Separator::Length splits on.
binary lengthPrefixed(const std::vector<binary>& nals) {
    binary out;
    for (const auto& n : nals) {
        byte length[4];
        store32(length, uint32_t(n.size()));
        out.insert(out.end(), length, length + 4);
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// The tests check SSRC 1, payload type 102, a first sequence number of 65534 and a timestamp base
// of 1000. Starting at 65534 makes the sequence wrap to 0 by the third packet.
std::shared_ptr<RtpPacketizationConfig> config() {
    return std::make_shared<RtpPacketizationConfig>(1, "video-stream", 102, 90000, 65534, 1000);
}

// Wraps one encoded frame with its time in seconds. outgoing() replaces the vector's contents with
// the RTP packets made from it.
message_vector frame(binary data, double seconds) {
    auto message = make_message(std::move(data));
    message->frameInfo = std::make_shared<FrameInfo>(seconds);
    return {message};
}

// Send callback that drops everything; packets are read from the message vector instead.
const auto noSend = [](message_ptr) {};

}  // namespace

TEST(RtcPacketizer, SingleNalUnitsAndFragmentsAtTheBoundary) {
    // Sizes around the 1220-byte limit: at it a NAL goes whole, one byte over it
    // is split into FU-A fragments whose payload stays within the limit.
    struct Case {
        size_t size;
        size_t packets;
    };
    // A fragment drops the NAL's header byte and adds 2 FU bytes, so at most 1218 NAL bytes fit in
    // each packet. Worked: 1221 leaves 1220 bytes, giving 2 packets; 2438 leaves 2437, giving 3;
    // 100000 leaves 99999, and 99999 / 1218 rounded up is 83.
    for (const Case c : {Case{1, 1}, Case{1220, 1}, Case{1221, 2}, Case{1219 * 2, 3}, Case{100000, 83}}) {
        SCOPED_TRACE(c.size);
        auto cfg = config();
        H264RtpPacketizer packetizer(NalUnit::Separator::Length, cfg, 1220);
        auto messages = frame(lengthPrefixed({nal(0x65, c.size)}), 0.0);
        packetizer.outgoing(messages, noSend);
        ASSERT_EQ(messages.size(), c.packets);
        binary rebuilt;
        for (size_t i = 0; i < messages.size(); ++i) {
            const auto& p = *messages[i];
            auto header = parseRtpHeader(p.data(), p.size());
            ASSERT_TRUE(header);
            EXPECT_EQ(header->payloadType, 102);
            EXPECT_EQ(header->ssrc, 1u);
            // Worked: 65534, 65535, then 0 for the third packet.
            EXPECT_EQ(header->sequence, uint16_t(65534 + i));  // wraps
            // Only the last packet of the access unit carries the marker.
            EXPECT_EQ(header->marker, i + 1 == messages.size());
            EXPECT_LE(p.size() - kRtpHeaderSize, 1220u);
            if (c.packets == 1) {
                rebuilt.assign(p.begin() + kRtpHeaderSize, p.end());
            } else {
                const unsigned indicator = std::to_integer<unsigned>(p[12]);
                const unsigned fu = std::to_integer<unsigned>(p[13]);
                // Header 0x65 carries NRI bits 0x60 and type 5. The FU indicator keeps that NRI
                // and puts in type 28, which is FU-A.
                EXPECT_EQ(indicator, 0x60u | 28u);  // NRI of the IDR kept
                // The start bit 0x80 is set on the first fragment only, and the end bit 0x40 on
                // the last only. The low five bits always give the original type 5.
                EXPECT_EQ(bool(fu & 0x80), i == 0);
                EXPECT_EQ(bool(fu & 0x40), i + 1 == messages.size());
                EXPECT_EQ(fu & 0x1f, 5u);
                // The original header byte is rebuilt once, then the payload after the RTP header
                // and the 2 FU bytes (offset 14) is appended.
                if (i == 0) rebuilt.push_back(byte(0x65));
                rebuilt.insert(rebuilt.end(), p.begin() + 14, p.end());
            }
        }
        EXPECT_EQ(rebuilt, nal(0x65, c.size));
    }
}

// The SPS (0x67, 10 bytes) and PPS (0x68, 4 bytes) go out whole. The 3000-byte IDR leaves 2999
// bytes, which need 3 fragments of at most 1218, for 5 packets in all. All share timestamp 1000 +
// 2.5 × 90000 = 226000, and only the fifth packet carries the marker.
TEST(RtcPacketizer, AccessUnitOfSeveralNalsHasOneMarkerAndOneTimestamp) {
    auto cfg = config();
    H264RtpPacketizer packetizer(NalUnit::Separator::Length, cfg, 1220);
    auto messages = frame(lengthPrefixed({nal(0x67, 10), nal(0x68, 4), nal(0x65, 3000)}), 2.5);
    packetizer.outgoing(messages, noSend);
    ASSERT_EQ(messages.size(), 2u + 3u);
    for (size_t i = 0; i < messages.size(); ++i) {
        auto header = parseRtpHeader(messages[i]->data(), messages[i]->size());
        EXPECT_EQ(header->timestamp, 1000u + 225000u);
        EXPECT_EQ(header->marker, i == 4);
    }
}

TEST(RtcPacketizer, TimestampsFollowFrameSecondsAt90kHz) {
    auto cfg = config();
    H264RtpPacketizer packetizer(NalUnit::Separator::Length, cfg);
    // Worked: 0.04 s × 90000 = 3600 and 1/3 s gives 30000. 100000 s gives 9000000000, which
    // exceeds 32 bits, so the expected value wraps modulo 2^32 through the uint32_t cast.
    const std::pair<double, uint32_t> cases[] = {{0.0, 1000}, {0.04, 1000 + 3600}, {1.0 / 3, 1000 + 30000},
                                                 {100000.0, uint32_t(1000 + 9000000000ull)}};
    for (const auto& [seconds, expected] : cases) {
        auto messages = frame(lengthPrefixed({nal(0x41, 50)}), seconds);
        packetizer.outgoing(messages, noSend);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(parseRtpHeader(messages[0]->data(), messages[0]->size())->timestamp, expected) << seconds;
    }
}

TEST(RtcPacketizer, TruncatedOrEmptyFramesGiveOnlyWholeNals) {
    auto cfg = config();
    H264RtpPacketizer packetizer(NalUnit::Separator::Length, cfg);
    auto whole = lengthPrefixed({nal(0x41, 50), nal(0x41, 60)});
    // The second length prefix still claims 60 bytes while only 59 remain, so that NAL is skipped
    // and only the first is sent.
    whole.resize(whole.size() - 1);  // the second NAL is cut short
    auto messages = frame(whole, 0);
    packetizer.outgoing(messages, noSend);
    EXPECT_EQ(messages.size(), 1u);
    // An empty frame yields no packets; the vector is emptied, not left holding the input message.
    auto empty = frame({}, 0);
    packetizer.outgoing(empty, noSend);
    EXPECT_TRUE(empty.empty());
    // A length prefix of 0xffffffff with one byte after it: nothing can be cut, so nothing is
    // sent.
    auto garbage = frame(binary{byte(0xff), byte(0xff), byte(0xff), byte(0xff), byte(1)}, 0);
    packetizer.outgoing(garbage, noSend);
    EXPECT_TRUE(garbage.empty());
}

TEST(RtcPacketizer, StartCodeSeparator) {
    auto cfg = config();
    H264RtpPacketizer packetizer(NalUnit::Separator::StartSequence, cfg);
    // A 4-byte start code precedes 0x67 0x01 and a 3-byte start code precedes 0x65 0x02. Both
    // forms must split, giving two 2-byte NALs.
    binary data = {byte(0), byte(0), byte(0), byte(1), byte(0x67), byte(1), byte(0), byte(0), byte(1), byte(0x65), byte(2)};
    auto messages = frame(data, 0);
    packetizer.outgoing(messages, noSend);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->size(), kRtpHeaderSize + 2);
    EXPECT_EQ((*messages[1])[kRtpHeaderSize], byte(0x65));
}

TEST(RtcNackResponder, ResendsWhatIsAskedAndKeepsAtMost512) {
    auto cfg = config();
    auto packetizer = std::make_shared<H264RtpPacketizer>(NalUnit::Separator::Length, cfg);
    auto responder = std::make_shared<RtcpNackResponder>(512);
    packetizer->addToChain(responder);
    // Each 20-byte NAL fits one packet, so 600 frames give 600 packets, and the responder keeps
    // only the newest 512 of them.
    for (int i = 0; i < 600; ++i) {
        auto messages = frame(lengthPrefixed({nal(0x41, 20)}), i * 0.04);
        packetizer->outgoingChain(messages, noSend);
    }
    EXPECT_EQ(responder->storedCount(), 512u);
    // Sequence numbers start at 65534: packet i has sequence 65534 + i.
    const uint16_t first = uint16_t(65534 + 600 - 512);
    // first - 1 was evicted, and 65534 + 600 is one past the last packet sent (65534 + 599).
    // Neither may come back.
    const std::vector<uint16_t> asked = {uint16_t(first - 1), first, uint16_t(first + 1), uint16_t(first + 3),
                                         uint16_t(65534 + 599), uint16_t(65534 + 600)};
    std::vector<uint16_t> resent;
    // The NACK is wrapped as a Control message. Resent packets leave through the send callback,
    // where each one's sequence is recorded.
    message_vector incoming{make_message(makeGenericNack(7, 1, asked), Message::Control)};
    packetizer->incomingChain(incoming, [&](message_ptr p) {
        resent.push_back(parseRtpHeader(p->data(), p->size())->sequence);
    });
    // Evicted and never-sent packets are not resent.
    EXPECT_EQ(resent, (std::vector<uint16_t>{first, uint16_t(first + 1), uint16_t(first + 3), uint16_t(65534 + 599)}));
}

TEST(RtcNackResponder, ParsesBitmasksAndIgnoresOtherFeedback) {
    // A 12-byte PLI (packet type 206, length field 2, so 3 words) comes before the NACK. The
    // parser must step over it by its length and keep only the NACK's sequence numbers.
    binary pli = {byte(0x81), byte(206), byte(0), byte(2), byte(0), byte(0), byte(0), byte(7),
                  byte(0), byte(0), byte(0), byte(1)};
    auto nack = makeGenericNack(7, 1, {10, 11, 26, 27, 100});
    binary compound = pli;
    compound.insert(compound.end(), nack.begin(), nack.end());
    EXPECT_EQ(parseGenericNacks(compound.data(), compound.size()),
              (std::vector<uint16_t>{10, 11, 26, 27, 100}));
    // A length running past the end stops the walk.
    compound[2] = byte(0xff);
    // Byte 2 is the high byte of the PLI's length field. Setting it to 0xff makes that length run
    // past the buffer, so the NACK after it is never reached.
    EXPECT_TRUE(parseGenericNacks(compound.data(), compound.size()).empty());
}

TEST(RtcSrReporter, ReportLayoutCountsAndInterval) {
    auto cfg = config();
    auto packetizer = std::make_shared<H264RtpPacketizer>(NalUnit::Separator::Length, cfg);
    auto reporter = std::make_shared<RtcpSrReporter>(cfg);
    packetizer->addToChain(reporter);
    // 2026-01-01T00:00:00.5Z
    reporter->setClock([] {
        // A fixed clock at half a second past a whole second pins the NTP fraction checked below.
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600500ll));
    });
    auto messages = frame(lengthPrefixed({nal(0x65, 3000)}), 1.0);
    packetizer->outgoingChain(messages, noSend);
    ASSERT_EQ(messages.size(), 4u);  // three fragments, then the report
    const auto& sr = *messages.back();
    EXPECT_EQ(messages.back()->type, Message::Control);
    // 0x80 means version 2 with no padding and a report count of 0.
    EXPECT_EQ(sr[0], byte(0x80));
    EXPECT_EQ(sr[1], byte(200));
    // Worked: a length of 6 words means (6 + 1) × 4 = 28 bytes for the sender report alone.
    EXPECT_EQ(load16(sr.data() + 2), 6);  // 28 bytes
    auto report = parseSenderReport(sr.data(), sr.size());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->ssrc, 1u);
    // The NTP seconds are the Unix seconds plus 2208988800, the fixed offset between the NTP and
    // Unix epochs.
    EXPECT_EQ(report->ntpTimestamp >> 32, 1767225600ull + 2208988800ull);
    // Half a second as a 32-bit NTP fraction is 2^31.
    EXPECT_EQ(uint32_t(report->ntpTimestamp), 0x80000000u);
    // The RTP time of the frame just sent: 1000 + 1.0 s × 90000.
    EXPECT_EQ(report->rtpTimestamp, 1000u + 90000u);
    EXPECT_EQ(report->packetCount, 3u);
    // Worked: the 3000-byte IDR loses its header byte (2999 bytes), and each of the 3 fragments
    // adds 2 FU bytes, so the octet count is 3005.
    EXPECT_EQ(report->octetCount, 3000u + 2u * 3u - 1u);
    // SDES with the CNAME follows in the same compound packet.
    EXPECT_EQ(sr[28], byte(0x81));
    EXPECT_EQ(sr[29], byte(202));
    // Item type 1 (CNAME) sits at 36, after the 4-byte SDES header and the 4-byte SSRC. Byte 37
    // holds its length of 12, and the text follows from 38.
    EXPECT_EQ(sr[36], byte(1));
    EXPECT_EQ(size_t(std::to_integer<unsigned>(sr[37])), std::string("video-stream").size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sr.data() + 38), 12), "video-stream");
    // The whole compound packet is padded to a multiple of 4 bytes.
    EXPECT_EQ(sr.size() % 4, 0u);
    EXPECT_EQ(reporter->lastReportedTimestamp(), 1000u + 90000u);

    // Within the interval no second report.
    auto next = frame(lengthPrefixed({nal(0x41, 10)}), 1.04);
    packetizer->outgoingChain(next, noSend);
    // This frame is still within the report interval, so no report is appended. The packet count
    // still grows to 4.
    EXPECT_EQ(next.size(), 1u);
    EXPECT_EQ(reporter->packetCount(), 4u);
    // With a zero interval the next frame triggers a report at once, so two messages come out: the
    // packet and the report.
    reporter->setReportInterval(std::chrono::milliseconds(0));
    auto third = frame(lengthPrefixed({nal(0x41, 10)}), 1.08);
    packetizer->outgoingChain(third, noSend);
    EXPECT_EQ(third.size(), 2u);
}
