/*
 * Reads the process's command-line options, sets up exit-signal handling and builds the logger's
 * channels. blockExitSignals must run before other threads start so they inherit the block.
 * waitForExitSignal then parks the main thread until SIGINT, SIGQUIT or SIGTERM arrives, and
 * appExitListener ends that wait by sending SIGQUIT.
 */
#include "app/app_entry.h"

#include <signal.h>

#include <cstring>
#include <memory>

#include "Util/file_channel.h"
#include "Util/logger.h"


namespace {

// Starts at index 1 to skip the program name, and only the first match counts. A match in last
// place fails instead of reading past argv: {"app", "--ota"} gives false.
bool parseOption(int argc, char** argv, const char* option, std::string& value) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], option) != 0) continue;
        if (i + 1 >= argc) return false;
        value = argv[i + 1];
        return true;
    }
    return false;
}

}  // namespace

bool parseLog2FileArg(int argc, char** argv, std::string& dir) { return parseOption(argc, argv, "--log2file", dir); }

bool parseOtaArg(int argc, char** argv, std::string& host) { return parseOption(argc, argv, "--ota", host); }

void ignoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

namespace {

sigset_t exitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void blockExitSignals() {
    sigset_t set = exitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForExitSignal() {
    sigset_t set = exitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    // sigwait takes the pending signal without delivering it, so the default action that would end
    // the process never runs.
    sigwait(&set, &sig);
}

void appExitListener(pthread_t mainThread) { pthread_kill(mainThread, SIGQUIT); }

void setupLogging(int argc, char** argv) {
    auto& logger = toolkit::Logger::getInstance();
    std::string dir;
    // An empty value counts as absent, so "--log2file" with an empty string logs to the console
    // only.
    if (parseLog2FileArg(argc, argv, dir) && !dir.empty()) {
        auto channel = std::make_shared<toolkit::FileChannel>("FileLogChannel", dir, toolkit::LTrace);
        channel->setFileMaxSize(64);
        logger.add(channel);
        logger.setFileLogging(true);
    } else {
        logger.setFileLogging(false);
    }
    logger.add(std::make_shared<toolkit::ConsoleChannel>("ConsoleChannel", toolkit::LTrace));
    logger.setWriter(std::make_shared<toolkit::AsyncLogWriter>());
}
