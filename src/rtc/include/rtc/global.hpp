// What the layer keeps for all its connections.
#pragma once

#include "rtc/configuration.hpp"

#include <vector>

namespace rtc {

// Looks the servers' host names up in the background, once, and keeps the
// addresses for the connections made later: a connection never waits for
// DNS, and a name is not looked up again for each one.
void preloadIceServers(const std::vector<IceServer>& servers);

}  // namespace rtc
