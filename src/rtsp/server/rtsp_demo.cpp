/*
 * Runs an RTSP server with a non-blocking listening socket, path-owning sessions and client
 * connections. Each session holds video and audio RTP encoders and packet rings. A client binds to
 * the session owning the path of its first non-OPTIONS request. The application creates the server
 * and sessions, sets codecs, then passes frames to rtsp_tx_video or rtsp_tx_audio. These packetize
 * into the ring and push packets to playing clients. rtsp_do_event polls without waiting: each
 * client's turn checks time-outs, answers requests, flushes output, sends waiting packets and
 * reads UDP feedback. New connections are accepted afterwards. Client state is 0 without streams,
 * 1 after SETUP or PAUSE, and 2 while playing.
 */
#include "rtsp_demo.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "rtsp_internal.h"
#include "rtsp_log.h"

#define RTSP_LOG_UNIT "rtsp_demo"

// Process-wide counter; atomic so separate servers on separate threads
// (tests) do not race.
static std::atomic<uint32_t> g_next_session_id{0x12345678};

// SSRCs and first sequence numbers are random, so a receiver never mistakes
// a new stream for an old one.
static uint32_t rtsp_random32() {
    uint32_t v;
    // GRND_NONBLOCK makes getrandom fail instead of wait when the kernel pool is not ready yet.
    // The fallback then mixes the monotonic clock with a call counter in the upper 32 bits, so two
    // calls in the same microsecond still differ.
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) == (ssize_t)sizeof v) return v;
    static std::atomic<uint32_t> fallback{0};
    uint64_t t = rtsp_clock_monotonic_us() ^ ((uint64_t)fallback.fetch_add(1) << 32);
    // Shift-multiply-shift mixing spreads every input bit over the low 32 bits that are returned.
    t ^= t >> 33;
    t *= 0xff51afd7ed558ccdull;
    t ^= t >> 33;
    return (uint32_t)t;
}

// Returned by value, so each ADDR use in one log call has its own buffer and two addresses in one
// message do not overwrite each other.
struct addr_str {
    char s[INET_ADDRSTRLEN];
};
static addr_str addr_text(struct in_addr a) {
    addr_str out;
    // On a conversion failure the text is "?".
    if (!inet_ntop(AF_INET, &a, out.s, sizeof out.s)) snprintf(out.s, sizeof out.s, "?");
    return out;
}
// The text lives until the end of the statement that uses it.
#define ADDR(a) addr_text(a).s

// EINTR is treated like a full socket: the caller gives up for this round and tries again on a
// later one.
static bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// ---------------------------------------------------------------- clocks

uint64_t rtsp_clock_monotonic_us() {
    // The monotonic clock does not jump with wall-clock changes, so every time-out and stall
    // measure uses it.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000ull + (uint64_t)ts.tv_nsec / 1000ull;
}

uint64_t rtsp_clock_wall_us() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000ull + (uint64_t)ts.tv_nsec / 1000ull;
}

// Moves the Unix-epoch wall clock onto the NTP epoch, which starts 2208988800 seconds earlier. The
// RTCP sender reports carry NTP time.
uint64_t rtsp_clock_ntp_us() { return rtsp_clock_wall_us() + 2208988800ull * 1000000ull; }

// ---------------------------------------------------------------- paths

// Both sides are compared as if ending in "/", so "/live" owns "/live",
// "/live/" and "/live/track1" but not "/lives"; "/" owns every path.
int rtsp_path_match(const char* session_path, const char* request_path) {
    if (!session_path || !request_path) return 0;
    // The 64-byte copies keep at most 62 characters, so appending '/' and the terminator always
    // fits: la is at most 62, a[62] becomes '/', a[63] the terminator. Longer paths compare by
    // their first 62 characters only.
    char a[64], b[64];
    snprintf(a, sizeof a, "%.62s", session_path);
    snprintf(b, sizeof b, "%.62s", request_path);
    size_t la = strlen(a), lb = strlen(b);
    if (la == 0 || a[la - 1] != '/') a[la++] = '/', a[la] = '\0';
    if (lb == 0 || b[lb - 1] != '/') b[lb++] = '/', b[lb] = '\0';
    // Only la bytes are compared, so the session path must be a prefix of the request path.
    // Example: "/live/" against "/lives/" differs at the sixth byte, giving 0.
    return strncmp(a, b, la) == 0;
}

// ---------------------------------------------------------------- sockets

static void set_nonblock(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    // A failure is only logged; the descriptor then stays blocking.
    if (flags < 0) {
        rtsp_warn("fcntl F_GETFL failed: %s", strerror(errno));
        return;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) rtsp_warn("fcntl F_SETFL failed: %s", strerror(errno));
}

static void rtsp_set_client_socket(int fd) {
    set_nonblock(fd);
    // 512 KiB send buffer. Keep-alive probes start after 60 s idle and repeat every 3 s, five
    // times, so a vanished peer is found after about 75 s.
    int v = 524288;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) < 0)
        rtsp_warn("setsockopt SO_SNDBUF failed: %s", strerror(errno));
    v = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) < 0)
        rtsp_warn("setsockopt SO_KEEPALIVE failed: %s", strerror(errno));
    v = 60;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v) < 0)
        rtsp_warn("setsockopt TCP_KEEPIDLE failed: %s", strerror(errno));
    v = 3;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, sizeof v) < 0)
        rtsp_warn("setsockopt TCP_KEEPINTVL failed: %s", strerror(errno));
    v = 5;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &v, sizeof v) < 0)
        rtsp_warn("setsockopt TCP_KEEPCNT failed: %s", strerror(errno));
    // Linger on with time 0: close resets the connection and drops unsent data at once, so
    // deleting a stalled client does not leave the kernel still sending to it.
    struct linger lg = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0)
        rtsp_warn("setsockopt SO_LINGER failed: %s", strerror(errno));
}

// ---------------------------------------------------------------- server handle

rtsp_demo_handle rtsp_new_demo(int port) {
    // Zero or negative ports select the default port.
    if (port < 1) port = RTSP_DEFAULT_PORT;
    struct rtsp_demo* d = (struct rtsp_demo*)calloc(1, sizeof *d);
    if (!d) {
        rtsp_err("alloc memory for rtsp_demo failed");
        return NULL;
    }
    d->port = (uint16_t)port;
    d->max_clients = RTSP_DEFAULT_MAX_CLIENTS;
    d->request_timeout_us = RTSP_DEFAULT_REQUEST_TIMEOUT_US;
    d->stall_timeout_us = RTSP_DEFAULT_STALL_TIMEOUT_US;
    d->first_request_timeout_us = RTSP_DEFAULT_FIRST_REQUEST_TIMEOUT_US;
    // Sized 8 below the cname so "rtsp@" and the host name fit. gethostname gets one byte less
    // than the buffer, so the last byte keeps the terminator from the initializer even when the
    // name is cut.
    char host[RTSP_CNAME_MAX - 8] = "";
    if (gethostname(host, sizeof host - 1) < 0 || !host[0]) snprintf(host, sizeof host, "camera");
    snprintf(d->cname, sizeof d->cname, "rtsp@%s", host);
    d->sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d->sockfd < 0) {
        rtsp_err("create socket failed : %s", strerror(errno));
        free(d);
        return NULL;
    }
    struct sockaddr_in inaddr;
    memset(&inaddr, 0, sizeof inaddr);
    inaddr.sin_family = AF_INET;
    inaddr.sin_addr.s_addr = htonl(INADDR_ANY);
    inaddr.sin_port = htons((uint16_t)port);
    if (bind(d->sockfd, (struct sockaddr*)&inaddr, sizeof inaddr) < 0) {
        rtsp_err("bind socket to address failed : %s", strerror(errno));
        close(d->sockfd);
        free(d);
        return NULL;
    }
    // Backlog 128; rtsp_do_event drains the queue each round.
    if (listen(d->sockfd, 128) < 0) {
        rtsp_err("listen socket failed : %s", strerror(errno));
        close(d->sockfd);
        free(d);
        return NULL;
    }
    // Non-blocking, so the accept loop in rtsp_do_event ends with EAGAIN once no connection waits.
    set_nonblock(d->sockfd);
    rtsp_info("rtsp server demo starting on port %d", port);
    return d;
}

rtsp_demo_handle rtsp_create_demo(int port) { return rtsp_new_demo(port); }

int rtsp_set_max_clients(rtsp_demo_handle demo, int max_clients) {
    // At least one client must be allowed.
    if (!demo || max_clients < 1) return -1;
    demo->max_clients = max_clients;
    return 0;
}

int rtsp_set_timeouts(rtsp_demo_handle demo, uint64_t request_timeout_us, uint64_t stall_timeout_us) {
    // A time-out of 0 turns its check off in client_turn and rtsp_do_event.
    if (!demo) return -1;
    demo->request_timeout_us = request_timeout_us;
    demo->stall_timeout_us = stall_timeout_us;
    return 0;
}

int rtsp_set_first_request_timeout(rtsp_demo_handle demo, uint64_t timeout_us) {
    if (!demo) return -1;
    demo->first_request_timeout_us = timeout_us;
    return 0;
}

// -1 for a null handle, otherwise the number of open RTSP connections.
int rtsp_client_count(rtsp_demo_handle demo) { return demo ? demo->nclients : -1; }

static void rtsp_del_client_connection(struct rtsp_client_connection* cc);

void rtsp_del_demo(rtsp_demo_handle demo) {
    // Clients go first, which unbinds each from its session. Session deletion then finds no bound
    // clients. Each delete removes the list head, so the loops end when the lists are empty.
    if (!demo) return;
    while (demo->clients_head) rtsp_del_client_connection(demo->clients_head);
    while (demo->sessions_head) rtsp_del_session(demo->sessions_head);
    if (demo->sockfd >= 0) close(demo->sockfd);
    free(demo->pfds);
    free(demo);
}

// ---------------------------------------------------------------- sessions

rtsp_session_handle rtsp_new_session(rtsp_demo_handle demo, const char* path) {
    if (!demo || !path || !path[0]) {
        rtsp_err("param invalid");
        return NULL;
    }
    // A conflict in either direction is refused: "/live" and "/live/a" cannot coexist, because one
    // owns the other. Any request path therefore matches at most one session.
    for (struct rtsp_session* s = demo->sessions_head; s; s = s->next) {
        if (rtsp_path_match(s->path, path) || rtsp_path_match(path, s->path)) {
            rtsp_err("path:%s (%s) is exist!!!", s->path, path);
            return NULL;
        }
    }
    // calloc zeroes the codec ids, queues and clock offsets, so the session has no streams until
    // rtsp_set_video or rtsp_set_audio.
    struct rtsp_session* s = (struct rtsp_session*)calloc(1, sizeof *s);
    if (!s) {
        rtsp_err("alloc memory for rtsp_session failed");
        return NULL;
    }
    snprintf(s->path, sizeof s->path, "%s", path);
    s->demo = demo;
    s->prev = demo->sessions_tail;
    if (demo->sessions_tail) {
        demo->sessions_tail->next = s;
    } else {
        demo->sessions_head = s;
    }
    demo->sessions_tail = s;
    rtsp_dbg("add session path: %s", s->path);
    return s;
}

