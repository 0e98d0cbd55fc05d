// Packetizers, queues, codec data and SDP lines of the RTSP server library.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "rtp_enc.h"
#include "rtsp_internal.h"
#include "stream_queue.h"
#include "utils.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds n output buffers of `room` bytes for the encoders. `ptrs` and `sizes` are the arrays the
// rtp_enc_* calls take: each `sizes` entry starts as the buffer's room, and the tests read it back
// as the packet's length. `packet(i)` copies just those bytes.
struct Packets {
    std::vector<Bytes> bufs;
    std::vector<uint8_t*> ptrs;
    std::vector<int> sizes;
    explicit Packets(int n, int room = RTP_MAX_PKTSIZ) : bufs(n, Bytes(room)), sizes(n, room) {
        for (auto& b : bufs) ptrs.push_back(b.data());
    }
    Bytes packet(int i) const { return Bytes(bufs[i].begin(), bufs[i].begin() + sizes[i]); }
};

// The body is seeded pseudo-random, so the same seed gives the same bytes. The first byte becomes
// a NAL header: 0x60 sets the two reference bits, and `type` fills the low five bits.
Bytes nal(int type, int len, uint32_t seed = 1) {
    Bytes b(len);
    std::mt19937 rng(seed);
    for (auto& x : b) x = (uint8_t)rng();
    b[0] = (uint8_t)(0x60 | type);
    return b;
}

// Prefixes a four-byte or three-byte Annex B start code.
Bytes withStartCode(const Bytes& n, bool four = true) {
    Bytes b = four ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

// Rebuilds the NAL units of a run of H.264 RTP packets (single NAL and FU-A).
std::vector<Bytes> depacketizeH264(const std::vector<Bytes>& pkts) {
    std::vector<Bytes> out;
    for (const auto& p : pkts) {
        // Skips the fixed 12-byte RTP header.
        const uint8_t* pl = p.data() + 12;
        size_t n = p.size() - 12;
        // Type 28 is FU-A. Any other type is taken as a whole NAL unit carried in one packet.
        if ((pl[0] & 0x1F) != 28) {
            out.emplace_back(pl, pl + n);
            continue;
        }
        // A fragment with the start bit (0x80) begins a new unit. Its header is rebuilt from the
        // indicator's top three bits and the FU header's type. Each fragment's data after the two
        // FU bytes is then appended.
        if (pl[1] & 0x80) out.push_back(Bytes{(uint8_t)((pl[0] & 0xE0) | (pl[1] & 0x1F))});
        out.back().insert(out.back().end(), pl + 2, pl + n);
    }
    return out;
}

struct BoundaryCase {
    int nalLen;  // after the start code
    std::vector<int> packetSizes;
};

// Each packet is at most 1456 bytes. For 1444 bytes, the NAL plus the 12-byte header fills exactly
// one packet. Past that, FU-A drops the NAL header and carries 1456-14=1442 body bytes a packet.
// For 1445 bytes, the 1444 body bytes split into 1442 and 2+14=16. For 5000 bytes, 4999 = 3×1442 +
// 673, and 673+14 = 687.
TEST(RtpEncH264, PacketBoundaries) {
    const BoundaryCase cases[] = {
        {1444, {1456}},
        {1445, {1456, 16}},
        {5000, {1456, 1456, 1456, 687}},
        {1, {13}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nalLen);
        // A fresh encoder for each case, so sequence numbers restart at 0. The 1000000 µs time
        // comes out as 90000 on the 90 kHz clock.
        rtp_enc e{96, 0, 0, 90000, 0};
        Packets p(8);
        Bytes n = nal(5, c.nalLen);
        // The length counts the four start-code bytes. Eight slots cover the largest case.
        int count = rtp_enc_h264(&e, withStartCode(n).data(), c.nalLen + 4, 1000000, p.ptrs.data(), p.sizes.data(), 8);
        ASSERT_EQ(count, (int)c.packetSizes.size());
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(p.sizes[i], c.packetSizes[i]);
            Bytes pkt = p.packet(i);
            EXPECT_EQ(pkt[0], 0x80);
            EXPECT_EQ((pkt[1] & 0x80) != 0, i == count - 1) << "marker only on the last packet";
            EXPECT_EQ(pkt[1] & 0x7F, 96);
            EXPECT_EQ(pkt[2] << 8 | pkt[3], i);
            EXPECT_EQ((uint32_t)(pkt[4] << 24 | pkt[5] << 16 | pkt[6] << 8 | pkt[7]), 90000u);
            if (count > 1) {
                // The FU indicator keeps the top three header bits with type 28. The FU header
                // carries type 5, with S only on the first packet and E only on the last.
                EXPECT_EQ(pkt[12], (n[0] & 0xE0) | 28);
                EXPECT_EQ(pkt[13] & 0x1F, 5);
                EXPECT_EQ((pkt[13] & 0x80) != 0, i == 0);
                EXPECT_EQ((pkt[13] & 0x40) != 0, i == count - 1);
            }
        }
        std::vector<Bytes> pkts;
        for (int i = 0; i < count; i++) pkts.push_back(p.packet(i));
        auto back = depacketizeH264(pkts);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0], n);
    }
}

