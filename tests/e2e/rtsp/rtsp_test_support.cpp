/*
 * Holds the helpers that the RTSP end-to-end tests share. run starts a program with its stdout and
 * stderr captured and a deadline. makeClip encodes H.264 test clips with ffmpeg and caches them.
 * splitAccessUnits and nalUnits cut an Annex B stream at its start codes. Streamer drives the
 * server library from its own thread, sending one access unit every 40 ms. Tests change that
 * thread's settings only through values it picks up on its next tick, and they read counters it
 * refreshes after every frame.
 */
#include "rtsp_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "rtsp_internal.h"

// The child gets the test process's own environment, including CAMERA_BOARD_ROOT if makeBoardRoot
// set it.
extern char** environ;

namespace rtsptest {

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ProcResult run(const std::vector<std::string>& argv, int timeoutMs) {
    ProcResult r;
    int outp[2], errp[2];
    // If a pipe or the spawn fails, r is returned without running anything.
    if (pipe2(outp, O_CLOEXEC) < 0 || pipe2(errp, O_CLOEXEC) < 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    // stdin is /dev/null, so a player that reads its keyboard gets end of file instead of
    // blocking.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(outp[1]);
    close(errp[1]);
    if (rc != 0) {
        close(outp[0]);
        close(errp[0]);
        return r;
    }
    // The loop ends when both pipes reach end of file. If the deadline passes first, the child is
    // killed and any pipe still open is closed after the loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(camera_test::bound(timeoutMs));
    struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // Each poll waits at most 200 ms and never past the deadline. A failed poll is simply
        // tried again, and the deadline check still ends the loop.
        if (poll(fds, 2, (int)std::min<long>(left.count(), 200)) < 0) continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // A read of 0 or an error closes that pipe and stops polling it, because a negative fd
            // is skipped.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, (size_t)n);
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    // A normal exit gives its exit code. A signal gives 128 plus the signal number, so a timeout
    // kill gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Returns the path of a cached clip named by its size, frame count and noise, encoding it on first
// use. It returns an empty string if ffmpeg fails. The static mutex keeps threads of this process
// from encoding at the same time.
std::string makeClip(int width, int height, int frames, bool noisy) {
    // Clips are kept in the build tree, so each is made once per build.
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    const char* bin = getenv("CAMERA_BINARY_DIR");
    std::string dir = std::string(bin && *bin ? bin : "/tmp") + "/rtsp_clips";
    mkdir(dir.c_str(), 0755);
    std::string name = std::to_string(width) + "x" + std::to_string(height) + "_" + std::to_string(frames) +
                       (noisy ? "_noisy" : "") + ".h264";
    std::string path = dir + "/" + name;
    if (access(path.c_str(), R_OK) == 0) return path;
    // Encoding goes to a file named with the process id and is then renamed into place. Other
    // processes therefore see either no clip or a whole clip.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    std::string src = "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25";
    if (noisy) src += ",noise=alls=60:allf=t";
    // No B-frames, one slice per frame and a key frame every 25 frames at rate 25 keep one slice
    // NAL per access unit in sending order. splitAccessUnits depends on this.
    ProcResult r = run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", src, "-frames:v",
                        std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25",
                        "-crf", noisy ? "20" : "23", "-pix_fmt", "yuv420p", "-x264-params",
                        "keyint=25:min-keyint=25:scenecut=0:slices=1", "-f", "h264", tmp},
                       60000);
    if (r.status != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
        unlink(tmp.c_str());
        return "";
    }
    return path;
}

// Finds the next 3- or 4-byte start code at or after `from` and returns its position, with its
// length in *scLen. It returns s.size() if there is none. For 00 00 00 01 at i, the 3-byte test
// fails on the third zero and the 4-byte test matches.
static size_t nextStart(const Bytes& s, size_t from, size_t* scLen) {
    for (size_t i = from; i + 3 <= s.size(); i++) {
        if (s[i] == 0 && s[i + 1] == 0) {
            if (s[i + 2] == 1) {
                *scLen = 3;
                return i;
            }
            if (i + 4 <= s.size() && s[i + 2] == 0 && s[i + 3] == 1) {
                *scLen = 4;
                return i;
            }
        }
    }
    return s.size();
}

// Collects NAL units, each with its start code, until a slice of type 1 (non-IDR) or type 5 (IDR)
// closes an access unit. Parameter sets and other units before a slice travel in the same unit.
// Units after the last slice are dropped.
std::vector<Bytes> splitAccessUnits(const Bytes& stream) {
    std::vector<Bytes> aus;
    Bytes cur;
    size_t sc = 0;
    size_t pos = nextStart(stream, 0, &sc);
    while (pos < stream.size()) {
        size_t sc2 = 0;
        size_t next = nextStart(stream, pos + sc, &sc2);
        int type = stream[pos + sc] & 0x1F;
        cur.insert(cur.end(), stream.begin() + (long)pos, stream.begin() + (long)next);
        if (type == 1 || type == 5) {
            aus.push_back(std::move(cur));
            cur.clear();
        }
        pos = next;
        sc = sc2;
    }
    return aus;
}

// Returns each NAL unit without its start code; bytes before the first start code are skipped.
std::vector<Bytes> nalUnits(const Bytes& au) {
    std::vector<Bytes> out;
    size_t sc = 0;
    size_t pos = nextStart(au, 0, &sc);
    while (pos < au.size()) {
        size_t sc2 = 0;
        size_t next = nextStart(au, pos + sc, &sc2);
        out.emplace_back(au.begin() + (long)(pos + sc), au.begin() + (long)next);
        pos = next;
        sc = sc2;
    }
    return out;
}

// ok_ stays false and no thread starts if the server, the /live session or its H.264 track cannot
// be created. The video clock is synced once to the current monotonic and NTP times before the
// first frame is sent.
Streamer::Streamer(std::vector<Bytes> frames, int port) : frames_(std::move(frames)) {
    demo_ = rtsp_create_demo(port);
    if (!demo_) return;
    session_ = rtsp_new_session(demo_, "/live");
    if (!session_ || rtsp_set_video(session_, RTSP_CODEC_ID_VIDEO_H264, nullptr, 0) < 0) return;
    rtsp_sync_video_clock(session_, rtsp_clock_monotonic_us(), rtsp_clock_ntp_us());
    ok_ = true;
    thread_ = std::thread([this] { loop(); });
}

// The sending thread is stopped before the session and then the server are deleted, so the loop
// never touches a freed session.
Streamer::~Streamer() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
    if (session_) rtsp_del_session(session_);
    if (demo_) rtsp_del_demo(demo_);
}

