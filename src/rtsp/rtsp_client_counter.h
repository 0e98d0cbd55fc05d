#pragma once

#include <string>

namespace RURaDizo {
namespace NSQmService {

// Established TCP connections whose local port is exactly `port`, in the text
// of /proc/net/tcp or /proc/net/tcp6.
int countEstablishedOnLocalPort(const std::string& procNetTcp, int port);

// The same over this machine's /proc/net/tcp and /proc/net/tcp6, read in
// process; 0 when neither can be read.
int countRtspClients(int port);

}  // namespace NSQmService
}  // namespace RURaDizo
