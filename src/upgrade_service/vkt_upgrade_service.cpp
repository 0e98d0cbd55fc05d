#include "vkt_upgrade_service.h"

namespace RURaDizo {
namespace NSQmService {

namespace {
constexpr const char* kFirmwareVersion = "3.1.4";
// The release type of this build ("rc-2", ...); empty for a final release.
constexpr const char* kOwnReleaseType = "";
}  // namespace

std::string VKTUpgradeService::getFirmwareVersion() {
    std::string version = kFirmwareVersion;
    if (*kOwnReleaseType) version += std::string(" ") + kOwnReleaseType;
    return version;
}

}  // namespace NSQmService
}  // namespace RURaDizo
