#pragma once

#include <string>

namespace RURaDizo {
namespace NSQmService {

// What the update server says about the newest firmware.
struct FirmwareReply {
    std::string lastVersion;   // "last_version"
    std::string packageUrl;    // "file"
    std::string packageSha1;   // "sha1sum"
    std::string releaseType;   // "last_release_type", "" when absent
    bool forceUpgrade = false; // "force_upgrade", false when absent
};

// Reads the update server's JSON reply. The result is filled only when the
// whole reply is valid: an object with the three required strings, and the
// optional members of their types. Otherwise false, with the reason in error.
bool parseFirmwareReply(const std::string& body, FirmwareReply& reply, std::string& error);

// A version "a.b.c": exactly three pieces, each a whole decimal number >= 0.
struct FirmwareVersion {
    int major = 0, minor = 0, patch = 0;
};
bool parseFirmwareVersion(const std::string& text, FirmwareVersion& version);
// -1, 0 or 1 as a is older than, the same as or newer than b.
int compareVersions(const FirmwareVersion& a, const FirmwareVersion& b);

// A release type "name-number" (name up to 15 characters); anything else
// reads as "" with 0.
struct ReleaseType {
    std::string name;
    int number = 0;
};
ReleaseType parseReleaseType(const std::string& text);

// Exactly 40 lower-case hex digits: the only form a package digest can match.
bool isSha1Hex(const std::string& text);

// A URL or path with its query string replaced by "********": signed download
// links carry their credentials there.
std::string withoutQuery(const std::string& url);

}  // namespace NSQmService
}  // namespace RURaDizo
