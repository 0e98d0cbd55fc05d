// RTSP/1.0 messages: bytes received on a client's connection to a message
// record and back. Requests, responses and interleaved "$" frames.
#pragma once

#include <stdint.h>

// Every message, with its body, must fit this buffer (one byte for a NUL).
#define RTSP_MSG_BUF_SIZE 1024

enum rtsp_msg_type { RTSP_MSG_TYPE_REQUEST = 0, RTSP_MSG_TYPE_RESPONSE = 1, RTSP_MSG_TYPE_INTERLEAVED = 2 };

enum rtsp_msg_method {
    RTSP_MSG_METHOD_OPTIONS = 0,
    RTSP_MSG_METHOD_DESCRIBE,
    RTSP_MSG_METHOD_SETUP,
    RTSP_MSG_METHOD_PLAY,
    RTSP_MSG_METHOD_RECORD,
    RTSP_MSG_METHOD_PAUSE,
    RTSP_MSG_METHOD_TEARDOWN,
    RTSP_MSG_METHOD_ANNOUNCE,
    RTSP_MSG_METHOD_SET_PARAMETER,
    RTSP_MSG_METHOD_GET_PARAMETER,
    RTSP_MSG_METHOD_REDIRECT,
    RTSP_MSG_METHOD_BUTT,
};

enum rtsp_msg_uri_scheme { RTSP_MSG_URI_SCHEME_RTSP = 0, RTSP_MSG_URI_SCHEME_RTSPU = 1, RTSP_MSG_URI_SCHEME_BUTT = 2 };
// A request of another RTSP version parses with RTSP_MSG_VERSION_BUTT, so it
// can be answered (505).
enum rtsp_msg_version { RTSP_MSG_VERSION_1_0 = 0, RTSP_MSG_VERSION_BUTT = 1 };
enum rtsp_msg_transport_type {
    RTSP_MSG_TRANSPORT_TYPE_RTP_AVP = 0,
    RTSP_MSG_TRANSPORT_TYPE_RTP_AVP_TCP = 1,
    RTSP_MSG_TRANSPORT_TYPE_BUTT = 2
};
enum rtsp_msg_content_type {
    RTSP_MSG_CONTENT_TYPE_SDP = 0,
    RTSP_MSG_CONTENT_TYPE_RTSL = 1,
    RTSP_MSG_CONTENT_TYPE_MHEG = 2,
    RTSP_MSG_CONTENT_TYPE_PARAMETERS = 3,
    // Parsed: a type the server does not know.
    RTSP_MSG_CONTENT_TYPE_BUTT = 4
};

#define RTSP_MSG_TRANSPORT_FLAG_SSRC 0x01
#define RTSP_MSG_TRANSPORT_FLAG_UNICAST 0x02
#define RTSP_MSG_TRANSPORT_FLAG_MULTICAST 0x04
#define RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT 0x08
#define RTSP_MSG_TRANSPORT_FLAG_SERVER_PORT 0x10
#define RTSP_MSG_TRANSPORT_FLAG_INTERLEAVED 0x20

// Present headers, one bit each.
#define RTSP_MSG_HDR_CSEQ 0x0001
#define RTSP_MSG_HDR_DATE 0x0002
#define RTSP_MSG_HDR_SESSION 0x0004
#define RTSP_MSG_HDR_TRANSPORT 0x0008
#define RTSP_MSG_HDR_ACCEPT 0x0010
#define RTSP_MSG_HDR_USER_AGENT 0x0020
#define RTSP_MSG_HDR_PUBLIC 0x0040
#define RTSP_MSG_HDR_SERVER 0x0080
#define RTSP_MSG_HDR_CONTENT_TYPE 0x0100
#define RTSP_MSG_HDR_CONTENT_LENGTH 0x0200

// "*" (OPTIONS * RTSP/1.0) parses with the path "*" and no host.
struct rtsp_msg_uri_s {
    int scheme;
    uint16_t port;  // 0 = none
    char host[32];
    char path[64];
};

