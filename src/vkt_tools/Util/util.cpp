/*
 * General helpers for the tools: file-system checks, recursive deletion and directory scanning,
 * creating parent folders, trimming, splitting and parsing strings, local-time text, and naming
 * threads and the executable. deletePath and scanLevel recurse through openDirectoryNoFollow,
 * whose O_NOFOLLOW keeps a link found inside a tree from being entered; only the top folder given
 * to scanDirectory may be a link. Only localUtcOffset keeps state, a value computed once per
 * process.
 */
#include "Util/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace toolkit {

// ------------------------------------------------------------ files and folders

bool isDirectory(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a directory counts as one here.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDotEntry(const std::string& name) { return name == "." || name == ".."; }

std::string joinPath(const std::string& directory, const std::string& name) {
    std::string path = directory;
    // An empty directory gives "/name".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

namespace {

// Opens a directory for reading without following a link in its last
// component, so a directory swapped for a link after lstat is not entered.
DIR* openDirectoryNoFollow(const std::string& path, bool followLink = false) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (!dir) close(fd);
    return dir;
}

}  // namespace

// The result is that of the final remove, unlink or rmdir; failures on children are ignored, and a
// folder left non-empty then makes rmdir fail.
int deletePath(const std::string& path) {
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return remove(path.c_str());
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str());  // links, fifos, sockets, devices

    DIR* dir = openDirectoryNoFollow(path);
    // When the folder cannot be opened, its contents are not touched and only rmdir is tried.
    if (!dir) return rmdir(path.c_str());
    while (struct dirent* entry = readdir(dir)) {
        if (isDotEntry(entry->d_name)) continue;
        deletePath(joinPath(path, entry->d_name));
    }
    closedir(dir);
    return rmdir(path.c_str());
}

namespace {

bool entryIsDirectory(const std::string& path, const struct dirent* entry) {
    // Some file systems report DT_UNKNOWN; lstat then decides, so a link to a directory is not
    // treated as one.
    if (entry->d_type != DT_UNKNOWN) return entry->d_type == DT_DIR;
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// False when the callback ended the scan.
bool scanLevel(const std::string& path, const ScanCallback& callback, bool recurse, bool top) {
    // An empty base stands for "/" given as the root; its children become "/name".
    DIR* dir = openDirectoryNoFollow(path.empty() ? "/" : path, top);
    if (!dir) return true;
    bool going = true;
    while (going) {
        struct dirent* entry = readdir(dir);
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;  // ".", ".." and hidden entries
        std::string child = path + "/" + entry->d_name;
        bool isDir = entryIsDirectory(child, entry);
        going = callback(child, isDir);
        // A false from the callback, at any depth, comes back up and ends every level.
        if (going && isDir && recurse) going = scanLevel(child, callback, recurse, false);
    }
    closedir(dir);
    return going;
}

}  // namespace

void scanDirectory(const std::string& path, const ScanCallback& callback, bool recurse) {
    std::string base = path;
    if (!base.empty() && base.back() == '/') base.pop_back();
    // The folder the caller names may itself be a link (a card mounted behind
    // one); only what is found inside is never followed.
    scanLevel(base, callback, recurse, true);
}

bool createParentDirs(const std::string& filePath, mode_t mode) {
    // The search starts at index 1 so "/" alone is never a prefix: "/a/b/c.txt" makes "/a/" and
    // then "/a/b/", and the last component is never created.
    for (std::size_t slash = filePath.find('/', 1); slash != std::string::npos; slash = filePath.find('/', slash + 1)) {
        std::string prefix = filePath.substr(0, slash + 1);
        if (access(prefix.c_str(), F_OK) == 0) continue;
        // Another thread or process may make the same folder at the same time.
        if (mkdir(prefix.c_str(), mode) != 0 && !(errno == EEXIST && isDirectory(prefix))) return false;
    }
    return true;
}

// ------------------------------------------------------------------- strings

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string& trimInPlace(std::string& text, const std::string& characters) {
    // The characters act as a set of bytes; the back is trimmed first, so text made only of them
    // ends up empty.
    bool member[256] = {false};
    for (unsigned char c : characters) member[c] = true;
    std::size_t end = text.size();
    while (end > 0 && member[static_cast<unsigned char>(text[end - 1])]) --end;
    text.erase(end);
    std::size_t begin = 0;
    while (begin < text.size() && member[static_cast<unsigned char>(text[begin])]) ++begin;
    text.erase(0, begin);
    return text;
}

std::string trimmed(const std::string& text, const std::string& characters) {
    std::string copy = text;
    trimInPlace(copy, characters);
    return copy;
}

std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t begin = 0;
    // "a,,b" gives "a", "", "b"; a trailing delimiter adds no empty piece ("a," gives "a"), ","
    // gives one empty piece, and empty text gives none.
    for (std::size_t pos = text.find(delimiter); pos != std::string::npos; pos = text.find(delimiter, begin)) {
        pieces.push_back(text.substr(begin, pos - begin));
        begin = pos + 1;
    }
    if (begin < text.size()) pieces.push_back(text.substr(begin));
    return pieces;
}