// No codec data is given: the parameter sets are learned from the frames in rtsp_tx_video.
rtsp_session_handle rtsp_new_h264_session(rtsp_demo_handle demo, const char* path) {
    struct rtsp_session* s = rtsp_new_session(demo, path);
    if (s && rtsp_set_video(s, RTSP_CODEC_ID_VIDEO_H264, NULL, 0) < 0) {
        rtsp_del_session(s);
        return NULL;
    }
    return s;
}

void rtsp_del_session(rtsp_session_handle s) {
    if (!s) return;
    while (s->clients_head) rtsp_del_client_connection(s->clients_head);
    streamq_free(s->vstreamq);
    streamq_free(s->astreamq);
    struct rtsp_demo* d = s->demo;
    if (s->prev) {
        s->prev->next = s->next;
    } else {
        d->sessions_head = s->next;
    }
    if (s->next) {
        s->next->prev = s->prev;
    } else {
        d->sessions_tail = s->prev;
    }
    free(s);
}

int rtsp_set_video(rtsp_session_handle s, int codec_id, const uint8_t* codec_data, int data_len) {
    // A codec may be set again only with the same id. That resets the encoder, sequence number and
    // codec data but keeps the existing ring.
    if (!s || (s->vcodec_id && s->vcodec_id != codec_id)) return -1;
    if (codec_id != RTSP_CODEC_ID_VIDEO_H264 && codec_id != RTSP_CODEC_ID_VIDEO_H265) {
        rtsp_err("not supported codec_id %d for video", codec_id);
        return -1;
    }
    s->vcodec_id = codec_id;
    s->vrtpe.pt = 96;
    s->vrtpe.seq = (uint16_t)rtsp_random32();
    s->vrtpe.first_seq = s->vrtpe.seq;
    // Stays 0: each client's RTP connection has its own SSRC, written into every packet as it is
    // sent.
    s->vrtpe.ssrc = 0;
    // The 90 kHz RTP clock used for video.
    s->vrtpe.sample_rate = 90000;
    memset(&s->vcodec_data, 0, sizeof s->vcodec_data);
    s->codec_data_warned = 0;
    if (codec_data && data_len > 0) {
        int r = codec_id == RTSP_CODEC_ID_VIDEO_H264
                    ? rtsp_codec_data_parse_from_user_h264(codec_data, data_len, &s->vcodec_data.h264)
                    : rtsp_codec_data_parse_from_user_h265(codec_data, data_len, &s->vcodec_data.h265);
        // Failure is only logged. Parameter sets can still arrive in the stream through
        // rtsp_codec_data_update_* in rtsp_tx_video.
        if (r <= 0) rtsp_warn("parse codec_data failed");
    }
    if (!s->vstreamq) {
        s->vstreamq = streamq_alloc(RTP_MAX_PKTSIZ, RTSP_VIDEO_QUEUE_PKTS);
        if (!s->vstreamq) {
            rtsp_err("alloc memory for video rtp queue failed");
            // The codec id is cleared again, so rtsp_tx_video refuses frames and a later call can
            // retry.
            s->vcodec_id = 0;
            return -1;
        }
    }
    return 0;
}

int rtsp_set_audio(rtsp_session_handle s, int codec_id, const uint8_t* codec_data, int data_len) {
    if (!s || (s->acodec_id && s->acodec_id != codec_id)) return -1;
    // Accepts every id from G711A to AAC inclusive.
    if (codec_id < RTSP_CODEC_ID_AUDIO_G711A || codec_id > RTSP_CODEC_ID_AUDIO_AAC) {
        rtsp_err("not supported codec_id %d for audio", codec_id);
        return -1;
    }
    s->acodec_id = codec_id;
    s->artpe.pt = 97;
    s->artpe.seq = (uint16_t)rtsp_random32();
    s->artpe.first_seq = s->artpe.seq;
    s->artpe.ssrc = 0;
    // 8000 Hz unless AAC codec data gives its own rate below.
    s->artpe.sample_rate = 8000;
    memset(&s->acodec_data, 0, sizeof s->acodec_data);
    if (codec_data && data_len > 0) {
        if (codec_id == RTSP_CODEC_ID_AUDIO_G726) {
            if (rtsp_codec_data_parse_from_user_g726(codec_data, data_len, &s->acodec_data.g726) <= 0)
                rtsp_warn("parse codec_data failed");
        } else if (codec_id == RTSP_CODEC_ID_AUDIO_AAC) {
            if (rtsp_codec_data_parse_from_user_aac(codec_data, data_len, &s->acodec_data.aac) <= 0) {
                rtsp_warn("parse codec_data failed");
            } else {
                s->artpe.sample_rate = s->acodec_data.aac.sample_rate;
            }
        }
    }
    if (!s->astreamq) {
        s->astreamq = streamq_alloc(RTP_MAX_PKTSIZ, RTSP_AUDIO_QUEUE_PKTS);
        if (!s->astreamq) {
            rtsp_err("alloc memory for audio rtp queue failed");
            s->acodec_id = 0;
            return -1;
        }
    }
    return 0;
}

int rtsp_sync_video_clock(rtsp_session_handle s, uint64_t media_us, uint64_t ntp_us) {
    if (!s || !s->vcodec_id) return -1;
    // Offset from media time to NTP time, added in rtcp_try_tx_sr. Unsigned subtraction wraps, so
    // the signed cast is negative when the media clock is ahead.
    s->video_ntptime_offset = (int64_t)(ntp_us - media_us);
    return 0;
}

int rtsp_sync_audio_clock(rtsp_session_handle s, uint64_t media_us, uint64_t ntp_us) {
    if (!s || !s->acodec_id) return -1;
    s->audio_ntptime_offset = (int64_t)(ntp_us - media_us);
    return 0;
}

// ---------------------------------------------------------------- RTP connections

static int rtp_udp_local_setup(struct rtp_connection* c) {
    // Even port for RTP, the next odd one for RTCP, starting at 49152. Each pair uses fresh
    // sockets, so a failed bind leaves nothing behind.
    for (int port = 49152; port + 1 < 65536; port += 2) {
        int rtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (rtp < 0) {
            rtsp_err("create rtp socket failed: %s", strerror(errno));
            return -1;
        }
        int rtcp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (rtcp < 0) {
            rtsp_err("create rtcp socket failed: %s", strerror(errno));
            close(rtp);
            return -1;
        }
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons((uint16_t)port);
        bool ok = bind(rtp, (struct sockaddr*)&a, sizeof a) == 0;
        a.sin_port = htons((uint16_t)(port + 1));
        // The RTCP bind is attempted only when the RTP bind succeeded.
        ok = ok && bind(rtcp, (struct sockaddr*)&a, sizeof a) == 0;
        if (ok) {
            set_nonblock(rtp);
            set_nonblock(rtcp);
            c->udp_sockfd[0] = rtp;
            c->udp_sockfd[1] = rtcp;
            c->udp_localport[0] = (uint16_t)port;
            c->udp_localport[1] = (uint16_t)(port + 1);
            return 0;
        }
        close(rtp);
        close(rtcp);
    }
    rtsp_err("not found free local port for rtp/rtcp");
    return -1;
}

static struct rtp_connection* rtsp_new_rtp_connection(struct rtsp_client_connection* cc, int is_audio, int is_tcp,
                                                      int peer_port_or_channel) {
    struct rtp_connection* c = (struct rtp_connection*)calloc(1, sizeof *c);
    if (!c) {
        rtsp_err("alloc mem for rtp session failed: %s", strerror(errno));
        return NULL;
    }
    c->client = cc;
    c->peer_addr = cc->peer_addr;
    // Random per connection, so each client's stream carries its own SSRC.
    c->ssrc = rtsp_random32();
    // -1 marks no socket, so deletion closes only what was opened (TCP opens none).
    c->udp_sockfd[0] = c->udp_sockfd[1] = -1;
    const char* what = is_audio ? "audio" : "video";
    if (is_tcp) {
        c->is_over_tcp = 1;
        // Channels n and n + 1 carry RTP and RTCP. handle_setup keeps n at most 254, so both fit
        // one byte.
        c->tcp_interleaved[0] = peer_port_or_channel;
        c->tcp_interleaved[1] = peer_port_or_channel + 1;
        rtsp_info("new rtp over tcp for %s ssrc:%08x peer_addr:%s interleaved:%u-%u", what, c->ssrc,
                  ADDR(c->peer_addr), c->tcp_interleaved[0], c->tcp_interleaved[1]);
    } else {
        if (rtp_udp_local_setup(c) < 0) {
            free(c);
            return NULL;
        }
        // handle_setup limits client_port to 65534, so the RTCP port n + 1 fits.
        c->udp_peerport[0] = (uint16_t)peer_port_or_channel;
        c->udp_peerport[1] = (uint16_t)(peer_port_or_channel + 1);
        rtsp_info("new rtp over udp for %s ssrc:%08x local_port:%u-%u peer_addr:%s peer_port:%u-%u", what, c->ssrc,
                  c->udp_localport[0], c->udp_localport[1], ADDR(c->peer_addr), c->udp_peerport[0],
                  c->udp_peerport[1]);
    }
    return c;
}

static void rtsp_del_rtp_connection(struct rtp_connection** pc) {
    // Takes the owner's field, so the pointer left behind is null and a later SETUP or TEARDOWN
    // sees no connection.
    struct rtp_connection* c = *pc;
    if (!c) return;
    if (!c->is_over_tcp) {
        if (c->udp_sockfd[0] >= 0) close(c->udp_sockfd[0]);
        if (c->udp_sockfd[1] >= 0) close(c->udp_sockfd[1]);
    }
    free(c);
    *pc = NULL;
}

// ---------------------------------------------------------------- client connections

static void unbind_session(struct rtsp_client_connection* cc) {
    struct rtsp_session* s = cc->session;
    if (!s) return;
    // Unlinks in constant time from the session's client list. It does nothing when the client is
    // not bound.
    if (cc->session_prev) {
        cc->session_prev->session_next = cc->session_next;
    } else {
        s->clients_head = cc->session_next;
    }
    if (cc->session_next) {
        cc->session_next->session_prev = cc->session_prev;
    } else {
        s->clients_tail = cc->session_prev;
    }
    cc->session = NULL;
    cc->session_prev = cc->session_next = NULL;
}

