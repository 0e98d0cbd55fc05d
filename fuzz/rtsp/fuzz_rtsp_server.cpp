// A client's bytes through the server as its receive path takes them: split
// into reads, messages taken from the connection buffer (requests and
// interleaved frames, oversized ones skipped), each request processed and its
// response built, then a frame sent to whatever the requests set up.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rtsp_internal.h"
#include "rtsp_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (rtsp_set_log_level(-1), true);
    (void)quiet;
    // A server without a listening socket: only the client path runs.
    struct rtsp_demo* d = (struct rtsp_demo*)calloc(1, sizeof *d);
    d->sockfd = -1;
    d->max_clients = RTSP_DEFAULT_MAX_CLIENTS;
    d->request_timeout_us = RTSP_DEFAULT_REQUEST_TIMEOUT_US;
    strcpy(d->cname, "rtsp@fuzz");
    struct rtsp_session* s = rtsp_new_h264_session(d, "/live");
    int fds[2];
    if (!s || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) < 0) {
        rtsp_del_demo(d);
        return 0;
    }
    struct in_addr loopback;
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    struct rtsp_client_connection* cc = rtsp_add_client_connection(d, fds[0], loopback, 40000);
    // The first byte picks the read size, as a network would split the stream.
    size_t chunk = size ? 1 + data[0] * 4 : 1;
    size_t pos = size ? 1 : 0;
    bool gone = false;
    while (cc && pos < size && !gone) {
        const int cap = RTSP_MSG_BUF_SIZE - 1;
        size_t n = size - pos < chunk ? size - pos : chunk;
        if (n > (size_t)(cap - cc->reqlen)) n = (size_t)(cap - cc->reqlen);
        memcpy(cc->reqbuf + cc->reqlen, data + pos, n);
        cc->reqlen += (int)n;
        cc->reqbuf[cc->reqlen] = '\0';
        pos += n;
        for (;;) {
            rtsp_msg_s req, resp;
            rtsp_msg_init(&req);
            rtsp_msg_init(&resp);
            int r = rtsp_recv_msg(cc, &req);
            if (r > cap) __builtin_trap();
            if (r <= 0) {
                rtsp_msg_free(&req);
                gone = r < 0 || (n == 0 && cc->reqlen >= cap);
                break;
            }
            if (req.type == RTSP_MSG_TYPE_REQUEST) {
                rtsp_process_request(cc, &req, &resp);
                char out[RTSP_MSG_BUF_SIZE * 2];
                rtsp_msg_build_to_array(&resp, out, sizeof out);
            }
            rtsp_msg_free(&req);
            rtsp_msg_free(&resp);
        }
        if (n == 0) break;
    }
    // A key frame to whatever was set up (UDP to loopback, or interleaved).
    static const uint8_t idr[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80,
                                  0, 0, 1,    0x65, 0x88, 0x84, 0x21};
    rtsp_tx_video(s, idr, sizeof idr, 1000000);
    close(fds[1]);
    rtsp_del_demo(d);
    return 0;
}
