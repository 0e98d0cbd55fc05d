// The update server's reply and what is read out of it: the version, the
// release type, the digest form and the package link.
#include <cstddef>
#include <cstdint>
#include <string>

#include "firmware_reply.h"

using namespace RURaDizo::NSQmService;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    FirmwareReply reply;
    std::string error;
    if (parseFirmwareReply(body, reply, error)) {
        FirmwareVersion version;
        if (parseFirmwareVersion(reply.lastVersion, version)) compareVersions(version, {3, 1, 4});
        parseReleaseType(reply.releaseType);
        isSha1Hex(reply.packageSha1);
        withoutQuery(reply.packageUrl);
    }
    // The same text as each field on its own.
    FirmwareVersion version;
    parseFirmwareVersion(body, version);
    parseReleaseType(body);
    return 0;
}
