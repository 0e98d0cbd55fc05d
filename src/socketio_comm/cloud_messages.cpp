/*
 * Builds and parses the nanopb messages exchanged with the cloud, plus helpers for the Socket.IO
 * link: server choice, acknowledgement codes, feature lists, file-list fragments, reconnect
 * backoff and log escaping. Strings cross nanopb through callbacks: setText and setSdpText point a
 * field's encode callback at a caller's std::string, while decoding binds fields to zeroed stack
 * buffers whose text is copied out once pb_decode succeeds. ICE server lists decode through nested
 * callbacks that append groups and URLs, each with a count cap. encode() measures a message first
 * and refuses anything above kMaxEncodedSize before writing it.
 */
#include "cloud_messages.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "Util/logger.h"
#include "server_override.h"

using RURaDizo::NSQmService::ClientScopedVideoConfig;
using RURaDizo::NSQmService::IceConfigurationData;
using RURaDizo::NSQmService::IceServerGroup;
using RURaDizo::NSQmService::IceUrlEntry;

namespace {

bool encodeText(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    // Writes the NUL-terminated char* held in arg as a tag plus length-prefixed bytes; an empty
    // text is still written as a zero-length field, and a null pointer fails the whole encode.
    try {
        const char* text = static_cast<const char*>(*arg);
        if (text == nullptr) {
            PrintE("Encoding string failed: null pointer!");
            return false;
        }
        if (!pb_encode_tag_for_field(stream, field)) {
            PrintE("Failed to encode tag for field");
            return false;
        }
        if (!pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text), std::strlen(text))) {
            PrintE("Failed to encode string");
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        PrintE("Exception during string encoding: %s", e.what());
        return false;
    }
}

// Reads one string of 1 to capacity - 1 bytes into a zeroed buffer of capacity.
bool decodeText(pb_istream_t* stream, void** arg, std::size_t capacity) {
    try {
        // Inside a string callback nanopb limits the stream to this one field, so bytes_left is
        // its length.
        std::size_t length = stream->bytes_left;
        // capacity - 1 keeps a byte for the terminator written below; e.g. with capacity 64 a
        // 63-byte string is read and a 64-byte one fails. A zero-length string also fails, which
        // fails pb_decode for the whole message.
        if (length == 0 || length > capacity - 1) {
            PrintE("String too long to decode! Length: %d", static_cast<int>(length));
            return false;
        }
        auto* buffer = static_cast<char*>(*arg);
        if (buffer == nullptr || !pb_read(stream, reinterpret_cast<pb_byte_t*>(buffer), length)) {
            PrintE("Failed to read string from stream!");
            return false;
        }
        buffer[length] = '\0';
        return true;
    } catch (const std::exception& e) {
        PrintE("Exception during string decoding: %s", e.what());
        return false;
    }
}

bool decodeBytes(const std::string& bytes, const pb_msgdesc_t* fields, void* record) {
    pb_istream_t stream = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(bytes.data()), bytes.size());
    // Any nanopb failure, including one returned by a field callback, is logged with nanopb's
    // error text when there is one.
    if (pb_decode(&stream, fields, record)) return true;
    const char* reason = PB_GET_ERROR(&stream);
    PrintE("Decoding failed: %s", reason ? reason : "(none)");
    return false;
}

void bindDecode(pb_callback_t& field, char* buffer) {
    // Bound fields always use the id-sized decoder, so buffer must hold kIdBufferSize bytes.
    field.funcs.decode = pb_decode_string_cus;
    field.arg = buffer;
}

}  // namespace

bool pb_encode_string_cus(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    return encodeText(stream, field, arg);
}

bool pb_encode_string_webrtc(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    return encodeText(stream, field, arg);
}

// The two decoders differ only in capacity: kIdBufferSize for ids and names, kSdpBufferSize for
// the SDP text.
bool pb_decode_string_cus(pb_istream_t* stream, const pb_field_t*, void** arg) {
    return decodeText(stream, arg, cloud_messages::kIdBufferSize);
}

bool pb_decode_string_webrtc(pb_istream_t* stream, const pb_field_t*, void** arg) {
    return decodeText(stream, arg, cloud_messages::kSdpBufferSize);
}

