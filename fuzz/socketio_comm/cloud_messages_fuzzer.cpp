// Every byte string is tried as each command the server can send, the way the
// handlers decode it; the first byte also splits it into the two lines of the
// server override file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud_messages.h"

namespace cm = cloud_messages;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (auto t = cm::decodeTrigger(bytes)) {
        if (t->requestId.size() > 127) __builtin_trap();
    }
    if (auto c = cm::decodeConfiguration(bytes)) {
        if (c->cameraName.size() > 127 || c->printingJobName.size() > 127) __builtin_trap();
        cm::hasControlCharacter(c->cameraName);
    }
    if (auto w = cm::decodeWebRtcMessage(bytes)) {
        if (w->sdp.size() > 2999 || w->requestId.size() > 127) __builtin_trap();
        if (w->ice.servers.size() > cm::kMaxIceServers) __builtin_trap();
        for (const auto& s : w->ice.servers)
            if (s.urls.size() > cm::kMaxIceUrlsPerServer) __builtin_trap();
        cm::TranslateVideoProtobufToString(static_cast<uint32_t>(w->video.video));
    }
    if (size > 0) {
        std::size_t split = data[0] % size;
        cm::chooseSioServer(bytes.substr(1, split), bytes.substr(1 + split), "prod", "stage");
    }
    return 0;
}