static void bind_session(struct rtsp_client_connection* cc, struct rtsp_session* s) {
    cc->session = s;
    // Appends at the tail, so commit_and_send serves clients in the order they bound.
    cc->session_prev = s->clients_tail;
    cc->session_next = NULL;
    if (s->clients_tail) {
        s->clients_tail->session_next = cc;
    } else {
        s->clients_head = cc;
    }
    s->clients_tail = cc;
}

// The connection a newcomer may replace when every slot is taken: the oldest
// that has sent no request, else the oldest that has not set up a stream,
// else the oldest that is not playing. NULL when all play.
static struct rtsp_client_connection* eviction_victim(struct rtsp_demo* d) {
    // Playing clients are never chosen. Example: A playing, B in state 0 with one request, C
    // without requests: pass 0 picks C; without C, pass 1 picks B.
    for (int pass = 0; pass < 3; pass++) {
        for (struct rtsp_client_connection* cc = d->clients_head; cc; cc = cc->next) {
            if (cc->state == 2) continue;
            if (pass == 0 && cc->requests == 0) return cc;
            if (pass == 1 && cc->state == 0) return cc;
            if (pass == 2) return cc;
        }
    }
    return NULL;
}

// Accepts one waiting connection; false when none was waiting.
static bool rtsp_new_client_connection(struct rtsp_demo* d) {
    struct sockaddr_in inaddr;
    socklen_t addrlen = sizeof inaddr;
    // accept4 with SOCK_CLOEXEC marks the descriptor close-on-exec in the same call.
    int fd = accept4(d->sockfd, (struct sockaddr*)&inaddr, &addrlen, SOCK_CLOEXEC);
    if (fd < 0) {
        if (!would_block(errno)) rtsp_err("accept failed : %s", strerror(errno));
        return false;
    }
    rtsp_set_client_socket(fd);
    // Eviction happens before the add, so nclients never exceeds max_clients.
    if (d->nclients >= d->max_clients) {
        struct rtsp_client_connection* victim = eviction_victim(d);
        if (!victim) {
            rtsp_warn("rtsp client %s:%u refused: already %d clients", ADDR(inaddr.sin_addr),
                      ntohs(inaddr.sin_port), d->nclients);
            close(fd);
            // true, not false: the accept loop goes on draining the queue even while newcomers are
            // refused.
            return true;
        }
        rtsp_warn("rtsp client %s:%u replaces idle client %s:%u", ADDR(inaddr.sin_addr), ntohs(inaddr.sin_port),
                  ADDR(victim->peer_addr), victim->peer_port);
        rtsp_del_client_connection(victim);
    }
    rtsp_add_client_connection(d, fd, inaddr.sin_addr, ntohs(inaddr.sin_port));
    return true;
}

struct rtsp_client_connection* rtsp_add_client_connection(struct rtsp_demo* d, int fd, struct in_addr addr,
                                                          uint16_t port) {
    rtsp_info("new rtsp client %s:%u comming", ADDR(addr), port);
    struct rtsp_client_connection* cc = (struct rtsp_client_connection*)calloc(1, sizeof *cc);
    if (!cc) {
        rtsp_err("alloc memory for rtsp client failed");
        close(fd);
        return NULL;
    }
    cc->sockfd = fd;
    cc->peer_addr = addr;
    cc->peer_port = port;
    cc->demo = d;
    // Both time-out marks start at acceptance.
    cc->accepted_us = cc->last_request_us = rtsp_clock_monotonic_us();
    // Poll indexes of -1 make revents_of report nothing until rtsp_do_event builds the next poll
    // set.
    cc->pfd_sock = -1;
    for (auto& track : cc->pfd_udp) track[0] = track[1] = -1;
    cc->prev = d->clients_tail;
    if (d->clients_tail) {
        d->clients_tail->next = cc;
    } else {
        d->clients_head = cc;
    }
    d->clients_tail = cc;
    d->nclients++;
    return cc;
}

static void rtsp_del_client_connection(struct rtsp_client_connection* cc) {
    struct rtsp_demo* d = cc->demo;
    // Unbinds, frees both RTP connections, closes the socket, frees the out queue, then unlinks.
    // The caller must not touch cc afterwards.
    rtsp_info("delete client %d from %s", cc->sockfd, ADDR(cc->peer_addr));
    unbind_session(cc);
    rtsp_del_rtp_connection(&cc->vrtp);
    rtsp_del_rtp_connection(&cc->artp);
    close(cc->sockfd);
    free(cc->outq.data);
    if (cc->prev) {
        cc->prev->next = cc->next;
    } else {
        d->clients_head = cc->next;
    }
    if (cc->next) {
        cc->next->prev = cc->prev;
    } else {
        d->clients_tail = cc->prev;
    }
    d->nclients--;
    free(cc);
}

// ---------------------------------------------------------------- ordered output on the RTSP connection

static void note_progress(struct rtsp_client_connection* cc, bool moved) {
    // stall_since_us keeps the first moment without progress; any progress clears it. client_turn
    // closes the client once that moment is older than stall_timeout_us.
    if (moved) {
        cc->stall_since_us = 0;
    } else if (!cc->stall_since_us) {
        cc->stall_since_us = rtsp_clock_monotonic_us();
    }
}

// Sends what waits in the out queue; 0 when it is empty afterwards, 1 when
// bytes remain, -1 on a socket error.
static int outq_flush(struct rtsp_client_connection* cc) {
    struct rtsp_out_queue* q = &cc->outq;
    // off is where unsent bytes start and len how many remain, inside a buffer of cap bytes.
    while (q->len > 0) {
        ssize_t n = send(cc->sockfd, q->data + q->off, (size_t)q->len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (would_block(errno)) {
                note_progress(cc, false);
                return 1;
            }
            return -1;
        }
        note_progress(cc, n > 0);
        q->off += (int)n;
        q->len -= (int)n;
    }
    q->off = 0;
    // Backlog memory is only held while a reader is behind.
    if (q->cap > 65536) {
        free(q->data);
        q->data = NULL;
        q->cap = 0;
    }
    return 0;
}

static bool outq_append(struct rtsp_client_connection* cc, const uint8_t* data, int len) {
    struct rtsp_out_queue* q = &cc->outq;
    // The total unsent amount is capped at RTSP_OUTQ_MAX; beyond it the append fails.
    if (q->len + len > RTSP_OUTQ_MAX) return false;
    // Compacts only when the new bytes would pass the end of the buffer.
    if (q->off && q->off + q->len + len > q->cap) {
        memmove(q->data, q->data + q->off, (size_t)q->len);
        q->off = 0;
    }
    if (q->len + len > q->cap) {
        // Starts at 16384 and doubles, capped at RTSP_OUTQ_MAX. Example: 10000 waiting plus 20000
        // new with cap 16384 gives 32768.
        int cap = q->cap ? q->cap : 16384;
        while (cap < q->len + len) cap *= 2;
        if (cap > RTSP_OUTQ_MAX) cap = RTSP_OUTQ_MAX;
        uint8_t* p = (uint8_t*)realloc(q->data, (size_t)cap);
        if (!p) return false;
        q->data = p;
        q->cap = cap;
    }
    memcpy(q->data + q->off + q->len, data, (size_t)len);
    q->len += len;
    return true;
}

