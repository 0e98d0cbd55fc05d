// Prints how long a scene change takes to reach a viewer, in frame intervals
// (40 ms), over UDP and over TCP: from the change in front of the simulated
// camera's sensor to the first changed picture ffmpeg decodes from the RTSP
// service, beside the time the encoder itself handed that picture out (the
// baseline in the same run). What the RTSP path adds is the difference.
// Runs itself in a private network namespace (port 554, loopback only).
// Usage: bench_rtsp_latency [changes]
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "korva_rtsp.h"
#include "platform/sim/simulated_camera.h"
#include "bench_netns.h"
#include "platform/system_port.h"
#include "rtsp_demo.h"
#include "rtsp_log.h"
#include "vkt_platform_device_service.h"

using RURaDizo::NSQmService::KorvaRTSP;
using RURaDizo::NSQmService::VktPlatformDeviceService;
using namespace std::chrono_literals;

namespace {

constexpr int kW = 64, kH = 48;  // what ffmpeg scales the pictures to
constexpr double kIntervalUs = 40000;

uint64_t nowUs() { return rtsp_clock_monotonic_us(); }

void writeScene(const std::string& root, int level) {
    std::ofstream f(root + "/sim/scene.pgm", std::ios::binary);
    f << "P5\n640 480\n255\n" << std::string(640 * 480, (char)level);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Result {
    double decoded = 0, encoded = 0;
    int samples = 0;
};

Result measure(const std::string& root, const char* transport, int changes) {
    auto& sim = platform::sim::SimulatedCamera::instance();
    // The time the encoder handed out the first picture captured after the
    // change, seen through the frame API the sender uses.
    std::atomic<uint64_t> changeUs{0}, encodedUs{0};
    KorvaRTSP::Environment env;
    env.startH264Stream = [] { return VktPlatformDeviceService::getInstance().start_h264_stream(); };
    env.getH264Frame = [&](uint8_t* buf, uint32_t capacity, int timeoutMs, uint64_t* captureUs) {
        int n = VktPlatformDeviceService::getInstance().get_h264_frame(buf, capacity, timeoutMs, captureUs);
        uint64_t change = changeUs.load();
        if (n > 0 && change && !encodedUs.load() && *captureUs >= change) encodedUs = nowUs();
        return n;
    };
    env.loadMode = [] { return 2; };
    env.storeMode = [](uint8_t) {};
    env.countClients = [] { return 0; };  // the server's own connections count
    KorvaRTSP rtsp(env);
    rtsp.StartRtspServer();

    const std::string fifo = root + "/pictures." + transport;
    mkfifo(fifo.c_str(), 0600);
    int pid = platform::startProgram({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-fflags", "nobuffer", "-flags",
                                      "low_delay", "-rtsp_transport", transport, "-i", "rtsp://127.0.0.1/live", "-vf",
                                      "scale=" + std::to_string(kW) + ":" + std::to_string(kH), "-f", "rawvideo",
                                      "-pix_fmt", "gray", "-y", fifo});
    int fd = open(fifo.c_str(), O_RDONLY);
    std::atomic<int> brightness{-1};
    std::atomic<uint64_t> changedAt{0};
    std::atomic<int> wanted{-1};
    std::thread reader([&] {
        std::vector<uint8_t> pic(kW * kH);
        for (;;) {
            size_t got = 0;
            while (got < pic.size()) {
                ssize_t n = read(fd, pic.data() + got, pic.size() - got);
                if (n <= 0) return;
                got += (size_t)n;
            }
            long sum = 0;
            for (uint8_t p : pic) sum += p;
            int level = (int)(sum / (long)pic.size());
            brightness = level;
            int w = wanted.load();
            if (w >= 0 && !changedAt.load() && (w > 128) == (level > 128)) changedAt = nowUs();
        }
    });

    Result result;
    std::vector<double> decoded, encoded;
    // Wait for the first picture (the stream starts at a key frame).
    for (int i = 0; i < 100 && brightness.load() < 0; i++) std::this_thread::sleep_for(100ms);
    int level = 16;
    for (int i = 0; i < changes && brightness.load() >= 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700 + 37 * i));  // changes at every phase of a frame
        level = level > 128 ? 16 : 235;
        changedAt = 0;
        encodedUs = 0;
        wanted = level;
        writeScene(root, level);
        sim.reloadScene();
        uint64_t at = nowUs();
        changeUs = at;
        for (int w = 0; w < 300 && !changedAt.load(); w++) std::this_thread::sleep_for(10ms);
        if (!changedAt.load() || !encodedUs.load()) continue;
        decoded.push_back((double)(changedAt.load() - at) / kIntervalUs);
        encoded.push_back((double)(encodedUs.load() - at) / kIntervalUs);
        changeUs = 0;
    }
    if (pid > 0) kill(pid, SIGTERM);
    reader.join();
    close(fd);
    rtsp.stopService();
    result.decoded = median(decoded);
    result.encoded = median(encoded);
    result.samples = (int)decoded.size();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = bench::rerunInOwnNetworkNamespace(argc, argv, CAMERA_NETNS_RUN); status >= 0) return status;
    const int changes = argc > 1 ? atoi(argv[1]) : 9;
    rtsp_set_log_level(-1);
    char tmpl[] = "/tmp/bench_latency_XXXXXX";
    const std::string root = mkdtemp(tmpl);
    setenv("CAMERA_BOARD_ROOT", root.c_str(), 1);
    mkdir((root + "/data").c_str(), 0700);
    mkdir((root + "/sim").c_str(), 0700);
    std::ofstream(root + "/data/vkt_config.ini", std::ios::binary)
        << "[config]\r\nrtsp_server_mode=1\r\nwebrtc_mode=0\r\nvideo_quality=5\r\n";
    writeScene(root, 16);
    // Quiet: the services' own log lines would only hide the result.
    freopen("/dev/null", "w", stderr);
    VktPlatformDeviceService::getInstance().startService();
    printf("scene change to first changed picture, median of %d changes, in frame intervals (40 ms), 640x480\n",
           changes);
    int status = 0;
    for (const char* transport : {"udp", "tcp"}) {
        Result r = measure(root, transport, changes);
        if (r.samples == 0) {
            printf("%s: no picture decoded\n", transport);
            status = 1;
            continue;
        }
        printf("%s: decoded by ffmpeg %.2f, handed out by the encoder %.2f: the RTSP path adds %.2f (goal at most 2)\n",
               transport, r.decoded, r.encoded, r.decoded - r.encoded);
    }
    VktPlatformDeviceService::getInstance().stopService();
    platform::runProgram({"rm", "-rf", root});
    fflush(stdout);
    _exit(status);
}
