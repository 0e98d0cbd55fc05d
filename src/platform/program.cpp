#include "platform/system_port.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

int spawn(const std::vector<std::string>& argv, int stdoutFd, bool captureStderr, bool ownGroup) {
    if (argv.empty() || argv[0].empty()) return -1;
    if (!programAllowed(argv[0])) {
        errno = EPERM;
        return -1;
    }
    // Looked up here rather than by posix_spawnp: a child whose exec fails
    // exits while this thread still blocks every signal, so its SIGCHLD is
    // not discarded but handed to another thread, whose blocking call with a
    // time-out then fails with EINTR.
    const std::string path = findProgram(argv[0]);
    if (path.empty()) {
        errno = ENOENT;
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
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) {
        // Set in the child before its exec, so the group exists once we return.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    auto args = toArgv(argv);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// 1 once the child has exited, 0 while it runs, -1 on error. The child is
// left unreaped: until it is reaped its pid, and so its process group, cannot
// be taken by another process.
int hasExited(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == pid ? 1 : 0;
        }
        if (errno != EINTR) return -1;
    }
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

std::string findProgram(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

void ProgramCancel::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    // The program is not reaped while group_ is set, so its pid cannot be
    // another's yet; one that has exited may have left daemons in its group.
    if (group_ > 0 && !killed_ && hasExited(group_) == 0) {
        ::kill(-group_, SIGKILL);
        killed_ = true;
    }
}

bool ProgramCancel::cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

ProgramResult runProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
    ProgramResult result;
    ProgramCancel* const handle = options.cancel;
    if (handle && handle->cancelled()) {
        result.cancelled = true;
        return result;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    int pid = spawn(argv, fds[1], options.captureStderr, handle != nullptr);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return result;
    }
    if (handle) {
        std::lock_guard<std::mutex> lock(handle->mutex_);
        handle->group_ = pid;
        handle->killed_ = false;
        // Cancelled while it was being started.
        if (handle->cancelled_) {
            ::kill(-pid, SIGKILL);
            handle->killed_ = true;
        }
    }
    // The program's end is its exit, not the end of its output: a program that
    // leaves a daemon behind (a supplicant, a DHCP client) also leaves it our
    // pipe. A pidfd makes the exit pollable beside the pipe; without one the
    // poll wakes in short slices to look.
    int exitFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int status = 0;
    bool exited = false;
    bool outputOpen = true;
    auto keep = [&](const char* data, ssize_t got) {
        std::size_t room = options.maxOutput > result.output.size() ? options.maxOutput - result.output.size() : 0;
        result.output.append(data, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
    };
    char buf[4096];
    while (!exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd p[2] = {{outputOpen ? fds[0] : -1, POLLIN, 0}, {exitFd, POLLIN, 0}};
        int wait = exitFd >= 0 ? static_cast<int>(left.count()) : std::min<int>(20, static_cast<int>(left.count()));
        int n = poll(p, 2, wait);
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && outputOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = read(fds[0], buf, sizeof buf);
            if (got > 0) {
                keep(buf, got);
            } else if (got == 0 || errno != EINTR) {
                outputOpen = false;
            }
        }
        int r = hasExited(pid);
        if (r == 1) {
            exited = true;
        } else if (r == -1) {
            break;
        }
    }
    if (exited && outputOpen) {
        // What the program wrote before it exited is all in the pipe now; read
        // it without waiting for whoever else still holds the pipe open.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        while (std::chrono::steady_clock::now() < deadline) {
            ssize_t got = read(fds[0], buf, sizeof buf);
            if (got > 0) {
                keep(buf, got);
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
    }
    close(fds[0]);
    if (exitFd >= 0) close(exitFd);
    if (!exited && result.timedOut) {
        if (!handle) {
            kill(pid, SIGKILL);
        } else if (hasExited(pid) == 0) {
            kill(-pid, SIGKILL);
        }
    }
    bool killedByCancel = false;
    if (handle) {
        // From here on a cancel has nothing left to end: the program has
        // exited (its daemons stay) or has just been killed.
        std::lock_guard<std::mutex> lock(handle->mutex_);
        handle->group_ = 0;
        killedByCancel = handle->killed_;
    }
    int r = waitChild(pid, true);
    if (r >= 0 && !result.timedOut) {
        status = r;
        exited = true;
    } else {
        exited = false;
    }
    if (exited && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    result.cancelled = killedByCancel && exited && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return result;
}

int startProgram(const std::vector<std::string>& argv) {
    int pid = spawn(argv, -1, false, false);
    if (pid > 0) {
        std::thread([pid] { waitChild(pid, true); }).detach();
    }
    return pid;
}

}  // namespace platform
