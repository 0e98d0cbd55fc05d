// The server's commands: "trigger", "configuration" and "webrtc", and the
// camera's own WebRTC signaling messages.
#include <cmath>
#include <functional>

#include "Util/logger.h"
#include "event/notice_center.h"
#include "event/timer_service.h"
#include "korva_socketio_comm.h"
#include "platform/clock.h"

namespace cm = cloud_messages;

namespace {

// The sound played once a new volume has been set, after a pause of volumePromptDelay.
constexpr const char* kVolumePrompt = "/oem/usr/etc/volume_changed.wav";
// An interval is passed on as int seconds and turned into milliseconds by
// its receiver; larger values could not be.
constexpr uint32_t kMaxIntervalSeconds = 2147483647u / 1000u;
// Upper bound for the timelapse video frame rate; a larger or non-finite value is refused with
// code 100.
constexpr float kMaxVideoFps = 120.0f;

// Sends the code as a one-element list, but only when the server asked for an acknowledgement;
// otherwise nothing is sent. The codes used here are 0 for done, 4 for a payload that failed to
// decode, 100 for an invalid value, 101 for a missing payload or unknown mode, and 102 when
// nothing was done.
void acknowledge(sio::event& ev, int code) {
    if (!ev.need_ack()) return;
    PrintI("ACK response: %d", code);
    ev.put_ack_message(sio::message::list(sio::int_message::create(code)));
}

// The acknowledgement leaves from a timer once the wait is over, so the
// network thread goes on answering pings and taking commands meanwhile.
void acknowledgeAfter(sio::event& ev, int code, std::chrono::milliseconds wait) {
    // defer_ack takes the acknowledgement out of the event, so it can still be sent after the
    // handler has returned; the lambda keeps its own copy of it.
    if (!ev.need_ack()) return;
    sio::ack_sender ack = ev.defer_ack();
    auto* timer = NS_ZToolKit::TimerService::getDefaultTimerService()->getTimer();
    // An absolute time in nanoseconds on the dispatcher's clock: with the default 2000 ms wait,
    // due is now plus 2,000,000,000 ns.
    int64_t due = NS_ZToolKit::NS_Timer::TimerDispatcher::nowNs() +
                  std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timer->addTimer(
        [ack, code](int) {
            PrintI("ACK response: %d", code);
            ack.send(sio::message::list(sio::int_message::create(code)));
        },
        0, due, 0);
}

// The binary payload of a command, or nullopt after acknowledging 101.
std::optional<std::string> binaryPayload(sio::event& ev, const char* sizeFormat) {
    // A missing message and a text message are both refused with 101, before any decoding.
    const auto& message = ev.get_message();
    if (!message || message->get_flag() != sio::message::flag_binary) {
        PrintW("Data: (non-binary data)");
        acknowledge(ev, 101);
        return std::nullopt;
    }
    const auto& bytes = message->get_binary();
    // An empty payload carries no command either; decoded, it would read as a
    // message with no field set.
    if (!bytes || bytes->empty()) {
        PrintW("Data: (binary data is null)");
        acknowledge(ev, 101);
        return std::nullopt;
    }
    // The format comes from the caller, so each command keeps its own log wording; the size is
    // cast to int to match %d.
    PrintI(sizeFormat, static_cast<int>(bytes->size()));
    // Returned by value, so the bytes stay valid after the event's message is gone.
    return *bytes;
}

// An SDP with its ICE passwords masked, for a log line.
std::string maskSdpSecrets(const std::string& sdp) {
    // Each value after "ice-pwd:" is replaced up to the line end: "a=ice-pwd:abc\r\n" becomes
    // "a=ice-pwd:********\r\n", and a last line with no line break is masked to the end of the
    // string. The search resumes just after the key, and the mask never contains the key, so the
    // loop ends.
    std::string out = sdp;
    static const std::string kKey = "ice-pwd:";
    std::size_t at = 0;
    while ((at = out.find(kKey, at)) != std::string::npos) {
        std::size_t start = at + kKey.size();
        std::size_t end = out.find_first_of("\r\n", start);
        if (end == std::string::npos) end = out.size();
        out.replace(start, end - start, "********");
        at = start;
    }
    return out;
}

// Any value other than 1 or 2 prints as FHD; the only caller here passes 1 to 3.
const char* videoName(uint32_t quality) { return quality == 1 ? "SD" : quality == 2 ? "HD" : "FHD"; }

// The frame of "trigger" and "configuration": the payload decoded, or nullopt
// once the failure has been acknowledged.
template <typename Decode>
auto decodeCommand(sio::event& ev, const char* sizeFormat, Decode decode) -> decltype(decode(std::string())) {
    // The return type is whatever the decoder returns, which must accept nullopt. A missing or
    // empty payload has already been answered with 101, and a decode failure is answered here with
    // 4, so the caller only has to return.
    auto bytes = binaryPayload(ev, sizeFormat);
    if (!bytes) return std::nullopt;
    auto command = decode(*bytes);
    if (!command) {
        acknowledge(ev, 4);
        return std::nullopt;
    }
    PrintI("Decoded message successfully.");
    return command;
}

}  // namespace

