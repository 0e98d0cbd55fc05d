/*
 * Packs one H.264 or H.265 NAL unit, or one G.711, G.726 or AAC frame, into RTP packets in
 * caller-supplied buffers. Each packet advances the encoder's sequence number by one. Video goes
 * out whole when it fits; otherwise one shared routine builds fragmentation units. Audio is cut
 * into payload-sized pieces, with AAC placed behind a four-byte AU header section. Every packet of
 * a call gets the same 12-byte header layout and one time stamp derived from the frame's
 * microsecond time.
 */
#include "rtp_enc.h"

#include <string.h>

// Example: ts_us 2,500,000 at 90000 Hz gives 2 * 90000 + 500000 * 90000 / 1000000 = 225000. The
// cast wraps the result modulo 2^32.
uint32_t rtp_timestamp(uint64_t ts_us, uint32_t clock) {
    // Split so the product cannot overflow 64 bits even for very long uptimes.
    uint64_t sec = ts_us / 1000000u, frac = ts_us % 1000000u;
    return (uint32_t)(sec * clock + frac * clock / 1000000u);
}

// 0x80 is version 2 with no padding, extension or CSRCs. Byte 1 holds the marker bit above the
// 7-bit payload type. Sequence number, time stamp and SSRC follow, big-endian.
static void put_header(uint8_t* p, const struct rtp_enc* e, bool marker, uint32_t ts) {
    p[0] = 0x80;
    p[1] = (uint8_t)((marker ? 0x80 : 0) | (e->pt & 0x7F));
    p[2] = (uint8_t)(e->seq >> 8);
    p[3] = (uint8_t)e->seq;
    p[4] = (uint8_t)(ts >> 24);
    p[5] = (uint8_t)(ts >> 16);
    p[6] = (uint8_t)(ts >> 8);
    p[7] = (uint8_t)ts;
    p[8] = (uint8_t)(e->ssrc >> 24);
    p[9] = (uint8_t)(e->ssrc >> 16);
    p[10] = (uint8_t)(e->ssrc >> 8);
    p[11] = (uint8_t)e->ssrc;
}

static bool bad_args(const struct rtp_enc* e, const uint8_t* data, int len, uint8_t** pkts, int* sizes, int count) {
    return !e || !data || len <= 0 || !pkts || !sizes || count <= 0;
}

// The 3-byte form is tested first. A 4-byte start code never matches it, because its third byte is
// 0, so it reaches the second test. Input with no start code is left as it is.
static void skip_start_code(const uint8_t** data, int* len) {
    if (*len >= 3 && (*data)[0] == 0 && (*data)[1] == 0 && (*data)[2] == 1) {
        *data += 3;
        *len -= 3;
    } else if (*len >= 4 && (*data)[0] == 0 && (*data)[1] == 0 && (*data)[2] == 0 && (*data)[3] == 1) {
        *data += 4;
        *len -= 4;
    }
}

// Shared by H.264 (hdr 1 byte, FU type 28) and H.265 (hdr 2 bytes, FU type 49).
static int enc_nal(struct rtp_enc* e, const uint8_t* data, int len, uint64_t ts_us, uint8_t** pkts, int* sizes,
                   int count, int hdr_len) {
    if (bad_args(e, data, len, pkts, sizes, count)) return -1;
    skip_start_code(&data, &len);
    if (len < hdr_len) return -1;
    uint32_t ts = rtp_timestamp(ts_us, e->sample_rate);
    const int fu_over = RTP_HEADER_SIZE + hdr_len + 1;  // RTP header, FU indicator/payload header, FU header
    // Returns 0, not -1, when the first buffer cannot hold a header and one byte: nothing was
    // written.
    if (!pkts[0] || sizes[0] <= RTP_HEADER_SIZE) return 0;
    // Example: with sizes[0] = 1456, a NAL unit of up to 1444 bytes goes out whole in one packet
    // carrying the marker bit.
    if (len <= sizes[0] - RTP_HEADER_SIZE) {
        put_header(pkts[0], e, true, ts);
        memcpy(pkts[0] + RTP_HEADER_SIZE, data, (size_t)len);
        sizes[0] = RTP_HEADER_SIZE + len;
        e->seq++;
        return 1;
    }
    uint8_t h0 = data[0], h1 = hdr_len > 1 ? data[1] : 0;
    uint8_t type = hdr_len == 1 ? (h0 & 0x1F) : ((h0 >> 1) & 0x3F);
    data += hdr_len;
    len -= hdr_len;
    int n = 0;
    bool first = true;
    // Example, H.264 with 1456-byte buffers: room is 1442, so 2999 payload bytes become fragments
    // of 1442, 1442 and 115. Filling ends when buffers run out, and the result counts only the
    // packets written.
    while (len > 0 && n < count && pkts[n] && sizes[n] > fu_over) {
        int room = sizes[n] - fu_over;
        bool last = !first && len <= room;
        // The single-packet case was taken above, so the first fragment never
        // holds the whole rest and start and end bits never share a packet.
        int chunk = last ? len : (len < room ? len : room);
        uint8_t* p = pkts[n];
        put_header(p, e, last, ts);
        // Start bit 0x80 on the first fragment, end bit 0x40 on the last, original NAL type below
        // them. Only the last fragment also gets the RTP marker.
        uint8_t fu_header = (uint8_t)(type | (first ? 0x80 : 0) | (last ? 0x40 : 0));
        if (hdr_len == 1) {
            p[12] = (uint8_t)((h0 & 0xE0) | 28);
            p[13] = fu_header;
        } else {
            // Keeps the forbidden bit and the layer-id high bit, puts type 49 in bits 1 to 6, and
            // repeats the second header byte unchanged.
            p[12] = (uint8_t)((h0 & 0x81) | (49 << 1));
            p[13] = h1;
            p[14] = fu_header;
        }
        memcpy(p + fu_over, data, (size_t)chunk);
        sizes[n] = fu_over + chunk;
        data += chunk;
        len -= chunk;
        e->seq++;
        n++;
        first = false;
    }
    return n;
}