bool pb_decode_ice_server(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* ice = static_cast<IceConfigurationData*>(*arg);
    // nanopb calls this once per repeated IceServer submessage, with arg pointing at the
    // IceConfigurationData being filled. Going past kMaxIceServers fails the whole decode rather
    // than dropping the extras.
    if (ice->servers.size() >= cloud_messages::kMaxIceServers) {
        PrintE("Too many ICE servers in one request (at most %d)", static_cast<int>(cloud_messages::kMaxIceServers));
        return false;
    }
    char username[cloud_messages::kIdBufferSize] = {};
    char credential[cloud_messages::kIdBufferSize] = {};
    IceServerGroup group;
    camera_protocol_IceServer record = camera_protocol_IceServer_init_zero;
    bindDecode(record.username, username);
    bindDecode(record.credential, credential);
    record.urls.funcs.decode = pb_decode_ice_server_url;
    // URLs decode straight into the local group through pb_decode_ice_server_url.
    record.urls.arg = &group;
    if (!pb_decode(stream, camera_protocol_IceServer_fields, &record)) return false;
    group.username = username;
    group.credential = credential;
    // The group is appended only after its submessage decoded completely, so a failed server
    // leaves no partial entry.
    ice->servers.push_back(std::move(group));
    return true;
}

bool pb_decode_ice_server_url(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* group = static_cast<IceServerGroup*>(*arg);
    // The same cap rule per server: one URL beyond kMaxIceUrlsPerServer fails the decode.
    if (group->urls.size() >= cloud_messages::kMaxIceUrlsPerServer) {
        PrintE("Too many URLs for one ICE server (at most %d)", static_cast<int>(cloud_messages::kMaxIceUrlsPerServer));
        return false;
    }
    char host[cloud_messages::kIdBufferSize] = {};
    camera_protocol_IceServerUrl record = camera_protocol_IceServerUrl_init_zero;
    bindDecode(record.host, host);
    if (!pb_decode(stream, camera_protocol_IceServerUrl_fields, &record)) return false;
    IceUrlEntry url;
    // Kinds and transports outside the int range are unknown values either way.
    url.type = record.type > 1000 ? 0 : static_cast<int>(record.type);
    url.host = host;
    url.port = record.port;
    url.transport = record.transport > 1000 ? 0 : static_cast<int>(record.transport);
    group->urls.push_back(std::move(url));
    return true;
}

