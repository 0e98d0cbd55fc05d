// What the link reports on its own: status, features, schema version, client
// triggers, the timelapse file list and WebRTC connection types.
#include "Util/logger.h"
#include "korva_socketio_comm.h"
#include "platform/clock.h"
#include "vkt_platform_device_service.h"

namespace cm = cloud_messages;
using RURaDizo::NSQmService::VktPlatformDeviceService;

// Logs the text as a warning. Only while the socket server is connected does it then send a full
// status message followed by a client trigger carrying errorCode. When the connection check fails,
// nothing is sent and the code is not kept for later.
void KorvaCommunicationService::reportWithError(const char* log, int errorCode) {
    PrintW("%s", log);
    if (!CheckSocketServerConnection()) return;
    SendCameraInfoMessage();
    SendClientTriggerErrorCode(errorCode);
}

// Takes the status from env_.collectStatus() and fills in the server URL and video quality here.
// It then encodes the status with the token, plus the request id when requestId() is non-empty,
// and returns send's result.
bool KorvaCommunicationService::SendCameraInfoMessage() {
    cm::CameraStatus status = env_.collectStatus();
    status.sioServer = GetSioServerUrl();
    // With a limited client connected, the quality reported is the live encoder's. Otherwise it is
    // the stored setting.
    if (env_.isLimitedClientConnected()) {
        PrintI("WebRTC TURN client is set, getting video mode camera channel H264");
        status.videoQuality = env_.currentEncoderQuality();
    } else {
        status.videoQuality = env_.storedVideoQuality();
    }
    std::string id = requestId();
    if (!id.empty()) PrintD("Request ID: %s", cm::forLog(id).c_str());
    PrintI("Encoding message...");
    return send("status", cm::encodeCameraInfo(status, env_.loadToken(), id));
}

// Builds one record from the motor-dependent feature list as JSON, the token, firmware and
// hardware versions, the schema version and the fingerprint. It sends the record under "features"
// and returns send's result.
bool KorvaCommunicationService::SendCameraSupportedFeatures() {
    std::string json = cm::featuresJson(cm::supportedFeatures(env_.hasMotor()));
    // JSON longer than 512 bytes is logged and refused: nothing is encoded or sent, and the call
    // returns false.
    if (json.size() > 512) {
        PrintE("!!!Buffer size is too small for the JSON string!!! %d", static_cast<int>(json.size()));
        return false;
    }
    std::string token = env_.loadToken();
    std::string firmware = env_.firmwareVersion();
    std::string hardware = env_.hardwareVersion();
    std::string version = cm::kSchemaVersion;
    std::string print = fingerprint();
    // init_zero leaves every field empty, so only the fields set below carry values.
    camera_protocol_CameraFeatures record = camera_protocol_CameraFeatures_init_zero;
    cm::setText(record.token, token);
    cm::setText(record.firmware_version, firmware);
    cm::setText(record.hardware_version, hardware);
    cm::setText(record.protobuf_version, version);
    cm::setText(record.features, json);
    cm::setText(record.fingerprint, print);
    bool ok = send("features", cm::encode(camera_protocol_CameraFeatures_fields, &record));
    if (ok) PrintI("Binary message with features successfully sent");
    return ok;
}

// The request id is added only when requestId() returns non-empty, so an unprompted send goes out
// without one.
bool KorvaCommunicationService::SendProtobufSchemaVersion() {
    PrintD("Starting to send protobuf schema version");
    std::string version = cm::kSchemaVersion;
    std::string token = env_.loadToken();
    std::string id = requestId();
    camera_protocol_ProtobufVersion record = camera_protocol_ProtobufVersion_init_zero;
    cm::setText(record.version, version);
    cm::setText(record.token, token);
    if (!id.empty()) {
        PrintD("Request ID: %s", cm::forLog(id).c_str());
        cm::setText(record.request_id, id);
    }
    return send("protobuf_version", cm::encode(camera_protocol_ProtobufVersion_fields, &record));
}

// Shared tail of every SendClientTrigger* method. The caller sets one field on a zeroed record,
// and this adds the token and fingerprint, encodes the record and sends it as "client_trigger".
bool KorvaCommunicationService::SendClientTriggerBase(camera_protocol_ClientTrigger& trigger) {
    std::string token = env_.loadToken();
    std::string print = fingerprint();
    cm::setText(trigger.token, token);
    cm::setText(trigger.fingerprint, print);
    bool ok = send("client_trigger", cm::encode(camera_protocol_ClientTrigger_fields, &trigger));
    if (ok) PrintI("Binary message with Trigger successfully sent");
    return ok;
}

bool KorvaCommunicationService::SendClientTriggerTimelapseVideoMakeStatus(bool making) {
    camera_protocol_ClientTrigger trigger = camera_protocol_ClientTrigger_init_zero;
    // On the wire, 2 means in progress and 1 means finished. The next log line prints the flag as
    // 1/0 beside this 2/1 value.
    trigger.video_make_state = making ? 2 : 1;
    PrintI("Sending timelapse video make status: %s", making ? "IN_PROGRESS" : "FINISHED");
    PrintI("Sending timelapse video make status: %d - %d", making ? 1 : 0, static_cast<int>(trigger.video_make_state));
    return SendClientTriggerBase(trigger);
}