int rtp_enc_h264(struct rtp_enc* e, const uint8_t* data, int len, uint64_t ts_us, uint8_t** pkts, int* sizes, int count) {
    return enc_nal(e, data, len, ts_us, pkts, sizes, count, 1);
}

int rtp_enc_h265(struct rtp_enc* e, const uint8_t* data, int len, uint64_t ts_us, uint8_t** pkts, int* sizes, int count) {
    return enc_nal(e, data, len, ts_us, pkts, sizes, count, 2);
}

int rtp_enc_g711(struct rtp_enc* e, const uint8_t* data, int len, uint64_t ts_us, uint8_t** pkts, int* sizes, int count) {
    if (bad_args(e, data, len, pkts, sizes, count)) return -1;
    uint32_t ts = rtp_timestamp(ts_us, e->sample_rate);
    int n = 0;
    while (len > 0 && n < count && pkts[n] && sizes[n] > RTP_HEADER_SIZE) {
        int room = sizes[n] - RTP_HEADER_SIZE;
        int chunk = len < room ? len : room;
        // The marker is set only on the packet whose sequence number equals first_seq.
        put_header(pkts[n], e, e->seq == e->first_seq, ts);
        memcpy(pkts[n] + RTP_HEADER_SIZE, data, (size_t)chunk);
        sizes[n] = RTP_HEADER_SIZE + chunk;
        data += chunk;
        len -= chunk;
        e->seq++;
        n++;
    }
    return n;
}

int rtp_enc_g726(struct rtp_enc* e, const uint8_t* data, int len, uint64_t ts_us, uint8_t** pkts, int* sizes, int count) {
    return rtp_enc_g711(e, data, len, ts_us, pkts, sizes, count);
}

int rtp_enc_aac(struct rtp_enc* e, const uint8_t* data, int len, uint64_t ts_us, uint8_t** pkts, int* sizes, int count) {
    if (bad_args(e, data, len, pkts, sizes, count)) return -1;
    // A leading 0xFFF sync pattern marks a 7-byte ADTS header. It is dropped, so only the raw
    // access unit is sent.
    if (len >= 7 && data[0] == 0xFF && data[1] >= 0xF0) {
        data += 7;
        len -= 7;
    }
    if (len <= 0) return -1;
    const int au_size = len;
    uint32_t ts = rtp_timestamp(ts_us, e->sample_rate);
    int n = 0;
    while (len > 0 && n < count && pkts[n] && sizes[n] > 16) {
        int room = sizes[n] - 16;
        bool last = len <= room;
        int chunk = last ? len : room;
        uint8_t* p = pkts[n];
        put_header(p, e, last, ts);
        p[12] = 0x00;
        // The 16-bit AU-headers-length, then one AU header: the 13-bit size of the whole access
        // unit and a 3-bit index of 0. Example: au_size 300 gives bytes 0x09 and 0x60. Every
        // fragment repeats the full size.
        p[13] = 0x10;
        p[14] = (uint8_t)((au_size >> 5) & 0xFF);
        p[15] = (uint8_t)((au_size << 3) & 0xFF);
        memcpy(p + 16, data, (size_t)chunk);
        sizes[n] = 16 + chunk;
        data += chunk;
        len -= chunk;
        e->seq++;
        n++;
    }
    return n;
}
