#pragma once

// The one object that talks to the media platform: image signal processor,
// video input, the two encoder channels (0 = JPEG stills, 1 = live H.264),
// raw luminance frames, audio output with the voice-prompt player, and audio
// input.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/media_platform.h"

// A request for a window of the live luminance plane; the caller owns `buf`.
struct sSupportFrame {
    bool crop = false;
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t* buf = nullptr;
    uint32_t buf_capacity = 0;
};

namespace RURaDizo {
namespace NSQmTools {

class QmRv1106Dev {
public:
    static constexpr int kJpegChannel = 0;
    static constexpr int kH264Channel = 1;

    static QmRv1106Dev& getInstance();

    QmRv1106Dev(const QmRv1106Dev&) = delete;
    QmRv1106Dev& operator=(const QmRv1106Dev&) = delete;

    // Brings up ISP, video input, both graphs, then audio. 1 on success.
    int init(int jpegMode, int h264Mode);
    // Quality code to picture size: 5 = 640x480, 6 = 1280x720, anything else 1920x1080.
    static void get_resolution_by_mode(int mode, int& width, int& height);

    // Channel 0: encode one more still; any other channel: encode without end.
    int start_stream(int channel);
    // Takes the channel's next encoded frame into `stream` (the caller's packs).
    int get_stream_frame(int channel, platform::VencStream* stream, int timeoutMs);
    int release_stream_frame(int channel, platform::VencStream* stream);
    // Copies a window of the luminance plane of VI channel 1 into frame->buf.
    int get_vi_frame(sSupportFrame* frame, int timeoutMs);
    // The encoder channel's picture size; the outputs stay as they are on failure.
    int get_current_venc_resolution(int channel, int& width, int& height);
    // Re-sizes one graph in place (used for channel 1). 1 when input and
    // encoder run at the new size; 0 when any step failed, with the graph
    // bound again at the size it had.
    int change_vi_resolution(int channel, int width, int height);
    // ISP image effect: 0 colour, 1 black and white. Nothing while the ISP is down.
    int set_ie_mode(int mode);
    // Tears everything down; process exit only.
    int deinit();

    // Voice prompts and audio.
    void play_voice(const std::string& path);
    int set_ao_volume(int volume);
    int set_ai_volume(int volume);
    int ai_init();
    int ao_init();

private:
    QmRv1106Dev();
    ~QmRv1106Dev();

    int vi_dev_init();
    int vi_chn_init(int channel, int width, int height);
    int venc_init(int channel, int width, int height, int32_t codec);
    int create_graph(int channel, int width, int height, int32_t codec);
    int create_jpeg_graph(int width, int height);
    int create_h264_graph(int width, int height);
    int decreate_graph(int channel);
    void unwind_media();
    int init_ai_vqe(uint32_t sampleRate);
    void voice_play_run();
    void inner_play_voice(const std::string& path);
    bool send_audio_frame(const platform::AudioFrame& frame);
    void stop_player();
    void audio_deinit();

    int32_t mWorkModeJpg = 0;
    int32_t mWorkModeH264 = 0;
    // init succeeded and deinit has not run yet.
    std::atomic<bool> mMediaUp{false};

    // Voice prompts: the queue is touched only under mVoiceMutex, never while
    // a prompt plays.
    std::mutex mVoiceMutex;
    std::condition_variable mVoiceCv;
    std::deque<std::string> mVoiceQueue;
    std::thread mVoiceThread;
    std::atomic<bool> mVoiceRunning{false};
};

}  // namespace NSQmTools
}  // namespace RURaDizo