// A 5000-byte unit needs four packets, but only two slots are given, so the encoder fills both and
// reports 2. Zero length or a null encoder gives -1.
TEST(RtpEncH264, StopsAtMissingBuffersAndRejectsEmptyInput) {
    rtp_enc e{96, 0, 0, 90000, 0};
    Packets p(2);
    Bytes n = nal(1, 5000);
    EXPECT_EQ(rtp_enc_h264(&e, n.data(), (int)n.size(), 0, p.ptrs.data(), p.sizes.data(), 2), 2);
    EXPECT_EQ(rtp_enc_h264(&e, n.data(), 0, 0, p.ptrs.data(), p.sizes.data(), 2), -1);
    EXPECT_EQ(rtp_enc_h264(nullptr, n.data(), 10, 0, p.ptrs.data(), p.sizes.data(), 2), -1);
}

// 1000000 µs × 90000 / 1000000 = 90000 ticks. `wrap` is the microsecond time where the tick count
// reaches 2^32. 100 µs past it leaves only a few ticks after the 32-bit wrap.
TEST(RtpTimestamp, NinetyKilohertzAndWrap) {
    EXPECT_EQ(rtp_timestamp(1000000, 90000), 90000u);
    uint64_t wrap = (1ull << 32) * 1000000ull / 90000ull;
    EXPECT_LT(rtp_timestamp(wrap + 100, 90000), 100u);
}

TEST(RtpEncOthers, H265G711G726Aac) {
    {  // H.265 fragmentation unit, type 49, two-byte payload header.
        // Each H.265 fragment costs 12 + 2 + 1 = 15 bytes, leaving 1441 for data. The 2998 body
        // bytes after the two-byte NAL header take three packets. The second header byte is copied
        // as is.
        rtp_enc e{96, 0, 0, 90000, 0};
        Packets p(4);
        Bytes n = nal(0, 3000);
        n[0] = 19 << 1;  // IDR_W_RADL
        n[1] = 1;
        int count = rtp_enc_h265(&e, n.data(), (int)n.size(), 0, p.ptrs.data(), p.sizes.data(), 4);
        ASSERT_EQ(count, 3);
        EXPECT_EQ(p.bufs[0][12], (49 << 1));
        EXPECT_EQ(p.bufs[0][13], 1);
        EXPECT_EQ(p.bufs[0][14], 0x80 | 19);
        EXPECT_EQ(p.bufs[2][14], 0x40 | 19);
        EXPECT_EQ(p.sizes[0] - 15 + p.sizes[1] - 15 + p.sizes[2] - 15, 2998);
    }
    {  // G.711: cut into room - 12 bytes, marker on sequence number 0 only.
        // With 112-byte buffers, 250 bytes split into 100, 100 and 50. The encoder is reused, so
        // the G.726 call continues its sequence; 100 bytes fit one packet.
        rtp_enc e{97, 0, 0, 8000, 0};
        Packets p(4, 112);
        Bytes pcm(250, 0x55);
        ASSERT_EQ(rtp_enc_g711(&e, pcm.data(), 250, 0, p.ptrs.data(), p.sizes.data(), 4), 3);
        EXPECT_EQ(p.sizes[2], 12 + 50);
        EXPECT_TRUE(p.bufs[0][1] & 0x80);
        EXPECT_FALSE(p.bufs[1][1] & 0x80);
        EXPECT_EQ(rtp_enc_g726(&e, pcm.data(), 100, 0, p.ptrs.data(), p.sizes.data(), 4), 1);
    }
    {  // AAC: ADTS header dropped, AU header with the whole size on each fragment.
        // The seven ADTS bytes are stripped, leaving 2000. Each fragment spends 16 bytes: the RTP
        // header, a 16-bit AU-headers length (0x0010), and a header holding the 13-bit size. That
        // leaves 1440 for data, so the rest is 560+16.
        rtp_enc e{97, 0, 0, 44100, 0};
        Packets p(4);
        Bytes au(7 + 2000, 0x11);
        au[0] = 0xFF, au[1] = 0xF1;
        int count = rtp_enc_aac(&e, au.data(), (int)au.size(), 0, p.ptrs.data(), p.sizes.data(), 4);
        ASSERT_EQ(count, 2);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(p.bufs[i][13], 0x10);
            EXPECT_EQ((p.bufs[i][14] << 5) | (p.bufs[i][15] >> 3), 2000);
        }
        EXPECT_EQ(p.sizes[0], 1456);
        EXPECT_EQ(p.sizes[1], 16 + 2000 - 1440);
        EXPECT_TRUE(p.bufs[1][1] & 0x80);
    }
}