struct rtsp_msg_transport_s {
    int type;
    uint32_t flags;
    uint32_t ssrc;
    // First number of each pair as received (the pair is n, n + 1); values
    // are kept unclipped so the server can refuse those out of range.
    uint32_t client_port;
    uint32_t server_port;
    uint32_t interleaved;
};

struct rtsp_msg_s {
    int type;
    // Request line
    int method;
    struct rtsp_msg_uri_s uri;
    int version;
    // Status line
    uint32_t status;
    // Interleaved frame
    uint8_t channel;
    uint16_t length;
    // Headers
    uint32_t headers;
    uint32_t cseq;
    char date[32];
    uint32_t session;
    uint32_t session_timeout;  // seconds announced after the id; 0 = none
    struct rtsp_msg_transport_s transport;
    uint32_t accept;  // bit per content type
    char user_agent[64];
    uint32_t public_;  // bit per method
    char server[64];
    int content_type;
    uint32_t content_length;
    uint8_t* body;
    int body_len;
};

void rtsp_msg_init(struct rtsp_msg_s* msg);
void rtsp_msg_free(struct rtsp_msg_s* msg);

// Size of the complete message at the start of buf, 0 when more bytes are
// needed, -1 when the bytes cannot become a message.
int rtsp_msg_frame_size(const void* buf, int len);
// Bytes consumed, 0 when more are needed, -1 on error (the record released).
int rtsp_msg_parse_from_array(struct rtsp_msg_s* msg, const void* buf, int len);
// Bytes written, -1 when the message does not fit or is not buildable.
int rtsp_msg_build_to_array(const struct rtsp_msg_s* msg, void* buf, int size);

int rtsp_msg_set_request(struct rtsp_msg_s* msg, int method, const char* host, const char* path);
int rtsp_msg_set_response(struct rtsp_msg_s* msg, int status);
int rtsp_msg_set_cseq(struct rtsp_msg_s* msg, uint32_t cseq);
int rtsp_msg_set_session(struct rtsp_msg_s* msg, uint32_t session);
// The time-out the server enforces, sent as "Session: id;timeout=N".
int rtsp_msg_set_session_timeout(struct rtsp_msg_s* msg, uint32_t seconds);
int rtsp_msg_set_date(struct rtsp_msg_s* msg, const char* text);
int rtsp_msg_set_server(struct rtsp_msg_s* msg, const char* text);
int rtsp_msg_set_user_agent(struct rtsp_msg_s* msg, const char* text);
int rtsp_msg_set_public(struct rtsp_msg_s* msg, uint32_t methods);
int rtsp_msg_set_accept(struct rtsp_msg_s* msg, uint32_t types);
int rtsp_msg_set_content_type(struct rtsp_msg_s* msg, int type);
int rtsp_msg_set_content_length(struct rtsp_msg_s* msg, uint32_t length);
// Negative ports or channel leave that field unset.
int rtsp_msg_set_transport_udp(struct rtsp_msg_s* msg, uint32_t ssrc, int client_port, int server_port);
int rtsp_msg_set_transport_tcp(struct rtsp_msg_s* msg, uint32_t ssrc, int interleaved);
int rtsp_msg_set_body(struct rtsp_msg_s* msg, const void* data, int len);

// Each returns -1 when the header is absent, else 0 with the value.
int rtsp_msg_get_cseq(const struct rtsp_msg_s* msg, uint32_t* cseq);
int rtsp_msg_get_session(const struct rtsp_msg_s* msg, uint32_t* session);
int rtsp_msg_get_accept(const struct rtsp_msg_s* msg, uint32_t* types);
int rtsp_msg_get_content_length(const struct rtsp_msg_s* msg, uint32_t* length);
int rtsp_msg_get_content_type(const struct rtsp_msg_s* msg, int* type);
int rtsp_msg_get_transport(const struct rtsp_msg_s* msg, struct rtsp_msg_transport_s* transport);

const char* rtsp_msg_method_text(int method);
const char* rtsp_msg_reason_phrase(int status);

// Writes text into out (NUL-terminated) for a log line: control characters
// escaped, the value of any Authorization header replaced by "***".
void rtsp_msg_log_text(char* out, int out_size, const void* data, int len);
