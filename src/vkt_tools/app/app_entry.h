#pragma once

#include <pthread.h>

#include <string>

// Pieces of the process entry that main.cpp strings together.

// The value after the first argument equal to "--log2file"; false when absent
// or when the option is the last argument. Values are taken as they stand.
bool parseLog2FileArg(int argc, char** argv, std::string& dir);
// The same for "--ota".
bool parseOtaArg(int argc, char** argv, std::string& host);

void ignoreSigpipe();
// Blocks SIGINT, SIGQUIT and SIGTERM in the calling thread before it starts
// any other, so every thread inherits the block and only waitForExitSignal
// takes them: one that reached another thread would end the process at once.
void blockExitSignals();
// Blocks SIGINT, SIGQUIT and SIGTERM in the calling thread and waits for one.
void waitForExitSignal();
// Sends SIGQUIT to the given (main) thread.
void appExitListener(pthread_t mainThread);

// Console channel, optional file channel, then the asynchronous writer.
void setupLogging(int argc, char** argv);