// Writes pieces that form one unit (a response, an interleaved frame) on the
// RTSP connection. With must_send, a unit the socket does not take at once
// waits in the out queue; otherwise it is only started when nothing else
// waits, and a unit the socket refuses entirely is not sent (0). A unit once
// started always goes out whole. Returns the unit's length, 0, or -1.
static int tcp_write_unit(struct rtsp_client_connection* cc, const struct iovec* iov, int iovcnt, bool must_send) {
    int total = 0;
    for (int i = 0; i < iovcnt; i++) total += (int)iov[i].iov_len;
    // Earlier queued bytes must leave first, or the stream would be reordered.
    if (outq_flush(cc) < 0) return -1;
    ssize_t sent = 0;
    if (cc->outq.len == 0) {
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = (struct iovec*)iov;
        mh.msg_iovlen = (size_t)iovcnt;
        sent = sendmsg(cc->sockfd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (!would_block(errno)) return -1;
            sent = 0;
        }
        note_progress(cc, sent > 0);
        // Fully sent: nothing is queued.
        if (sent == total) return total;
        // An optional unit the socket refused outright is dropped, so its caller can retry later.
        if (sent == 0 && !must_send) return 0;
    } else if (!must_send) {
        return 0;
    }
    // Keep the rest, in order, for when the socket drains.
    ssize_t skip = sent;
    // Skips what sendmsg took and queues the rest. Example: pieces of 4 and 1400 bytes with 1000
    // sent: the 4-byte piece is skipped and the last 404 bytes of the second are queued.
    for (int i = 0; i < iovcnt; i++) {
        const uint8_t* p = (const uint8_t*)iov[i].iov_base;
        ssize_t len = (ssize_t)iov[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        // A queue that would pass RTSP_OUTQ_MAX gives -1; rtsp_send_msg then drops the client.
        if (!outq_append(cc, p + skip, (int)(len - skip))) return -1;
        skip = 0;
    }
    return total;
}

// ---------------------------------------------------------------- sending

int rtp_tx_data(struct rtp_connection* c, const uint8_t* data, int len) {
    struct rtsp_client_connection* cc = c->client;
    if (c->is_over_tcp) {
        // Interleaved framing: '$', the RTP channel, then the 16-bit payload length.
        uint8_t hdr[4] = {'$', (uint8_t)c->tcp_interleaved[0], (uint8_t)(len >> 8), (uint8_t)len};
        struct iovec iov[2] = {{hdr, 4}, {(void*)data, (size_t)len}};
        int r = tcp_write_unit(cc, iov, 2, false);
        if (r < 0) {
            rtsp_err("rtp over tcp send %d bytes to %s failed: %s", len, ADDR(c->peer_addr), strerror(errno));
            return -1;
        }
        // 0 when the unit was not started because the connection was busy.
        return r == 0 ? 0 : len;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr = c->peer_addr;
    a.sin_port = htons(c->udp_peerport[0]);
    ssize_t n = sendto(c->udp_sockfd[0], data, (size_t)len, MSG_DONTWAIT | MSG_NOSIGNAL, (struct sockaddr*)&a, sizeof a);
    if (n < 0) {
        // A full UDP socket drops the packet for this call and reports 0.
        if (would_block(errno)) return 0;
        rtsp_err("rtp over udp send %d bytes to %s failed: %s", len, ADDR(c->peer_addr), strerror(errno));
        return -1;
    }
    return (int)n;
}

static void put_be32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// A sender report followed by a source description with the CNAME: the
// compound packet every RTCP transmission must be. Returns its length.
static int build_rtcp_sr(const struct rtp_connection* c, uint32_t ntp_sec, uint32_t ntp_frac, uint32_t rtp_ts,
                         uint8_t* out) {
    // Falls back to "rtsp" when no client or server is linked.
    const char* cname = c->client && c->client->demo ? c->client->demo->cname : "rtsp";
    uint8_t* sr = out;
    // Version 2 with no report blocks, type 200, and length 6, meaning 28 bytes as 32-bit words
    // minus one. Then the SSRC, the NTP seconds and fraction, the RTP time stamp, and the packet
    // and payload octet counts.
    sr[0] = 0x80;
    sr[1] = 200;
    sr[2] = 0;
    sr[3] = 6;
    put_be32(sr + 4, c->ssrc);
    put_be32(sr + 8, ntp_sec);
    put_be32(sr + 12, ntp_frac);
    put_be32(sr + 16, rtp_ts);
    put_be32(sr + 20, c->rtcp_packet_count);
    put_be32(sr + 24, c->rtcp_octet_count);
    uint8_t* sdes = out + 28;
    // Example: an 8-byte cname gives (4 + 2 + 8 + 1 + 3) & ~3 = 16, holding 14 bytes of data and
    // two zero bytes. The SDES length field is then 4, and the whole packet 48 bytes.
    size_t n = strnlen(cname, RTSP_CNAME_MAX - 1);
    // Chunk: SSRC, CNAME item (type, length, text), then at least one zero
    // byte ending the item list, padded to 32 bits.
    int chunk = (int)((4 + 2 + n + 1 + 3) & ~(size_t)3);
    memset(sdes, 0, (size_t)(4 + chunk));
    // Version 2 with one chunk, packet type 202.
    sdes[0] = 0x81;
    sdes[1] = 202;
    sdes[2] = 0;
    sdes[3] = (uint8_t)((4 + chunk) / 4 - 1);
    put_be32(sdes + 4, c->ssrc);
    sdes[8] = 1;
    sdes[9] = (uint8_t)n;
    memcpy(sdes + 10, cname, n);
    return 28 + 4 + chunk;
}

int rtcp_try_tx_sr(struct rtp_connection* c, int64_t ntptime_offset_us, uint64_t ts_us, uint32_t sample_rate) {
    if (!c) return -1;
    // At most one report per RTSP_SR_INTERVAL_US of media time. The first call always sends, since
    // rtcp_last_ts starts at 0.
    if (c->rtcp_last_ts && ts_us < c->rtcp_last_ts + RTSP_SR_INTERVAL_US) return 0;
    uint64_t ntp_us = ts_us + (uint64_t)ntptime_offset_us;
    uint32_t ntp_sec = (uint32_t)(ntp_us / 1000000u);
    // Fraction in units of 2^-32 s: 500000 µs gives 2^31.
    uint32_t ntp_frac = (uint32_t)(((ntp_us % 1000000u) << 32) / 1000000u);
    // Room for the 4-byte TCP framing, the 28-byte SR, the SDES header and SSRC, the cname, and
    // the item bytes and padding.
    uint8_t pkt[4 + 28 + 8 + RTSP_CNAME_MAX + 4];
    int len = build_rtcp_sr(c, ntp_sec, ntp_frac, rtp_timestamp(ts_us, sample_rate), pkt + 4);
    if (c->is_over_tcp) {
        pkt[0] = '$';
        pkt[1] = (uint8_t)c->tcp_interleaved[1];
        pkt[2] = (uint8_t)(len >> 8);
        pkt[3] = (uint8_t)len;
        struct iovec iov = {pkt, (size_t)(4 + len)};
        int r = tcp_write_unit(c->client, &iov, 1, false);
        if (r < 0) {
            rtsp_err("rtcp over tcp send frame to %s failed: %s", ADDR(c->peer_addr), strerror(errno));
            return -1;
        }
        // A busy connection skips the report without updating rtcp_last_ts, so the next frame
        // tries again.
        if (r == 0) return 0;
    } else {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr = c->peer_addr;
        a.sin_port = htons(c->udp_peerport[1]);
        ssize_t n = sendto(c->udp_sockfd[1], pkt + 4, (size_t)len, MSG_DONTWAIT | MSG_NOSIGNAL, (struct sockaddr*)&a,
                           sizeof a);
        if (n < 0) {
            if (would_block(errno)) return 0;
            rtsp_err("rtcp over udp send %d bytes to %s failed: %s", len, ADDR(c->peer_addr), strerror(errno));
            return -1;
        }
    }
    c->rtcp_last_ts = ts_us;
    return len;
}

static void count_sent(struct rtp_connection* c, int len) {
    c->rtcp_packet_count++;
    // Counts payload octets only: the 12-byte RTP header is left out.
    c->rtcp_octet_count += (uint32_t)(len - RTP_HEADER_SIZE);
}

// UDP: the client's waiting packets in batches of one system call each. Runs
// of full-size packets that lie next to each other in the ring go out as one
// segmented datagram (UDP GSO), which the kernel splits into the packets: one
// pass through the stack per run instead of one per packet.
static int tx_packets_udp(struct rtp_connection* c, struct stream_queue* q) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr = c->peer_addr;
    a.sin_port = htons(c->udp_peerport[0]);
    int passed = 0;
    // Each round builds up to RTSP_SEND_BATCH messages from a look-ahead index. streamq_index
    // moves only past what the kernel accepted.
    while (streamq_inused(q, c->streamq_index)) {
        struct mmsghdr msgs[RTSP_SEND_BATCH];
        struct iovec iov[RTSP_SEND_BATCH];
        union {
            char buf[CMSG_SPACE(sizeof(uint16_t))];
            struct cmsghdr align;
        } ctrl[RTSP_SEND_BATCH];
        int npkts[RTSP_SEND_BATCH];  // ring slots each message covers
        int nbytes[RTSP_SEND_BATCH];
        int k = 0;
        int idx = c->streamq_index;
        while (k < RTSP_SEND_BATCH && streamq_inused(q, idx)) {
            uint8_t* pkt = NULL;
            int* len = NULL;
            streamq_query(q, idx, &pkt, &len);
            // Empty slots are passed only at the batch start. Mid-batch the batch ends, because
            // the counting loop below walks slots from streamq_index message by message.
            if (*len <= 0) {
                // Nothing to send in this slot: passed over, never an empty datagram.
                if (k) break;
                idx = c->streamq_index = streamq_next(q, idx);
                passed++;
                continue;
            }
            int n = 1, bytes = *len;
            // Ring packets are shared by all clients, so this client's SSRC is written over the
            // header just before sending.
            put_be32(pkt + 8, c->ssrc);
            // Extend the run while the packet so far is full and the next one
            // follows it in memory.
            int last_len = bytes;
            int next = streamq_next(q, idx);
            // Segmentation needs every segment but the last to be exactly pktsiz bytes. Slot 0
            // after a wrap is not adjacent in memory. Example: three 1456-byte packets then a
            // 900-byte one become one 5268-byte datagram with segment size 1456.
            while (!c->no_gso && last_len == q->pktsiz && n < RTSP_GSO_MAX_SEGMENTS && next != 0 &&
                   streamq_inused(q, next)) {
                uint8_t* np = NULL;
                int* nl = NULL;
                streamq_query(q, next, &np, &nl);
                if (*nl <= 0) break;
                put_be32(np + 8, c->ssrc);
                bytes += *nl;
                last_len = *nl;
                n++;
                next = streamq_next(q, next);
            }
            memset(&msgs[k], 0, sizeof msgs[k]);
            iov[k].iov_base = pkt;
            iov[k].iov_len = (size_t)bytes;
            msgs[k].msg_hdr.msg_name = &a;
            msgs[k].msg_hdr.msg_namelen = sizeof a;
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
            if (n > 1) {
                msgs[k].msg_hdr.msg_control = ctrl[k].buf;
                msgs[k].msg_hdr.msg_controllen = sizeof ctrl[k].buf;
                struct cmsghdr* cm = CMSG_FIRSTHDR(&msgs[k].msg_hdr);
                cm->cmsg_level = SOL_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                uint16_t seg = (uint16_t)q->pktsiz;
                memcpy(CMSG_DATA(cm), &seg, sizeof seg);
            }
            npkts[k] = n;
            nbytes[k] = bytes;
            idx = next;
            k++;
        }
        int sent = sendmmsg(c->udp_sockfd[0], msgs, (unsigned)k, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (would_block(errno)) break;
            // These errors mean the path cannot segment. GSO is turned off for good and the same
            // batch is rebuilt from streamq_index as single packets.
            if (!c->no_gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
                // No segmentation offload on this path: plain datagrams from now on.
                rtsp_warn("udp segmentation unavailable for %s (%s), sending packets one by one", ADDR(c->peer_addr),
                          strerror(errno));
                c->no_gso = 1;
                continue;
            }
            rtsp_err("rtp over udp send %d bytes to %s failed: %s", nbytes[0], ADDR(c->peer_addr), strerror(errno));
            // Other errors stop this round; the packets stay queued for a later one.
            break;
        }
        // sendmmsg reports how many messages it took. Each accepted message accounts for npkts[i]
        // slots.
        for (int i = 0; i < sent; i++) {
            for (int j = 0; j < npkts[i]; j++) {
                uint8_t* pkt = NULL;
                int* len = NULL;
                streamq_query(q, c->streamq_index, &pkt, &len);
                if (*len > 0) count_sent(c, *len);
                c->streamq_index = streamq_next(q, c->streamq_index);
                passed++;
            }
        }
        // A partial batch means the socket is full.
        if (sent < k) break;
    }
    return passed;
}

// TCP: whole access units (up to the packet with the marker bit; audio: all
// that waits) in one write each. A unit the socket takes only in part is
// finished from the connection's out queue before anything else goes out, and
// a new unit starts only once the out queue is empty, so a slow reader is
// always at a unit boundary when it falls behind.
static int tx_packets_tcp(struct rtp_connection* c, struct stream_queue* q, bool whole_frames) {
    struct rtsp_client_connection* cc = c->client;
    int passed = 0;
    while (streamq_inused(q, c->streamq_index)) {
        struct iovec iov[2 * RTSP_VIDEO_FRAME_SLOTS];
        uint8_t hdrs[RTSP_VIDEO_FRAME_SLOTS][4];
        int lens[RTSP_VIDEO_FRAME_SLOTS];
        int k = 0, n = 0;
        // Collects up to RTSP_VIDEO_FRAME_SLOTS slots, each as a 4-byte framing header and the
        // packet. For video it stops after the packet with the marker bit.
        for (int idx = c->streamq_index; k < RTSP_VIDEO_FRAME_SLOTS && streamq_inused(q, idx);
             idx = streamq_next(q, idx)) {
            uint8_t* pkt = NULL;
            int* len = NULL;
            streamq_query(q, idx, &pkt, &len);
            lens[k] = *len;
            k++;
            // An empty slot is still counted in k, so it is passed over with the rest.
            if (*len <= 0) continue;
            put_be32(pkt + 8, c->ssrc);
            uint8_t* h = hdrs[k - 1];
            h[0] = '$';
            h[1] = (uint8_t)c->tcp_interleaved[0];
            h[2] = (uint8_t)(*len >> 8);
            h[3] = (uint8_t)*len;
            iov[n++] = {h, 4};
            iov[n++] = {pkt, (size_t)*len};
            if (whole_frames && (pkt[1] & 0x80)) break;
        }
        // With no bytes to write, r is 1, so empty slots are still consumed.
        int r = n ? tcp_write_unit(cc, iov, n, false) : 1;
        if (r < 0) {
            rtsp_err("rtp over tcp send %d bytes to %s failed: %s", lens[0], ADDR(c->peer_addr), strerror(errno));
            break;
        }
        // Not started because the connection was busy: the slots stay for the next POLLOUT.
        if (r == 0) break;
        // A positive result means the unit was sent or queued whole, so every collected slot is
        // done.
        for (int i = 0; i < k; i++) {
            if (lens[i] > 0) count_sent(c, lens[i]);
            c->streamq_index = streamq_next(q, c->streamq_index);
            passed++;
        }
    }
    return passed;
}

static int tx_packets(struct rtp_connection* c, struct stream_queue* q, bool video) {
    // Video is sent in whole frames; audio takes whatever waits.
    return c->is_over_tcp ? tx_packets_tcp(c, q, video) : tx_packets_udp(c, q);
}

int rtsp_tx_video_packet(struct rtsp_client_connection* cc) {
    if (!cc || !cc->vrtp || !cc->session) return -1;
    return tx_packets(cc->vrtp, cc->session->vstreamq, true);
}

int rtsp_tx_audio_packet(struct rtsp_client_connection* cc) {
    if (!cc || !cc->artp || !cc->session) return -1;
    return tx_packets(cc->artp, cc->session->astreamq, false);
}

// Extends the reservation of free packet buffers after the tail from `have`
// to `want` slots, dropping the oldest packets when the ring is too full.
// Slots are reserved as a frame needs them, so a small frame does not walk
// the whole per-frame allowance.
static int reserve_slots(struct stream_queue* q, uint8_t** pkts, int* sizes, int** lens, int have, int want) {
    // Reservation starts after the slots already reserved for this frame. The ring keeps one slot
    // free, so reaching the head drops the oldest packet. Example: nbpkts 8, head 2: reserving
    // slot 1 pops slot 2.
    int idx = (streamq_tail(q) + have) % q->nbpkts;
    for (int i = have; i < want; i++) {
        if (streamq_next(q, idx) == streamq_head(q)) streamq_pop(q);
        streamq_query(q, idx, &pkts[i], &lens[i]);
        sizes[i] = q->pktsiz;
        idx = streamq_next(q, idx);
    }
    return want > have ? want : have;
}

// Moves clients whose unsent packets were dropped to the oldest packet left.
static void move_lagging_clients(struct rtsp_session* s, bool audio) {
    struct stream_queue* q = audio ? s->astreamq : s->vstreamq;
    uint64_t now = 0;
    for (struct rtsp_client_connection* cc = s->clients_head; cc; cc = cc->session_next) {
        struct rtp_connection* c = audio ? cc->artp : cc->vrtp;
        if (cc->state != 2 || !c) continue;
        // Only a client whose index is neither in use nor the tail pointed at a packet that was
        // just dropped.
        if (streamq_inused(q, c->streamq_index) || c->streamq_index == streamq_tail(q)) continue;
        if (audio) {
            c->streamq_index = streamq_head(q);
        } else {
            // What is left of older frames would decode broken: resume at the
            // next key frame instead.
            c->streamq_index = streamq_tail(q);
            c->wait_key = 1;
        }
        // A stalled reader would print this for every frame; once per
        // interval, with the count of the ones not printed, says as much.
        if (!now) now = rtsp_clock_monotonic_us();
        // At most one warning per RTSP_LOST_WARN_INTERVAL_US per connection; the ones not printed
        // are counted.
        if (!c->lost_warn_us || now - c->lost_warn_us >= RTSP_LOST_WARN_INTERVAL_US) {
            if (c->lost_suppressed) {
                rtsp_warn("client %s will lost %s packet (%u more times)", ADDR(cc->peer_addr),
                          audio ? "audio" : "video", c->lost_suppressed);
            } else {
                rtsp_warn("client %s will lost %s packet", ADDR(cc->peer_addr), audio ? "audio" : "video");
            }
            c->lost_warn_us = now;
            c->lost_suppressed = 0;
        } else {
            c->lost_suppressed++;
        }
    }
}

static void commit_and_send(struct rtsp_session* s, bool audio, int used, int* sizes, int** lens, uint64_t ts,
                            bool key_frame) {
    struct stream_queue* q = audio ? s->astreamq : s->vstreamq;
    // The tail before pushing is the first slot of this frame.
    const int first = streamq_tail(q);
    for (int i = 0; i < used; i++) {
        *lens[i] = sizes[i];
        streamq_push(q);
    }
    for (struct rtsp_client_connection* cc = s->clients_head; cc; cc = cc->session_next) {
        struct rtp_connection* c = audio ? cc->artp : cc->vrtp;
        if (cc->state != 2 || !c) continue;
        // A client waiting for a key frame starts at this frame's first packet if it is one.
        // Otherwise its index jumps past the frame. Calls with no packets leave it waiting.
        if (c->wait_key && used > 0) {
            if (key_frame) {
                c->streamq_index = first;
                c->wait_key = 0;
            } else {
                c->streamq_index = streamq_tail(q);
            }
        }
        if (audio) {
            // The sender report goes out before the packets that follow it.
            rtcp_try_tx_sr(c, s->audio_ntptime_offset, ts, s->artpe.sample_rate);
            rtsp_tx_audio_packet(cc);
        } else {
            rtcp_try_tx_sr(c, s->video_ntptime_offset, ts, s->vrtpe.sample_rate);
            rtsp_tx_video_packet(cc);
        }
    }
}

int rtsp_tx_video(rtsp_session_handle s, const uint8_t* frame, int len, uint64_t ts) {
    // A len of 0 queues nothing but still sends packets already waiting to playing clients.
    if (!s || !s->vcodec_id || !s->vstreamq || len < 0 || (len > 0 && !frame)) return -1;
    uint8_t* pkts[RTSP_VIDEO_FRAME_SLOTS];
    int sizes[RTSP_VIDEO_FRAME_SLOTS];
    int* lens[RTSP_VIDEO_FRAME_SLOTS];
    int used = 0;
    bool key_frame = false;
    if (len > 0) {
        int reserved = 0;
        bool h264 = s->vcodec_id == RTSP_CODEC_ID_VIDEO_H264;
        const uint8_t* p = frame;
        int left = len;
        // Walks the NAL units of the frame. Once the per-frame slots are used up, the rest of the
        // frame is not sent.
        while (left > 0 && used < RTSP_VIDEO_FRAME_SLOTS) {
            int n = 0;
            const uint8_t* nal = rtsp_find_nal(p, left, &n);
            if (!nal) {
                if (used == 0) rtsp_warn("not found nal header");
                break;
            }
            // The start code is 00 00 01 (3 bytes) when its third byte is 1, otherwise 00 00 00 01
            // (4 bytes).
            int sc = nal[2] == 1 ? 3 : 4;
            // Room for this NAL unit's packets, within the frame's allowance.
            int need = used + (n - sc) / (RTP_MAX_PKTSIZ - 14) + 1;
            reserved = reserve_slots(s->vstreamq, pkts, sizes, lens, reserved,
                                     need < RTSP_VIDEO_FRAME_SLOTS ? need : RTSP_VIDEO_FRAME_SLOTS);
            // Parameter sets follow the stream, so a resolution change
            // reaches the SDP of the next DESCRIBE.
            if (h264) {
                rtsp_codec_data_update_h264(nal + sc, n - sc, &s->vcodec_data.h264);
            } else {
                rtsp_codec_data_update_h265(nal + sc, n - sc, &s->vcodec_data.h265);
            }
            int r = h264 ? rtp_enc_h264(&s->vrtpe, nal, n, ts, pkts + used, sizes + used, reserved - used)
                         : rtp_enc_h265(&s->vrtpe, nal, n, ts, pkts + used, sizes + used, reserved - used);
            // Returning here pushes nothing, so the ring's committed packets are unchanged.
            if (r < 1) {
                if (h264) {
                    rtsp_err("rtp_enc_h264 ret = %d", r);
                } else {
                    rtsp_err("rtp_enc_h265 ret = %d", r);
                }
                return -1;
            }
            used += r;
            int type = h264 ? (nal[sc] & 0x1F) : ((nal[sc] >> 1) & 0x3F);
            // H.264 type 5 is an IDR picture; H.265 types 16 to 21 are IRAP pictures, where a
            // waiting client may start.
            if (h264 ? type == 5 : (type >= 16 && type <= 21)) key_frame = true;
            // Continues after this NAL unit, so bytes before a start code are skipped.
            left -= (int)(nal + n - p);
            p = nal + n;
        }
        // One marker per access unit, on its last packet.
        for (int i = 0; i < used; i++) {
            // The encoder marked the last packet of every NAL unit. This leaves the marker only on
            // the frame's last packet, which tx_packets_tcp uses to end a unit.
            pkts[i][1] = (uint8_t)((pkts[i][1] & 0x7F) | (i + 1 == used ? 0x80 : 0));
        }
        // Runs after the reservation, which may have dropped packets some clients had not sent
        // yet.
        move_lagging_clients(s, false);
        bool complete = h264 ? (s->vcodec_data.h264.sps_len && s->vcodec_data.h264.pps_len)
                             : (s->vcodec_data.h265.vps_len && s->vcodec_data.h265.sps_len && s->vcodec_data.h265.pps_len);
        if (!complete && !s->codec_data_warned) {
            rtsp_warn(h264 ? "rtsp_codec_data_parse_from_frame_h264 failed" : "rtsp_codec_data_parse_from_frame_h265 failed");
            s->codec_data_warned = 1;
        }
    }
    commit_and_send(s, false, used, sizes, lens, ts, key_frame);
    return len;
}

int rtsp_tx_audio(rtsp_session_handle s, const uint8_t* frame, int len, uint64_t ts) {
    if (!s || !s->acodec_id || !s->astreamq || len < 0 || (len > 0 && !frame)) return -1;
    uint8_t* pkts[RTSP_AUDIO_FRAME_SLOTS];
    int sizes[RTSP_AUDIO_FRAME_SLOTS];
    int* lens[RTSP_AUDIO_FRAME_SLOTS];
    int used = 0;
    if (len > 0) {
        // Audio reserves the whole per-frame allowance at once.
        reserve_slots(s->astreamq, pkts, sizes, lens, 0, RTSP_AUDIO_FRAME_SLOTS);
        move_lagging_clients(s, true);
        int r;
        switch (s->acodec_id) {
            case RTSP_CODEC_ID_AUDIO_G726:
                r = rtp_enc_g726(&s->artpe, frame, len, ts, pkts, sizes, RTSP_AUDIO_FRAME_SLOTS);
                if (r < 1) rtsp_err("rtp_enc_g726 ret = %d", r);
                break;
            case RTSP_CODEC_ID_AUDIO_AAC:
                // Codec data is parsed from frames until a 2-byte AudioSpecificConfig is known,
                // and the RTP clock follows the parsed rate.
                if (s->acodec_data.aac.audio_specific_config_len != 2 &&
                    rtsp_codec_data_parse_from_frame_aac(frame, len, &s->acodec_data.aac) > 0) {
                    s->artpe.sample_rate = s->acodec_data.aac.sample_rate;
                }
                r = rtp_enc_aac(&s->artpe, frame, len, ts, pkts, sizes, RTSP_AUDIO_FRAME_SLOTS);
                if (r < 1) rtsp_err("rtp_enc_aac ret = %d", r);
                break;
            default:
                r = rtp_enc_g711(&s->artpe, frame, len, ts, pkts, sizes, RTSP_AUDIO_FRAME_SLOTS);
                if (r < 1) rtsp_err("rtp_enc_g711 ret = %d", r);
                break;
        }
        if (r < 1) return -1;
        used = r;
    }
    commit_and_send(s, true, used, sizes, lens, ts, true);
    return len;
}

int rtsp_sever_tx_video(rtsp_demo_handle demo, rtsp_session_handle s, const uint8_t* frame, int len, uint64_t ts) {
    // Sends the frame, then runs one event round.
    int r = rtsp_tx_video(s, frame, len, ts);
    if (r < 0) return r;
    rtsp_do_event(demo);
    return r;
}

// ---------------------------------------------------------------- SDP and requests

int rtsp_build_sdp(struct rtsp_session* s, const char* url, char* sdp, int maxlen) {
    if (!s || !sdp || maxlen <= 0) return -1;
    // Session-level lines first. Each media section follows with a control attribute of url/track1
    // for video or url/track2 for audio. The result is the length, or -1 when a line does not fit.
    int n = snprintf(sdp, (size_t)maxlen,
                     "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=rtsp_demo\r\nt=0 0\r\na=control:%s\r\na=range:npt=0-\r\n",
                     url ? url : "*");
    if (n < 0 || n >= maxlen) return -1;
    if (s->vcodec_id) {
        n += s->vcodec_id == RTSP_CODEC_ID_VIDEO_H264
                 ? rtsp_sdp_h264(96, 90000, &s->vcodec_data.h264, sdp + n, maxlen - n)
                 : rtsp_sdp_h265(96, 90000, &s->vcodec_data.h265, sdp + n, maxlen - n);
        int m = url ? snprintf(sdp + n, (size_t)(maxlen - n), "a=control:%s/%s\r\n", url, "track1")
                    : snprintf(sdp + n, (size_t)(maxlen - n), "a=control:%s\r\n", "track1");
        if (m < 0 || m >= maxlen - n) return -1;
        n += m;
    }
    if (s->acodec_id) {
        int rate = (int)s->artpe.sample_rate;
        switch (s->acodec_id) {
            case RTSP_CODEC_ID_AUDIO_G711A: n += rtsp_sdp_pcma(97, rate, sdp + n, maxlen - n); break;
            case RTSP_CODEC_ID_AUDIO_G711U: n += rtsp_sdp_pcmu(97, rate, sdp + n, maxlen - n); break;
            case RTSP_CODEC_ID_AUDIO_G726: n += rtsp_sdp_g726(97, rate, &s->acodec_data.g726, sdp + n, maxlen - n); break;
            default: n += rtsp_sdp_aac(97, rate, &s->acodec_data.aac, sdp + n, maxlen - n); break;
        }
        int m = url ? snprintf(sdp + n, (size_t)(maxlen - n), "a=control:%s/%s\r\n", url, "track2")
                    : snprintf(sdp + n, (size_t)(maxlen - n), "a=control:%s\r\n", "track2");
        if (m < 0 || m >= maxlen - n) return -1;
        n += m;
    }
    return n;
}

// "<session path>/<track>" owns the request path.
static bool track_match(const struct rtsp_session* s, const char* track, const char* path) {
    char p[64];
    // Example: session "/live" gives "/live/track1", which owns "/live/track1" and
    // "/live/track1/". Paths over 63 bytes never match.
    int n = snprintf(p, sizeof p, "%s/%s", s->path, track);
    if (n < 0 || n >= (int)sizeof p) return false;
    return rtsp_path_match(p, path);
}

// The Session header announces the time-out the server enforces.
static void set_session_timeout(struct rtsp_client_connection* cc, struct rtsp_msg_s* resp) {
    // Whole seconds. Example: 60,000,000 µs gives 60. A time-out under one second adds no timeout
    // parameter, and the value is clamped to 32 bits.
    uint64_t t = cc->demo->request_timeout_us / 1000000u;
    if (t) rtsp_msg_set_session_timeout(resp, (uint32_t)(t > 0xFFFFFFFFu ? 0xFFFFFFFFu : t));
}

static int handle_options(struct rtsp_client_connection*, const struct rtsp_msg_s*, struct rtsp_msg_s* resp) {
    rtsp_dbg("");
    // One bit per supported method, for the Public header.
    uint32_t pub = (1u << RTSP_MSG_METHOD_OPTIONS) | (1u << RTSP_MSG_METHOD_DESCRIBE) | (1u << RTSP_MSG_METHOD_SETUP) |
                   (1u << RTSP_MSG_METHOD_PLAY) | (1u << RTSP_MSG_METHOD_PAUSE) | (1u << RTSP_MSG_METHOD_TEARDOWN) |
                   (1u << RTSP_MSG_METHOD_SET_PARAMETER) | (1u << RTSP_MSG_METHOD_GET_PARAMETER);
    return rtsp_msg_set_public(resp, pub);
}

static int handle_describe(struct rtsp_client_connection* cc, const struct rtsp_msg_s* req, struct rtsp_msg_s* resp) {
    rtsp_dbg("");
    uint32_t accept = 0;
    // A client that sends no Accept header is treated as accepting SDP.
    if (rtsp_msg_get_accept(req, &accept) == 0 && !(accept & (1u << RTSP_MSG_CONTENT_TYPE_SDP))) {
        rtsp_msg_set_response(resp, 406);
        rtsp_warn("client not support accept SDP");
        return 0;
    }
    struct rtsp_session* s = cc->session;
    char url[160];
    // The control URL is built from the request's host and port and the session's own path, not
    // the request path.
    const char* scheme = req->uri.scheme == RTSP_MSG_URI_SCHEME_RTSPU ? "rtspu://" : "rtsp://";
    if (req->uri.port) {
        snprintf(url, sizeof url, "%s%s:%u%s", scheme, req->uri.host, req->uri.port, s->path);
    } else {
        snprintf(url, sizeof url, "%s%s%s", scheme, req->uri.host, s->path);
    }
    char sdp[RTSP_MSG_BUF_SIZE];
    int n = rtsp_build_sdp(s, url, sdp, sizeof sdp);
    if (n < 0) {
        rtsp_msg_set_response(resp, 500);
        return 0;
    }
    rtsp_msg_set_content_type(resp, RTSP_MSG_CONTENT_TYPE_SDP);
    rtsp_msg_set_content_length(resp, (uint32_t)n);
    return rtsp_msg_set_body(resp, sdp, n);
}

static int handle_setup(struct rtsp_client_connection* cc, const struct rtsp_msg_s* req, struct rtsp_msg_s* resp) {
    rtsp_dbg("");
    struct rtsp_session* s = cc->session;
    struct rtsp_msg_transport_s t;
    if (rtsp_msg_get_transport(req, &t) < 0) {
        rtsp_msg_set_response(resp, 461);
        rtsp_warn("rtsp no transport err");
        return 0;
    }
    if (t.flags & RTSP_MSG_TRANSPORT_FLAG_MULTICAST) {
        rtsp_msg_set_response(resp, 461);
        rtsp_warn("rtsp multicast transport err");
        return 0;
    }
    // TCP needs an interleaved channel; UDP needs a client port.
    bool tcp = t.type == RTSP_MSG_TRANSPORT_TYPE_RTP_AVP_TCP;
    if (tcp) {
        if (!(t.flags & RTSP_MSG_TRANSPORT_FLAG_INTERLEAVED)) {
            rtsp_msg_set_response(resp, 461);
            rtsp_warn("rtsp no interleaved err");
            return 0;
        }
        // The pair n, n + 1 must both be channel numbers.
        if (t.interleaved > 254) {
            rtsp_msg_set_response(resp, 461);
            rtsp_warn("rtsp interleaved %u err", t.interleaved);
            return 0;
        }
    } else {
        if (!(t.flags & RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT)) {
            rtsp_msg_set_response(resp, 461);
            rtsp_warn("rtsp no client_port err");
            return 0;
        }
        if (t.client_port < 1 || t.client_port > 65534) {
            rtsp_msg_set_response(resp, 461);
            rtsp_warn("rtsp client_port %u err", t.client_port);
            return 0;
        }
    }
    struct rtp_connection** slot = NULL;
    bool audio = false;
    // track1 is video and track2 audio. Each is checked only if that codec is set.
    if (s->vcodec_id && track_match(s, "track1", req->uri.path)) {
        slot = &cc->vrtp;
    } else if (s->acodec_id && track_match(s, "track2", req->uri.path)) {
        slot = &cc->artp;
        audio = true;
    } else {
        rtsp_msg_set_response(resp, 461);
        rtsp_warn("rtsp urlpath:%s err", req->uri.path);
        return 0;
    }
    // A repeated SETUP for a track replaces its connection.
    rtsp_del_rtp_connection(slot);
    *slot = rtsp_new_rtp_connection(cc, audio, tcp, (int)(tcp ? t.interleaved : t.client_port));
    struct rtp_connection* c = *slot;
    if (!c) {
        rtsp_msg_set_response(resp, 500);
        return 0;
    }
    if (tcp) {
        rtsp_msg_set_transport_tcp(resp, c->ssrc, c->tcp_interleaved[0]);
    } else {
        rtsp_msg_set_transport_udp(resp, c->ssrc, c->udp_peerport[0], c->udp_localport[0]);
    }
    struct stream_queue* q = audio ? s->astreamq : s->vstreamq;
    // The index starts at the tail. Nothing is sent before PLAY, which sets it again.
    c->streamq_index = streamq_tail(q);
    // Only the first SETUP assigns the session id and sets the Session header here. For later ones
    // rtsp_process_request sets it.
    if (cc->state == 0) {
        cc->state = 1;
        cc->session_id = g_next_session_id.fetch_add(1);
        rtsp_msg_set_session(resp, cc->session_id);
        set_session_timeout(cc, resp);
    }
    return 0;
}

static int handle_play(struct rtsp_client_connection* cc, const struct rtsp_msg_s*, struct rtsp_msg_s* resp) {
    rtsp_dbg("");
    if (cc->state == 0) {
        rtsp_msg_set_response(resp, 455);
        rtsp_warn("rtsp status err");
        return 0;
    }
    // PLAY while already playing changes nothing.
    if (cc->state == 1) {
        // Only what is queued from now on goes to this client.
        if (cc->vrtp) {
            // Pictures start with the next key frame.
            cc->vrtp->streamq_index = streamq_tail(cc->session->vstreamq);
            cc->vrtp->wait_key = 1;
        }
        if (cc->artp) cc->artp->streamq_index = streamq_tail(cc->session->astreamq);
        // Only from here on do commit_and_send and client_turn send media to this client.
        cc->state = 2;
    }
    return 0;
}

static int handle_pause(struct rtsp_client_connection* cc, const struct rtsp_msg_s*, struct rtsp_msg_s* resp) {
    rtsp_dbg("");
    if (cc->state == 0) {
        rtsp_msg_set_response(resp, 455);
        rtsp_warn("rtsp status err");
        return 0;
    }
    // Stops sending. A later PLAY restarts at the tail, skipping what was queued meanwhile.
    cc->state = 1;
    return 0;
}

static int handle_teardown(struct rtsp_client_connection* cc, const struct rtsp_msg_s* req, struct rtsp_msg_s*) {
    rtsp_dbg("");
    struct rtsp_session* s = cc->session;
    // Tearing down one track keeps the other. Any other path ends both.
    if (track_match(s, "track1", req->uri.path)) {
        rtsp_del_rtp_connection(&cc->vrtp);
    } else if (track_match(s, "track2", req->uri.path)) {
        rtsp_del_rtp_connection(&cc->artp);
    } else {
        rtsp_del_rtp_connection(&cc->vrtp);
        rtsp_del_rtp_connection(&cc->artp);
    }
    // State returns to 0 only when no track is left. The client stays bound to its session.
    if (!cc->vrtp && !cc->artp) {
        cc->state = 0;
        cc->session_id = 0;
    }
    return 0;
}

// Keep-alives: an empty GET_PARAMETER or SET_PARAMETER (a body of blank lines
// only) is answered 200; this server has no parameters to read or set, so any
// named parameter gets 451.
static int handle_parameter(struct rtsp_client_connection*, const struct rtsp_msg_s* req, struct rtsp_msg_s* resp) {
    rtsp_dbg("");
    for (int i = 0; i < req->body_len; i++) {
        uint8_t c = req->body[i];
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') {
            rtsp_msg_set_response(resp, 451);
            return 0;
        }
    }
    return 0;
}

