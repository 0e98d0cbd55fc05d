#pragma once

// Benchmarks that listen on fixed ports run in a private network namespace
// of their own (loopback only), like the tests that do.

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/system_port.h"

namespace bench {

// Outside a private namespace: runs this program again inside one, with the
// same arguments, prints its output and returns its exit status. Inside one:
// returns -1, and the caller goes on.
inline int rerunInOwnNetworkNamespace(int argc, char** argv, const char* netnsRun) {
    if (getenv("CAMERA_IN_NETNS")) return -1;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    platform::ProgramOptions o;
    o.timeout = std::chrono::minutes(10);
    o.captureStderr = true;
    std::vector<std::string> args = {netnsRun, self};
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    platform::ProgramResult r = platform::runProgram(args, o);
    fputs(r.output.c_str(), stdout);
    return r.exitStatus < 0 ? 1 : r.exitStatus;
}

}  // namespace bench
