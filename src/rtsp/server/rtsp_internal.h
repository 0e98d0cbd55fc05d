// The records behind the library's handles, shared by its sources and tests.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "rtp_enc.h"
#include "rtsp_demo.h"
#include "rtsp_msg.h"
#include "stream_queue.h"
#include "utils.h"

#define RTSP_VIDEO_QUEUE_PKTS 601
#define RTSP_AUDIO_QUEUE_PKTS 21
#define RTSP_VIDEO_FRAME_SLOTS 300
#define RTSP_AUDIO_FRAME_SLOTS 10
// The out queue of a connection holds at most the rest of one access unit
// (a unit once started is always completed) and the responses behind it.
#define RTSP_OUTQ_MAX (RTSP_VIDEO_FRAME_SLOTS * (RTP_MAX_PKTSIZ + 4) + 65536)
// Reads of a connection per round; every complete request read is answered.
#define RTSP_READS_PER_ROUND 4
// Packets handed to the kernel in one call.
#define RTSP_SEND_BATCH 64
// Packets in one segmented UDP datagram (within the 64 KiB a datagram holds).
#define RTSP_GSO_MAX_SEGMENTS 40
#define RTSP_CNAME_MAX 64
#define RTSP_LOST_WARN_INTERVAL_US (5ull * 1000000ull)
#define RTSP_SR_INTERVAL_US 5000000ull

struct rtsp_client_connection;

struct rtp_connection {
    int is_over_tcp;
    int tcp_interleaved[2];
    int udp_sockfd[2];
    uint16_t udp_localport[2];
    uint16_t udp_peerport[2];
    struct in_addr peer_addr;
    int streamq_index;
    uint32_t ssrc;
    uint32_t rtcp_packet_count;
    uint32_t rtcp_octet_count;
    uint64_t rtcp_last_ts;
    // Set when the client missed packets (or just started playing): it is
    // given nothing until the next key frame, so its decoder never sees a
    // picture with pieces missing.
    int wait_key;
    int no_gso;  // the path refused segmented datagrams
    uint64_t lost_warn_us;
    uint32_t lost_suppressed;
    struct rtsp_client_connection* client;
};

// Bytes that must go out on the RTSP connection in order, after what the
// socket did not take at once: the rest of a partly sent frame, responses.
// Grows only while the socket is full and is freed once it drains.
struct rtsp_out_queue {
    uint8_t* data;
    int cap;
    int off;
    int len;
};

struct rtsp_client_connection {
    int state;  // 0 initial, 1 ready, 2 playing
    int sockfd;
    struct in_addr peer_addr;
    uint16_t peer_port;
    uint32_t session_id;
    char reqbuf[RTSP_MSG_BUF_SIZE];
    int reqlen;
    uint32_t skip;  // bytes of an oversized interleaved frame still to discard
    struct rtp_connection* vrtp;
    struct rtp_connection* artp;
    struct rtsp_demo* demo;
    struct rtsp_session* session;
    uint64_t accepted_us;
    uint32_t requests;  // complete requests answered
    uint64_t last_request_us;
    uint64_t stall_since_us;  // 0 while output moves
    struct rtsp_out_queue outq;
    int pfd_sock;
    int pfd_udp[2][2];  // [video, audio][rtp, rtcp]
    struct rtsp_client_connection* prev;
    struct rtsp_client_connection* next;
    struct rtsp_client_connection* session_prev;
    struct rtsp_client_connection* session_next;
};

struct rtsp_session {
    char path[64];
    int vcodec_id;
    int acodec_id;
    union {
        struct codec_data_h264 h264;
        struct codec_data_h265 h265;
    } vcodec_data;
    union {
        struct codec_data_g726 g726;
        struct codec_data_aac aac;
    } acodec_data;
    struct rtp_enc vrtpe;
    struct rtp_enc artpe;
    struct stream_queue* vstreamq;
    struct stream_queue* astreamq;
    int64_t video_ntptime_offset;
    int64_t audio_ntptime_offset;
    int codec_data_warned;
    struct rtsp_demo* demo;
    struct rtsp_client_connection* clients_head;
    struct rtsp_client_connection* clients_tail;
    struct rtsp_session* prev;
    struct rtsp_session* next;
};

struct pollfd;

struct rtsp_demo {
    int sockfd;
    uint16_t port;
    int max_clients;
    int nclients;
    uint64_t request_timeout_us;
    uint64_t stall_timeout_us;
    uint64_t first_request_timeout_us;
    char cname[RTSP_CNAME_MAX];  // RTCP source description of this server
    struct rtsp_session* sessions_head;
    struct rtsp_session* sessions_tail;
    struct rtsp_client_connection* clients_head;
    struct rtsp_client_connection* clients_tail;
    struct pollfd* pfds;
    int pfds_cap;
};

// Request path belongs to the session path: equal, or below it.
int rtsp_path_match(const char* session_path, const char* request_path);
int rtsp_build_sdp(struct rtsp_session* s, const char* url, char* sdp, int maxlen);
int rtsp_process_request(struct rtsp_client_connection* cc, const struct rtsp_msg_s* req, struct rtsp_msg_s* resp);
// Takes one message (request or interleaved frame) from the front of the
// client's receive buffer: bytes consumed, 0 when none is complete, -1 when
// the client must go.
int rtsp_recv_msg(struct rtsp_client_connection* cc, struct rtsp_msg_s* msg);
// Makes the record of an accepted connection (the server owns fd from now on).
struct rtsp_client_connection* rtsp_add_client_connection(struct rtsp_demo* d, int fd, struct in_addr addr,
                                                          uint16_t port);
int rtp_tx_data(struct rtp_connection* c, const uint8_t* data, int len);
int rtcp_try_tx_sr(struct rtp_connection* c, int64_t ntptime_offset_us, uint64_t ts_us, uint32_t sample_rate);
int rtsp_tx_video_packet(struct rtsp_client_connection* cc);
int rtsp_tx_audio_packet(struct rtsp_client_connection* cc);
