#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace RURaDizo {
namespace NSQmService {

// What the camera record tells the image server about the camera.
struct CameraRecordFields {
    std::string cameraId;
    std::string firmware;
    std::string model;
    std::string name;
    std::string wifiIpv4;
    std::string wifiMac;
    std::string wifiSsid;
    // The cloud link's feature list: comma-separated quoted names.
    std::string features;
};

// The record as JSON (keys sorted). Throws nlohmann::json::exception when the
// feature list does not parse as the items of a JSON array of strings.
nlohmann::json buildCameraRecord(const CameraRecordFields& fields);

// The record indented by four blanks for the log, "camera_id" masked.
std::string cameraRecordLogText(nlohmann::json record);

// "********" for a non-empty secret, "" for an empty one.
inline const char* maskSecret(const std::string& secret) { return secret.empty() ? "" : "********"; }

}  // namespace NSQmService
}  // namespace RURaDizo
