#include "rtsp_client_counter.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace RURaDizo {
namespace NSQmService {

int countEstablishedOnLocalPort(const std::string& text, int port) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // column titles
    int count = 0;
    while (std::getline(in, line)) {
        // "sl local_address rem_address st ...", addresses as HEXADDR:HEXPORT.
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        char* end = nullptr;
        long localPort = std::strtol(local.c_str() + colon + 1, &end, 16);
        if (*end != '\0') continue;
        if (localPort == port && state == "01") ++count;  // 01 = ESTABLISHED
    }
    return count;
}

int countRtspClients(int port) {
    // The kernel's view of this process's own network namespace: not a board
    // file, so it is read from /proc itself and never from the board root.
    int total = 0;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(path);
        if (!f) continue;
        std::stringstream text;
        text << f.rdbuf();
        total += countEstablishedOnLocalPort(text.str(), port);
    }
    return total;
}

}  // namespace NSQmService
}  // namespace RURaDizo
