#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace toolkit {

// ------------------------------------------------------------ files and folders
// These run over microSD content too, so nothing here follows a symbolic link
// except isDirectory/isRegularFile, which ask about what a path points at.

// stat succeeds and reports a directory (a link to a directory counts).
bool isDirectory(const std::string& path);
// stat succeeds and reports a regular file (links followed the same way).
bool isRegularFile(const std::string& path);
// The name is "." or "..".
bool isDotEntry(const std::string& name);
// directory + "/" + name, without doubling a trailing "/".
std::string joinPath(const std::string& directory, const std::string& name);

// Removes a file, a link, or a directory tree. A symbolic link is removed
// itself; what it points at is never touched. Returns 0 on success, -1 (or the
// failing call's result) otherwise; a missing path gives -1.
int deletePath(const std::string& path);

// Called per entry with its path and whether it is a directory (the entry
// itself, not a link's target). Return false to end the whole scan.
using ScanCallback = std::function<bool(const std::string& path, bool isDir)>;
// Calls back for every entry of a directory except hidden ones (names
// beginning with "."); with recurse, descends into subdirectories after their
// own call. The named folder may be a link; links found inside it are reported
// as non-directories and never entered, so a link loop cannot recurse forever.
void scanDirectory(const std::string& path, const ScanCallback& callback, bool recurse);

// Makes every missing parent directory of a file path (not the file itself).
bool createParentDirs(const std::string& filePath, mode_t mode = 0777);

// ------------------------------------------------------------------- strings

bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);
// A copy without the leading and trailing bytes that belong to the set.
std::string trimmed(const std::string& text, const std::string& characters = " \r\n\t");
std::string& trimInPlace(std::string& text, const std::string& characters = " \r\n\t");
// Pieces between delimiters; inner and leading empty pieces stay, an empty
// last piece does not ("3.1." gives 3 and 1).
std::vector<std::string> split(const std::string& text, char delimiter);
// Strict decimal int32: -1 when no digit was read, -2 when anything follows
// the number or the number does not fit in 32 bits. Callers treat every
// negative result as failure.
int32_t parseInt(const std::string& text);
// The text between the first start marker and the first end marker after it
// (nullptr: from the beginning / to the end); "" when a given marker is missing.
std::string findField(const std::string& text, const char* start, const char* end);

// ---------------------------------------------------------------------- time

struct tm localTimeOf(time_t seconds);
// strftime of the local time (0: now) into at most 63 characters; the format
// itself when nothing (or nothing that fits) comes out.
std::string formatLocalTime(const char* format, time_t seconds = 0);
// Seconds east of UTC, taken once per process at the first call.
long localUtcOffset();

// ------------------------------------------------------- threads and process

// Names the calling thread. Names longer than 15 characters are a programming
// error (the kernel keeps 15).
void setThreadName(const char* name);
inline void setThreadName(const std::string& name) { setThreadName(name.c_str()); }
// The calling thread's name, or its numeric id when it has none.
std::string currentThreadName();
// The target of /proc/self/exe, "./" when it cannot be read.
std::string executablePath();
// The file name of the running executable.
std::string executableName();

// length characters from the system's random source: letters and digits when
// printable, else bytes 0..254.
std::string randomString(std::size_t length, bool printable = true);

}  // namespace toolkit
