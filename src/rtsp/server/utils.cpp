/*
 * Helpers for the RTSP server: base64 encoding, scanning Annex B byte streams for NAL units and
 * ADTS data for AAC headers, and capturing H.264/H.265 parameter sets and AAC/G.726 settings into
 * codec_data records. The SDP writers read those records to build media sections. The parse and
 * update functions fill a record; the SDP functions only read it. Every SDP line goes through
 * append, which drops a line that does not fit whole, so the output always ends on a complete line
 * with a NUL.
 */
#include "utils.h"

#include <stdio.h>
#include <string.h>

#include "rtsp_log.h"

#define RTSP_LOG_UNIT "utils"

static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char* rtsp_base64_encode(char* out, size_t out_size, const uint8_t* data, size_t len) {
    // Rejects a missing output, missing data with a non-zero length, and lengths above a fixed
    // bound.
    if (!out || (!data && len) || len > 0x3FFFFFFEu) return NULL;
    // Each started group of 3 bytes becomes 4 characters, plus the NUL. For example, len 5 gives
    // (7 / 3) * 4 + 1 = 9.
    size_t need = (len + 2) / 3 * 4 + 1;
    if (need > out_size) return NULL;
    char* p = out;
    size_t i = 0;
    // Each full 3-byte group is read as 24 bits and split into four 6-bit table indexes.
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8 | data[i + 2];
        *p++ = kBase64[v >> 18];
        *p++ = kBase64[(v >> 12) & 0x3F];
        *p++ = kBase64[(v >> 6) & 0x3F];
        *p++ = kBase64[v & 0x3F];
    }
    // One leftover byte gives two characters and "=="; two leftover bytes give three characters
    // and "=".
    if (len - i == 1) {
        uint32_t v = (uint32_t)data[i] << 16;
        *p++ = kBase64[v >> 18];
        *p++ = kBase64[(v >> 12) & 0x3F];
        *p++ = '=';
        *p++ = '=';
    } else if (len - i == 2) {
        uint32_t v = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8;
        *p++ = kBase64[v >> 18];
        *p++ = kBase64[(v >> 12) & 0x3F];
        *p++ = kBase64[(v >> 6) & 0x3F];
        *p++ = '=';
    }
    *p = '\0';
    return out;
}

// Length of the start code at p (3 or 4), or 0.
static int start_code_len(const uint8_t* p, int left) {
    // The 4-byte form is tested first, so 00 00 00 01 is not reported as a 3-byte code one byte
    // later.
    if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    return 0;
}

// Position of the next start code at or after from, or -1. memchr finds the
// candidates, so the common case runs at memory speed.
static int next_start_code(const uint8_t* data, int len, int from, int* sc_len) {
    int i = from;
    while (i + 3 <= len) {
        // A 01 can only end a start code at least two bytes into the search, so memchr starts at i
        // + 2.
        const uint8_t* one = (const uint8_t*)memchr(data + i + 2, 1, (size_t)(len - i - 2));
        if (!one) return -1;
        int pos = (int)(one - data) - 2;  // candidate 00 00 01 ending at `one`
        if (data[pos] == 0 && data[pos + 1] == 0) {
            // The zero before the candidate counts only if it lies after from, so a byte before
            // the search start never widens the code.
            if (pos > from && data[pos - 1] == 0) {
                *sc_len = 4;
                return pos - 1;
            }
            *sc_len = 3;
            return pos;
        }
        // The 01 had no 00 00 before it, so the scan resumes one byte past the candidate.
        i = pos + 1;
    }
    return -1;
}

// Returns the first start code in data. The length runs from that code, start code included, up to
// the next start code or the end of data.
const uint8_t* rtsp_find_nal(const uint8_t* data, int len, int* nal_len) {
    if (!data || len < 3) return NULL;
    int sc = 0;
    int start = next_start_code(data, len, 0, &sc);
    if (start < 0) return NULL;
    int body = start + sc;
    // A start code at the very end, with no NAL bytes after it, is not reported.
    if (body >= len) return NULL;
    int sc2 = 0;
    // Searching from body keeps the current start code from being found again.
    int end = next_start_code(data, len, body, &sc2);
    if (end < 0) end = len;
    if (nal_len) *nal_len = end - start;
    return data + start;
}

