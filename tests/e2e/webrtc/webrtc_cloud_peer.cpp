// The WebRTC service on the device service and the simulated camera, with this
// program playing the cloud: what the service sends through the cloud link
// goes out on stdout, what the viewers answer comes in on stdin, as JSON
// lines; the service's log goes to stderr.
//
// In:  {"op":"request","id":..,"ice":{"servers":[{"username","credential","urls":[{type,host,port,transport}]}],
//       "policy":n,"ttl":n},"scoped":{"hasConfig","plan","video","fps","ttl","scope"}}
//      {"op":"answer"|"candidate","id":..,"text":..}   {"op":"status"}   {"op":"mode","on":bool}   {"op":"quit"}
// Out: {"event":"offer"|"candidate","id":..,"text":..,"mid":..}  {"event":"connection_info","id":..,"local":n,"remote":n}
//      {"event":"status",...}  {"event":"change_video_size","quality":n}  {"event":"done"}
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "Util/logger.h"
#include "event/notice_center.h"
#include "korva_rtsp.h"
#include "korva_webrtc.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::ClientScopedVideoConfig;
using RURaDizo::NSQmService::IceConfigurationData;
using RURaDizo::NSQmService::KorvaWebRTC;
using RURaDizo::NSQmService::VktPlatformDeviceService;
using nlohmann::json;

namespace {

// Serialises out(), which the stdin loop calls and which the notice-center listeners and the
// service's send callback may call from other threads, so two messages never mix within one line.
std::mutex gOutMutex;
// A stream on a duplicate of the original stdout, opened in runCloudPeer before fd 1 is pointed at
// stderr; it stays null until then, so out() must not run earlier.
FILE* gOut = nullptr;

// One compact JSON line per message, flushed at once so the process reading the pipe sees it
// without waiting for the buffer to fill.
void out(const json& message) {
    std::lock_guard<std::mutex> lock(gOutMutex);
    const std::string line = message.dump() + "\n";
    fwrite(line.data(), 1, line.size(), gOut);
    fflush(gOut);
}

// Entries of /proc/self/task other than "." and ".."; 0 when the directory cannot be opened.
int threadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

long rssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// CPU time of every thread but the simulated camera's (whose encoder would
// drown the cost of serving), from the scheduler's nanosecond counts.
double cpuSeconds() {
    double total = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string task = std::string("/proc/self/task/") + entry->d_name;
            std::string name;
            std::getline(std::ifstream(task + "/comm"), name);
            // Threads whose comm starts with "sim_" are the ones left out.
            if (name.rfind("sim_", 0) == 0) continue;
            unsigned long long ns = 0;
            // The first schedstat field is time spent on the CPU in nanoseconds, so 2500000000
            // adds 2.5; a thread gone before it is read leaves ns at 0.
            std::ifstream(task + "/schedstat") >> ns;
            total += double(ns) / 1e9;
        }
        closedir(dir);
    }
    return total;
}

// in["ice"] is null when the request has no "ice" key, and anything that is not an object yields a
// default configuration; absent fields become 0 or "".
IceConfigurationData iceFrom(const json& j) {
    IceConfigurationData ice;
    if (!j.is_object()) return ice;
    for (const auto& g : j.value("servers", json::array())) {
        RURaDizo::NSQmService::IceServerGroup group;
        group.username = g.value("username", "");
        group.credential = g.value("credential", "");
        for (const auto& u : g.value("urls", json::array()))
            group.urls.push_back({u.value("type", 0), u.value("host", ""), u.value("port", 0u), u.value("transport", 0)});
        ice.servers.push_back(group);
    }
    ice.transportPolicy = j.value("policy", 0);
    ice.ttl = j.value("ttl", 0u);
    return ice;
}

// Same pattern as iceFrom: a missing or non-object "scoped" gives a default config, and absent
// fields become 0.
ClientScopedVideoConfig scopedFrom(const json& j) {
    ClientScopedVideoConfig s;
    if (!j.is_object()) return s;
    s.hasConfig = j.value("hasConfig", 0);
    s.plan = j.value("plan", 0);
    s.video = j.value("video", 0);
    s.fps = j.value("fps", 0);
    s.ttl = j.value("ttl", 0u);
    s.scope = j.value("scope", 0);
    return s;
}

}  // namespace