int rtsp_process_request(struct rtsp_client_connection* cc, const struct rtsp_msg_s* req, struct rtsp_msg_s* resp) {
    // 200 by default; each failing check below overwrites it.
    rtsp_msg_set_response(resp, 200);
    rtsp_msg_set_date(resp, NULL);
    rtsp_msg_set_server(resp, "rtsp_demo");
    uint32_t cseq = 0;
    if (rtsp_msg_get_cseq(req, &cseq) < 0) {
        rtsp_msg_set_response(resp, 400);
        rtsp_warn("No CSeq field");
        return 0;
    }
    rtsp_msg_set_cseq(resp, cseq);
    if (req->version != RTSP_MSG_VERSION_1_0) {
        rtsp_msg_set_response(resp, 505);
        rtsp_warn("RTSP version not supported");
        return 0;
    }
    // "OPTIONS *" (and a keep-alive on "*") asks the server, not a stream.
    const bool whole_server = strcmp(req->uri.path, "*") == 0 &&
                              (req->method == RTSP_MSG_METHOD_OPTIONS || req->method == RTSP_MSG_METHOD_GET_PARAMETER ||
                               req->method == RTSP_MSG_METHOD_SET_PARAMETER);
    // Once SETUP gave a session id, every request must carry it. The only exception is "OPTIONS
    // *", answered without it.
    if (cc->state != 0) {
        uint32_t session = 0;
        if (rtsp_msg_get_session(req, &session) < 0 || session != cc->session_id) {
            if (whole_server && req->method == RTSP_MSG_METHOD_OPTIONS) return handle_options(cc, req, resp);
            rtsp_msg_set_response(resp, 454);
            rtsp_warn("Invalid Session field");
            return 0;
        }
        rtsp_msg_set_session(resp, session);
        set_session_timeout(cc, resp);
    }
    if (whole_server) {
        return req->method == RTSP_MSG_METHOD_OPTIONS ? handle_options(cc, req, resp) : handle_parameter(cc, req, resp);
    }
    // A bound client may only use paths its session owns. An unbound one binds to the first
    // session owning the path. OPTIONS never binds.
    if (cc->session) {
        if (!rtsp_path_match(cc->session->path, req->uri.path)) {
            rtsp_msg_set_response(resp, 451);
            rtsp_warn("path is not matched %s (old:%s)", req->uri.path, cc->session->path);
            return 0;
        }
    } else if (req->method != RTSP_MSG_METHOD_OPTIONS) {
        struct rtsp_session* found = NULL;
        for (struct rtsp_session* s = cc->demo->sessions_head; s; s = s->next) {
            if (rtsp_path_match(s->path, req->uri.path)) {
                found = s;
                break;
            }
        }
        if (!found) {
            rtsp_msg_set_response(resp, 454);
            rtsp_warn("Not found session path: %s", req->uri.path);
            return 0;
        }
        bind_session(cc, found);
    }
    switch (req->method) {
        case RTSP_MSG_METHOD_OPTIONS: return handle_options(cc, req, resp);
        case RTSP_MSG_METHOD_DESCRIBE: return handle_describe(cc, req, resp);
        case RTSP_MSG_METHOD_SETUP: return handle_setup(cc, req, resp);
        case RTSP_MSG_METHOD_PLAY: return handle_play(cc, req, resp);
        case RTSP_MSG_METHOD_PAUSE: return handle_pause(cc, req, resp);
        case RTSP_MSG_METHOD_TEARDOWN: return handle_teardown(cc, req, resp);
        case RTSP_MSG_METHOD_GET_PARAMETER:
        case RTSP_MSG_METHOD_SET_PARAMETER: return handle_parameter(cc, req, resp);
        default: rtsp_msg_set_response(resp, 501); return 0;
    }
}