const uint8_t* rtsp_find_adts(const uint8_t* data, int len, int* frame_len) {
    if (!data) return NULL;
    for (int i = 0; i + 7 <= len; i++) {
        const uint8_t* p = data + i;
        // An ADTS header begins with twelve set bits.
        if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) continue;
        // The 13-bit frame length spans bytes 3 to 5 and includes the 7-byte header.
        int n = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
        // The first header that looks like a sync ends the search. A frame longer than the
        // remaining data, or shorter than a header, gives NULL instead of scanning on.
        if (len - i < n || n < 7) return NULL;
        if (frame_len) *frame_len = n;
        return p;
    }
    return NULL;
}

// Stores one parameter set unless it is too long for its field.
static int store_param(uint8_t* field, uint32_t* field_len, const uint8_t* nal, int len) {
    // An empty or too-long set clears the field. Update callers see that through the changed
    // length.
    if (len <= 0 || len > RTSP_PARAM_SET_MAX) {
        *field_len = 0;
        return 0;
    }
    // Identical content returns 0, so callers count only real changes.
    if ((int)*field_len == len && memcmp(field, nal, (size_t)len) == 0) return 0;
    memcpy(field, nal, (size_t)len);
    *field_len = (uint32_t)len;
    return 1;
}

// Calls fn for each NAL unit (start code removed) while want() says so.
template <typename Fn>
static void walk_nals(const uint8_t* data, int len, Fn&& fn) {
    const uint8_t* p = data;
    int left = len;
    while (left >= 4) {
        int n = 0;
        const uint8_t* nal = rtsp_find_nal(p, left, &n);
        if (!nal) break;
        // The start code length is measured again so it can be stripped before fn sees the NAL.
        int sc = start_code_len(nal, n);
        if (!fn(nal + sc, n - sc)) break;
        // Advance to the next start code, which is where this NAL ends.
        left -= (int)(nal + n - p);
        p = nal + n;
    }
}

int rtsp_codec_data_parse_from_user_h264(const uint8_t* data, int len, struct codec_data_h264* cd) {
    if (!data || !cd) return 0;
    int taken = 0;
    walk_nals(data, len, [&](const uint8_t* nal, int n) {
        // Only the first SPS and PPS are taken. A set already in cd is kept, and the walk stops
        // once both are present.
        if (cd->sps_len && cd->pps_len) return false;
        if (n < 1) return true;
        // The H.264 nal_unit_type is the low 5 bits: 7 is an SPS and 8 is a PPS.
        int type = nal[0] & 0x1F;
        if (type == 7 && !cd->sps_len) {
            if (store_param(cd->sps, &cd->sps_len, nal, n)) taken++;
            rtsp_dbg("sps %d", n);
        } else if (type == 8 && !cd->pps_len) {
            if (store_param(cd->pps, &cd->pps_len, nal, n)) taken++;
            rtsp_dbg("pps %d", n);
        }
        return true;
    });
    // Returns 1 only when both sets were newly stored by this call. If cd already held both, the
    // walk stops at once and 0 is returned.
    return taken >= 2 ? 1 : 0;
}

int rtsp_codec_data_parse_from_frame_h264(const uint8_t* data, int len, struct codec_data_h264* cd) {
    return rtsp_codec_data_parse_from_user_h264(data, len, cd);
}

