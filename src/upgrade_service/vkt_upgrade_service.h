#pragma once

#include <string>

namespace RURaDizo {
namespace NSQmService {

// Keeps the camera's firmware up to date.
class VKTUpgradeService {
public:
    // "3.1.4", followed by a blank and the release type when this build has one.
    static std::string getFirmwareVersion();
};

}  // namespace NSQmService
}  // namespace RURaDizo