// The benchmark of cost per viewer runs this same cloud under its own main.
int runCloudPeer() {
    // stdout carries only the JSON lines; everything else written there
    // (the log) goes to stderr.
    gOut = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);
    toolkit::Logger::getInstance().add(std::make_shared<toolkit::ConsoleChannel>());
    // mkdtemp replaces the XXXXXX in tmpl and creates the directory; the root is exported before
    // any service starts.
    char tmpl[] = "/tmp/webrtc_board_XXXXXX";
    const std::string root = mkdtemp(tmpl);
    setenv("CAMERA_BOARD_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/data");
    // The ini uses CRLF line ends and is in place before the device service is started below.
    std::ofstream(root + "/data/vkt_config.ini", std::ios::binary)
        << "[config]\r\nrtsp_server_mode=1\r\nwebrtc_mode=1\r\nvideo_quality=5\r\n";
    // baseThreads is counted before any service runs and serviceThreads after StartService; status
    // reports both next to the live count, so threads added per viewer can be told apart.
    const int baseThreads = threadCount();

    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    // tag's address is the owner key for both listeners, so removeListeners(&tag) at the end drops
    // them together; tag lives for the whole function.
    int tag = 0;
    center->addListener(&tag, "webrtc_connection_info", [](std::string id, uint8_t local, uint8_t remote) {
        out({{"event", "connection_info"}, {"id", id}, {"local", local}, {"remote", remote}});
    });
    center->addListener(&tag, "change_video_size", [](uint8_t quality, bool save) {
        out({{"event", "change_video_size"}, {"quality", quality}, {"save", save}});
    });
    VktPlatformDeviceService::getInstance().startService();

    KorvaWebRTC::Environment env = KorvaWebRTC::deviceEnvironment();
    // Stands in for the cloud link: the service's message type becomes the event name, and every
    // send is reported as successful.
    env.sendWebRTCMessage = [](const std::string& text, const std::string& mid, const std::string& type,
                               const std::string& id) {
        out({{"event", type}, {"id", id}, {"text", text}, {"mid", mid}});
        return true;
    };
    // The build's default STUN names only when asked for: the test's
    // network has no DNS that answers.
    if (!getenv("WEBRTC_BUILD_STUN")) env.stunHosts = {};
    env.bindAddresses = {getenv("WEBRTC_BIND") ? getenv("WEBRTC_BIND") : "127.0.0.1"};
    // atoi makes a non-numeric WEBRTC_LOOP_MS into an interval of 0.
    if (const char* loop = getenv("WEBRTC_LOOP_MS")) env.loopInterval = std::chrono::milliseconds(atoi(loop));
    auto service = std::make_unique<KorvaWebRTC>(env);
    service->RegEventHandlers();
    service->StartService();
    const int serviceThreads = threadCount();

    std::string line;
    while (std::getline(std::cin, line)) {
        json in;
        try {
            in = json::parse(line);
        } catch (const std::exception& e) {
            std::cerr << "bad input line: " << e.what() << std::endl;
            continue;
        }
        const std::string op = in.value("op", "");
        const std::string id = in.value("id", "");
        if (op == "request" || op == "answer" || op == "candidate") {
            // request maps to 1, answer to 2, candidate to 4; a request usually has no "text", and
            // answers and candidates pass default ice and scoped configs since those keys are
            // null.
            const uint8_t type = op == "request" ? 1 : op == "answer" ? 2 : 4;
            const std::string text = in.value("text", "");
            const int accepted = service->ProcessingMessage(text.c_str(), type, id.c_str(), iceFrom(in["ice"]),
                                                            scopedFrom(in["scoped"]));
            // A message the service does not accept is reported as a "refused" event carrying its
            // id and op.
            if (!accepted) out({{"event", "refused"}, {"id", id}, {"op", op}});
        } else if (op == "status") {
            service->waitMainIdle();
            // currentStream() may be null, in which case streamRunning is reported as false.
            auto stream = service->currentStream();
            json ids = json::array();
            for (const auto& r : service->ttlRecords()) ids.push_back(r.clientId);
            out({{"event", "status"},
                 {"viewers", service->viewerCount()},
                 {"streamRunning", stream && stream->isRunning()},
                 {"streamFps", service->getStreamFps()},
                 {"limited", service->IsLimitedClientConnected()},
                 {"records", ids},
                 {"threads", threadCount()},
                 {"baseThreads", baseThreads},
                 {"serviceThreads", serviceThreads},
                 {"rssKb", rssKb()},
                 {"cpuSeconds", cpuSeconds()},
                 {"running", service->GetWebRtcStatus()}});
        } else if (op == "rtsp") {
            // The RTSP server on the same camera stream, for cost comparisons.
            RURaDizo::NSQmService::KorvaRTSP::getInstance().StartRtspServer();
            // Starts the RTSP server and reports its status in an "rtsp" event.
            out({{"event", "rtsp"}, {"status", RURaDizo::NSQmService::KorvaRTSP::getInstance().GetRtspServerStatus()}});
        } else if (op == "mode") {
            // The "on" flag defaults to true when absent.
            center->emit("set_webrtc_mode", in.value("on", true));
        } else if (op == "quit") {
            // Leaving the loop on quit or at the end of stdin runs the same shutdown below.
            break;
        }
    }
    // The service is destroyed, then RTSP and the device service are stopped and the listeners
    // removed; "done" goes out only after all of that has returned.
    service.reset();
    RURaDizo::NSQmService::KorvaRTSP::getInstance().stopService();
    VktPlatformDeviceService::getInstance().stopService();
    center->removeListeners(&tag);
    out({{"event", "done"}});
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing on the way out.
    std::filesystem::remove_all(root, ec);
    return 0;
}

#ifndef WEBRTC_CLOUD_PEER_NO_MAIN
// Defining WEBRTC_CLOUD_PEER_NO_MAIN leaves this main out so another program can supply its own.
int main() { return runCloudPeer(); }
#endif