int rtsp_codec_data_parse_from_user_h265(const uint8_t* data, int len, struct codec_data_h265* cd) {
    if (!data || !cd) return 0;
    int taken = 0;
    walk_nals(data, len, [&](const uint8_t* nal, int n) {
        if (cd->vps_len && cd->sps_len && cd->pps_len) return false;
        if (n < 2) return true;
        // The H.265 NAL type is bits 1 to 6 of the first byte: 32 is a VPS, 33 an SPS and 34 a
        // PPS.
        int type = (nal[0] >> 1) & 0x3F;
        if (type == 32 && !cd->vps_len) {
            if (store_param(cd->vps, &cd->vps_len, nal, n)) taken++;
            rtsp_dbg("vps %d", n);
        } else if (type == 33 && !cd->sps_len) {
            if (store_param(cd->sps, &cd->sps_len, nal, n)) taken++;
            rtsp_dbg("sps %d", n);
        } else if (type == 34 && !cd->pps_len) {
            if (store_param(cd->pps, &cd->pps_len, nal, n)) taken++;
            rtsp_dbg("pps %d", n);
        }
        return true;
    });
    // All three sets must be newly stored in this call.
    return taken >= 3 ? 1 : 0;
}

int rtsp_codec_data_parse_from_frame_h265(const uint8_t* data, int len, struct codec_data_h265* cd) {
    return rtsp_codec_data_parse_from_user_h265(data, len, cd);
}

int rtsp_codec_data_update_h264(const uint8_t* nal, int len, struct codec_data_h264* cd) {
    if (!nal || len < 1 || !cd) return 0;
    int type = nal[0] & 0x1F;
    uint32_t before;
    if (type == 7) {
        before = cd->sps_len;
        int changed = store_param(cd->sps, &cd->sps_len, nal, len);
        if (changed) rtsp_dbg("sps %d", len);
        // Also reports a change when store_param cleared the field. For example, with sps_len 20
        // and an SPS longer than RTSP_PARAM_SET_MAX, sps_len becomes 0 and 1 is returned.
        return changed || before != cd->sps_len;
    }
    if (type == 8) {
        before = cd->pps_len;
        int changed = store_param(cd->pps, &cd->pps_len, nal, len);
        if (changed) rtsp_dbg("pps %d", len);
        return changed || before != cd->pps_len;
    }
    return 0;
}

int rtsp_codec_data_update_h265(const uint8_t* nal, int len, struct codec_data_h265* cd) {
    if (!nal || len < 2 || !cd) return 0;
    int type = (nal[0] >> 1) & 0x3F;
    uint8_t* field;
    uint32_t* field_len;
    const char* name;
    if (type == 32) {
        field = cd->vps, field_len = &cd->vps_len, name = "vps";
    } else if (type == 33) {
        field = cd->sps, field_len = &cd->sps_len, name = "sps";
    } else if (type == 34) {
        field = cd->pps, field_len = &cd->pps_len, name = "pps";
    } else {
        return 0;
    }
    uint32_t before = *field_len;
    int changed = store_param(field, field_len, nal, len);
    if (changed) rtsp_dbg("%s %d", name, len);
    return changed || before != *field_len;
}

int rtsp_codec_data_parse_from_user_g726(const uint8_t* data, int len, struct codec_data_g726* cd) {
    if (!data || !cd || len != 4) {
        rtsp_err("bit rate invalid");
        return -1;
    }
    uint32_t rate;
    // The four bytes are read in host byte order.
    memcpy(&rate, data, 4);
    if (rate != 16000 && rate != 24000 && rate != 32000 && rate != 40000) {
        rtsp_err("bit rate invalid");
        return -1;
    }
    cd->bit_rate = rate;
    return 1;
}

static const uint32_t kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

uint32_t rtsp_aac_sample_rate(unsigned index) { return index <= 12 ? kAacRates[index] : 0; }

static int store_aac(struct codec_data_aac* cd, uint8_t b0, uint8_t b1) {
    // The sampling-frequency index is the low 3 bits of b0 and the top bit of b1. The channel
    // configuration is the next 4 bits of b1.
    unsigned index = ((b0 & 0x07u) << 1) | (b1 >> 7);
    unsigned channels = (b1 >> 3) & 0x0F;
    if (index > 12) {
        rtsp_err("audio specific config invalid");
        return -1;
    }
    cd->audio_specific_config[0] = b0;
    cd->audio_specific_config[1] = b1;
    cd->audio_specific_config_len = 2;
    cd->sample_rate = kAacRates[index];
    // Channel configuration 7 stands for 8 channels.
    cd->channels = channels == 7 ? 8 : channels;
    rtsp_dbg("config=%02X%02X sample_rate=%d channels=%d", b0, b1, (int)cd->sample_rate, (int)cd->channels);
    return 1;
}

