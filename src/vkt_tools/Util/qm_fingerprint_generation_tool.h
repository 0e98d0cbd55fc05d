#pragma once

#include <cstdint>
#include <string>

namespace toolkit {

// The camera's fingerprint: the MAC address of "wlan0", or, when it has none,
// 10 random letters and digits. Servers only ever see its MD5.
std::string generateFingerPrint();

// "AA:BB:CC:DD:EE:FF" (upper-case hex), "" when the interface is unknown.
std::string getInterfaceMac(const std::string& interfaceName);
// Dotted-decimal IPv4 address of the interface; "0.0.0.0" when it has none.
std::string getInterfaceIpv4(const std::string& interfaceName);
// Signal of the current Wi-Fi link in dBm from `iw dev <if> link`; -1 when
// there is no link or it cannot be read.
int32_t getLinkSignal(const std::string& interfaceName);
// Link quality 0..100 for a signal in dBm.
int32_t rssiToQuality(int32_t dbm);

// `length` characters from [0-9a-zA-Z], drawn from the kernel's random source.
std::string randomAlnum(std::size_t length);

}  // namespace toolkit