// 601 slots hold 600 packets; one stays free. Popping slot 0 and pushing again wraps the tail, so
// slot 600 fills and slot 0 becomes the free one. Out-of-range indexes are never in use, and
// querying one fails. A zero packet size makes the allocation fail.
TEST(StreamQueue, HoldsOneLessThanItsSlots) {
    stream_queue* q = streamq_alloc(1456, 601);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 600; i++) ASSERT_EQ(streamq_push(q), 0);
    EXPECT_EQ(streamq_push(q), -1);
    EXPECT_EQ(streamq_tail(q), 600);
    EXPECT_TRUE(streamq_inused(q, 0));
    EXPECT_FALSE(streamq_inused(q, 600));
    EXPECT_EQ(streamq_pop(q), 0);
    EXPECT_EQ(streamq_push(q), 0);
    EXPECT_TRUE(streamq_inused(q, 600));
    EXPECT_FALSE(streamq_inused(q, 0)) << "the free slot after the wrap";
    EXPECT_FALSE(streamq_inused(q, 1000));
    EXPECT_EQ(streamq_query(q, 601, nullptr, nullptr), -1);
    streamq_free(q);
    EXPECT_EQ(streamq_alloc(0, 10), nullptr);
}

// "foobar" encodes to eight characters. With the NUL a buffer of 9 is needed, and 8 returns
// nullptr.
TEST(Utils, Base64) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    char out[16];
    for (auto& c : cases) {
        ASSERT_NE(rtsp_base64_encode(out, sizeof out, (const uint8_t*)c.first, strlen(c.first)), nullptr);
        EXPECT_STREQ(out, c.second);
    }
    EXPECT_EQ(rtsp_base64_encode(out, 8, (const uint8_t*)"foobar", 6), nullptr);  // 8 chars + NUL
    EXPECT_NE(rtsp_base64_encode(out, 9, (const uint8_t*)"foobar", 6), nullptr);
}

// The returned pointer is at the start code, and `n` runs up to the next start code or the end. A
// start code with nothing after it counts as no unit. In `two`, the first unit spans indexes 1 to
// 7, and the second spans the last five bytes.
TEST(Utils, FindNal) {
    int n = 0;
    Bytes none = {1, 2, 3, 4, 5};
    EXPECT_EQ(rtsp_find_nal(none.data(), 5, &n), nullptr);
    Bytes lone = {9, 9, 0, 0, 1};
    EXPECT_EQ(rtsp_find_nal(lone.data(), 5, &n), nullptr);
    Bytes two = {7, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3};
    const uint8_t* p = rtsp_find_nal(two.data(), (int)two.size(), &n);
    ASSERT_EQ(p, two.data() + 1);
    EXPECT_EQ(n, 7);
    p = rtsp_find_nal(p + n, (int)two.size() - 8, &n);
    ASSERT_EQ(p, two.data() + 8);
    EXPECT_EQ(n, 5);
}

