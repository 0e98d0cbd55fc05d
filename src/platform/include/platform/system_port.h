#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// What must never reach a developer's machine from a host build goes through
// here: reboot, sync, kernel modules, and starting other programs.
//
// Programs are always started from an argument vector (found on PATH, no shell),
// so text that came from outside can only ever be one literal argument.

struct ProgramResult {
    int exitStatus = -1;   // the program's exit status; -1 when it could not run or was killed
    bool timedOut = false;
    bool cancelled = false;  // ended by ProgramCancel::cancel, or never started because of it
    std::string output;    // standard output (and standard error when asked)
};

class ProgramCancel;

struct ProgramOptions {
    std::chrono::milliseconds timeout{10000};
    bool captureStderr = false;
    std::size_t maxOutput = 1 << 20;  // further output is read and dropped
    // Lets another thread end the program before its time-out; none: it runs
    // to its end or its time-out.
    ProgramCancel* cancel = nullptr;
};

// Runs argv[0] (looked up on PATH) with argv, waits for it, returns its output.
// With a cancel handle the program leads a process group of its own, and a
// time-out ends that whole group, not only the program.
ProgramResult runProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// Ends the programs that runProgram runs with this handle, from any thread.
// cancel() kills (SIGKILL) the process group of the program under way, so a
// script goes together with the commands it is waiting for, and every later
// run with the handle returns at once without starting anything. A program
// that has already exited is left alone, and so are the daemons it left.
// One program at a time runs with a handle.
class ProgramCancel {
public:
    ProgramCancel() = default;
    ProgramCancel(const ProgramCancel&) = delete;
    ProgramCancel& operator=(const ProgramCancel&) = delete;

    void cancel();
    bool cancelled();

private:
    friend ProgramResult runProgram(const std::vector<std::string>& argv, const ProgramOptions& options);
    std::mutex mutex_;
    bool cancelled_ = false;
    int group_ = 0;        // the running program's process group; 0 when none runs
    bool killed_ = false;  // cancel() signalled the running program
};

// Starts argv[0] without waiting; returns its pid or -1. The child is reaped
// by a SIGCHLD-free background waiter so no zombie remains.
int startProgram(const std::vector<std::string>& argv);

// Where a program is run from: the path itself when it holds a slash, else the
// first executable of that name on PATH; "" when there is none.
std::string findProgram(const std::string& program);

// Whether argv[0] may be started. On the board, always. On a host, the board's
// own system tools (Wi-Fi, network and module programs) are refused when PATH
// resolves them to the host's system folders, so a host run can never change
// the developer's network or kernel; fakes placed first on PATH by a test run.
bool programAllowed(const std::string& program);

// Board: reboot(RB_AUTOBOOT). Host: appends "reboot" to <board root>/host/requests.
void requestReboot();

// Board: sync(). Host: sync() as well, harmless.
void syncFilesystems();

// Kernel modules. Board: init_module with the file's bytes and the parameter
// text, delete_module. Host: recorded in <board root>/host/requests, and the
// module's line added to or removed from <board root>/proc/modules so later
// queries see it; a module whose line shows users (third field above 0) is
// busy and is not removed (EAGAIN, as the kernel answers). Return 0 on
// success, -1 on failure (errno set).
int loadKernelModule(const std::string& modulePath, const std::string& params);
int unloadKernelModule(const std::string& name);

}  // namespace platform