// ---------------------------------------------------------------- receiving

// Reads what has arrived into the client's buffer. Bytes read (0 when
// nothing was waiting or the buffer is full), -1 when the client must go.
static int rtsp_recv_data(struct rtsp_client_connection* cc) {
    // One byte is kept for the terminator written after each read.
    const int cap = RTSP_MSG_BUF_SIZE - 1;
    // With the buffer full nothing is read. rtsp_recv_msg then drops the client if no message can
    // be taken out.
    if (cc->reqlen >= cap) return 0;
    ssize_t n = recv(cc->sockfd, cc->reqbuf + cc->reqlen, (size_t)(cap - cc->reqlen), MSG_DONTWAIT);
    if (n == 0) {
        rtsp_dbg("peer closed");
        return -1;
    }
    if (n < 0) {
        if (would_block(errno)) return 0;
        rtsp_err("recv data failed: %s", strerror(errno));
        return -1;
    }
    cc->reqlen += (int)n;
    cc->reqbuf[cc->reqlen] = '\0';
    return (int)n;
}

// Takes one message from the front of the client's buffer. Bytes consumed,
// 0 when no complete message is there yet, -1 when the client must go.
int rtsp_recv_msg(struct rtsp_client_connection* cc, struct rtsp_msg_s* msg) {
    const int cap = RTSP_MSG_BUF_SIZE - 1;
    // Interleaved frames too large for the buffer are passed over as they arrive.
    if (cc->skip && cc->reqlen) {
        int n = cc->reqlen < (int)cc->skip ? cc->reqlen : (int)cc->skip;
        memmove(cc->reqbuf, cc->reqbuf + n, (size_t)(cc->reqlen - n));
        cc->reqlen -= n;
        cc->skip -= (uint32_t)n;
        cc->reqbuf[cc->reqlen] = '\0';
        if (!cc->reqlen) return 0;
    }
    if (cc->reqlen == 0) return 0;
    if (cc->reqbuf[0] == '$' && cc->reqlen >= 4) {
        int n = 4 + (((uint8_t)cc->reqbuf[2] << 8) | (uint8_t)cc->reqbuf[3]);
        if (n > cap) {
            cc->skip = (uint32_t)n;
            // With skip now set, the nested call discards first and then parses what follows.
            return rtsp_recv_msg(cc, msg);
        }
    }
    int r = rtsp_msg_parse_from_array(msg, cc->reqbuf, cc->reqlen);
    if (r < 0) {
        rtsp_err("Invalid frame");
        return -1;
    }
    if (r == 0) {
        // A full buffer with no complete message can never make progress, so the client is
        // dropped.
        if (cc->reqlen >= cap) {
            rtsp_err("client %s filled its buffer without a complete message", ADDR(cc->peer_addr));
            return -1;
        }
        return 0;
    }
    memmove(cc->reqbuf, cc->reqbuf + r, (size_t)(cc->reqlen - r));
    cc->reqlen -= r;
    cc->reqbuf[cc->reqlen] = '\0';
    return r;
}

