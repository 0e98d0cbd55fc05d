#pragma once

// Drives tests/peers/socketio/server.js: starts it, sends it commands and
// waits for what it reports (one JSON object per line each way).

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

class NodePeer {
public:
    using json = nlohmann::json;
    using Pred = std::function<bool(const json&)>;

    // Starts the server with the certificate `cert` of the test CA, on `port`
    // (0: any), and waits until it listens. False when it did not start.
    bool start(const std::string& cert, int port = 0, int pingIntervalMs = 300, int pingTimeoutMs = 1500,
               const std::vector<std::string>& extra = {});
    void kill(int sig = SIGKILL);
    ~NodePeer();

    int port() const { return port_; }
    void send(const json& command);
    // The first report from now on (or from the start, with fromStart) that
    // matches, within the time-out.
    bool waitFor(const Pred& pred, std::chrono::milliseconds timeout, json* found = nullptr, bool fromStart = false);
    bool waitEv(const std::string& ev, std::chrono::milliseconds timeout, json* found = nullptr,
                bool fromStart = false) {
        return waitFor([&](const json& j) { return j.value("ev", "") == ev; }, timeout, found, fromStart);
    }
    // Every report so far that matches.
    std::vector<json> all(const std::string& ev);
    // Reports from now on are matched by waitFor.
    void mark();

private:
    void readLoop(int fd);

    int pid_ = -1;
    int in_ = -1;
    int port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> lines_;
    std::size_t cursor_ = 0;
    bool ended_ = false;
};

// Hex of bytes, as the peer reports binary values.
std::string toHex(const std::string& bytes);
std::string fromHex(const std::string& hex);
