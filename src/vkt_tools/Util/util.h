#pragma once

#include <string>

namespace toolkit {

// Names the calling thread (at most 15 characters are kept by the kernel).
void setThreadName(const std::string& name);
// The calling thread's name, or its numeric id when it has none.
std::string currentThreadName();
// The file name of the running executable.
std::string executableName();

}  // namespace toolkit