int rtsp_codec_data_parse_from_user_aac(const uint8_t* data, int len, struct codec_data_aac* cd) {
    if (!data || !cd || len != 2) {
        rtsp_err("audio specific config invalid");
        return -1;
    }
    return store_aac(cd, data[0], data[1]);
}

int rtsp_codec_data_parse_from_frame_aac(const uint8_t* data, int len, struct codec_data_aac* cd) {
    if (!cd) return -1;
    // An existing 2-byte config is kept and the frame is not parsed.
    if (cd->audio_specific_config_len == 2) return 0;
    int n = 0;
    const uint8_t* h = rtsp_find_adts(data, len, &n);
    if (!h) {
        rtsp_err("find adts header failed");
        return -1;
    }
    // The ADTS profile is the object type minus one, hence profile + 1 below. For example, profile
    // 1, index 4 and 2 channels give b0 = 0x12 and b1 = 0x10.
    unsigned profile = h[2] >> 6;
    unsigned index = (h[2] >> 2) & 0x0F;
    unsigned channels = ((h[2] & 0x01u) << 2) | (h[3] >> 6);
    if (index > 12) {
        rtsp_err("audio specific config invalid");
        return -1;
    }
    uint8_t b0 = (uint8_t)(((profile + 1) << 3) | (index >> 1));
    uint8_t b1 = (uint8_t)(((index & 1) << 7) | (channels << 3));
    return store_aac(cd, b0, b1);
}