// The new clip is only queued here. The loop swaps it in on its next tick and starts it from its
// first access unit.
void Streamer::switchTo(std::vector<Bytes> frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = std::move(frames);
    haveNext_ = true;
}

void Streamer::setTimeouts(uint64_t requestUs, uint64_t stallUs) {
    requestUs_ = requestUs;
    stallUs_ = stallUs;
}

// A value of 0 means nothing is pending, so it is never applied.
void Streamer::setMaxClients(int n) { maxClients_ = n; }

void Streamer::loop() {
    using clock = std::chrono::steady_clock;
    // The deadline advances by exactly 40 ms each tick, so late ticks do not push back later ones.
    auto deadline = clock::now();
    // Frames are stamped as a camera captures them: one interval apart.
    uint64_t stamp = rtsp_clock_monotonic_us();
    size_t index = 0;
    while (run_) {
        deadline += std::chrono::milliseconds(40);
        // Pending values are taken with exchange(0), so each one is applied once, on this thread,
        // which also drives the server.
        if (requestUs_ || stallUs_) rtsp_set_timeouts(demo_, requestUs_.exchange(0), stallUs_.exchange(0));
        if (int n = maxClients_.exchange(0)) rtsp_set_max_clients(demo_, n);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (haveNext_) {
                frames_ = std::move(next_);
                haveNext_ = false;
                index = 0;
            }
        }
        const Bytes& f = frames_[index];
        // The index wraps, so the clip repeats: with 100 units, unit 99 is followed by unit 0.
        index = (index + 1) % frames_.size();
        rtsp_tx_video(session_, f.data(), (int)f.size(), stamp);
        stamp += 40000;
        rtsp_do_event(demo_);
        sent_++;
        int playing = 0;
        // Clients of this session whose state is 2 are counted as playing. playing_ and clients_
        // are refreshed after each frame for tests to poll.
        for (auto* cc = session_->clients_head; cc; cc = cc->session_next) playing += cc->state == 2;
        playing_ = playing;
        clients_ = rtsp_client_count(demo_);
        std::this_thread::sleep_until(deadline);
    }
}

// Returns -1 if the connection fails. A positive rcvbuf is set before connecting. The receive
// timeout, in seconds, is set afterwards.
int connectServer(int rcvbuf, int timeoutS, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof a) < 0) {
        close(fd);
        return -1;
    }
    timeval tv{timeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string makeBoardRoot(const std::string& settings) {
    char tmpl[] = "/tmp/rtsp_board_XXXXXX";
    // mkdtemp creates a new directory with a unique name. CAMERA_BOARD_ROOT is overwritten for the
    // whole process and for any children run starts later.
    std::string root = mkdtemp(tmpl);
    setenv("CAMERA_BOARD_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/data");
    // The file is written in binary mode, so the settings' \r\n line ends are kept as given.
    std::ofstream(root + "/data/vkt_config.ini", std::ios::binary) << settings;
    return root;
}

}  // namespace rtsptest