// An empty id keeps the request id stored earlier.
void KorvaCommunicationService::rememberRequestId(const std::string& id) {
    if (id.empty()) return;
    PrintI("Request ID: %s", cm::forLog(id).c_str());
    setRequestId(id);
}

void KorvaCommunicationService::onTrigger(sio::event& ev) {
    // Held for the whole handler, including the acknowledgement, so a stop that waits on
    // mActiveHandlers does not finish while this still runs.
    HandlerScope scope(mActiveHandlers);
    PrintI("Trigger event received: %s", ev.get_name().c_str());
    auto command = decodeCommand(ev, "Data: (binary data of size %d )", cm::decodeTrigger);
    if (!command) return;
    rememberRequestId(command->requestId);
    // The trigger's result is acknowledged at once, unlike a configuration.
    acknowledge(ev, handleTrigger(*command));
}

int KorvaCommunicationService::handleTrigger(const cm::TriggerCommand& command) {
    using T = camera_protocol_Trigger;
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    // Builds a closure that emits the named event with no arguments; the string literal lives for
    // the whole program, so keeping its pointer is sound.
    auto raise = [center](const char* event) { return [center, event] { center->emit(event); }; };
    struct Action {
        // A pointer to one field of the trigger message; an entry matches when that field holds
        // exactly value.
        uint32_t T::*field;
        uint32_t value;
        const char* log;
        std::function<void()> act;  // empty: answered as done, nothing to do
    };
    // In the order they are carried out when one message asks for several.
    const Action actions[] = {
        {&T::send_features, 1, "Get features", [this] { SendCameraSupportedFeatures(); }},
        {&T::send_status, 1, "Get status", [this] { SendCameraInfoMessage(); }},
        {&T::get_snapshot, 1, "Get snapshot", raise("get_snapshot")},
        {&T::snapshot_upload, 1, "Set snapshot enable", raise("enable_snapshot_upload")},
        {&T::snapshot_upload, 2, "Set snapshot disable", raise("disable_snapshot_upload")},
        {&T::timelapse, 1, "Timelapse enable", [center] { center->emit("enable_timelaps", true); }},
        {&T::timelapse, 2, "Timelapse disable", [center] { center->emit("enable_timelaps", false); }},
        {&T::timelapse_video_make, 1, "Start timelapse video make", raise("timelapse_make_video")},
        {&T::timelapse_video_make, 2, "Stop timelapse video make. Not supported", nullptr},
        {&T::timelapse_file_list, 1, "Get timelapse file list", raise("timelapse_get_file_list")},
        {&T::timelapse_file_list, 2, "Disable timelapse file list. Not supported", nullptr},
        {&T::reboot, 1, "Start device reboot!", raise("reboot_device")},
        {&T::fw_update, 1, "Start FW update!", raise("start_fw_update")},
        {&T::rtsp_server, 1, "Start RTSP stream!", raise("start_rtsp_server")},
        {&T::rtsp_server, 2, "Stop RTSP stream!", raise("stop_rtsp_server")},
        {&T::protobuf_version, 1, "Get protocol information", [this] { SendProtobufSchemaVersion(); }},
    };
    // Starts at 102 for "nothing matched". Every matching entry sets 0, even one with no action
    // such as the "Not supported" ones, and several entries can match at once: send_features 1 and
    // send_status 1 run both reports, features first.
    int code = 102;
    for (const auto& a : actions) {
        if (command.fields.*(a.field) != a.value) continue;
        PrintI("%s", a.log);
        if (a.act) a.act();
        code = 0;
    }
    return code;
}