// Appends formatted text; keeps *used unchanged when it does not fit.
static bool append(char* out, int room, int* used, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
#include <stdarg.h>
static bool append(char* out, int room, int* used, const char* fmt, ...) {
    // A full buffer takes nothing more.
    if (*used >= room) return false;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out + *used, (size_t)(room - *used), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it needed. A value at or above the room left means truncation,
    // so the partial text is cut back at the old end.
    if (n < 0 || n >= room - *used) {
        out[*used] = '\0';
        return false;
    }
    *used += n;
    return true;
}

// base64 of a parameter set into text, or "" when it does not fit.
static const char* b64_or_empty(char* text, size_t size, const uint8_t* data, uint32_t len) {
    if (!rtsp_base64_encode(text, size, data, len)) text[0] = '\0';
    return text;
}

int rtsp_sdp_h264(int pt, int clock, const struct codec_data_h264* cd, char* out, int room) {
    if (!out || room <= 0) return 0;
    int used = 0;
    out[0] = '\0';
    if (!append(out, room, &used, "m=video 0 RTP/AVP %d\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:%d H264/%d\r\n", pt, pt, clock))
        return used;
    // profile_idc, constraint flags and level_idc: the SPS bytes after its
    // NAL header.
    char plid[32] = "";
    // The three bytes that follow the SPS NAL header need sps_len of at least 4.
    if (cd && cd->sps_len >= 4)
        snprintf(plid, sizeof plid, ";profile-level-id=%02X%02X%02X", cd->sps[1], cd->sps[2], cd->sps[3]);
    if (cd && cd->sps_len && cd->pps_len) {
        // Each set is encoded into what is left of the caller's buffer; one
        // that does not fit there is left out whole.
        char sps[RTSP_PARAM_SET_MAX * 2], pps[RTSP_PARAM_SET_MAX * 2];
        b64_or_empty(sps, sizeof sps, cd->sps, cd->sps_len);
        b64_or_empty(pps, sizeof pps, cd->pps, cd->pps_len);
        // The fallbacks run in order: both sets, SPS only, PPS only, no sets, then no
        // profile-level-id. Each one is tried only if the longer line did not fit.
        if (append(out, room, &used, "a=fmtp:%d packetization-mode=1%s;sprop-parameter-sets=%s,%s\r\n", pt, plid, sps,
                   pps))
            return used;
        if (append(out, room, &used, "a=fmtp:%d packetization-mode=1%s;sprop-parameter-sets=%s,\r\n", pt, plid, sps))
            return used;
        if (append(out, room, &used, "a=fmtp:%d packetization-mode=1%s;sprop-parameter-sets=,%s\r\n", pt, plid, pps))
            return used;
    }
    if (append(out, room, &used, "a=fmtp:%d packetization-mode=1%s\r\n", pt, plid)) return used;
    append(out, room, &used, "a=fmtp:%d packetization-mode=1\r\n", pt);
    return used;
}

int rtsp_sdp_h265(int pt, int clock, const struct codec_data_h265* cd, char* out, int room) {
    if (!out || room <= 0) return 0;
    int used = 0;
    out[0] = '\0';
    // If the header lines do not fit, out is left empty and 0 is returned.
    if (!append(out, room, &used, "m=video 0 RTP/AVP %d\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:%d H265/%d\r\n", pt, pt, clock))
        return used;
    if (cd && cd->vps_len && cd->sps_len && cd->pps_len) {
        char vps[RTSP_PARAM_SET_MAX * 2], sps[RTSP_PARAM_SET_MAX * 2], pps[RTSP_PARAM_SET_MAX * 2];
        // There is no fallback. If this line does not fit, the section ends after a=rtpmap.
        append(out, room, &used, "a=fmtp:%d sprop-vps=%s;sprop-sps=%s;sprop-pps=%s\r\n", pt,
               b64_or_empty(vps, sizeof vps, cd->vps, cd->vps_len), b64_or_empty(sps, sizeof sps, cd->sps, cd->sps_len),
               b64_or_empty(pps, sizeof pps, cd->pps, cd->pps_len));
    }
    return used;
}

static int sdp_audio(int pt, char* out, int room, const char* rtpmap_fmt, int a, int b) {
    if (!out || room <= 0) return 0;
    int used = 0;
    out[0] = '\0';
    if (!append(out, room, &used, "m=audio 0 RTP/AVP %d\r\nc=IN IP4 0.0.0.0\r\n", pt)) return used;
    char line[96];
    // PCMA and PCMU formats use two conversions, so their extra argument is ignored.
    snprintf(line, sizeof line, rtpmap_fmt, pt, a, b);
    append(out, room, &used, "%s\r\n", line);
    return used;
}

int rtsp_sdp_pcma(int pt, int clock, char* out, int room) {
    return sdp_audio(pt, out, room, "a=rtpmap:%d PCMA/%d/1", clock, 0);
}

int rtsp_sdp_pcmu(int pt, int clock, char* out, int room) {
    return sdp_audio(pt, out, room, "a=rtpmap:%d PCMU/%d/1", clock, 0);
}

int rtsp_sdp_g726(int pt, int clock, const struct codec_data_g726* cd, char* out, int room) {
    // With no bit rate this defaults to 32 kbps. A bit_rate of 24000 gives "G726-24/clock/1".
    int kbps = (cd && cd->bit_rate) ? (int)(cd->bit_rate / 1000) : 32;
    return sdp_audio(pt, out, room, "a=rtpmap:%d G726-%d/%d/1", kbps, clock);
}

int rtsp_sdp_aac(int pt, int clock, const struct codec_data_aac* cd, char* out, int room) {
    // Without codec data, the rtpmap uses 44100 Hz and 2 channels.
    int rate = (cd && cd->sample_rate) ? (int)cd->sample_rate : 44100;
    int channels = (cd && cd->channels) ? (int)cd->channels : 2;
    int used = sdp_audio(pt, out, room, "a=rtpmap:%d MPEG4-GENERIC/%d/%d", rate, channels);
    // 0 means even the m= line did not fit, so no fmtp is tried.
    if (used == 0) return 0;
    // config is the two AudioSpecificConfig bytes written in hex.
    if (cd && cd->audio_specific_config_len == 2) {
        append(out, room, &used,
               "a=fmtp:%d profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
               "config=%02X%02X\r\n",
               pt, cd->audio_specific_config[0], cd->audio_specific_config[1]);
    } else {
        append(out, room, &used,
               "a=fmtp:%d profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3\r\n", pt);
    }
    return used;
}
