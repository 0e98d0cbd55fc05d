// Prints what each added viewer costs the camera's RTSP server in CPU, over
// UDP and over TCP, as a ratio to gst-rtsp-server (the anchor) serving the
// same 1280x720 25 fps clip to the same ffmpeg clients on this machine.
// The cost of a viewer is the slope between one and eight clients, so what
// does not depend on viewers (reading and packetizing the stream) cancels.
// Runs itself in a private network namespace (fixed ports, loopback only).
// Usage: bench_rtsp_viewers [clients]
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_netns.h"
#include "platform/system_port.h"
#include "rtsp_demo.h"
#include "rtsp_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr int kOwnPort = 8554, kAnchorPort = 8555;

Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Access units of an Annex B stream with one slice per picture: a new one
// starts at each slice whose first_mb_in_slice is 0, parameter sets and SEI
// going with the picture after them.
std::vector<Bytes> splitAccessUnits(const Bytes& s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
    std::vector<Bytes> aus;
    Bytes cur;
    bool hasSlice = false;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : s.size();
        size_t h = s[b + 2] == 1 ? b + 3 : b + 4;
        int type = s[h] & 0x1F;
        bool vcl = type == 1 || type == 5;
        bool firstSlice = vcl && h + 1 < s.size() && (s[h + 1] & 0x80);
        if ((firstSlice || (!vcl && hasSlice)) && hasSlice) {
            aus.push_back(std::move(cur));
            cur.clear();
            hasSlice = false;
        }
        cur.insert(cur.end(), s.begin() + (long)b, s.begin() + (long)e);
        hasSlice = hasSlice || vcl;
    }
    if (hasSlice) aus.push_back(std::move(cur));
    return aus;
}

// CPU time of every thread of a process, from the scheduler's nanosecond
// counts (the tick counts of /proc/PID/stat are too coarse for a few clients).
double processCpuSeconds(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return 0;
    unsigned long long ns = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
        unsigned long long run = 0;
        if (f >> run) ns += run;
    }
    closedir(dir);
    return double(ns) / 1e9;
}

// The camera's server, driven the way the camera's sender drives it: one
// access unit and one event round per frame interval, capture-time stamps.
class OwnServer {
public:
    explicit OwnServer(std::vector<Bytes> frames) : frames_(std::move(frames)) {
        demo_ = rtsp_create_demo(kOwnPort);
        session_ = demo_ ? rtsp_new_h264_session(demo_, "/live") : nullptr;
        if (session_) rtsp_sync_video_clock(session_, rtsp_clock_monotonic_us(), rtsp_clock_ntp_us());
        thread_ = std::thread([this] { loop(); });
    }
    ~OwnServer() {
        run_ = false;
        thread_.join();
        if (demo_) rtsp_del_demo(demo_);
    }
    bool ok() const { return session_ != nullptr; }

private:
    void loop() {
        auto next = std::chrono::steady_clock::now();
        uint64_t stamp = rtsp_clock_monotonic_us();
        for (size_t i = 0; run_ && session_; i = (i + 1) % frames_.size()) {
            rtsp_tx_video(session_, frames_[i].data(), (int)frames_[i].size(), stamp);
            rtsp_do_event(demo_);
            stamp += 40000;
            next += 40ms;
            std::this_thread::sleep_until(next);
        }
    }
    std::vector<Bytes> frames_;
    rtsp_demo* demo_ = nullptr;
    rtsp_session* session_ = nullptr;
    std::atomic<bool> run_{true};
    std::thread thread_;
};

bool waitForPort(int port) {
    for (int i = 0; i < 100; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// CPU per added client, in percent of one core.
double perAddedClient(int port, const char* transport, int clients, const std::function<double()>& cpu) {
    auto measure = [&] {
        double c0 = cpu();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(8s);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        return (cpu() - c0) / took.count();
    };
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    std::vector<int> pids;
    auto start = [&] {
        pids.push_back(platform::startProgram({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-rtsp_transport", transport,
                                               "-i", url, "-t", "60", "-c", "copy", "-f", "null", "-"}));
    };
    start();
    std::this_thread::sleep_for(3s);
    double one = measure();
    // Joined a fraction of a second apart: gst-rtsp-server 1.22 may abort
    // when several join at once.
    for (int i = 1; i < clients; i++) {
        std::this_thread::sleep_for(300ms);
        start();
    }
    std::this_thread::sleep_for(3s);
    double all = measure();
    for (int pid : pids)
        if (pid > 0) kill(pid, SIGTERM);
    std::this_thread::sleep_for(1s);
    return 100.0 * (all - one) / (clients - 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = bench::rerunInOwnNetworkNamespace(argc, argv, CAMERA_NETNS_RUN); status >= 0) return status;
    rtsp_set_log_level(-1);
    const int clients = argc > 1 ? atoi(argv[1]) : 8;
    char tmpl[] = "/tmp/bench_rtsp_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string h264 = dir + "/clip.h264", mkv = dir + "/clip.mkv";
    platform::ProgramOptions o;
    o.timeout = std::chrono::minutes(3);
    o.captureStderr = true;
    auto made = platform::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "testsrc2=size=1280x720:rate=25", "-t", "60", "-c:v", "libx264", "-preset",
                                      "veryfast", "-bf", "0", "-g", "50", "-b:v", "2500k", "-maxrate", "2500k",
                                      "-bufsize", "2500k", "-pix_fmt", "yuv420p", "-f", "h264", h264},
                                     o);
    auto boxed = platform::runProgram(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-r", "25", "-i", h264, "-c", "copy", mkv}, o);
    std::vector<Bytes> frames = splitAccessUnits(readFile(h264));
    if (made.exitStatus != 0 || boxed.exitStatus != 0 || frames.size() < 100) {
        fprintf(stderr, "could not make the clip: %s%s\n", made.output.c_str(), boxed.output.c_str());
        return 1;
    }
    printf("per added viewer of a 1280x720 25 fps 2.5 Mbit/s stream, %d ffmpeg clients, %% of one core\n", clients);
    int status = 0;
    for (const char* transport : {"udp", "tcp"}) {
        double own, anchor;
        {
            OwnServer server(frames);
            if (!server.ok() || !waitForPort(kOwnPort)) return 1;
            own = perAddedClient(kOwnPort, transport, clients, [] { return processCpuSeconds(getpid()); });
        }
        int pid = platform::startProgram({"/usr/bin/python3", CAMERA_BENCH_DIR "/gst_rtsp_anchor.py",
                                          std::to_string(kAnchorPort), mkv});
        if (pid <= 0 || !waitForPort(kAnchorPort)) {
            fprintf(stderr, "gst-rtsp-server did not start (gir1.2-gst-rtsp-server-1.0 installed?)\n");
            return 1;
        }
        anchor = perAddedClient(kAnchorPort, transport, clients, [pid] { return processCpuSeconds(pid); });
        kill(pid, SIGTERM);
        std::this_thread::sleep_for(500ms);
        double ratio = anchor > 0 ? own / anchor : 0;
        printf("%s: camera %.3f %%, gst-rtsp-server %.3f %%: ratio %.2f (goal at most 0.50)\n", transport, own, anchor,
               ratio);
        if (anchor <= 0) status = 1;
    }
    platform::runProgram({"rm", "-rf", dir});
    return status;
}