void KorvaCommunicationService::onConfiguration(sio::event& ev) {
    HandlerScope scope(mActiveHandlers);
    PrintI("Configuration event received: %s", ev.get_name().c_str());
    auto command = decodeCommand(ev, "Data: (binary data of size %d)", cm::decodeConfiguration);
    if (!command) return;
    rememberRequestId(command->requestId);
    // The result is computed now, but the acknowledgement leaves only after configAckDelay (2000
    // ms by default).
    acknowledgeAfter(ev, handleConfiguration(*command), env_.configAckDelay);
}

int KorvaCommunicationService::handleConfiguration(const cm::ConfigurationCommand& command) {
    const auto& f = command.fields;
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    // Every setting present overwrites code, so the answer reflects the last setting checked, in
    // this function's order: an invalid rotation (100) followed by a valid volume of 50 answers 0.
    int code = 102;
    if (f.has_camera_settings) {
        const auto& s = f.camera_settings;
        if (s.has_rotation) {
            PrintI("Rotation direction: %d, angle %d", static_cast<int>(s.rotation.direction),
                   static_cast<int>(s.rotation.angle));
            // Checked before narrowing to uint8_t and uint16_t; an angle of 70000 is refused
            // rather than wrapping to 4464.
            if (s.rotation.direction > 0xFF || s.rotation.angle > 0xFFFF) {
                PrintW("Invalid rotation: direction %u, angle %u", s.rotation.direction, s.rotation.angle);
                code = 100;
            } else {
                center->emit("motor_controll", static_cast<uint8_t>(s.rotation.direction),
                             static_cast<uint16_t>(s.rotation.angle));
                code = 0;
            }
        }
        // Zero means the field is not set; modes 1 to 3 are accepted.
        if (s.light_mode != 0) {
            PrintI("Camera mode: %u", s.light_mode);
            if (s.light_mode >= 1 && s.light_mode <= 3) {
                center->emit("light_control", static_cast<uint8_t>(s.light_mode));
                code = 0;
            } else {
                PrintW("Invalid camera mode: %u", s.light_mode);
                code = 100;
            }
        }
        if (s.upload_interval != 0) {
            PrintI("Upload interval: %u seconds", s.upload_interval);
            // The accepted range is 10 to 600 seconds.
            if (s.upload_interval >= 10 && s.upload_interval <= 600) {
                PrintD("Setting upload interval: %u seconds", s.upload_interval);
                center->emit("set_snapshot_upload_interval", static_cast<int32_t>(s.upload_interval));
                code = 0;
            } else {
                PrintD("Invalid upload interval: %u", s.upload_interval);
                code = 100;
            }
        }
        if (s.volume != 0) {
            PrintI("Volume: %u", s.volume);
            // The accepted range is 5 to 100. The pause runs on the calling thread, between the
            // volume event and the prompt event.
            if (s.volume >= 5 && s.volume <= 100) {
                PrintD("Setting volume: %u", s.volume);
                center->emit("set_volume", static_cast<uint8_t>(s.volume));
                platform::clock().sleepFor(env_.volumePromptDelay);
                center->emit("play_voice", std::string(kVolumePrompt));
                code = 0;
            } else {
                PrintD("Invalid volume: %u", s.volume);
                code = 100;
            }
        }
        // Read only when camera settings are present; a name containing a control character is
        // refused whole.
        if (!command.printingJobName.empty()) {
            if (cm::hasControlCharacter(command.printingJobName)) {
                PrintW("Invalid printing job name: control characters");
                code = 100;
            } else {
                PrintI("Printing job name: %s", command.printingJobName.c_str());
                center->emit("set_printing_job_name", command.printingJobName);
                code = 0;
            }
        }
    }
    // Needs both the presence flag and a non-empty name.
    if (f.has_camera_name && !command.cameraName.empty()) {
        if (cm::hasControlCharacter(command.cameraName)) {
            PrintW("Invalid camera name: control characters");
            code = 100;
        } else {
            PrintI("Camera name: %s", command.cameraName.c_str());
            center->emit("set_camera_name", command.cameraName);
            code = 0;
        }
    }
    if (f.has_camera_settings && f.camera_settings.rtsp_server_mode != 0) {
        uint32_t mode = f.camera_settings.rtsp_server_mode;
        PrintI("RTSP server mode: %u", mode);
        // The server's modes map to different device values: 1 (AUTO) becomes 3, 2 (ON) becomes 2,
        // and 3 (OFF) becomes 1. AUTO and ON also turn WebRTC off; OFF leaves it alone.
        if (mode == 1) {
            PrintI("RTSP server mode: AUTO");
            center->emit("set_rtsp_server_mode", static_cast<int32_t>(3));
            center->emit("set_webrtc_mode", false);
            code = 0;
        } else if (mode == 2) {
            PrintI("RTSP server mode: ON");
            center->emit("set_rtsp_server_mode", static_cast<int32_t>(2));
            center->emit("set_webrtc_mode", false);
            code = 0;
        } else if (mode == 3) {
            PrintI("RTSP server mode: OFF");
            center->emit("set_rtsp_server_mode", static_cast<int32_t>(1));
            code = 0;
        } else {
            PrintI("Unknown RTSP server mode");
            code = 101;
        }
    }
    // Shared by the top-level interval and the one inside timelapse. When both are set, the second
    // one is emitted last. The limit is 2147483 seconds, since 2147483 × 1000 still fits an
    // int32_t.
    auto timelapseInterval = [&](uint32_t seconds) {
        PrintI("Timelapse interval: %u seconds", seconds);
        if (seconds > kMaxIntervalSeconds) {
            PrintW("Invalid timelapse interval: %u", seconds);
            code = 100;
            return;
        }
        center->emit("set_timelaps_interval", static_cast<int32_t>(seconds));
        code = 0;
    };
    if (f.timelapse_interval != 0) timelapseInterval(f.timelapse_interval);
    if (f.has_timelapse && f.timelapse.interval != 0) timelapseInterval(f.timelapse.interval);
    // A NaN fails the "> 0" test and is skipped without an answer, while +infinity passes it and
    // is then refused by isfinite.
    if (f.has_timelapse && f.timelapse.video_fps > 0) {
        float fps = f.timelapse.video_fps;
        // The logged value is capped at 1e6, and a non-finite value logs as -1, so the
        // float-to-int cast stays within range.
        PrintI("Timelapse video FPS: %d", static_cast<int>(std::isfinite(fps) ? std::min(fps, 1e6f) : -1));
        if (!std::isfinite(fps) || fps > kMaxVideoFps) {
            PrintW("Invalid timelapse video FPS");
            code = 100;
        } else {
            center->emit("set_timelaps_video_fps", static_cast<double>(fps));
            code = 0;
        }
    }
    // While a limited client is connected the change is refused with 102; otherwise it answers 0
    // for a quality from 1 to 3 and 101 for any other.
    if (f.has_video_quality) {
        PrintI("Video quality: %u", f.video_quality.video_quality);
        if (env_.isLimitedClientConnected()) {
            PrintW("TURN client ONLINE - WebRTC is active, cannot change video quality");
            code = 102;
        } else {
            code = SetVideoQualityFromProtobuf(f.video_quality.video_quality) ? 0 : 101;
        }
    }
    // Enabling WebRTC also sets RTSP mode 1, the value used above for OFF. This block runs after
    // the RTSP one, so when a message carries both modes, the events from this block are emitted
    // last.
    if (f.has_camera_settings && f.camera_settings.webrtc_mode != 0) {
        uint32_t mode = f.camera_settings.webrtc_mode;
        PrintD("WebRTC mode: %u", mode);
        if (mode == 1) {
            PrintI("WebRTC mode: ENABLE");
            center->emit("set_webrtc_mode", true);
            center->emit("set_rtsp_server_mode", static_cast<int32_t>(1));
            code = 0;
        } else if (mode == 2) {
            PrintI("WebRTC mode: DISABLE");
            center->emit("set_webrtc_mode", false);
            code = 0;
        } else {
            PrintI("Unknown WebRTC mode");
            code = 101;
        }
    }
    return code;
}

