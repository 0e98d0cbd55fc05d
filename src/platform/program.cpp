#include "platform/system_port.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace platform {

namespace {

std::vector<char*> toArgv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

int spawn(const std::vector<std::string>& argv, int stdoutFd, bool captureStderr) {
    if (argv.empty() || argv[0].empty()) return -1;
    if (!programAllowed(argv[0])) {
        errno = EPERM;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
        if (captureStderr) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, stdoutFd);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The camera ignores SIGPIPE and blocks termination signals in its main
    // thread; a child starts with the defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto args = toArgv(argv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

int waitChild(pid_t pid, bool block) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, block ? 0 : WNOHANG);
        if (r == pid) return status;
        if (r == 0) return -2;  // still running
        if (errno != EINTR) return -1;
    }
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
    ProgramResult result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    int pid = spawn(argv, fds[1], options.captureStderr);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return result;
    }
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::size_t room = options.maxOutput > result.output.size() ? options.maxOutput - result.output.size() : 0;
        result.output.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
    }
    close(fds[0]);
    if (result.timedOut) kill(pid, SIGKILL);
    int status = waitChild(pid, true);
    if (status >= 0 && WIFEXITED(status) && !result.timedOut) result.exitStatus = WEXITSTATUS(status);
    return result;
}

int startProgram(const std::vector<std::string>& argv) {
    int pid = spawn(argv, -1, false);
    if (pid > 0) {
        std::thread([pid] { waitChild(pid, true); }).detach();
    }
    return pid;
}

}  // namespace platform
