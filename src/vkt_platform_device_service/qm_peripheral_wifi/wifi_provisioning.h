#pragma once

#include <string>

namespace RURaDizo {
namespace NSQmTools {
class QmVktConfig;
}
namespace NSQmModule {

// Moves the camera to a newly provisioned network: the one sequence that a QR
// code and the UART host both go through. Stores the network, drops the cloud
// connection first when the network name changed, asks for a new camera
// record, hands the network to the Wi-Fi module and opens its gate, and when
// the name was unchanged lets the cloud link reconnect if the token changed.
// Blocks for about 400 ms (600 ms with a new name) between the steps.
//
// False, with nothing stored and nothing raised, for a network that the Wi-Fi
// module would refuse (NSQmTools::isAcceptableWifiNetwork).
bool provisionWifiNetwork(const std::string& ssid, const std::string& pwd);
// The same over given settings (tests).
bool provisionWifiNetwork(const std::string& ssid, const std::string& pwd, NSQmTools::QmVktConfig& settings);

}  // namespace NSQmModule
}  // namespace RURaDizo