// Qualities 1 to 3 are translated to the device code and answer true even when nothing changes;
// the change event is emitted only when the stored quality differs from the new code.
bool KorvaCommunicationService::SetVideoQualityFromProtobuf(uint32_t quality) {
    if (quality >= 1 && quality <= 3) {
        int code = cm::TranslateVideoProtobufToQmRv1106(quality);
        PrintI("Set video quality to %s", videoName(quality));
        if (env_.storedVideoQuality() != code) {
            PrintI("Changing video quality to %s", videoName(quality));
            NS_ZToolKit::QmNoticeCenter::getInstance()->emit("change_video_size", static_cast<uint8_t>(code), true);
        }
        return true;
    }
    if (quality == 0)
        PrintI("Invalid video quality");
    else
        PrintI("Unknown video streaming state");
    return false;
}

// The payload checks match those of the other commands: a missing or empty payload is answered
// with 101, and an undecodable one with 4.
void KorvaCommunicationService::onWebRtc(sio::event& ev) {
    HandlerScope scope(mActiveHandlers);
    PrintI("Event received: %s", ev.get_name().c_str());
    auto bytes = binaryPayload(ev, "Data: (binary data of size %d)");
    if (!bytes) return;
    auto command = cm::decodeWebRtcMessage(*bytes);
    if (!command) {
        acknowledge(ev, 4);
        return;
    }
    // The server learns the outcome from the camera's own offer and
    // candidates; a decoded message gets no acknowledgement.
    ev.decline_ack();
    handleWebRtc(*command);
}

