/*
 * Runs a Python TLS peer script as a child process for the length of one test. Each constructor
 * makes its own temporary directory, then start forks python3 on the script with the child's
 * stdout on a pipe. It waits for the first line, which must be "PORT <n>"; that number is what
 * port and server report. The certificate form also passes the certificate, key and a stats file
 * inside that directory, which stats reads as JSON and waitStats polls. The destructor sends
 * SIGTERM, reaps the child, and removes the stats files and then the directory.
 */
#pragma once

// Runs tests/peers/https/https_peer.py for one test: a TLS server on
// 127.0.0.1 with a certificate from the test CA, and its stats file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace testpeer {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    // A test run without CAMERA_TEST_CA or CAMERA_SOURCE_DIR fails here, at construction.
    if (!v) throw std::runtime_error(std::string("missing environment variable ") + name);
    return v;
}

// Makes OpenSSL's default trust store the test CA for this process.
inline void trustTestCa() { setenv("SSL_CERT_FILE", (env("CAMERA_TEST_CA") + "/ca.pem").c_str(), 1); }

class HttpsPeer {
public:
    // certificate: "localhost", "otherhost" or "selfsigned" (from the test CA directory).
    explicit HttpsPeer(const std::string& certificate, std::vector<std::string> extra = {}) {
        std::string ca = env("CAMERA_TEST_CA");
        // mkdtemp rewrites the XXXXXX in place, so this must be a writable array, not a string
        // literal.
        char dir[] = "/tmp/https_peer_XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        stats_ = dir_ + "/stats.json";
        std::vector<std::string> argv = {"--cert", ca + "/" + certificate + ".pem",
                                         "--key", ca + "/" + certificate + ".key",
                                         "--stats-file", stats_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        start("https_peer.py", argv);
    }

    // Another script of tests/peers/https that prints "PORT <n>" (no stats).
    struct Script {
        const char* name;
    };
    // stats_ stays empty in this form, so the destructor removes only the directory.
    HttpsPeer(Script script, const std::vector<std::string>& args) {
        char dir[] = "/tmp/https_peer_XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        start(script.name, args);
    }

    // pid_ is still -1 if the child was never forked. rmdir works only on an empty directory,
    // hence the files are removed first.
    ~HttpsPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!stats_.empty()) {
            std::remove(stats_.c_str());
            std::remove((stats_ + ".tmp").c_str());
        }
        rmdir(dir_.c_str());
    }

    int port() const { return port_; }
    std::string server(const std::string& host = "localhost") const { return host + ":" + std::to_string(port_); }

    nlohmann::json stats() const {
        std::ifstream in(stats_);
        return nlohmann::json::parse(in);
    }

    // Waits (up to 10 s) until the stats satisfy the condition; returns them.
    nlohmann::json waitStats(const std::function<bool(const nlohmann::json&)>& ready) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto s = stats();
            // When the deadline passes, the last stats are returned even if ready never held, so
            // the caller must test the condition again.
            if (ready(s) || std::chrono::steady_clock::now() > deadline) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    void start(const std::string& script, std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/python3", env("CAMERA_SOURCE_DIR") + "/tests/peers/https/" + script};
        argv.insert(argv.end(), args.begin(), args.end());

        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of the exec'ed script. dup2 gives the child a plain
        // fd 1 without that flag, so the script's stdout lands in the pipe.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // If execv fails, the child exits at once. The parent then reads end-of-file and
            // throws with whatever text it has.
            _exit(127);
        }
        // Closing the parent's write end lets read return 0 once the child closes stdout or exits;
        // otherwise the loop would wait on its own copy.
        close(fds[1]);
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Reads pieces of up to 64 bytes until a newline, end-of-file or 20 s. Each poll waits at
        // most 200 ms, so the deadline keeps being checked. Bytes after the first line are dropped
        // when the pipe is closed.
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char c[64];
            ssize_t n = ::read(fds[0], c, sizeof c);
            if (n <= 0) break;
            line.append(c, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        if (line.compare(0, 5, "PORT ") != 0) throw std::runtime_error("peer did not start: " + line);
        // stoi takes the digits after "PORT " and stops at the newline.
        port_ = std::stoi(line.substr(5));
    }

    std::string dir_;
    std::string stats_;
    // Set by fork; only a positive value is signalled and reaped.
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace testpeer