namespace cloud_messages {

void setText(pb_callback_t& field, const std::string& text) {
    // Stores a pointer into text, not a copy: text must stay alive and unchanged until encode()
    // has run.
    field.funcs.encode = pb_encode_string_cus;
    field.arg = const_cast<char*>(text.c_str());
}

void setSdpText(pb_callback_t& field, const std::string& text) {
    field.funcs.encode = pb_encode_string_webrtc;
    field.arg = const_cast<char*>(text.c_str());
}

std::optional<std::string> encode(const pb_msgdesc_t* fields, const void* record) {
    std::size_t size = 0;
    // This first pass only measures, but it runs every encode callback, so a callback failure
    // shows up here.
    if (!pb_get_encoded_size(&size, fields, record)) {
        PrintE("Encoding failed: %s", "a field could not be encoded");
        return std::nullopt;
    }
    // Nothing is written for a message over kMaxEncodedSize.
    if (size > kMaxEncodedSize) {
        PrintE("Encoding failed: %s (%d bytes)", "message too large", static_cast<int>(size));
        return std::nullopt;
    }
    std::string out(size, '\0');
    pb_ostream_t stream = pb_ostream_from_buffer(reinterpret_cast<pb_byte_t*>(&out[0]), size);
    bool ok = pb_encode(&stream, fields, record);
    PrintD("Bytes written: %d", static_cast<int>(stream.bytes_written));
    if (!ok) {
        const char* reason = PB_GET_ERROR(&stream);
        PrintE("Encoding failed: %s", reason ? reason : "(none)");
        return std::nullopt;
    }
    // Trimmed to what the second pass actually wrote.
    out.resize(stream.bytes_written);
    return out;
}

std::optional<TriggerCommand> decodeTrigger(const std::string& bytes) {
    TriggerCommand command;
    char requestId[kIdBufferSize] = {};
    // Zeroed before binding so unbound callbacks stay empty and nanopb skips them.
    command.fields = camera_protocol_Trigger_init_zero;
    bindDecode(command.fields.request_id, requestId);
    if (!decodeBytes(bytes, camera_protocol_Trigger_fields, &command.fields)) return std::nullopt;
    // The callback's arg points at the local requestId buffer, which dies on return, so the
    // returned fields carry an empty callback instead.
    command.fields.request_id = pb_callback_t{};
    command.requestId = requestId;
    return command;
}

std::optional<ConfigurationCommand> decodeConfiguration(const std::string& bytes) {
    ConfigurationCommand command;
    char requestId[kIdBufferSize] = {};
    char jobName[kIdBufferSize] = {};
    char cameraName[kIdBufferSize] = {};
    auto& f = command.fields;
    f = camera_protocol_Configuration_init_zero;
    bindDecode(f.request_id, requestId);
    bindDecode(f.camera_settings.printing_job_name, jobName);
    bindDecode(f.camera_name.camera_name, cameraName);
    if (!decodeBytes(bytes, camera_protocol_Configuration_fields, &f)) return std::nullopt;
    // As in decodeTrigger, all three callbacks are cleared because they point at stack buffers.
    f.request_id = pb_callback_t{};
    f.camera_settings.printing_job_name = pb_callback_t{};
    f.camera_name.camera_name = pb_callback_t{};
    command.requestId = requestId;
    command.printingJobName = jobName;
    command.cameraName = cameraName;
    return command;
}

std::optional<WebRtcCommand> decodeWebRtcMessage(const std::string& bytes) {
    WebRtcCommand command;
    char requestId[kIdBufferSize] = {};
    // The SDP lands in a string of kSdpBufferSize zeros; c_str() below copies up to the terminator
    // decodeText wrote, so the result has the decoded length.
    std::string sdp(kSdpBufferSize, '\0');
    camera_protocol_WebRtcMessage record = camera_protocol_WebRtcMessage_init_zero;
    bindDecode(record.request_id, requestId);
    record.sdp.sdp.funcs.decode = pb_decode_string_webrtc;
    record.sdp.sdp.arg = &sdp[0];
    record.ice_servers.servers.funcs.decode = pb_decode_ice_server;
    // ICE groups are appended straight into command.ice; on failure the whole command is dropped
    // with them.
    record.ice_servers.servers.arg = &command.ice;
    if (!decodeBytes(bytes, camera_protocol_WebRtcMessage_fields, &record)) return std::nullopt;
    command.requestId = requestId;
    command.sdp = sdp.c_str();
    command.type = record.type;
    command.start = record.start;
    command.clientType = record.client_type;
    // Policy and ttl are set only when the message carries an ice_servers block; otherwise they
    // keep WebRtcCommand's defaults.
    if (record.has_ice_servers) {
        command.ice.transportPolicy = record.ice_servers.transport_policy > 1000
                                          ? 0
                                          : static_cast<int>(record.ice_servers.transport_policy);
        command.ice.ttl = record.ice_servers.ttl;
    }
    if (record.has_video_config) {
        const auto& v = record.video_config;
        command.fps = v.fps;
        command.plan = v.plan;
        // hasConfig marks that video settings arrived; plan and fps are narrowed to 8 bits, e.g.
        // fps 300 becomes 44.
        command.video.hasConfig = 1;
        command.video.plan = static_cast<uint8_t>(v.plan);
        command.video.video = v.video_quality > 1000 ? 0 : static_cast<int>(v.video_quality);
        command.video.fps = static_cast<uint8_t>(v.fps);
        command.video.ttl = v.ttl;
        // An out-of-range scope becomes -1, whereas an out-of-range quality becomes 0.
        command.video.scope = v.scope > 1000 ? -1 : static_cast<int>(v.scope);
    }
    return command;
}

// Protobuf qualities 1, 2, 3 map to 5, 6, 7; anything else, 0 included, is logged and treated as
// 5.
int TranslateVideoProtobufToQmRv1106(uint32_t quality) {
    switch (quality) {
        case 1: return 5;
        case 2: return 6;
        case 3: return 7;
        default:
            PrintE("Invalid video quality. Set to SD by default.");
            return 5;
    }
}

// Inverse of the map above: 5, 6, 7 give 1, 2, 3, and any other value gives 0.
uint32_t TranslateVideoQmRv1106ToProtobuf(int quality) {
    switch (quality) {
        case 5: return 1;
        case 6: return 2;
        case 7: return 3;
        default:
            PrintE("Invalid video quality");
            return 0;
    }
}

// Unknown values keep their number in the text, e.g. 4 gives "UNKNOWN: 4".
std::string TranslateVideoProtobufToString(uint32_t quality) {
    switch (quality) {
        case 1: return "SD";
        case 2: return "HD";
        case 3: return "FHD";
        default:
            PrintE("Invalid video quality");
            return "UNKNOWN: " + std::to_string(quality);
    }
}

// Levels 0 to 4 map to 6, 2, 3, 4, 5 in that order; other levels give 0.
uint32_t TranslateLogLevelToProtobuf(int level) {
    switch (level) {
        case 0: return 6;
        case 1: return 2;
        case 2: return 3;
        case 3: return 4;
        case 4: return 5;
        default:
            PrintE("Invalid log level");
            return 0;
    }
}

bool HandleSocketIoAck(const sio::message::list& ack) {
    // Only the first element is read; it must be an integer code, and only 0 counts as success.
    if (ack.empty()) {
        PrintE("ACK: received, but no data in the list");
        return false;
    }
    const auto& first = ack.at(0);
    if (first->get_flag() != sio::message::flag_integer) {
        PrintE("ACK: received, but unknown data type: %d", static_cast<int>(first->get_flag()));
        return false;
    }
    long long code = first->get_int();
    switch (code) {
        case 0: PrintI("ACK: OK"); return true;
        case 1: PrintE("ACK: Not authorized"); return false;
        case 2: PrintE("ACK: Error joining session"); return false;
        case 3: PrintE("ACK: Missing token"); return false;
        case 4: PrintE("ACK: Error decoding message"); return false;
        case 1000: PrintE("ACK: Unknown error"); return false;
        default: PrintE("ACK: Unknown code %lld", code); return false;
    }
}

std::optional<std::string> chooseSioServer(const std::string& line1, const std::optional<std::string>& line2,
                                           const std::string& prodHost, const std::string& stageHost) {
    using Choice = RURaDizo::NSQmTools::ServerOverride::Choice;
    using CustomLine = RURaDizo::NSQmTools::ServerOverride::CustomLine;
    // An empty first line means no override; otherwise parseServerOverride, given "SIO_SRV" and
    // both lines, decides the choice.
    if (line1.empty()) {
        PrintW("siosrv file is empty");
        return std::nullopt;
    }
    auto chosen = RURaDizo::NSQmTools::parseServerOverride("SIO_SRV", line1, line2);
    if (!chosen) return std::nullopt;
    PrintW("siosrv value: %s", chosen->value.c_str());
    // Production and Staging return the caller's hosts; an unknown choice means no override.
    switch (chosen->choice) {
        case Choice::Production: PrintW("siosrv server production version"); return prodHost;
        case Choice::Staging: PrintW("siosrv server developer version"); return stageHost;
        case Choice::Unknown: return std::nullopt;
        case Choice::Custom: break;
    }
    PrintW("Custom siosrv server");
    // A custom choice is used only when its line yielded a host (Taken); a missing URL= key, an
    // empty URL or a value that is not a host name all give no override.
    switch (chosen->customLine) {
        case CustomLine::Missing:
        case CustomLine::NoUrlKey: PrintE("URL= not found in custom siosrv config line"); return std::nullopt;
        case CustomLine::Empty: PrintE("Custom siosrv server URL is empty"); return std::nullopt;
        case CustomLine::NotAHost: PrintE("Custom siosrv server URL is not a host name, ignored"); return std::nullopt;
        case CustomLine::Taken: break;
    }
    PrintE("Set URL: %s", chosen->host.c_str());
    return chosen->host;
}

// Returns the names quoted and comma-separated without brackets, starting
// "SocketCom","UploadInterval"; the two motor names go between GetSnapshot and IrMode only when
// hasMotor is true.
std::string supportedFeatures(bool hasMotor) {
    static const char* const kBefore[] = {"SocketCom",   "UploadInterval", "TimelapseEn",       "TimelapseInterval",
                                          "TimelapseVideoMake", "TimelapseFileList", "VideoStream", "RtspStream",
                                          "GetSnapshot"};
    static const char* const kMotor[] = {"RotationX", "RotationZ"};
    static const char* const kAfter[] = {"IrMode",   "SpeakerVolume", "WiFi",         "FwVer",        "HwVer",
                                         "CameraName", "MicroSd",     "FwUpdate",     "CameraReboot", "McuTemp",
                                         "VideoQuality", "WebRtc",    "trigger_scheme"};
    std::string out;
    auto add = [&](const char* name) {
        if (!out.empty()) out += ',';
        out += '"';
        out += name;
        out += '"';
    };
    for (auto* n : kBefore) add(n);
    if (hasMotor)
        for (auto* n : kMotor) add(n);
    for (auto* n : kAfter) add(n);
    return out;
}

std::string featuresJson(const std::string& list) {
    // The list is wrapped in brackets and parsed with exceptions off; text that does not form a
    // valid JSON array yields "", and valid text comes back compacted.
    auto parsed = nlohmann::json::parse("[" + list + "]", nullptr, false);
    return parsed.is_discarded() ? std::string() : parsed.dump();
}

std::string EraseAll(std::string text, const std::string& what) {
    // An empty pattern would match everywhere, so the text is returned unchanged.
    if (what.empty()) return text;
    std::size_t at;
    while ((at = text.find(what)) != std::string::npos) text.erase(at, what.size());
    return text;
}

std::vector<std::string> fragmentFileList(const std::string& list, std::size_t tokenLength,
                                          std::size_t requestIdLength) {
    constexpr std::size_t kBudget = 1024;
    std::vector<std::string> out;
    if (list.empty()) return out;
    // Each message may be 1024 bytes; the token, the request id and a fixed 17 bytes are set
    // aside, and what is left is the chunk size.
    std::size_t overhead = tokenLength + requestIdLength + 17;
    if (overhead >= kBudget) {
        PrintE("Timelapse file list cannot be sent: token and request id leave no room (%d bytes)",
               static_cast<int>(overhead));
        return out;
    }
    std::size_t chunk = kBudget - overhead;
    std::size_t count = 1;
    // Example: token 100 and request id 20 give overhead 137 and chunk 887; a 2000-byte list is
    // over budget, so count = (2000 + 886) / 887 = 3 pieces of 887, 887 and 226 bytes.
    if (list.size() + overhead <= kBudget) {
        PrintI("Timelapse file list OK. size: %d", static_cast<int>(list.size()));
    } else {
        PrintE("Timelapse file list is too long. Fragmenting message. size: %d",
               static_cast<int>(tokenLength + list.size() + requestIdLength));
        count = (list.size() + chunk - 1) / chunk;
    }
    for (std::size_t k = 1; k <= count; ++k) {
        // Each piece is prefixed "k;count\n", e.g. "2;3\n" for the second; a list that fits still
        // gets "1;1\n".
        out.push_back(std::to_string(k) + ";" + std::to_string(count) + "\n" + list.substr((k - 1) * chunk, chunk));
    }
    return out;
}

BackoffStep nextBackoff(uint8_t count) {
    constexpr uint8_t kMaxCount = 21;
    // The count climbs by one and stops at 21, and the step is {next, next * 60, next * 80}: count
    // 0 gives {1, 60, 80}, count 21 or above gives {21, 1260, 1680}.
    uint8_t next = count < kMaxCount ? static_cast<uint8_t>(count + 1) : kMaxCount;
    return {next, next * 60u, next * 80u};
}

std::string forLog(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Bytes below 0x20 and 0x7F become \xHH in uppercase hex, e.g. a newline becomes \x0A;
        // bytes 0x80 and up pass through unchanged.
        if (c < 0x20 || c == 0x7f) {
            static const char* digits = "0123456789ABCDEF";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool hasControlCharacter(const std::string& text) {
    // The same byte set that forLog escapes.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::optional<std::string> encodeCameraInfo(const CameraStatus& s, const std::string& token,
                                            const std::string& requestId) {
    // Every setText below points into s, token or requestId; encode() at the end runs while they
    // are all still alive.
    camera_protocol_CameraInfo info = camera_protocol_CameraInfo_init_zero;

    info.has_timelapse = true;
    auto& t = info.timelapse;
    // Yes/no fields use 1 for true and 2 for false, so 0 stays free for unset.
    t.enabled = s.timelapseEnabled ? 1 : 2;
    t.interval = static_cast<uint32_t>(s.timelapseInterval);
    t.photo_count = static_cast<uint32_t>(s.photoCount);
    setText(t.folder_name, s.folderName);
    // Make states 0 to 3 are sent shifted up by one, e.g. 2 becomes 3; any other value becomes 0.
    t.video_make_state = (s.videoMakeState >= 0 && s.videoMakeState <= 3) ? s.videoMakeState + 1 : 0;
    t.video_fps = static_cast<float>(s.videoFps);

    info.has_settings = true;
    auto& st = info.settings;
    // irMode 2, 3, 1 become 3, 1, 2; other modes give 0.
    st.light_mode = s.irMode == 2 ? 3 : s.irMode == 3 ? 1 : s.irMode == 1 ? 2 : 0;
    // Milliseconds are truncated to whole seconds, e.g. 90500 becomes 90.
    st.upload_interval = static_cast<uint32_t>(s.uploadIntervalMs / 1000);
    st.upload_enabled = s.uploadDisabled ? 2 : 1;
    st.volume = static_cast<uint32_t>(s.volume);

    info.has_network = true;
    info.network.has_wifi = true;
    auto& w = info.network.wifi;
    setText(w.ssid, s.ssid);
    setText(w.mac, s.mac);
    setText(w.ipv4, s.ipv4);
    w.link_quality = static_cast<uint32_t>(s.linkQuality);

    info.has_device = true;
    auto& d = info.device;
    setText(d.firmware_version, s.firmwareVersion);
    setText(d.hardware_version, s.hardwareVersion);
    setText(d.camera_name, s.cameraName);
    d.has_sd_card = true;
    d.sd_card.state = s.sdMounted ? 1 : 2;
    // Sizes are sent only when the card is mounted; otherwise they stay zero.
    if (s.sdMounted) {
        d.sd_card.total = s.sdTotal;
        d.sd_card.free = s.sdFree;
        d.sd_card.used = s.sdUsed;
    }
    setText(d.sd_card.mode, s.sdMode);
    d.has_rtsp = true;
    // rtspMode 2, 3, 1 become 2, 1, 3, others 0; running is 1 only when rtspRunning is 1.
    d.rtsp.mode = s.rtspMode == 2 ? 2 : s.rtspMode == 3 ? 1 : s.rtspMode == 1 ? 3 : 0;
    d.rtsp.running = s.rtspRunning == 1 ? 1 : 2;
    setText(d.rtsp.url, s.rtspUrl);
    d.has_log = true;
    d.log.file_logging = s.fileLogging ? 1 : 2;
    // The level is sent only with file logging on, otherwise 0.
    d.log.level = s.fileLogging ? TranslateLogLevelToProtobuf(s.logLevel) : 0;
    d.has_servers = true;
    setText(d.servers.image_server, s.imageServer);
    setText(d.servers.signaling_server, s.sioServer);
    setText(d.servers.ota_server, s.otaServer);
    d.has_timezone = true;
    setText(d.timezone.timezone, s.timezone);
    d.timezone.synced = s.timezoneSynced ? 1 : 2;
    d.has_webrtc = true;
    // Values 1 and 0 become 1 and 2; any other value is sent as 0.
    d.webrtc.mode = s.webrtcMode == 1 ? 1 : s.webrtcMode == 0 ? 2 : 0;
    d.webrtc.running = s.webrtcRunning == 1 ? 1 : s.webrtcRunning == 0 ? 2 : 0;

    setText(info.token, token);

    info.has_system = true;
    auto& sys = info.system;
    sys.mcu_temperature = s.mcuTemperature;
    sys.uptime = static_cast<uint64_t>(static_cast<int64_t>(s.uptimeSeconds));
    setText(sys.uptime_text, s.uptimeText);
    setText(sys.load, s.load);
    sys.ram_total = s.ramTotal;
    sys.ram_free = s.ramFree;
    sys.ram_shared = s.ramShared;
    sys.ram_buffer = s.ramBuffer;
    sys.processes = static_cast<uint32_t>(s.processes);

    // Without a request id the field keeps an empty callback and is left out of the encoding.
    if (!requestId.empty()) setText(info.request_id, requestId);
    info.has_video = true;
    // Qualities outside 5 to 7 are sent as 0.
    info.video.video_quality = TranslateVideoQmRv1106ToProtobuf(s.videoQuality);

    return encode(camera_protocol_CameraInfo_fields, &info);
}

}  // namespace cloud_messages
