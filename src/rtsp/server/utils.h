// Codec data and SDP helpers of the RTSP server library: base64, start-code
// and ADTS search, parameter-set parsing, SDP media lines. Plain functions
// without state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define RTSP_CODEC_ID_NONE 0
#define RTSP_CODEC_ID_VIDEO_H264 1
#define RTSP_CODEC_ID_VIDEO_H265 2
#define RTSP_CODEC_ID_AUDIO_G711A 16385
#define RTSP_CODEC_ID_AUDIO_G711U 16386
#define RTSP_CODEC_ID_AUDIO_G726 16387
#define RTSP_CODEC_ID_AUDIO_AAC 16388

#define RTSP_PARAM_SET_MAX 64

struct codec_data_h264 {
    uint8_t sps[RTSP_PARAM_SET_MAX];
    uint8_t pps[RTSP_PARAM_SET_MAX];
    uint32_t sps_len;  // 0 = unknown
    uint32_t pps_len;
};

struct codec_data_h265 {
    uint8_t vps[RTSP_PARAM_SET_MAX];
    uint8_t sps[RTSP_PARAM_SET_MAX];
    uint8_t pps[RTSP_PARAM_SET_MAX];
    uint32_t vps_len;
    uint32_t sps_len;
    uint32_t pps_len;
};

struct codec_data_g726 {
    uint32_t bit_rate;
};

struct codec_data_aac {
    uint8_t audio_specific_config[2];
    uint32_t audio_specific_config_len;  // 2 when present
    uint32_t sample_rate;
    uint32_t channels;
};

// Standard padded base64 into out (NUL-terminated); NULL when it does not fit.
char* rtsp_base64_encode(char* out, size_t out_size, const uint8_t* data, size_t len);

// The first start code (00 00 01 or 00 00 00 01) in data; *nal_len counts from
// it up to the next start code or the end. NULL when there is none, or when
// nothing follows it.
const uint8_t* rtsp_find_nal(const uint8_t* data, int len, int* nal_len);
// The first ADTS header with a whole frame after it; *frame_len is the frame's length.
const uint8_t* rtsp_find_adts(const uint8_t* data, int len, int* frame_len);

int rtsp_codec_data_parse_from_user_h264(const uint8_t* data, int len, struct codec_data_h264* cd);
int rtsp_codec_data_parse_from_frame_h264(const uint8_t* data, int len, struct codec_data_h264* cd);
int rtsp_codec_data_parse_from_user_h265(const uint8_t* data, int len, struct codec_data_h265* cd);
int rtsp_codec_data_parse_from_frame_h265(const uint8_t* data, int len, struct codec_data_h265* cd);
int rtsp_codec_data_parse_from_user_g726(const uint8_t* data, int len, struct codec_data_g726* cd);
int rtsp_codec_data_parse_from_user_aac(const uint8_t* data, int len, struct codec_data_aac* cd);
int rtsp_codec_data_parse_from_frame_aac(const uint8_t* data, int len, struct codec_data_aac* cd);

// Keeps the stored parameter sets in step with the stream: given one NAL unit
// (without start code), stores it when it is a parameter set that differs from
// the stored one. A set longer than the field is forgotten (length 0) rather
// than cut, so the SDP never carries a truncated one. Returns 1 when the
// stored data changed, else 0.
int rtsp_codec_data_update_h264(const uint8_t* nal, int len, struct codec_data_h264* cd);
int rtsp_codec_data_update_h265(const uint8_t* nal, int len, struct codec_data_h265* cd);

// SDP media lines; each returns the characters written (0 when nothing fits).
int rtsp_sdp_h264(int pt, int clock, const struct codec_data_h264* cd, char* out, int room);
int rtsp_sdp_h265(int pt, int clock, const struct codec_data_h265* cd, char* out, int room);
int rtsp_sdp_pcma(int pt, int clock, char* out, int room);
int rtsp_sdp_pcmu(int pt, int clock, char* out, int room);
int rtsp_sdp_g726(int pt, int clock, const struct codec_data_g726* cd, char* out, int room);
int rtsp_sdp_aac(int pt, int clock, const struct codec_data_aac* cd, char* out, int room);

// AAC sampling-frequency table lookup; 0 for an index above 12.
uint32_t rtsp_aac_sample_rate(unsigned index);