bool KorvaCommunicationService::SendClientTriggerUpgradeProcess(int code) {
    camera_protocol_ClientTrigger trigger = camera_protocol_ClientTrigger_init_zero;
    // The cast wraps negative codes, e.g. -1 goes out as 4294967295.
    trigger.upgrade_process = static_cast<uint32_t>(code);
    PrintI("Sending FW upgrade process: %d", code);
    return SendClientTriggerBase(trigger);
}

bool KorvaCommunicationService::SendClientTriggerErrorCode(int code) {
    camera_protocol_ClientTrigger trigger = camera_protocol_ClientTrigger_init_zero;
    // Same wrap as the upgrade code: a negative error code becomes a large unsigned value.
    trigger.error_code = static_cast<uint32_t>(code);
    PrintI("Sending error code: %d", code);
    return SendClientTriggerBase(trigger);
}

bool KorvaCommunicationService::SendTimelapseFileList() {
    PrintD("Starting to send timelapse file list");
    std::string token = env_.loadToken();
    std::string id = requestId();
    if (!id.empty()) PrintD("Request ID: %s", cm::forLog(id).c_str());
    std::string list = env_.timelapseFileList();
    // An empty list sends no message at all and returns false.
    if (list.empty()) {
        PrintW("Timelapse file list is empty. Not sending message.");
        return false;
    }
    list = cm::EraseAll(list, ".avi");
    // The token and request-id lengths are passed because those fields travel in every fragment's
    // record alongside the list text.
    auto fragments = cm::fragmentFileList(list, token.size(), id.size());
    bool result = false;
    for (const auto& fragment : fragments) {
        PrintD("Message fragment: %s", cm::forLog(fragment).c_str());
        camera_protocol_TimelapseFileList record = camera_protocol_TimelapseFileList_init_zero;
        cm::setText(record.fragment, fragment);
        cm::setText(record.token, token);
        if (!id.empty()) cm::setText(record.request_id, id);
        auto bytes = cm::encode(camera_protocol_TimelapseFileList_fields, &record);
        // Each successful encode overwrites result, so the return value is that of the last
        // fragment encoded. A fragment that fails to encode is skipped without a log, and result
        // stays false if none encode.
        if (bytes) result = send("file_list", bytes);
        // The pause follows every fragment, the last included, pacing the messages.
        platform::clock().sleepFor(env_.fragmentPause);
    }
    return result;
}

// Reports the local and remote connection types for one viewer. The viewer id is set only when
// non-empty, and client_type is always 1.
bool KorvaCommunicationService::SendWebRtcConnectionTypeMessage(const std::string& viewerId,
                                                                camera_protocol_WebRtcConnectionType local,
                                                                camera_protocol_WebRtcConnectionType remote) {
    PrintD("Starting to send WebRTC info message. ClientID: %s, Local type: %d, Remote type: %d",
           cm::forLog(viewerId).c_str(),
           static_cast<int>(local), static_cast<int>(remote));
    std::string token = env_.loadToken();
    std::string print = fingerprint();
    camera_protocol_WebRtcConnectionInfo record = camera_protocol_WebRtcConnectionInfo_init_zero;
    cm::setText(record.token, token);
    if (!viewerId.empty()) cm::setText(record.viewer_id, viewerId);
    cm::setText(record.fingerprint, print);
    record.remote_type = remote;
    record.local_type = local;
    record.client_type = 1;
    bool ok = send("webrtc_connection_info", cm::encode(camera_protocol_WebRtcConnectionInfo_fields, &record));
    if (ok) PrintI("Binary message with WebRTC connection type successfully sent");
    return ok;
}

std::string KorvaCommunicationService::GetSupportedFeatures() {
    // Unlike SendCameraSupportedFeatures, this reads motor presence straight from the device
    // service singleton rather than env_, and it returns the list without the JSON conversion or
    // size check.
    return cm::supportedFeatures(VktPlatformDeviceService::getInstance().hasMotor());
}

// This and the three translators below only forward to the cloud_messages functions of the same
// name.
int KorvaCommunicationService::TranslateVideoProtobufToQmRv1106(uint32_t q) {
    return cm::TranslateVideoProtobufToQmRv1106(q);
}
uint32_t KorvaCommunicationService::TranslateVideoQmRv1106ToProtobuf(int q) {
    return cm::TranslateVideoQmRv1106ToProtobuf(q);
}
std::string KorvaCommunicationService::TranslateVideoProtobufToString(uint32_t q) {
    return cm::TranslateVideoProtobufToString(q);
}
uint32_t KorvaCommunicationService::TranslateLogLevelToProtobuf(int level) {
    return cm::TranslateLogLevelToProtobuf(level);
}