// The frame mixes four-byte codes (SPS, PPS) and a three-byte code (IDR). The sets are stored
// without their start codes.
TEST(Utils, H264ParameterSetsFromAFrame) {
    Bytes sps = nal(7, 20), pps = nal(8, 5), idr = nal(5, 100);
    Bytes frame = withStartCode(sps);
    for (auto& part : {withStartCode(pps), withStartCode(idr, false)}) frame.insert(frame.end(), part.begin(), part.end());
    codec_data_h264 cd{};
    EXPECT_EQ(rtsp_codec_data_parse_from_frame_h264(frame.data(), (int)frame.size(), &cd), 1);
    EXPECT_EQ(Bytes(cd.sps, cd.sps + cd.sps_len), sps);
    EXPECT_EQ(Bytes(cd.pps, cd.pps + cd.pps_len), pps);

    // An oversized set is left out rather than cut; a changed one replaces the old.
    codec_data_h264 big{};
    // An 80-byte SPS does not fit, so nothing is stored and 0 is returned. A different SPS
    // replaces the stored one and returns 1. Offering the same one again returns 0, since nothing
    // changed.
    Bytes longSps = nal(7, 80);
    EXPECT_EQ(rtsp_codec_data_update_h264(longSps.data(), 80, &big), 0);
    EXPECT_EQ(big.sps_len, 0u);
    Bytes other = nal(7, 20, 99);
    EXPECT_EQ(rtsp_codec_data_update_h264(other.data(), 20, &cd), 1);
    EXPECT_EQ(Bytes(cd.sps, cd.sps + cd.sps_len), other);
    EXPECT_EQ(rtsp_codec_data_update_h264(other.data(), 20, &cd), 0);
}

// profile-level-id is the SPS's bytes 1 to 3 in hex. sprop-parameter-sets is SPS and PPS in
// base64.
TEST(Utils, SdpLines) {
    codec_data_h264 cd{};
    Bytes sps = {0x67, 0x42, 0x00, 0x1e}, pps = {0x68, 0xce, 0x38, 0x80};
    memcpy(cd.sps, sps.data(), 4), cd.sps_len = 4;
    memcpy(cd.pps, pps.data(), 4), cd.pps_len = 4;
    char out[512];
    rtsp_sdp_h264(96, 90000, &cd, out, sizeof out);
    EXPECT_STREQ(out,
                 "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\n"
                 "a=fmtp:96 packetization-mode=1;profile-level-id=42001E;sprop-parameter-sets=Z0IAHg==,aM44gA==\r\n");
    // Too little room for the sets: the line keeps its other parts.
    int room = (int)strlen("m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\n"
                           "a=fmtp:96 packetization-mode=1\r\n") + 5;
    // The room covers the plain lines plus five bytes. The fmtp line is then written with
    // packetization-mode only.
    rtsp_sdp_h264(96, 90000, &cd, out, room);
    EXPECT_NE(strstr(out, "a=fmtp:96 packetization-mode=1\r\n"), nullptr) << out;
    EXPECT_EQ(strstr(out, "Z0IAHg"), nullptr);

    codec_data_aac aac{};
    uint8_t asc[2] = {0x12, 0x10};
    // AudioSpecificConfig 0x12 0x10: object type 2, frequency index 4 (44100 Hz), 2 channels.
    // config= repeats the two bytes in hex.
    ASSERT_EQ(rtsp_codec_data_parse_from_user_aac(asc, 2, &aac), 1);
    EXPECT_EQ(aac.sample_rate, 44100u);
    EXPECT_EQ(aac.channels, 2u);
    rtsp_sdp_aac(97, 44100, &aac, out, sizeof out);
    EXPECT_NE(strstr(out, "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"), nullptr);
    EXPECT_NE(strstr(out, ";config=1210\r\n"), nullptr);

    codec_data_g726 g726{};
    uint32_t rate = 32000;
    // The rate is read as a 4-byte integer in host order. 32000 maps to G726-32, and 12345 is no
    // G.726 rate.
    ASSERT_EQ(rtsp_codec_data_parse_from_user_g726((const uint8_t*)&rate, 4, &g726), 1);
    rtsp_sdp_g726(97, 8000, &g726, out, sizeof out);
    EXPECT_NE(strstr(out, "a=rtpmap:97 G726-32/8000/1\r\n"), nullptr);
    rate = 12345;
    EXPECT_EQ(rtsp_codec_data_parse_from_user_g726((const uint8_t*)&rate, 4, &g726), -1);
}