int32_t parseInt(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // strtoll, not strtol: long is 32 bits on the board and 64 on the host, and
    // the range check below must give the same answer on both.
    long long value = std::strtoll(begin, &end, 10);
    // -1 means no number at all; -2 means trailing text or out of range. strtoll skips leading
    // blanks, so " 12" gives 12 but "12 " gives -2.
    if (end == begin) return -1;
    if (end != begin + text.size()) return -2;  // also an embedded NUL byte
    if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) return -2;
    return static_cast<int32_t>(value);
}

// With null start, the search begins at offset 0; with null end, it runs to the end.
// findField("v=[7]", "[", "]") gives "7", and a missing marker gives "".
std::string findField(const std::string& text, const char* start, const char* end) {
    std::size_t from = 0;
    if (start) {
        std::size_t at = text.find(start);
        if (at == std::string::npos) return "";
        from = at + std::strlen(start);
    }
    if (!end) return text.substr(from);
    std::size_t to = text.find(end, from);
    if (to == std::string::npos) return "";
    return text.substr(from, to - from);
}

// ---------------------------------------------------------------------- time

struct tm localTimeOf(time_t seconds) {
    struct tm result {};
    localtime_r(&seconds, &result);
    return result;
}

std::string formatLocalTime(const char* format, time_t seconds) {
    if (seconds == 0) seconds = time(nullptr);
    struct tm local = localTimeOf(seconds);
    char buffer[64];
    std::size_t n = strftime(buffer, sizeof buffer, format, &local);
    // strftime returns 0 when the result exceeds 63 characters or is empty; the format string
    // itself is then returned.
    if (n == 0) return format;
    return std::string(buffer, n);
}

long localUtcOffset() {
    // Computed on the first call only, so a later time-zone change is not seen; tm_gmtoff is
    // seconds east of UTC, such as 28800 for UTC+8.
    static const long offset = [] {
        tzset();
        struct tm local = localTimeOf(time(nullptr));
        return static_cast<long>(local.tm_gmtoff);
    }();
    return offset;
}

// ------------------------------------------------------- threads and process

void setThreadName(const char* name) {
    // Linux allows 15 characters plus NUL for a thread name; builds without assert cut longer
    // names to 15.
    assert(strlen(name) < 16);
    char cut[16] = {0};
    std::strncpy(cut, name, sizeof cut - 1);
    prctl(PR_SET_NAME, cut, 0, 0, 0);
}

std::string currentThreadName() {
    char name[32] = {0};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0] != '\0') return name;
    char id[32];
    // A thread with an empty name is shown by its pthread_self number instead.
    snprintf(id, sizeof id, "%llu", static_cast<unsigned long long>(pthread_self()));
    return id;
}

std::string executablePath() {
    char path[8193] = {0};
    // readlink adds no NUL, and n gives the length; "./" is returned on failure.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "./";
    return std::string(path, static_cast<std::size_t>(n));
}

std::string executableName() {
    std::string path = executablePath();
    // With no '/', rfind gives npos and npos + 1 is 0, so the whole text is returned.
    return path.substr(path.rfind('/') + 1);
}

std::string randomString(std::size_t length, bool printable) {
    static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The kernel's random source: a generator seeded from the clock gives the
    // same text to every camera that first starts in the same second.
    std::random_device source;
    std::uniform_int_distribution<int> pick(0, printable ? 61 : 254);
    std::string text(length, '\0');
    for (auto& c : text) {
        int v = pick(source);
        // Printable text maps v onto the 62 characters, so v = 10 gives 'a'.
        c = printable ? kAlphabet[v] : static_cast<char>(v);
    }
    return text;
}

}  // namespace toolkit
