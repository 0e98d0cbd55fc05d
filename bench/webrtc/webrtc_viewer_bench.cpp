// Prints CPU, memory and threads per added WebRTC viewer, and the CPU per
// added RTSP client of the same camera stream as the baseline, measured in
// the same run. Without arguments it runs the driver (viewer_cost.py) in a
// private network namespace; the driver starts this program again with
// --peer, where it plays the cloud for the WebRTC service.
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int runCloudPeer();

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--peer") == 0) return runCloudPeer();
    const std::string netns = std::string(CAMERA_SOURCE_DIR) + "/tests/netns-run.sh";
    const std::string driver = std::string(CAMERA_SOURCE_DIR) + "/bench/webrtc/viewer_cost.py";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    execl(netns.c_str(), netns.c_str(), "/usr/bin/python3", driver.c_str(), self, static_cast<char*>(nullptr));
    perror("cannot run the benchmark driver");
    return 1;
}
