// The RTSP server library: one listening socket, sessions by path, clients,
// RTP over UDP or interleaved in the RTSP connection. No thread of its own:
// the caller drives it from one thread with rtsp_do_event and the send calls.
// Failures are return values (NULL or -1) and lines on standard output.
#pragma once

#include <stdint.h>

#include "utils.h"

typedef struct rtsp_demo* rtsp_demo_handle;
typedef struct rtsp_session* rtsp_session_handle;

#define RTSP_DEFAULT_PORT 554
#define RTSP_DEFAULT_MAX_CLIENTS 8
// A connection that completes no request (and, while playing, sends no RTCP
// either) for this long is closed.
#define RTSP_DEFAULT_REQUEST_TIMEOUT_US (60ull * 1000000ull)
// A connection with data waiting that accepts none of it for this long is closed.
#define RTSP_DEFAULT_STALL_TIMEOUT_US (20ull * 1000000ull)
// A connection that has not completed its first request this long after it
// was accepted is closed, so silent connections cannot hold the slots.
#define RTSP_DEFAULT_FIRST_REQUEST_TIMEOUT_US (10ull * 1000000ull)

rtsp_demo_handle rtsp_new_demo(int port);
rtsp_demo_handle rtsp_create_demo(int port);
void rtsp_del_demo(rtsp_demo_handle demo);

// Most connections served at once. A newcomer beyond it replaces the oldest
// connection that is not playing (one that has sent no request first); it is
// refused only when every connection plays.
int rtsp_set_max_clients(rtsp_demo_handle demo, int max_clients);
int rtsp_set_timeouts(rtsp_demo_handle demo, uint64_t request_timeout_us, uint64_t stall_timeout_us);
int rtsp_set_first_request_timeout(rtsp_demo_handle demo, uint64_t timeout_us);
// Connections currently held.
int rtsp_client_count(rtsp_demo_handle demo);

rtsp_session_handle rtsp_new_session(rtsp_demo_handle demo, const char* path);
rtsp_session_handle rtsp_new_h264_session(rtsp_demo_handle demo, const char* path);
void rtsp_del_session(rtsp_session_handle session);

int rtsp_set_video(rtsp_session_handle session, int codec_id, const uint8_t* codec_data, int data_len);
int rtsp_set_audio(rtsp_session_handle session, int codec_id, const uint8_t* codec_data, int data_len);

int rtsp_sync_video_clock(rtsp_session_handle session, uint64_t media_us, uint64_t ntp_us);
int rtsp_sync_audio_clock(rtsp_session_handle session, uint64_t media_us, uint64_t ntp_us);

// Packetizes one frame (an H.264/H.265 access unit in Annex B form, or one
// audio frame) into the session's queue and sends what each playing client
// can take now. A length of 0 queues nothing but still sends what is due.
// ts_us is the frame's capture time on the monotonic clock; the caller keeps
// it increasing. Returns the length, or -1.
int rtsp_tx_video(rtsp_session_handle session, const uint8_t* frame, int len, uint64_t ts_us);
int rtsp_tx_audio(rtsp_session_handle session, const uint8_t* frame, int len, uint64_t ts_us);
int rtsp_sever_tx_video(rtsp_demo_handle demo, rtsp_session_handle session, const uint8_t* frame, int len,
                        uint64_t ts_us);

// One round of the event loop, never waiting: accept, answer requests, send
// queued packets. -1 on failure, 0 when nothing was ready, 1 otherwise.
int rtsp_do_event(rtsp_demo_handle demo);

uint64_t rtsp_clock_monotonic_us();
uint64_t rtsp_clock_wall_us();
uint64_t rtsp_clock_ntp_us();
