// RTSP requests as a client may send them: the frame-size function, the
// parser (with a build of whatever parsed), and the codec-data parsers that
// read frames.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "rtsp_demo.h"
#include "rtsp_log.h"
#include "rtsp_msg.h"
#include "utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (rtsp_set_log_level(-1), true);
    (void)quiet;
    // The server hands the parser at most one receive buffer.
    if (size > RTSP_MSG_BUF_SIZE - 1) size = RTSP_MSG_BUF_SIZE - 1;
    // An exact-size copy, so reading one byte too far is caught.
    std::vector<uint8_t> buf(data, data + size);
    int frame = rtsp_msg_frame_size(buf.data(), (int)size);
    if (frame > (int)size) __builtin_trap();

    rtsp_msg_s msg;
    rtsp_msg_init(&msg);
    int used = rtsp_msg_parse_from_array(&msg, buf.data(), (int)size);
    if (used > (int)size) __builtin_trap();
    if (used > 0) {
        char out[RTSP_MSG_BUF_SIZE];
        rtsp_msg_build_to_array(&msg, out, sizeof out);
    }
    rtsp_msg_free(&msg);

    char text[RTSP_MSG_BUF_SIZE * 4 + 1];
    rtsp_msg_log_text(text, sizeof text, buf.data(), (int)size);

    codec_data_h264 h264{};
    rtsp_codec_data_parse_from_frame_h264(buf.data(), (int)size, &h264);
    codec_data_h265 h265{};
    rtsp_codec_data_parse_from_frame_h265(buf.data(), (int)size, &h265);
    codec_data_aac aac{};
    rtsp_codec_data_parse_from_frame_aac(buf.data(), (int)size, &aac);
    char sdp[1024];
    rtsp_sdp_h264(96, 90000, &h264, sdp, sizeof sdp);
    return 0;
}
