#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace toolkit {

// Runs argv[0] (found on PATH) with these arguments, no shell; true when it
// ran and exited with status 0.
bool systemOk(const std::vector<std::string>& argv);

// Calls `onChannel` with the number after each "Channel " in the text (0 when
// no digits follow). "Channel 06 : 2.437 GHz" and "(Channel 6)" give 6;
// "Channel:6" gives nothing.
void parseChannelText(const std::string& text, const std::function<void(int32_t)>& onChannel);
// The same over a file; false when the file does not exist.
bool parseChannelList(const std::string& path, const std::function<void(int32_t)>& onChannel);

}  // namespace toolkit

namespace RURaDizo {
namespace NSQmTools {

// True when /proc/modules (under the board root) lists exactly this module name.
bool qm_is_driver_loaded(const std::string& moduleName);
// Loads a kernel module: nothing to do when loaded; else the module file (a
// board path, mapped here) with `parameters`; else `modprobe <name>
// <parameters...>`. True when the module is loaded afterwards.
bool qm_insmod(const std::string& moduleName, const std::string& modulePath, const std::string& parameters);
// Unloads a module, retrying up to 10 times, 500 ms apart, while it is busy.
// 0 when unloaded, 1 otherwise.
int32_t qm_rmmod(const std::string& moduleName);
// The least-heard 2.4 GHz channel of wlan0 for the access point; 11 when the
// channels cannot be listed or scanned.
int32_t qm_get_best_wifi_channel();

}  // namespace NSQmTools
}  // namespace RURaDizo
