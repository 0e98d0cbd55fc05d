/*
 * Runs the Node socket.io test server as a child process, with its standard input and output on
 * pipes, and exchanges one JSON object per line with it. start spawns the child and a reader
 * thread; the thread parses each output line into lines_ under mutex_ and wakes cv_. waitFor scans
 * lines_ from cursor_ and moves cursor_ past a match, so successive waits take reports in order,
 * and mark skips everything already seen. send writes commands to the child's input, and closing
 * that pipe is how the destructor asks the child to exit. kill with SIGKILL or SIGTERM resets the
 * object so start can run again.
 */
#include "node_peer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

// posix_spawn is given this process's environment, so the child inherits it.
extern char** environ;

bool NodePeer::start(const std::string& cert, int port, int pingIntervalMs, int pingTimeoutMs,
                     const std::vector<std::string>& extra) {
    // The script path is resolved against CAMERA_SOURCE_DIR, or against the current directory when
    // that variable is unset.
    const char* src = std::getenv("CAMERA_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/peers/socketio/server.js";
    std::vector<std::string> args = {"/usr/bin/node",   script,
                                     "--cert",          cert,
                                     "--port",          std::to_string(port),
                                     "--ping-interval", std::to_string(pingIntervalMs),
                                     "--ping-timeout",  std::to_string(pingTimeoutMs)};
    // Extra arguments such as "--old-tls" follow the fixed ones.
    args.insert(args.end(), extra.begin(), extra.end());
    int toChild[2], fromChild[2];
    // With O_CLOEXEC, no pipe end reaches the child except through the dup2 actions below; the
    // duplicated descriptor does not keep the flag, so the child's stdin and stdout stay open.
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends. Otherwise the reader would never see end of file when
    // the child exits, and the child would never see end of input when in_ is closed.
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return false;
    }
    pid_ = pid;
    in_ = toChild[1];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = false;
        // Moving the cursor past reports kept from an earlier run makes the "listening" wait below
        // and later waits see only the new process.
        cursor_ = lines_.size();
    }
    // The previous reader ends once the old child's output closes. It is joined here because
    // assigning to a joinable std::thread terminates the program.
    if (reader_.joinable()) reader_.join();
    reader_ = std::thread([this, fd = fromChild[0]] { readLoop(fd); });
    json j;
    // The port is read from the "listening" report, so a requested port 0 becomes the port the
    // server actually bound. On timeout the child is left running for kill or the destructor to
    // handle.
    if (!waitEv("listening", std::chrono::seconds(20), &j)) return false;
    port_ = j["port"].get<int>();
    return true;
}

// Keeps a partial line in buf across reads and handles each complete line. A line that is not JSON
// is dropped, because parsing without exceptions returns a discarded value. ended_ is set once end
// of file or a read error ends the loop.
void NodePeer::readLoop(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded()) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::move(j));
            cv_.notify_all();
        }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cv_.notify_all();
}

// Other signals are only delivered. SIGKILL and SIGTERM also reap the child, close its input and
// join the reader, which leaves the object ready for another start.
void NodePeer::kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL || sig == SIGTERM) {
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (in_ >= 0) close(in_);
        in_ = -1;
        if (reader_.joinable()) reader_.join();
    }
}

// After closing the input, the destructor polls 50 times at 20 ms (about 1 s) for the child to
// exit before it falls back to SIGKILL.
NodePeer::~NodePeer() {
    if (in_ >= 0) close(in_);  // the peer exits at the end of its input
    in_ = -1;
    if (pid_ > 0) {
        int status;
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) kill(SIGKILL);
    }
    if (reader_.joinable()) reader_.join();
}

// Retries short writes and EINTR, and returns silently on any other write failure or when no child
// was started (in_ is -1).
void NodePeer::send(const json& command) {
    std::string line = command.dump() + "\n";
    std::size_t off = 0;
    while (in_ >= 0 && off < line.size()) {
        ssize_t n = write(in_, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void NodePeer::mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    cursor_ = lines_.size();
}

// i persists across wakeups, so each report is tested once per call. With fromStart the scan
// begins at 0 and the shared cursor_ is left alone.
bool NodePeer::waitFor(const Pred& pred, std::chrono::milliseconds timeout, json* found, bool fromStart) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t i = fromStart ? 0 : cursor_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; i < lines_.size(); ++i) {
            if (pred(lines_[i])) {
                if (found) *found = lines_[i];
                if (!fromStart) cursor_ = i + 1;
                return true;
            }
        }
        // A timeout returns false only when no new report arrived meanwhile; reports appended just
        // at the deadline are still scanned on the next pass.
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && i == lines_.size()) return false;
    }
}

// Ignores the cursor and returns matches from the whole log, including reports kept from an
// earlier run of the child.
std::vector<NodePeer::json> NodePeer::all(const std::string& ev) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<json> out;
    for (const auto& j : lines_)
        if (j.value("ev", "") == ev) out.push_back(j);
    return out;
}

// Two lowercase digits per byte, high nibble first: byte 0xA5 gives "a5".
std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Reads the hex two characters at a time; an odd trailing character is ignored, and std::stoi
// throws on a pair that is not hex.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
