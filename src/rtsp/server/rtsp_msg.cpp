/*
 * Parses RTSP messages out of a receive buffer and builds them back into bytes.
 * rtsp_msg_frame_size decides whether the buffer holds one complete text message (header block
 * plus Content-Length body) and rejects ones that cannot fit. rtsp_msg_parse_from_array then
 * splits the start line and header lines into an rtsp_msg_s, and also takes '$' interleaved
 * frames. Small code tables map methods, schemes, versions, transports, content types and status
 * codes to their texts and back. Each setter marks its header in the headers bitmask, and
 * rtsp_msg_build_to_array writes only headers whose bit is set. A body is a heap copy owned by the
 * message until rtsp_msg_free.
 */
#include "rtsp_msg.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "rtsp_log.h"

// Must be defined before the first rtsp_err or rtsp_warn below, since those macros expand to it
// where they are used.
#define RTSP_LOG_UNIT "rtsp_msg"

namespace {

// Pairs an enum code with its text on the wire; the tables below are searched both ways, by text
// prefix and by code.
struct code_text {
    int code;
    const char* text;
};

// Every table but kStatus ends in an entry with an empty text, which the lookups return when
// nothing matches. Method names are matched as prefixes of the start line.
const code_text kMethods[] = {
    {RTSP_MSG_METHOD_OPTIONS, "OPTIONS"},
    {RTSP_MSG_METHOD_DESCRIBE, "DESCRIBE"},
    {RTSP_MSG_METHOD_SETUP, "SETUP"},
    {RTSP_MSG_METHOD_PLAY, "PLAY"},
    {RTSP_MSG_METHOD_RECORD, "RECORD"},
    {RTSP_MSG_METHOD_PAUSE, "PAUSE"},
    {RTSP_MSG_METHOD_TEARDOWN, "TEARDOWN"},
    {RTSP_MSG_METHOD_ANNOUNCE, "ANNOUNCE"},
    {RTSP_MSG_METHOD_SET_PARAMETER, "SET_PARAMETER"},
    {RTSP_MSG_METHOD_GET_PARAMETER, "GET_PARAMETER"},
    {RTSP_MSG_METHOD_REDIRECT, "REDIRECT"},
    {RTSP_MSG_METHOD_BUTT, ""},
};
// The colon is part of each text, so the builder writes the scheme and then "//host" directly
// after it.
const code_text kSchemes[] = {
    {RTSP_MSG_URI_SCHEME_RTSPU, "rtspu:"},
    {RTSP_MSG_URI_SCHEME_RTSP, "rtsp:"},
    {RTSP_MSG_URI_SCHEME_BUTT, ""},
};
const code_text kVersions[] = {
    {RTSP_MSG_VERSION_1_0, "RTSP/1.0"},
    {RTSP_MSG_VERSION_BUTT, ""},
};
// Order matters here: by_prefix returns the first entry whose text starts the value, and "RTP/AVP"
// is a prefix of "RTP/AVP/TCP", so the longer text must come first or TCP would read as UDP.
const code_text kTransports[] = {
    {RTSP_MSG_TRANSPORT_TYPE_RTP_AVP_TCP, "RTP/AVP/TCP"},
    {RTSP_MSG_TRANSPORT_TYPE_RTP_AVP, "RTP/AVP"},
    {RTSP_MSG_TRANSPORT_TYPE_BUTT, ""},
};
// The codes double as bit positions in the accept mask that Accept headers are parsed into and
// built from.
const code_text kContentTypes[] = {
    {RTSP_MSG_CONTENT_TYPE_SDP, "application/sdp"},
    {RTSP_MSG_CONTENT_TYPE_RTSL, "application/rtsl"},
    {RTSP_MSG_CONTENT_TYPE_MHEG, "application/mheg"},
    {RTSP_MSG_CONTENT_TYPE_PARAMETERS, "text/parameters"},
    {RTSP_MSG_CONTENT_TYPE_BUTT, ""},
};
// Has no empty last entry, so text_of gives the last entry's phrase for a status not listed here.
const code_text kStatus[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {250, "Low on Storage Space"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {451, "Invalid parameter"},
    {452, "Illegal Conference Identifier"},
    {453, "Not Enough Bandwidth"},
    {454, "Session Not Found"},
    {455, "Method Not Valid In This State"},
    {456, "Header Field Not Valid"},
    {457, "Invalid Range"},
    {458, "Parameter Is Read-Only"},
    {459, "Aggregate Operation Not Allowed"},
    {460, "Only Aggregate Operation Allowed"},
    {461, "Unsupported Transport"},
    {462, "Destination Unreachable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "RTSP Version Not Supported"},
    {551, "Option not support"},
};

// Scans every entry but the last, comparing only strlen(text) characters, so text may follow the
// match. Example: "RTP/AVP/TCP;unicast" returns the TCP entry; "HTTP/1.1" in kVersions returns the
// last entry.
template <size_t N>
const code_text& by_prefix(const code_text (&table)[N], const char* s) {
    for (size_t i = 0; i + 1 < N; i++) {
        if (strncmp(s, table[i].text, strlen(table[i].text)) == 0) return table[i];
    }
    return table[N - 1];
}

// Exact match on the code over all entries, the last included; an unknown code yields the last
// entry's text.
template <size_t N>
const char* text_of(const code_text (&table)[N], int code) {
    for (size_t i = 0; i < N; i++) {
        if (table[i].code == code) return table[i].text;
    }
    return table[N - 1].text;
}

// Looks for needle within the first len bytes of hay (hay need not be NUL-terminated).
const char* find_in(const char* hay, int len, const char* needle) {
    // Rejects an empty needle and a window shorter than the needle before memmem, so callers only
    // ever get a real match inside the first len bytes.
    size_t n = strlen(needle);
    if (n == 0 || len < (int)n) return NULL;
    return (const char*)memmem(hay, (size_t)len, needle, n);
}

// A decimal or hexadecimal number at s; no sign, no overflow. *end is set past it.
bool parse_number(const char* s, int base, uint32_t* out, const char** end = NULL) {
    while (*s == ' ' || *s == '\t') s++;
    // Accumulating in 64 bits lets the check after each digit catch a value past 32 bits before it
    // could wrap. Example: "4294967296" fails on its last digit; "12ab" in base 10 gives 12 with
    // *end at 'a'; "ff" in base 16 gives 255.
    uint64_t v = 0;
    int digits = 0;
    for (;; s++, digits++) {
        int d;
        if (*s >= '0' && *s <= '9') {
            d = *s - '0';
        } else if (base == 16 && *s >= 'a' && *s <= 'f') {
            d = *s - 'a' + 10;
        } else if (base == 16 && *s >= 'A' && *s <= 'F') {
            d = *s - 'A' + 10;
        } else {
            break;
        }
        v = v * (uint64_t)base + (uint64_t)d;
        if (v > 0xFFFFFFFFu) return false;
    }
    // With no digit at all nothing is written to *out or *end, and the caller sees false.
    if (!digits) return false;
    *out = (uint32_t)v;
    if (end) *end = s;
    return true;
}

// The value after the first colon and blanks, printable characters only.
bool parse_text_value(const char* line, char* out, size_t size) {
    // Takes the whole line and finds the colon itself. The name before it must be only visible
    // characters; the value is cut at the first non-printable character or at size - 1, so an
    // over-long value is truncated rather than refused.
    const char* colon = strchr(line, ':');
    if (!colon) return false;
    for (const char* p = line; p < colon; p++) {
        if (!isgraph((unsigned char)*p)) return false;
    }
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t') v++;
    size_t n = 0;
    while (v[n] && isprint((unsigned char)v[n]) && n + 1 < size) n++;
    memcpy(out, v, n);
    out[n] = '\0';
    return true;
}

// A null input gives an empty string; size must be at least 1, since the terminator is always
// written.
void copy_text(char* out, size_t size, const char* in) {
    size_t n = 0;
    if (in) {
        while (in[n] && n + 1 < size) n++;
        memcpy(out, in, n);
    }
    out[n] = '\0';
}

int parse_uri(const char* s, struct rtsp_msg_uri_s* uri) {
    const char* p = s;
    // The "*" form (used with OPTIONS) has no host or path, only the literal path "*", which the
    // builder recognizes to write it back unchanged.
    if (p[0] == '*' && (p[1] == ' ' || p[1] == '\0')) {
        uri->scheme = RTSP_MSG_URI_SCHEME_RTSP;
        uri->host[0] = '\0';
        strcpy(uri->path, "*");
        return 1;
    }
    const code_text& scheme = by_prefix(kSchemes, p);
    if (scheme.code == RTSP_MSG_URI_SCHEME_BUTT) {
        rtsp_err("parse scheme failed. line: %s", s);
        return -1;
    }
    uri->scheme = scheme.code;
    while ((*p >= 'a' && *p <= 'z') || *p == ':') p++;
    if (p[0] != '/' || p[1] != '/') {
        rtsp_err("parse ip failed. line: %s", s);
        return -1;
    }
    p += 2;
    const char* host = p;
    while (*p && *p != ':' && *p != '/' && isgraph((unsigned char)*p)) p++;
    size_t host_len = (size_t)(p - host);
    if (host_len > sizeof(uri->host) - 1) host_len = sizeof(uri->host) - 1;
    memcpy(uri->host, host, host_len);
    uri->host[host_len] = '\0';
    if (*p == ':') {
        uint32_t port = 0;
        const char* end = NULL;
        // Requires a digit right after the colon, since parse_number would otherwise skip blanks
        // first, and caps the value at 65535 before narrowing to 16 bits.
        if (!isdigit((unsigned char)p[1]) || !parse_number(p + 1, 10, &port, &end) || port > 65535) {
            rtsp_err("parse uri port failed. line: %s", s);
            return -1;
        }
        uri->port = (uint16_t)port;
        p = end;
    }
    while (*p && *p != '/' && isgraph((unsigned char)*p)) p++;
    if (*p == '/') {
        const char* path = p;
        while (*p && isgraph((unsigned char)*p)) p++;
        size_t path_len = (size_t)(p - path);
        if (path_len > sizeof(uri->path) - 1) path_len = sizeof(uri->path) - 1;
        memcpy(uri->path, path, path_len);
        uri->path[path_len] = '\0';
    } else {
        uri->path[0] = '\0';
    }
    return (int)(p - s);
}

// Fills type, method, uri and version for a request, or type, version and status for a response; 0
// on success, -1 on a start line of neither form.
int parse_startline(struct rtsp_msg_s* msg, const char* line) {
    const code_text& method = by_prefix(kMethods, line);
    if (method.code != RTSP_MSG_METHOD_BUTT) {
        msg->type = RTSP_MSG_TYPE_REQUEST;
        msg->method = method.code;
        const char* p = line + strlen(method.text);
        if (!*p) {
            rtsp_err("parse startline failed: %s", line);
            return -1;
        }
        // Skips exactly one separator after the method name, whatever character it is.
        p++;
        int n = parse_uri(p, &msg->uri);
        if (n < 0) return -1;
        p += n;
        // One separator between URI and version; the version must then be the whole rest of the
        // line.
        if (*p) p++;
        if (strcmp(p, "RTSP/1.0") == 0) {
            msg->version = RTSP_MSG_VERSION_1_0;
        } else if (strncmp(p, "RTSP/", 5) == 0 && isdigit((unsigned char)p[5])) {
            msg->version = RTSP_MSG_VERSION_BUTT;  // answered with 505
        } else {
            rtsp_err("parse version failed. line: %s", line);
            return -1;
        }
        return 0;
    }
    if (strncmp(line, "RTSP/1.0", 8) == 0) {
        msg->type = RTSP_MSG_TYPE_RESPONSE;
        msg->version = RTSP_MSG_VERSION_1_0;
        uint32_t status = 0;
        // "RTSP/1.0 200 OK": a character after the version and a digit right after it; the reason
        // phrase after the number is ignored.
        if (!line[8] || !isdigit((unsigned char)line[9]) || !parse_number(line + 9, 10, &status)) {
            rtsp_err("parse status-code failed. line: %s", line);
            return -1;
        }
        msg->status = status;
        return 0;
    }
    rtsp_err("parse startline failed: %s", line);
    return -1;
}

// "key=" followed by a number anywhere in the value.
bool find_param(const char* value, const char* key, int base, uint32_t* out) {
    // strstr finds the first occurrence anywhere in the value. Only the first number is read, so
    // "client_port=5000-5001" gives 5000 and the second port is derived when building. A blank
    // right after '=' is refused rather than skipped.
    const char* at = strstr(value, key);
    if (!at) return false;
    const char* p = at + strlen(key);
    if (*p == ' ' || *p == '\t') return false;
    return parse_number(p, base, out);
}

// Without "RTP/AVP" anywhere the header, and so the whole message, fails. The struct is cleared
// first, so a second Transport header replaces every field of the first. Both unicast and
// multicast flags are set if both words appear.
bool parse_transport(struct rtsp_msg_s* msg, const char* value) {
    const char* avp = strstr(value, "RTP/AVP");
    if (!avp) return false;
    struct rtsp_msg_transport_s* t = &msg->transport;
    memset(t, 0, sizeof *t);
    t->type = by_prefix(kTransports, avp).code;
    uint32_t v;
    // The SSRC is read in hex, matching the %08X the builder writes.
    if (find_param(value, "ssrc=", 16, &v)) t->ssrc = v, t->flags |= RTSP_MSG_TRANSPORT_FLAG_SSRC;
    if (strstr(value, "unicast")) t->flags |= RTSP_MSG_TRANSPORT_FLAG_UNICAST;
    if (strstr(value, "multicast")) t->flags |= RTSP_MSG_TRANSPORT_FLAG_MULTICAST;
    if (find_param(value, "client_port=", 10, &v))
        t->client_port = v, t->flags |= RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT;
    if (find_param(value, "server_port=", 10, &v))
        t->server_port = v, t->flags |= RTSP_MSG_TRANSPORT_FLAG_SERVER_PORT;
    if (find_param(value, "interleaved=", 10, &v))
        t->interleaved = v, t->flags |= RTSP_MSG_TRANSPORT_FLAG_INTERLEAVED;
    msg->headers |= RTSP_MSG_HDR_TRANSPORT;
    return true;
}

// Header names are matched without regard to case (as RTSP, like HTTP,
// asks); the value starts after the colon and any blanks.
bool header_is(const char* name, size_t name_len, const char* want) {
    // Comparing lengths first keeps "CSe" or "CSeqX" from matching "CSeq".
    return strlen(want) == name_len && strncasecmp(name, want, name_len) == 0;
}

// Parses one header line; returns false when the message must fail.
bool parse_header_line(struct rtsp_msg_s* msg, const char* line) {
    // A line without a colon is logged and skipped, so it never fails the message; only malformed
    // values of the headers parsed below do.
    const char* colon = strchr(line, ':');
    if (!colon) {
        rtsp_warn("unknown line: %s", line);
        return true;
    }
    const char* name = line;
    size_t name_len = (size_t)(colon - line);
    while (name_len && (name[name_len - 1] == ' ' || name[name_len - 1] == '\t')) name_len--;
    const char* value = colon + 1;
    while (*value == ' ' || *value == '\t') value++;
    uint32_t v;
    if (header_is(name, name_len, "CSeq")) {
        if (!parse_number(value, 10, &v)) {
            rtsp_err("parse %s failed. line: %s", "cseq", line);
            return false;
        }
        msg->cseq = v;
        msg->headers |= RTSP_MSG_HDR_CSEQ;
    } else if (header_is(name, name_len, "Date")) {
        if (!parse_text_value(line, msg->date, sizeof msg->date)) {
            rtsp_err("parse %s failed. line: %s", "date", line);
            return false;
        }
        msg->headers |= RTSP_MSG_HDR_DATE;
    } else if (header_is(name, name_len, "Session")) {
        // The session id is read in hex, as the builder writes it; parse_number stops at the first
        // non-digit, so a trailing ";timeout=60" is ignored.
        if (!parse_number(value, 16, &v)) {
            rtsp_err("parse %s failed. line: %s", "session", line);
            return false;
        }
        msg->session = v;
        msg->headers |= RTSP_MSG_HDR_SESSION;
    } else if (header_is(name, name_len, "Transport")) {
        if (!parse_transport(msg, value)) {
            rtsp_err("parse transport failed. line: %s", line);
            return false;
        }
    } else if (header_is(name, name_len, "Accept")) {
        // Each known type found anywhere in the value, case ignored, sets its bit; a repeated
        // Accept header replaces the earlier mask.
        msg->accept = 0;
        for (const auto& ct : kContentTypes) {
            if (ct.code != RTSP_MSG_CONTENT_TYPE_BUTT && strcasestr(value, ct.text)) msg->accept |= 1u << ct.code;
        }
        msg->headers |= RTSP_MSG_HDR_ACCEPT;
    } else if (header_is(name, name_len, "User-Agent")) {
        if (!parse_text_value(line, msg->user_agent, sizeof msg->user_agent)) {
            rtsp_err("parse %s failed. line: %s", "user_agent", line);
            return false;
        }
        msg->headers |= RTSP_MSG_HDR_USER_AGENT;
    } else if (header_is(name, name_len, "Public")) {
        // Unlike Accept, method names are matched with case.
        msg->public_ = 0;
        for (const auto& m : kMethods) {
            if (m.code != RTSP_MSG_METHOD_BUTT && strstr(value, m.text)) msg->public_ |= 1u << m.code;
        }
        msg->headers |= RTSP_MSG_HDR_PUBLIC;
    } else if (header_is(name, name_len, "Server")) {
        if (!parse_text_value(line, msg->server, sizeof msg->server)) {
            rtsp_err("parse %s failed. line: %s", "server", line);
            return false;
        }
        msg->headers |= RTSP_MSG_HDR_SERVER;
    } else if (header_is(name, name_len, "Content-Type")) {
        // A type the server does not know (text/plain, ...) is kept as
        // "other": the request is still answered.
        msg->content_type = RTSP_MSG_CONTENT_TYPE_BUTT;
        for (const auto& ct : kContentTypes) {
            if (ct.code != RTSP_MSG_CONTENT_TYPE_BUTT && strncasecmp(value, ct.text, strlen(ct.text)) == 0) {
                msg->content_type = ct.code;
                break;
            }
        }
        msg->headers |= RTSP_MSG_HDR_CONTENT_TYPE;
    } else if (header_is(name, name_len, "Content-Length")) {
        // By the time this runs, rtsp_msg_frame_size has already checked the value and capped it
        // against the buffer size.
        if (!parse_number(value, 10, &v)) {
            rtsp_err("parse %s failed. line: %s", "content_length", line);
            return false;
        }
        msg->content_length = v;
        msg->headers |= RTSP_MSG_HDR_CONTENT_LENGTH;
    } else if (!header_is(name, name_len, "Range") && !header_is(name, name_len, "Authorization") &&
               !header_is(name, name_len, "RTP-Info")) {
        // Range, Authorization and RTP-Info are accepted without a warning but not stored.
        rtsp_warn("unknown line: %s", line);
    }
    return true;
}

// Copies the line that starts at buf[pos] (ending in CRLF before len) into
// out, at most out_size - 1 characters. Returns the position after the CRLF,
// or -1 when the line has no CRLF.
int take_line(const char* buf, int len, int pos, char* out, int out_size) {
    // A line longer than the output is truncated to out_size - 1 characters, yet the returned
    // position still steps past the whole line and its CRLF, so parsing stays in step. Example: a
    // 300-character line with a 256-byte buffer keeps 255 characters.
    const char* crlf = find_in(buf + pos, len - pos, "\r\n");
    if (!crlf) return -1;
    int n = (int)(crlf - (buf + pos));
    int keep = n < out_size - 1 ? n : out_size - 1;
    memcpy(out, buf + pos, (size_t)keep);
    out[keep] = '\0';
    return pos + n + 2;
}

void log_message(const char* prefix, const void* data, int len) {
    // Escaping can turn each byte into four characters (\xHH), hence the large stack buffer; it is
    // only filled when debug lines are printed.
    if (rtsp_get_log_level() < RTSP_LOG_DEBUG) return;
    char text[RTSP_MSG_BUF_SIZE * 4 + 1];
    rtsp_msg_log_text(text, sizeof text, data, len);
    rtsp_dbg("%s%s", prefix, text);
}

}  // namespace

// Zeroes every field, the header mask and body pointer included; type is set to -1 rather than
// left at zero.
void rtsp_msg_init(struct rtsp_msg_s* msg) {
    if (!msg) return;
    memset(msg, 0, sizeof *msg);
    msg->type = -1;
}

// free(NULL) does nothing, so a message just initialized may be freed; afterwards it is ready to
// be parsed or filled again.
void rtsp_msg_free(struct rtsp_msg_s* msg) {
    if (!msg) return;
    free(msg->body);
    rtsp_msg_init(msg);
}

// Returns the byte count of the complete message at the front of the buffer, 0 when more bytes are
// needed, and -1 when the connection must end.
int rtsp_msg_frame_size(const void* data, int len) {
    const char* buf = (const char*)data;
    if (!buf || len <= 0) return 0;
    // A first line longer than the 256-byte line buffer used for parsing is refused once 257 bytes
    // have come without a CRLF.
    if (!find_in(buf, len, "\r\n")) return len >= 257 ? -1 : 0;
    const char* blank = find_in(buf, len, "\r\n\r\n");
    // A header block that has not ended by RTSP_MSG_BUF_SIZE + 1 bytes cannot fit one receive
    // buffer.
    if (!blank) return len >= RTSP_MSG_BUF_SIZE + 1 ? -1 : 0;
    int header_len = (int)(blank - buf) + 4;
    uint32_t content_length = 0;
    // Each line inside the header block ends in CRLF because the block ends in CRLFCRLF, so crlf
    // is never NULL here. If Content-Length appears twice, the last one counts.
    for (int pos = 0; pos < header_len;) {
        const char* crlf = find_in(buf + pos, header_len - pos, "\r\n");
        int line_len = (int)(crlf - (buf + pos));
        // The 15th character must be a colon or blank, so a longer name such as "Content-Length-X"
        // is not taken for the length.
        if (line_len >= 15 && strncasecmp(buf + pos, "Content-Length", 14) == 0 &&
            (buf[pos + 14] == ':' || buf[pos + 14] == ' ' || buf[pos + 14] == '\t')) {
            // A well-formed, non-negative length that leaves the whole message
            // within one receive buffer; anything else ends the connection.
            char line[256];
            take_line(buf, header_len, pos, line, sizeof line);
            const char* value = line + 14;
            while (*value == ' ' || *value == '\t') value++;
            if (*value == ':') value++;
            while (*value == ' ' || *value == '\t') value++;
            uint32_t v = 0;
            const char* end = NULL;
            if (line[14] == '\0' || strchr(line, ':') == NULL || !isdigit((unsigned char)*value) ||
                !parse_number(value, 10, &v, &end) || (*end && *end != ' ' && *end != '\t') ||
                (int64_t)v > (int64_t)RTSP_MSG_BUF_SIZE - 1 - header_len) {
                rtsp_err("parse Content-Length failed. line: %s", line);
                return -1;
            }
            content_length = v;
        }
        pos += line_len + 2;
    }
    // Example: header block of 100 bytes with Content-Length 20 gives total 120; with 110 bytes
    // buffered the answer is 0, with 150 it is 120 and the last 30 stay for the next call.
    int total = header_len + (int)content_length;
    return len < total ? 0 : total;
}

// Returns bytes consumed, 0 when no whole message is buffered yet, or -1 after which msg holds
// nothing. The message is freed first, so no field or body from an earlier message survives.
int rtsp_msg_parse_from_array(struct rtsp_msg_s* msg, const void* data, int len) {
    const char* buf = (const char*)data;
    if (!msg || !buf || len <= 0) return 0;
    rtsp_msg_free(msg);
    if (buf[0] == '$') {
        if (len < 4) return 0;
        // Interleaved frame: '$', channel byte, 16-bit big-endian length, payload. Example: header
        // bytes '$', 1, 0, 16 followed by 16 bytes gives channel 1, length 16 and returns 20.
        int n = ((uint8_t)buf[2] << 8) | (uint8_t)buf[3];
        if (len < 4 + n) return 0;
        msg->type = RTSP_MSG_TYPE_INTERLEAVED;
        msg->channel = (uint8_t)buf[1];
        msg->length = (uint16_t)n;
        if (n > 0 && rtsp_msg_set_body(msg, buf + 4, n) < 0) {
            rtsp_msg_free(msg);
            return -1;
        }
        return 4 + n;
    }
    int frame = rtsp_msg_frame_size(buf, len);
    // Passes 0 (incomplete) and -1 (must close) through unchanged.
    if (frame <= 0) return frame;
    log_message("", buf, frame);
    char line[256];
    int pos = take_line(buf, frame, 0, line, sizeof line);
    if (pos < 0 || parse_startline(msg, line) < 0) {
        rtsp_msg_free(msg);
        return -1;
    }
    for (;;) {
        pos = take_line(buf, frame, pos, line, sizeof line);
        if (pos < 0) {
            rtsp_msg_free(msg);
            return -1;
        }
        // The empty line ends the headers; the frame size check guarantees it exists within frame.
        if (line[0] == '\0') break;
        if (!parse_header_line(msg, line)) {
            rtsp_err("parse failed. line: %s", line);
            rtsp_msg_free(msg);
            return -1;
        }
    }
    int used = pos;
    if (msg->headers & RTSP_MSG_HDR_CONTENT_LENGTH) {
        // Content-Length was bounded by rtsp_msg_frame_size against the same frame, so the body
        // lies inside it.
        if ((int64_t)pos + msg->content_length > frame) {
            rtsp_err("set body failed");
            rtsp_msg_free(msg);
            return -1;
        }
        if (msg->content_length > 0 && rtsp_msg_set_body(msg, buf + pos, (int)msg->content_length) < 0) {
            rtsp_err("set body failed");
            rtsp_msg_free(msg);
            return -1;
        }
        used += (int)msg->content_length;
    }
    if (used != frame) rtsp_warn("frame size is %d. but real used %d", frame, used);
    // The whole frame is consumed even if the body is shorter than what follows the headers, so
    // the next call starts at the next message.
    return frame;
}

namespace {

// Formats into buf at *pos; false (and nothing kept) when it does not fit.
bool put(char* buf, int size, int* pos, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// vsnprintf writes a cut-off string when the text is too long; *pos only moves on success, so the
// returned length never includes the partial text.
bool put(char* buf, int size, int* pos, const char* fmt, ...) {
    int room = size - *pos;
    if (room <= 1) return false;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *pos, (size_t)room, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= room) return false;
    *pos += n;
    return true;
}

// Writes "Name: A, B" in table order for each set bit, skipping the last entry. Example: Public
// with the OPTIONS and PLAY bits gives "Public: OPTIONS, PLAY".
template <size_t N>
bool put_bits(char* buf, int size, int* pos, const char* name, const code_text (&table)[N], uint32_t bits) {
    if (!put(buf, size, pos, "%s: ", name)) return false;
    bool first = true;
    for (size_t i = 0; i + 1 < N; i++) {
        if (!(bits & (1u << table[i].code))) continue;
        if (!put(buf, size, pos, "%s%s", first ? "" : ", ", table[i].text)) return false;
        first = false;
    }
    return put(buf, size, pos, "\r\n");
}

}  // namespace

// Returns bytes written, or -1 when any part does not fit or the type is unknown. Headers are
// written in this fixed order, not in the order they were set.
int rtsp_msg_build_to_array(const struct rtsp_msg_s* msg, void* data, int size) {
    char* buf = (char*)data;
    if (!msg || !buf || size <= 0) return -1;
    if (msg->type == RTSP_MSG_TYPE_INTERLEAVED) {
        // The length bytes come from body_len, not from the length field filled by parsing.
        if (size < 4 + msg->body_len) return -1;
        buf[0] = '$';
        buf[1] = (char)msg->channel;
        buf[2] = (char)(msg->body_len >> 8);
        buf[3] = (char)msg->body_len;
        if (msg->body_len) memcpy(buf + 4, msg->body, (size_t)msg->body_len);
        return 4 + msg->body_len;
    }
    int pos = 0;
    bool ok;
    if (msg->type == RTSP_MSG_TYPE_REQUEST) {
        const auto& u = msg->uri;
        // With port 0 the ":port" part is left out of the URI.
        ok = strcmp(u.path, "*") == 0 && !u.host[0]
                 ? put(buf, size, &pos, "%s * %s\r\n", text_of(kMethods, msg->method), text_of(kVersions, msg->version))
             : u.port ? put(buf, size, &pos, "%s %s//%s:%u%s %s\r\n", text_of(kMethods, msg->method),
                          text_of(kSchemes, u.scheme), u.host, u.port, u.path, text_of(kVersions, msg->version))
                    : put(buf, size, &pos, "%s %s//%s%s %s\r\n", text_of(kMethods, msg->method),
                          text_of(kSchemes, u.scheme), u.host, u.path, text_of(kVersions, msg->version));
    } else if (msg->type == RTSP_MSG_TYPE_RESPONSE) {
        ok = put(buf, size, &pos, "%s %u %s\r\n", text_of(kVersions, msg->version), msg->status,
                 rtsp_msg_reason_phrase((int)msg->status));
    } else {
        return -1;
    }
    uint32_t h = msg->headers;
    if (ok && (h & RTSP_MSG_HDR_CSEQ)) ok = put(buf, size, &pos, "CSeq: %u\r\n", msg->cseq);
    if (ok && (h & RTSP_MSG_HDR_DATE)) ok = put(buf, size, &pos, "Date: %s\r\n", msg->date);
    if (ok && (h & RTSP_MSG_HDR_SESSION)) {
        // Example: session 0x1A2B with timeout 60 writes "Session: 00001A2B;timeout=60".
        ok = msg->session_timeout
                 ? put(buf, size, &pos, "Session: %08X;timeout=%u\r\n", msg->session, msg->session_timeout)
                 : put(buf, size, &pos, "Session: %08X\r\n", msg->session);
    }
    if (ok && (h & RTSP_MSG_HDR_TRANSPORT)) {
        const auto& t = msg->transport;
        ok = put(buf, size, &pos, "Transport: %s", text_of(kTransports, t.type));
        if (ok && (t.flags & RTSP_MSG_TRANSPORT_FLAG_SSRC)) ok = put(buf, size, &pos, ";ssrc=%08X", t.ssrc);
        if (ok && (t.flags & RTSP_MSG_TRANSPORT_FLAG_MULTICAST)) {
            ok = put(buf, size, &pos, ";multicast");
        } else if (ok && (t.flags & RTSP_MSG_TRANSPORT_FLAG_UNICAST)) {
            ok = put(buf, size, &pos, ";unicast");
        }
        if (ok && (t.flags & RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT))
            ok = put(buf, size, &pos, ";client_port=%u-%u", t.client_port, t.client_port + 1);
        if (ok && (t.flags & RTSP_MSG_TRANSPORT_FLAG_SERVER_PORT))
            ok = put(buf, size, &pos, ";server_port=%u-%u", t.server_port, t.server_port + 1);
        if (ok && (t.flags & RTSP_MSG_TRANSPORT_FLAG_INTERLEAVED))
            ok = put(buf, size, &pos, ";interleaved=%u-%u", t.interleaved, t.interleaved + 1);
        if (ok) ok = put(buf, size, &pos, "\r\n");
    }
    if (ok && (h & RTSP_MSG_HDR_ACCEPT)) ok = put_bits(buf, size, &pos, "Accept", kContentTypes, msg->accept);
    if (ok && (h & RTSP_MSG_HDR_USER_AGENT)) ok = put(buf, size, &pos, "User-Agent: %s\r\n", msg->user_agent);
    if (ok && (h & RTSP_MSG_HDR_PUBLIC)) ok = put_bits(buf, size, &pos, "Public", kMethods, msg->public_);
    if (ok && (h & RTSP_MSG_HDR_SERVER)) ok = put(buf, size, &pos, "Server: %s\r\n", msg->server);
    if (ok && (h & RTSP_MSG_HDR_CONTENT_TYPE))
        ok = put(buf, size, &pos, "Content-Type: %s\r\n", text_of(kContentTypes, msg->content_type));
    // Content-Length comes from the content_length field, not from body_len, so a caller setting a
    // body sets the length too.
    if (ok && (h & RTSP_MSG_HDR_CONTENT_LENGTH))
        ok = put(buf, size, &pos, "Content-Length: %u\r\n", msg->content_length);
    if (ok) ok = put(buf, size, &pos, "\r\n");
    if (ok && msg->body_len > 0) {
        // A message cut short would corrupt the stream for the peer.
        if (msg->body_len > size - pos) {
            ok = false;
        } else {
            memcpy(buf + pos, msg->body, (size_t)msg->body_len);
            pos += msg->body_len;
        }
    }
    if (!ok) return -1;
    // A terminator is added only when room is left, and it is not counted in the returned length.
    if (pos < size) buf[pos] = '\0';
    log_message("", buf, pos);
    return pos;
}

// Port 0 makes the builder write the URI without a port.
int rtsp_msg_set_request(struct rtsp_msg_s* msg, int method, const char* host, const char* path) {
    if (!msg) return -1;
    msg->type = RTSP_MSG_TYPE_REQUEST;
    msg->method = method;
    msg->version = RTSP_MSG_VERSION_1_0;
    msg->uri.scheme = RTSP_MSG_URI_SCHEME_RTSP;
    msg->uri.port = 0;
    copy_text(msg->uri.host, sizeof msg->uri.host, host);
    copy_text(msg->uri.path, sizeof msg->uri.path, path);
    return 0;
}

int rtsp_msg_set_response(struct rtsp_msg_s* msg, int status) {
    if (!msg) return -1;
    msg->type = RTSP_MSG_TYPE_RESPONSE;
    msg->version = RTSP_MSG_VERSION_1_0;
    msg->status = (uint32_t)status;
    return 0;
}

int rtsp_msg_set_cseq(struct rtsp_msg_s* msg, uint32_t cseq) {
    if (!msg) return -1;
    msg->cseq = cseq;
    msg->headers |= RTSP_MSG_HDR_CSEQ;
    return 0;
}

int rtsp_msg_set_session(struct rtsp_msg_s* msg, uint32_t session) {
    if (!msg) return -1;
    msg->session = session;
    msg->headers |= RTSP_MSG_HDR_SESSION;
    return 0;
}

// Sets no header bit; the timeout is only written as part of a Session header.
int rtsp_msg_set_session_timeout(struct rtsp_msg_s* msg, uint32_t seconds) {
    if (!msg) return -1;
    msg->session_timeout = seconds;
    return 0;
}

int rtsp_msg_set_date(struct rtsp_msg_s* msg, const char* text) {
    if (!msg) return -1;
    char now[64] = "";
    // With no text the current local time is used; ctime_r ends its text with a newline, which the
    // scan cuts off at the first non-printable character.
    if (!text) {
        time_t t = time(NULL);
        if (!ctime_r(&t, now)) now[0] = '\0';
        for (char* p = now; *p; p++) {
            if (!isprint((unsigned char)*p)) {
                *p = '\0';
                break;
            }
        }
        text = now;
    }
    copy_text(msg->date, sizeof msg->date, text);
    msg->headers |= RTSP_MSG_HDR_DATE;
    return 0;
}

int rtsp_msg_set_server(struct rtsp_msg_s* msg, const char* text) {
    if (!msg) return -1;
    copy_text(msg->server, sizeof msg->server, text ? text : "rtsp_msg_server");
    msg->headers |= RTSP_MSG_HDR_SERVER;
    return 0;
}

int rtsp_msg_set_user_agent(struct rtsp_msg_s* msg, const char* text) {
    if (!msg) return -1;
    copy_text(msg->user_agent, sizeof msg->user_agent, text ? text : "rtsp_msg_user_agent");
    msg->headers |= RTSP_MSG_HDR_USER_AGENT;
    return 0;
}

int rtsp_msg_set_public(struct rtsp_msg_s* msg, uint32_t methods) {
    if (!msg) return -1;
    msg->public_ = methods;
    msg->headers |= RTSP_MSG_HDR_PUBLIC;
    return 0;
}

int rtsp_msg_set_accept(struct rtsp_msg_s* msg, uint32_t types) {
    if (!msg) return -1;
    msg->accept = types;
    msg->headers |= RTSP_MSG_HDR_ACCEPT;
    return 0;
}

int rtsp_msg_set_content_type(struct rtsp_msg_s* msg, int type) {
    if (!msg) return -1;
    msg->content_type = type;
    msg->headers |= RTSP_MSG_HDR_CONTENT_TYPE;
    return 0;
}

int rtsp_msg_set_content_length(struct rtsp_msg_s* msg, uint32_t length) {
    if (!msg) return -1;
    msg->content_length = length;
    msg->headers |= RTSP_MSG_HDR_CONTENT_LENGTH;
    return 0;
}

// A negative port leaves that field out; SSRC and unicast are always written.
int rtsp_msg_set_transport_udp(struct rtsp_msg_s* msg, uint32_t ssrc, int client_port, int server_port) {
    if (!msg) return -1;
    auto& t = msg->transport;
    memset(&t, 0, sizeof t);
    t.type = RTSP_MSG_TRANSPORT_TYPE_RTP_AVP;
    t.flags = RTSP_MSG_TRANSPORT_FLAG_SSRC | RTSP_MSG_TRANSPORT_FLAG_UNICAST;
    t.ssrc = ssrc;
    if (client_port >= 0) t.client_port = (uint32_t)client_port, t.flags |= RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT;
    if (server_port >= 0) t.server_port = (uint32_t)server_port, t.flags |= RTSP_MSG_TRANSPORT_FLAG_SERVER_PORT;
    msg->headers |= RTSP_MSG_HDR_TRANSPORT;
    return 0;
}

// A negative channel leaves the interleaved field out.
int rtsp_msg_set_transport_tcp(struct rtsp_msg_s* msg, uint32_t ssrc, int interleaved) {
    if (!msg) return -1;
    auto& t = msg->transport;
    memset(&t, 0, sizeof t);
    t.type = RTSP_MSG_TRANSPORT_TYPE_RTP_AVP_TCP;
    t.flags = RTSP_MSG_TRANSPORT_FLAG_SSRC;
    t.ssrc = ssrc;
    if (interleaved >= 0) t.interleaved = (uint32_t)interleaved, t.flags |= RTSP_MSG_TRANSPORT_FLAG_INTERLEAVED;
    msg->headers |= RTSP_MSG_HDR_TRANSPORT;
    return 0;
}

// The copy is made before the old body is freed, so a failed allocation leaves the message as it
// was; a length of 0 clears the body.
int rtsp_msg_set_body(struct rtsp_msg_s* msg, const void* data, int len) {
    if (!msg || len < 0 || (len && !data)) return -1;
    uint8_t* copy = NULL;
    if (len) {
        copy = (uint8_t*)malloc((size_t)len);
        if (!copy) {
            rtsp_err("rtsp_mem_alloc for %s failed", "body");
            return -1;
        }
        memcpy(copy, data, (size_t)len);
    }
    free(msg->body);
    msg->body = copy;
    msg->body_len = len;
    return 0;
}

// Each getter fails when its header bit is not set, and the output pointer may be null to only
// test for the header.
int rtsp_msg_get_cseq(const struct rtsp_msg_s* msg, uint32_t* cseq) {
    if (!msg || !(msg->headers & RTSP_MSG_HDR_CSEQ)) return -1;
    if (cseq) *cseq = msg->cseq;
    return 0;
}

int rtsp_msg_get_session(const struct rtsp_msg_s* msg, uint32_t* session) {
    if (!msg || !(msg->headers & RTSP_MSG_HDR_SESSION)) return -1;
    if (session) *session = msg->session;
    return 0;
}

int rtsp_msg_get_accept(const struct rtsp_msg_s* msg, uint32_t* types) {
    if (!msg || !(msg->headers & RTSP_MSG_HDR_ACCEPT)) return -1;
    if (types) *types = msg->accept;
    return 0;
}

int rtsp_msg_get_content_length(const struct rtsp_msg_s* msg, uint32_t* length) {
    if (!msg || !(msg->headers & RTSP_MSG_HDR_CONTENT_LENGTH)) return -1;
    if (length) *length = msg->content_length;
    return 0;
}

int rtsp_msg_get_content_type(const struct rtsp_msg_s* msg, int* type) {
    if (!msg || !(msg->headers & RTSP_MSG_HDR_CONTENT_TYPE)) return -1;
    if (type) *type = msg->content_type;
    return 0;
}

int rtsp_msg_get_transport(const struct rtsp_msg_s* msg, struct rtsp_msg_transport_s* transport) {
    if (!msg || !(msg->headers & RTSP_MSG_HDR_TRANSPORT)) return -1;
    if (transport) *transport = msg->transport;
    return 0;
}

// An unknown method gives the empty last entry.
const char* rtsp_msg_method_text(int method) { return text_of(kMethods, method); }

const char* rtsp_msg_reason_phrase(int status) { return text_of(kStatus, status); }

// Writes data as one printable line: CR and LF as \r and \n, a backslash doubled, other control
// and high bytes as \xHH. The value of an Authorization header is replaced by " ***" up to the end
// of its line. Output stops when full and is always terminated.
void rtsp_msg_log_text(char* out, int out_size, const void* data, int len) {
    if (!out || out_size <= 0) return;
    const char* p = (const char*)data;
    int o = 0;
    bool masking = false;
    for (int i = 0; p && i < len; i++) {
        bool line_start = i == 0 || p[i - 1] == '\n';
        if (line_start) {
            masking = false;
            static const char kAuth[] = "Authorization:";
            size_t n = sizeof kAuth - 1;
            // Example: "Authorization: Basic abc" followed by CRLF comes out as "Authorization:
            // ***\r\n", the CRLF still escaped.
            if (len - i >= (int)n && strncasecmp(p + i, kAuth, n) == 0) {
                if (o + (int)n + 4 >= out_size) break;
                memcpy(out + o, p + i, n);
                memcpy(out + o + n, " ***", 4);
                o += (int)n + 4;
                i += (int)n - 1;
                masking = true;
                continue;
            }
        }
        unsigned char c = (unsigned char)p[i];
        if (masking && c != '\r' && c != '\n') continue;
        char esc[5];
        int n;
        if (c == '\r') {
            n = snprintf(esc, sizeof esc, "\\r");
        } else if (c == '\n') {
            n = snprintf(esc, sizeof esc, "\\n");
        } else if (c < 0x20 || c >= 0x7F || c == '\\') {
            n = c == '\\' ? snprintf(esc, sizeof esc, "\\\\") : snprintf(esc, sizeof esc, "\\x%02X", c);
        } else {
            esc[0] = (char)c;
            n = 1;
        }
        if (o + n >= out_size) break;
        memcpy(out + o, esc, (size_t)n);
        o += n;
    }
    out[o] = '\0';
}
