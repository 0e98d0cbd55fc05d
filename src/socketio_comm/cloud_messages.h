#pragma once

// The cloud link's messages as plain values: nanopb string callbacks, encoding
// a record, decoding the three commands the server sends, the status record,
// the feature list, the file-list fragments and the server override file.
// Nothing here touches a socket or a thread, so tests and fuzzers drive it
// over bytes.

#include <pb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera_protocol.pb.h"
#include "sio/message.h"
#include "webrtc_types.h"

// nanopb field callbacks. Encoders take `arg` as a NUL-terminated text;
// decoders fill a zeroed buffer of 128 (ids, names) or 3000 bytes (SDP).
bool pb_encode_string_cus(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool pb_encode_string_webrtc(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool pb_decode_string_cus(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool pb_decode_string_webrtc(pb_istream_t* stream, const pb_field_t* field, void** arg);
// `arg` is the IceConfigurationData being filled / the IceServerGroup whose
// URLs are being read.
bool pb_decode_ice_server(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool pb_decode_ice_server_url(pb_istream_t* stream, const pb_field_t* field, void** arg);

namespace cloud_messages {

constexpr const char* kSchemaVersion = "4.4";
constexpr std::size_t kIdBufferSize = 128;    // ids, names, ICE texts: 1 to 127 characters
constexpr std::size_t kSdpBufferSize = 3000;  // SDP text: 1 to 2999 characters
// A request names a few ICE servers; more than this is not a request.
constexpr std::size_t kMaxIceServers = 16;
constexpr std::size_t kMaxIceUrlsPerServer = 8;
// Upper bound of any message the camera sends; nothing valid comes near it.
constexpr std::size_t kMaxEncodedSize = 64 * 1024;

// Points a string field at text for encoding (the text must outlive the encode).
void setText(pb_callback_t& field, const std::string& text);
void setSdpText(pb_callback_t& field, const std::string& text);

// Encodes a record into a buffer sized for it. nullopt after logging
// "Encoding failed: ..." when a callback or the size fails.
std::optional<std::string> encode(const pb_msgdesc_t* fields, const void* record);

// ---------------------------------------------------------------- decoding

struct TriggerCommand {
    camera_protocol_Trigger fields{};  // string members are not used
    std::string requestId;
};

struct ConfigurationCommand {
    camera_protocol_Configuration fields{};  // string members are not used
    std::string requestId;
    std::string printingJobName;  // 3.10
    std::string cameraName;       // 4.1
};

struct WebRtcCommand {
    std::string requestId;
    std::string sdp;
    uint32_t type = 0;
    uint32_t start = 0;
    uint32_t clientType = 0;
    uint32_t fps = 0;   // 9.2 before narrowing
    uint32_t plan = 0;  // 9.3 before narrowing
    RURaDizo::NSQmService::IceConfigurationData ice;
    RURaDizo::NSQmService::ClientScopedVideoConfig video;
};

// Each logs "Decoding failed: <reason>" and gives nullopt when the bytes are
// not a valid message (a string field empty or over its limit, too many ICE
// servers or URLs).
std::optional<TriggerCommand> decodeTrigger(const std::string& bytes);
std::optional<ConfigurationCommand> decodeConfiguration(const std::string& bytes);
std::optional<WebRtcCommand> decodeWebRtcMessage(const std::string& bytes);

// ---------------------------------------------------------------- translations

// 1 SD, 2 HD, 3 FHD <-> the device's 5, 6, 7.
int TranslateVideoProtobufToQmRv1106(uint32_t quality);
uint32_t TranslateVideoQmRv1106ToProtobuf(int quality);
std::string TranslateVideoProtobufToString(uint32_t quality);
uint32_t TranslateLogLevelToProtobuf(int level);

// Reads a server acknowledgement: true for 0, logs every code.
bool HandleSocketIoAck(const sio::message::list& ack);

// ---------------------------------------------------------------- server choice

// The host that /mnt/sdcard/siosrv selects, given its first line and its
// second line (nullopt when the file has only one). nullopt: keep the server.
// A custom host must be host or host:port (letters, digits, '.', '-', and a
// port of 1 to 65535).
std::optional<std::string> chooseSioServer(const std::string& line1, const std::optional<std::string>& line2,
                                           const std::string& prodHost, const std::string& stageHost);

// ---------------------------------------------------------------- reports

// The feature names, each quoted, joined by commas (the inside of a JSON array).
std::string supportedFeatures(bool hasMotor);
// "[" + list + "]" as compact JSON; "" when it is not JSON.
std::string featuresJson(const std::string& list);

// The fragments of a timelapse file list ("k;n\n" + piece), each sized so its
// message stays within 1024 bytes with a token of tokenLength and a request id
// of requestIdLength characters. Empty when the list is empty or when no room
// is left for even one character of it.
std::vector<std::string> fragmentFileList(const std::string& list, std::size_t tokenLength,
                                          std::size_t requestIdLength);
// text without any occurrence of what.
std::string EraseAll(std::string text, const std::string& what);

// Everything the status message reports, in the units its sources give.
struct CameraStatus {
    bool timelapseEnabled = false;
    int timelapseInterval = 0;
    int photoCount = 0;
    std::string folderName;
    int videoMakeState = 0;  // 0 idle, 1 making, 2 done, 3 failed
    double videoFps = 0;
    int irMode = 0;          // 1 day, 2 night, 3 automatic
    int uploadIntervalMs = 0;
    bool uploadDisabled = false;
    int volume = 0;
    std::string ssid, mac, ipv4;
    int linkQuality = 0;
    std::string firmwareVersion, hardwareVersion, cameraName;
    bool sdMounted = false;
    uint32_t sdTotal = 0, sdFree = 0, sdUsed = 0;
    std::string sdMode;
    int rtspMode = 0;        // 1 off, 2 on, 3 trigger
    int rtspRunning = 0;
    std::string rtspUrl;
    bool fileLogging = false;
    int logLevel = 0;        // the logger's level
    std::string imageServer, sioServer, otaServer;
    std::string timezone;
    bool timezoneSynced = false;
    int webrtcMode = 0, webrtcRunning = 0;
    float mcuTemperature = 0;
    long uptimeSeconds = 0;
    std::string uptimeText, load;
    // 64 bits as the device gives them: a 32-bit long would cut a large
    // amount, or the getters' all-ones error value, to its low half.
    uint64_t ramTotal = 0, ramFree = 0, ramShared = 0, ramBuffer = 0;
    int processes = 0;
    int videoQuality = 0;    // the device's 5, 6, 7
};

// The "status" message with token and, when not empty, the request id.
std::optional<std::string> encodeCameraInfo(const CameraStatus& status, const std::string& token,
                                            const std::string& requestId);

// One more close or failure report: the counter (1 to 21) and the range of
// the wait before the link restarts, in seconds.
struct BackoffStep {
    uint8_t count;
    unsigned minSeconds, maxSeconds;
};
BackoffStep nextBackoff(uint8_t count);

// Network text for a log line: control characters written as \xHH, so a
// peer cannot forge or garble lines.
std::string forLog(const std::string& text);

// True when the text holds a control character (below 0x20, or 0x7f).
bool hasControlCharacter(const std::string& text);

}  // namespace cloud_messages