static void rtsp_send_msg(struct rtsp_client_connection* cc, const struct rtsp_msg_s* msg, bool* drop) {
    char buf[RTSP_MSG_BUF_SIZE];
    int n = rtsp_msg_build_to_array(msg, buf, sizeof buf);
    if (n < 0) {
        rtsp_err("rtsp_msg_build_to_array failed");
        return;
    }
    struct iovec iov = {buf, (size_t)n};
    // must_send: a response the socket does not take at once is queued, not lost.
    if (tcp_write_unit(cc, &iov, 1, true) < 0) {
        // Either the connection failed or the peer has left a whole out queue
        // unread; it cannot be answered any more.
        rtsp_err("rtsp response send failed: %s", strerror(errno));
        *drop = true;
    }
}

// Reads one datagram from a client's RTP or RTCP socket. Only datagrams from
// the client's own address may move the port we send to (NAT rebinding).
static void rtsp_recv_udp(struct rtsp_client_connection* cc, struct rtp_connection* c, int which) {
    uint8_t buf[128];
    struct sockaddr_in from;
    socklen_t fromlen = sizeof from;
    // 128 bytes suffice, since only the sender's address and port are used. Longer datagrams are
    // cut.
    ssize_t n = recvfrom(c->udp_sockfd[which], buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr*)&from, &fromlen);
    const char* kind = which ? "rtcp" : "rtp";
    if (n < 0) {
        if (!would_block(errno)) {
            if (which) {
                rtsp_err("rtcp over udp recv failed: %s", strerror(errno));
            } else {
                rtsp_err("rtp over udp recv failed: %s", strerror(errno));
            }
        }
        return;
    }
    // Anything not from the client's IPv4 address is ignored.
    if (fromlen < sizeof from || from.sin_family != AF_INET || from.sin_addr.s_addr != c->peer_addr.s_addr) return;
    // Receiver reports show the player is still there.
    cc->last_request_us = rtsp_clock_monotonic_us();
    uint16_t port = ntohs(from.sin_port);
    if (port != c->udp_peerport[which]) {
        rtsp_info("%s over udp peer %s port change %u to %u", kind, ADDR(c->peer_addr), c->udp_peerport[which], port);
        c->udp_peerport[which] = port;
    }
}

