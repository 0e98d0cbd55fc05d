/*
 * Turns the camera's fields into the JSON record sent to the image server, and makes a log text
 * from such a record with its camera id masked.
 */
#include "camera_record.h"

namespace RURaDizo {
namespace NSQmService {

nlohmann::json buildCameraRecord(const CameraRecordFields& f) {
    using nlohmann::json;
    // The feature text is array items without brackets: "\"a\",\"b\"" becomes ["a","b"], an empty
    // text gives [], and malformed text throws parse_error.
    json features = json::parse("[" + f.features + "]");
    for (const auto& name : features) {
        // A non-string item, such as 5, throws type error 302 before any record is built.
        if (!name.is_string()) throw json::type_error::create(302, "feature names must be strings", &features);
    }
    json resolution = {{"height", 1080}, {"width", 1920}};
    json record;
    record["capabilities"] = json::array({"trigger_scheme"});
    record["config"] = {
        {"camera_id", f.cameraId},
        {"driver", "private"},
        {"firmware", f.firmware},
        {"manufacturer", "Veltrix"},
        {"model", f.model},
        {"name", f.name},
        {"network_info", {{"wifi_ipv4", f.wifiIpv4}, {"wifi_mac", f.wifiMac}, {"wifi_ssid", f.wifiSsid}}},
        {"path", "private"},
        {"resolution", resolution},
        {"trigger_scheme", "THIRTY_SEC"},
    };
    record["features"] = std::move(features);
    record["options"] = {{"available_resolutions", json::array({resolution})}};
    return record;
}

// Masking touches only this by-value copy; a record without config or camera_id is dumped
// unchanged.
std::string cameraRecordLogText(nlohmann::json record) {
    auto config = record.find("config");
    if (config != record.end() && config->contains("camera_id")) (*config)["camera_id"] = "********";
    // Names and SSIDs come from users: keep their bytes from breaking the log.
    return record.dump(4, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace NSQmService
}  // namespace RURaDizo
