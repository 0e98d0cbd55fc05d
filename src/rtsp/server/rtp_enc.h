// RTP packetizers: one call turns one NAL unit or audio frame into RTP packets
// written into the caller's buffers.
#pragma once

#include <stdint.h>

#define RTP_HEADER_SIZE 12
#define RTP_MAX_PKTSIZ 1456

struct rtp_enc {
    uint8_t pt;
    uint16_t seq;
    uint32_t ssrc;
    uint32_t sample_rate;
    // The stream's first sequence number. Sequence numbers start at a random
    // value, so "the first packet of the stream" is the one carrying this
    // number (and again whenever the count comes round to it).
    uint16_t first_seq;
};

// Each packetizer: data of len bytes at the time ts_us; pkts[i] with room
// sizes[i] for i < count. Filling stops at the first NULL buffer or a buffer
// too small for a header and a payload byte. On return sizes[i] holds the
// length of each packet written. Result: packets written, or -1 for a missing
// argument or an empty input.
int rtp_enc_h264(struct rtp_enc* e, const uint8_t* data, int len, uint64_t ts_us, uint8_t** pkts, int* sizes, int count);
int rtp_enc_h265(struct rtp_enc* e, const uint8_t* data, int len, uint64_t ts_us, uint8_t** pkts, int* sizes, int count);
int rtp_enc_g711(struct rtp_enc* e, const uint8_t* data, int len, uint64_t ts_us, uint8_t** pkts, int* sizes, int count);
int rtp_enc_g726(struct rtp_enc* e, const uint8_t* data, int len, uint64_t ts_us, uint8_t** pkts, int* sizes, int count);
int rtp_enc_aac(struct rtp_enc* e, const uint8_t* data, int len, uint64_t ts_us, uint8_t** pkts, int* sizes, int count);

// The 32-bit RTP time stamp of a time in microseconds at a clock rate.
uint32_t rtp_timestamp(uint64_t ts_us, uint32_t clock);