TEST(Utils, AacConfigFromAdts) {
    // ADTS: AAC LC (profile 1), 48000 Hz (index 3), 2 channels, frame length 20.
    Bytes adts = {0xFF, 0xF1, 0x4C, 0x80, 0x02, 0x80, 0x00};
    adts.resize(20, 0);
    codec_data_aac cd{};
    // ADTS profile 1 becomes object type 2, with index 3 and 2 channels. That packs as 00010 0011
    // 0010 000, giving 0x11 0x90. A second parse of the same header returns 0 because nothing
    // changed.
    ASSERT_EQ(rtsp_codec_data_parse_from_frame_aac(adts.data(), (int)adts.size(), &cd), 1);
    EXPECT_EQ(cd.sample_rate, 48000u);
    EXPECT_EQ(cd.channels, 2u);
    EXPECT_EQ(cd.audio_specific_config[0], 0x11);
    EXPECT_EQ(cd.audio_specific_config[1], 0x90);
    EXPECT_EQ(rtsp_codec_data_parse_from_frame_aac(adts.data(), (int)adts.size(), &cd), 0);
}

// A frame through rtsp_tx_video comes back byte for byte from its queued packets.
TEST(RtspTxVideo, QueuedPacketsRebuildTheFrame) {
    // A session with no socket, used only to fill its queues. The SEI gets a three-byte start code
    // and the others get four. The 150000-byte IDR spreads over many FU-A packets.
    rtsp_demo demo{};
    demo.sockfd = -1;
    rtsp_session* s = rtsp_new_session(&demo, "/live");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(rtsp_set_video(s, RTSP_CODEC_ID_VIDEO_H264, nullptr, 0), 0);
    std::vector<Bytes> nals = {nal(7, 25), nal(8, 4), nal(6, 700), nal(5, 150000, 7)};
    for (int round = 0; round < 3; round++) {
        Bytes frame;
        for (auto& n : nals) {
            Bytes sc = withStartCode(n, n[0] != (0x60 | 6));
            frame.insert(frame.end(), sc.begin(), sc.end());
        }
        int before = streamq_tail(s->vstreamq);
        ASSERT_EQ(rtsp_tx_video(s, frame.data(), (int)frame.size(), 1000000), (int)frame.size());
        std::vector<Bytes> pkts;
        // Walks from the tail before the call to the tail after it, visiting only this frame's
        // packets. Sequence numbers must rise by one across the whole frame.
        for (int i = before; i != streamq_tail(s->vstreamq); i = streamq_next(s->vstreamq, i)) {
            uint8_t* p;
            int* len;
            streamq_query(s->vstreamq, i, &p, &len);
            ASSERT_LE(*len, 1456);
            pkts.emplace_back(p, p + *len);
        }
        EXPECT_EQ(depacketizeH264(pkts), nals);
        for (size_t i = 1; i < pkts.size(); i++)
            EXPECT_EQ((uint16_t)(pkts[i][2] << 8 | pkts[i][3]), (uint16_t)(pkts[i - 1][2] << 8 | pkts[i - 1][3]) + 1);
    }
    // The SPS found in the frame is kept as codec data. A null, empty frame sends nothing and
    // returns 0.
    EXPECT_EQ(s->vcodec_data.h264.sps_len, 25u);
    EXPECT_EQ(rtsp_tx_video(s, nullptr, 0, 0), 0);
    rtsp_del_session(s);
}

// G.711 and G.726 mark the first packet of the stream, wherever its random
// sequence number starts, and only that one.
TEST(RtspTxAudio, MarkerOnTheFirstPacketOfTheStream) {
    rtsp_demo demo{};
    demo.sockfd = -1;
    rtsp_session* s = rtsp_new_session(&demo, "/live");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(rtsp_set_audio(s, RTSP_CODEC_ID_AUDIO_G711A, nullptr, 0), 0);
    // 3000 bytes make three packets a frame. Frames are 20000 µs apart.
    Bytes pcm(3000, 0xD5);  // three packets a frame
    std::vector<bool> markers;
    for (int frame = 0; frame < 3; frame++) {
        int before = streamq_tail(s->astreamq);
        ASSERT_EQ(rtsp_tx_audio(s, pcm.data(), (int)pcm.size(), 1000000 + frame * 20000), (int)pcm.size());
        for (int i = before; i != streamq_tail(s->astreamq); i = streamq_next(s->astreamq, i)) {
            uint8_t* p;
            int* len;
            streamq_query(s->astreamq, i, &p, &len);
            markers.push_back((p[1] & 0x80) != 0);
        }
    }
    ASSERT_EQ(markers.size(), 9u);
    EXPECT_TRUE(markers[0]);
    // Across nine packets in three frames, only the very first is marked.
    EXPECT_EQ(std::count(markers.begin(), markers.end(), true), 1);
    rtsp_del_session(s);
}

}  // namespace