// ---------------------------------------------------------------- event loop

static bool has_unsent(struct rtsp_client_connection* cc, struct rtp_connection* c, bool audio) {
    if (!c || cc->state != 2 || !cc->session) return false;
    return streamq_inused(audio ? cc->session->astreamq : cc->session->vstreamq, c->streamq_index);
}

static int add_pfd(struct rtsp_demo* d, int* n, int fd, short events) {
    // Returns the entry's index, kept in the client so its revents can be found after poll.
    d->pfds[*n].fd = fd;
    d->pfds[*n].events = events;
    d->pfds[*n].revents = 0;
    return (*n)++;
}

// An index of -1 means the descriptor was not polled this round.
static short revents_of(struct rtsp_demo* d, int idx) { return idx >= 0 ? d->pfds[idx].revents : 0; }

// Handles one client's turn; returns false when the client was deleted.
static bool client_turn(struct rtsp_client_connection* cc, uint64_t now) {
    struct rtsp_demo* d = cc->demo;
    // Three time-outs in turn: no first request, no request for too long, no output progress for
    // too long. Each is off when its limit is 0.
    if (!cc->requests && d->first_request_timeout_us && now - cc->accepted_us > d->first_request_timeout_us) {
        rtsp_warn("client %s:%u sent no request within %llu s, closing", ADDR(cc->peer_addr), cc->peer_port,
                  (unsigned long long)(d->first_request_timeout_us / 1000000u));
        rtsp_del_client_connection(cc);
        return false;
    }
    if (d->request_timeout_us && now - cc->last_request_us > d->request_timeout_us) {
        rtsp_warn("client %s sent no request for %llu s, closing", ADDR(cc->peer_addr),
                  (unsigned long long)(d->request_timeout_us / 1000000u));
        rtsp_del_client_connection(cc);
        return false;
    }
    if (d->stall_timeout_us && cc->stall_since_us && now - cc->stall_since_us > d->stall_timeout_us) {
        rtsp_warn("client %s took no data for %llu s, closing", ADDR(cc->peer_addr),
                  (unsigned long long)(d->stall_timeout_us / 1000000u));
        rtsp_del_client_connection(cc);
        return false;
    }
    short rev = revents_of(d, cc->pfd_sock);
    // Every complete request read is answered in this round; the reads are
    // bounded, so one client cannot hold the loop while others wait.
    for (int reads = 0; (rev & (POLLIN | POLLHUP | POLLERR)) && reads < RTSP_READS_PER_ROUND; reads++) {
        int got = rtsp_recv_data(cc);
        if (got < 0) {
            rtsp_del_client_connection(cc);
            return false;
        }
        // Whether the read filled the buffer is taken before messages are removed from it.
        const bool filled = cc->reqlen >= RTSP_MSG_BUF_SIZE - 1;
        int handled = 0;
        for (;;) {
            struct rtsp_msg_s req, resp;
            rtsp_msg_init(&req);
            rtsp_msg_init(&resp);
            int r = rtsp_recv_msg(cc, &req);
            if (r < 0) {
                rtsp_msg_free(&req);
                rtsp_del_client_connection(cc);
                return false;
            }
            if (r == 0) break;
            handled++;
            bool drop = false;
            if (req.type == RTSP_MSG_TYPE_INTERLEAVED) {
                // Interleaved data from the client (RTCP over TCP) counts as liveness only while
                // playing.
                if (cc->state == 2) cc->last_request_us = now;
            } else if (req.type != RTSP_MSG_TYPE_REQUEST) {
                rtsp_warn("not request frame.");
            } else {
                cc->last_request_us = now;
                cc->requests++;
                if (rtsp_process_request(cc, &req, &resp) < 0) rtsp_err("request internal err");
                // A response is sent even when processing reported an internal error.
                rtsp_send_msg(cc, &resp, &drop);
            }
            rtsp_msg_free(&req);
            rtsp_msg_free(&resp);
            if (drop) {
                rtsp_del_client_connection(cc);
                return false;
            }
        }
        // Read again only when the buffer was full and made room.
        if (!filled || !handled) break;
    }
    if (rev & POLLOUT) {
        // Socket writable: the queued rest of a response or RTP unit goes first.
        if (outq_flush(cc) < 0) {
            rtsp_err("rtsp send to %s failed: %s", ADDR(cc->peer_addr), strerror(errno));
            rtsp_del_client_connection(cc);
            return false;
        }
    }
    if (cc->state == 2) {
        struct rtp_connection* conns[2] = {cc->vrtp, cc->artp};
        for (int k = 0; k < 2; k++) {
            struct rtp_connection* c = conns[k];
            if (!c) continue;
            // TCP media shares the RTSP socket's readiness; UDP uses the track's RTP socket.
            bool writable = c->is_over_tcp ? (rev & POLLOUT) : (revents_of(d, cc->pfd_udp[k][0]) & POLLOUT);
            if (writable && has_unsent(cc, c, k == 1)) {
                if (k == 0) {
                    rtsp_tx_video_packet(cc);
                } else {
                    rtsp_tx_audio_packet(cc);
                }
            }
        }
    }
    struct rtp_connection* conns[2] = {cc->vrtp, cc->artp};
    for (int k = 0; k < 2; k++) {
        struct rtp_connection* c = conns[k];
        if (!c || c->is_over_tcp) continue;
        for (int which = 0; which < 2; which++) {
            // At most one datagram per socket per round.
            if (revents_of(d, cc->pfd_udp[k][which]) & POLLIN) rtsp_recv_udp(cc, c, which);
        }
    }
    // Nothing waiting means nothing can be stalled.
    if (cc->outq.len == 0 && !has_unsent(cc, cc->vrtp, false) && !has_unsent(cc, cc->artp, true))
        cc->stall_since_us = 0;
    return true;
}

int rtsp_do_event(rtsp_demo_handle d) {
    if (!d) return -1;
    // The listening socket, plus per client the RTSP socket and an RTP and RTCP socket for each of
    // two tracks. The array only grows, with 8 spare entries.
    int need = 1 + d->nclients * 5;
    if (need > d->pfds_cap) {
        int cap = need + 8;
        struct pollfd* p = (struct pollfd*)realloc(d->pfds, sizeof(struct pollfd) * (size_t)cap);
        if (!p) {
            rtsp_err("alloc memory for poll set failed");
            return -1;
        }
        d->pfds = p;
        d->pfds_cap = cap;
    }
    int n = 0;
    add_pfd(d, &n, d->sockfd, POLLIN);
    for (struct rtsp_client_connection* cc = d->clients_head; cc; cc = cc->next) {
        bool tcp_out = cc->outq.len > 0;
        struct rtp_connection* conns[2] = {cc->vrtp, cc->artp};
        for (int k = 0; k < 2; k++) {
            // Indexes are reset each round, so none left from a previous set is used.
            cc->pfd_udp[k][0] = cc->pfd_udp[k][1] = -1;
            struct rtp_connection* c = conns[k];
            if (!c) continue;
            bool unsent = has_unsent(cc, c, k == 1);
            if (c->is_over_tcp) {
                tcp_out = tcp_out || unsent;
            } else {
                // POLLOUT is asked only while packets wait; otherwise poll would report the socket
                // writable every round.
                cc->pfd_udp[k][0] = add_pfd(d, &n, c->udp_sockfd[0], (short)(POLLIN | (unsent ? POLLOUT : 0)));
                cc->pfd_udp[k][1] = add_pfd(d, &n, c->udp_sockfd[1], POLLIN);
            }
        }
        cc->pfd_sock = add_pfd(d, &n, cc->sockfd, (short)(POLLIN | (tcp_out ? POLLOUT : 0)));
    }
    // A timeout of 0 never blocks: the caller sets the pace of the loop.
    int r = poll(d->pfds, (nfds_t)n, 0);
    if (r < 0) {
        if (errno == EINTR) return 0;
        // Logged under the name operators know for a failed readiness wait.
        rtsp_err("select failed : %s", strerror(errno));
        return -1;
    }
    uint64_t now = rtsp_clock_monotonic_us();
    // Scanned separately so time-outs act even when no socket is ready.
    bool timeouts_due = false;
    for (struct rtsp_client_connection* cc = d->clients_head; cc; cc = cc->next) {
        if ((!cc->requests && d->first_request_timeout_us && now - cc->accepted_us > d->first_request_timeout_us) ||
            (d->request_timeout_us && now - cc->last_request_us > d->request_timeout_us) ||
            (d->stall_timeout_us && cc->stall_since_us && now - cc->stall_since_us > d->stall_timeout_us)) {
            timeouts_due = true;
            break;
        }
    }
    // 0 when nothing was ready and nothing timed out.
    if (r == 0 && !timeouts_due) return 0;
    for (struct rtsp_client_connection *cc = d->clients_head, *next; cc; cc = next) {
        // next is read first, because client_turn may free cc.
        next = cc->next;
        client_turn(cc, now);
    }
    // Every waiting connection is taken now, so a crowd of idle ones cannot
    // keep a real viewer in the listen queue. Clients accepted now are polled
    // from the next round on.
    if (d->pfds[0].revents & POLLIN) {
        for (int i = 0; i < 512 && rtsp_new_client_connection(d); i++) {
        }
    }
    return 1;
}