void KorvaCommunicationService::handleWebRtc(const cm::WebRtcCommand& c) {
    PrintI("Client type: %d, Msg type: %d, ID len: %d, SDP len: %d, Transport policy: %d, TTL: %d, VideoCfg: %d, "
           "Plan: %d, Quality: %s, FPS: %d, TTL: %d, Scope: %d",
           static_cast<int>(c.clientType), static_cast<int>(c.type & 0xFF), static_cast<int>(c.requestId.size()),
           static_cast<int>(c.sdp.size()), c.ice.transportPolicy, static_cast<int>(c.ice.ttl), c.video.hasConfig,
           static_cast<int>(c.plan), cm::TranslateVideoProtobufToString(c.video.video).c_str(),
           static_cast<int>(c.fps), static_cast<int>(c.video.ttl), c.video.scope);
    // The message is dropped with no answer, since its acknowledgement was already declined.
    if (c.video.hasConfig && (c.plan > 0xFF || c.fps > 0xFF)) {
        // Narrowed, an out-of-range plan or frame rate would turn into another
        // rule; the request is refused instead.
        PrintW("WebRTC scoped video config out of range (plan %u, fps %u), message dropped", c.plan, c.fps);
        return;
    }
    uint8_t type = static_cast<uint8_t>(c.type);
    // The range check comes before the narrowed value is used, so a type of 256 is refused instead
    // of reading as 0. A request id and a type from 1 to 255 are both needed. A return of 0 from
    // processWebRtc is logged as a failure and nothing more.
    if (!c.requestId.empty() && c.type <= 0xFF && type != 0) {
        setRequestId(c.requestId);
        if (env_.processWebRtc(c.sdp.c_str(), type, c.requestId.c_str(), c.ice, c.video) == 0)
            PrintI("WebRTC message processing failed");
    } else {
        PrintW("WebRTC message is empty. RequestID: %s, MessageType: %d", cm::forLog(c.requestId).c_str(),
               static_cast<int>(c.type));
    }
    // Only logged; a start request changes nothing.
    if (c.start == 1) PrintI("WebRTC start message received. Unsuported.");
}

bool KorvaCommunicationService::SendWebRTCMessage(const std::string& message, std::string& mid, std::string type,
                                                  std::string requestId) {
    // ICE passwords are masked before the SDP reaches the log.
    PrintD("Starting to send WebRTC message. RequestID: %s, Type: %s, SDP: %s", cm::forLog(requestId).c_str(),
           type.c_str(), cm::forLog(maskSdpSecrets(message)).c_str());
    std::string token = env_.loadToken();
    std::string print = fingerprint();
    // init_zero leaves every field empty, so an unknown type string is sent with type 0.
    camera_protocol_WebRtcMessage record = camera_protocol_WebRtcMessage_init_zero;
    cm::setText(record.token, token);
    cm::setText(record.fingerprint, print);
    // The SDP, and with it the mid, is included only when the message is non-empty; a mid given
    // without an SDP is dropped.
    if (!message.empty()) {
        record.has_sdp = true;
        cm::setSdpText(record.sdp.sdp, message);
        if (!mid.empty()) cm::setSdpText(record.sdp.mid, mid);
    }
    if (!requestId.empty()) cm::setText(record.request_id, requestId);
    if (type == "request")
        record.type = 1;
    else if (type == "answer")
        record.type = 2;
    else if (type == "offer")
        record.type = 3;
    else if (type == "candidate")
        record.type = 4;
    else
        PrintE("Unknown WebRTC message type: %s", type.c_str());
    // Always client type 1 for messages the camera sends.
    record.client_type = 1;
    // The outcome is that of send, which receives the encoded bytes or nullopt.
    bool ok = send("webrtc", cm::encode(camera_protocol_WebRtcMessage_fields, &record));
    if (ok) PrintI("Binary message with WebRTC successfully sent");
    return ok;
}

