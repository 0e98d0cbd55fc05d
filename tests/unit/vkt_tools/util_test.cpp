/*
 * Tests the toolkit helpers in Util/util.h. The file helpers cover recursive deletion, directory
 * scanning, parent-directory creation and file-kind queries, each run inside a fresh temporary
 * folder. The string helpers cover path joining, prefix and suffix checks, trimming, splitting,
 * integer parsing, field extraction and escaping of control characters. Further tests cover
 * local-time formatting under a swapped TZ, thread names, the executable's name and path, and
 * random strings. The TempDir fixture makes its folder with mkdtemp in SetUp and removes it with
 * deletePath in TearDown, so the helper under test also does the cleanup.
 */
#include "Util/util.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace toolkit;

// A fresh temporary folder per test, removed afterwards.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/util_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { deletePath(root); }

    // Creates or overwrites the file with the given text; an empty text still leaves a file of
    // zero length.
    void touch(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }
    bool exists(const std::string& path) {
        struct stat st {};
        // lstat is used rather than stat, so a link still counts as existing even when its target
        // is missing.
        return lstat(path.c_str(), &st) == 0;
    }

    std::string root;
};

using FilesTest = TempDir;

TEST_F(FilesTest, DeletePathRemovesTreeAndReportsMissing) {
    ASSERT_EQ(mkdir((root + "/t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/t/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/t/sub/deeper").c_str(), 0755), 0);
    touch(root + "/t/a.log");
    touch(root + "/t/.hidden");
    touch(root + "/t/sub/deeper/b");
    // Hidden files and nested folders go too; a second call on the removed path, or a call with an
    // empty path, gives -1.
    EXPECT_EQ(deletePath(root + "/t"), 0);
    EXPECT_FALSE(exists(root + "/t"));
    EXPECT_EQ(deletePath(root + "/t"), -1);
    EXPECT_EQ(deletePath(""), -1);

    touch(root + "/file");
    EXPECT_EQ(deletePath(root + "/file"), 0);
    EXPECT_FALSE(exists(root + "/file"));
}

TEST_F(FilesTest, DeletePathNeverFollowsLinks) {
    // Outside the deleted folder: a directory with a file, and a lone file.
    ASSERT_EQ(mkdir((root + "/outside").c_str(), 0755), 0);
    touch(root + "/outside/keep");
    touch(root + "/target_file");
    ASSERT_EQ(mkdir((root + "/card").c_str(), 0755), 0);
    ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/card/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((root + "/target_file").c_str(), (root + "/card/filelink").c_str()), 0);
    // A link back to its own parent would recurse forever if it were followed, and the dangling
    // link has no target at all.
    ASSERT_EQ(symlink("../card", (root + "/card/loop").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (root + "/card/dangling").c_str()), 0);

    // Deleting the folder removes the links themselves, so their targets outside it must survive.
    EXPECT_EQ(deletePath(root + "/card"), 0);
    EXPECT_FALSE(exists(root + "/card"));
    EXPECT_TRUE(exists(root + "/outside/keep"));
    EXPECT_TRUE(exists(root + "/target_file"));

    // A link given directly is removed itself.
    ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/link").c_str()), 0);
    // A link passed directly is unlinked itself, and the directory it points to is left alone.
    EXPECT_EQ(deletePath(root + "/link"), 0);
    EXPECT_FALSE(exists(root + "/link"));
    EXPECT_TRUE(exists(root + "/outside/keep"));
}

TEST_F(FilesTest, ScanDirectorySkipsHiddenAndNeverEntersLinks) {
    touch(root + "/a.log");
    touch(root + "/.hidden.log");
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    touch(root + "/sub/b.log");
    ASSERT_EQ(symlink(root.c_str(), (root + "/sub/loop").c_str()), 0);

    std::set<std::pair<std::string, bool>> seen;
    auto collect = [&](const std::string& path, bool isDir) {
        seen.emplace(path.substr(root.size()), isDir);
        return true;
    };
    // Paths are reported relative to root here. A trailing slash on the argument must not double
    // the separator, since that would show up as //a.log.
    scanDirectory(root + "/", collect, false);
    EXPECT_EQ(seen, (std::set<std::pair<std::string, bool>>{{"/a.log", false}, {"/sub", true}}));

    seen.clear();
    // The recursive scan enters sub but reports loop as a non-directory and does not descend into
    // it, even though it points back at root; .hidden.log stays out in both modes.
    scanDirectory(root, collect, true);
    EXPECT_EQ(seen, (std::set<std::pair<std::string, bool>>{
                        {"/a.log", false}, {"/sub", true}, {"/sub/b.log", false}, {"/sub/loop", false}}));

    int calls = 0;
    // Returning false stops the scan: the first call evaluates 1 < 1, which is false, so exactly
    // one call is made.
    scanDirectory(root, [&](const std::string&, bool) { return ++calls < 1; }, true);
    EXPECT_EQ(calls, 1);

    calls = 0;
    // A missing folder gives no callback and no error.
    scanDirectory(root + "/missing", [&](const std::string&, bool) { return ++calls, true; }, true);
    EXPECT_EQ(calls, 0);
}

// A timelapse on the card may pass 2 GiB: on the 32-bit board the file helpers
// still see it, as a file of its true size (a sparse file here).
TEST_F(FilesTest, FilesOver2GiBAreSeenWithTheirSize) {
    const std::string big = root + "/timelapse.avi";
    // 3 << 30 is 3 GiB, which a signed 32-bit offset cannot hold.
    const off_t size = off_t(3) << 30;
    static_assert(sizeof(off_t) == 8, "file offsets are 64-bit on every target");
    touch(big, "");
    // truncate extends the empty file without writing data, so the test does not need 3 GiB of
    // disk space.
    ASSERT_EQ(::truncate(big.c_str(), size), 0);

    std::vector<std::string> seen;
    scanDirectory(root, [&](const std::string& path, bool) { return seen.push_back(path), true; }, false);
    EXPECT_EQ(seen, std::vector<std::string>{big});
    EXPECT_TRUE(isRegularFile(big));
    struct stat st {};
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_EQ(deletePath(big), 0);
}

TEST_F(FilesTest, CreateParentDirsMakesOnlyParents) {
    // Only the directories before the last slash are created, and the final name is left as a file
    // that does not exist yet.
    EXPECT_TRUE(createParentDirs(root + "/a/b/c.log", 0777));
    EXPECT_TRUE(isDirectory(root + "/a/b"));
    EXPECT_FALSE(exists(root + "/a/b/c.log"));
    EXPECT_TRUE(createParentDirs(root + "/a/b/c.log", 0777));  // already there

    // getcwd(nullptr, 0) allocates its buffer, hence the free below; the working directory is
    // restored before later checks use absolute paths again.
    char* cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(root.c_str()), 0);
    EXPECT_TRUE(createParentDirs("x/y.log", 0777));
    EXPECT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_TRUE(isDirectory(root + "/x"));
    EXPECT_FALSE(exists(root + "/x/y.log"));

    touch(root + "/plain");
    // A regular file in the middle of the path cannot serve as a directory, so the call fails.
    EXPECT_FALSE(createParentDirs(root + "/plain/z/q.log", 0777));
}

TEST_F(FilesTest, KindQueriesFollowLinks) {
    touch(root + "/f");
    ASSERT_EQ(symlink((root + "/f").c_str(), (root + "/lf").c_str()), 0);
    ASSERT_EQ(symlink(root.c_str(), (root + "/ld").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (root + "/dangling").c_str()), 0);
    // Unlike the deletion and scan helpers, the kind queries follow links; a dangling link counts
    // as neither a file nor a directory.
    EXPECT_TRUE(isRegularFile(root + "/f"));
    EXPECT_TRUE(isRegularFile(root + "/lf"));
    EXPECT_TRUE(isDirectory(root + "/ld"));
    EXPECT_FALSE(isDirectory(root + "/dangling"));
    EXPECT_FALSE(isRegularFile(root + "/dangling"));
    EXPECT_TRUE(isDotEntry(".") && isDotEntry(".."));
    EXPECT_FALSE(isDotEntry(".x"));
}

TEST(Strings, JoinPath) {
    EXPECT_EQ(joinPath("/a", "b"), "/a/b");
    EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
    std::string longDir(5000, 'd');
    // 5000 characters, plus one separator, plus one for the name, gives 5002.
    EXPECT_EQ(joinPath(longDir, "n").size(), 5002u);  // no fixed-size buffer
}

TEST(Strings, PrefixSuffix) {
    // An empty prefix or suffix always matches, and a needle longer than the text never does.
    EXPECT_TRUE(startsWith("abc", ""));
    EXPECT_TRUE(startsWith("abc", "ab"));
    EXPECT_FALSE(startsWith("abc", "bc"));
    EXPECT_FALSE(startsWith("ab", "abc"));
    EXPECT_TRUE(endsWith("abc", ""));
    EXPECT_TRUE(endsWith("abc", "bc"));
    EXPECT_FALSE(endsWith("abc", "ab"));
    EXPECT_FALSE(endsWith("bc", "abc"));
    EXPECT_TRUE(endsWith("abab", "ab"));
}

TEST(Strings, Trim) {
    EXPECT_EQ(trimmed("  a b \r\n"), "a b");
    // The second argument is a set of characters, not a whole string; text made only of those
    // characters trims down to empty.
    EXPECT_EQ(trimmed("xxaxx", "x"), "a");
    EXPECT_EQ(trimmed("xxxx", "x"), "");
    // Bytes above 0x7f in both the text and the set are matched as plain bytes, and the explicit
    // length of 4 keeps them in the string.
    EXPECT_EQ(trimmed(std::string("\xff\x80" "a\xff", 4), "\xff\x80"), "a");
    std::string text = "\t v \t";
    // trimInPlace changes its argument and also returns the result.
    EXPECT_EQ(trimInPlace(text, " \t"), "v");
    EXPECT_EQ(text, "v");
}

TEST(Strings, Split) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        V pieces;
    } cases[] = {
        {"3.1.4", {"3", "1", "4"}}, {"3..4", {"3", "", "4"}}, {"3.1.", {"3", "1"}},
        {"", {}},                   {".a", {"", "a"}},        {"abc", {"abc"}},
        {".", {""}},
    };
    // A leading separator gives an empty first piece and a trailing one adds none, so "." gives
    // one empty piece while empty text gives none.
    for (const auto& c : cases) EXPECT_EQ(split(c.text, '.'), c.pieces) << c.text;
}

TEST(Strings, ParseInt) {
    struct Case {
        std::string text;
        int32_t value;
    } cases[] = {
        {"14", 14},       {"", -1},           {"4a", -2},           {"-1", -1},        {"abc", -1},
        {" 7", 7},        {"+3", 3},          {"0", 0},             {"7 ", -2},        {"2147483647", 2147483647},
        {"2147483648", -2}, {"4294967310", -2}, {"99999999999999999999", -2},
        {std::string("4\0" "1", 3), -2},
    };
    // Empty or non-numeric text gives -1, as the input "-1" does. Digits followed by anything,
    // including a blank or a NUL, give -2, as do values above 2147483647. A leading blank or plus
    // sign is accepted.
    for (const auto& c : cases) EXPECT_EQ(parseInt(c.text), c.value) << c.text;
}

TEST(Strings, FindField) {
    // Returns what follows the first start marker up to the next end marker. It gives an empty
    // string if either marker is missing; a null start begins at the text's start, and a null end
    // takes the rest.
    EXPECT_EQ(findField("https://ota.example.test/pkg/a.bin", "://", "/"), "ota.example.test");
    EXPECT_EQ(findField("https://ota.example.test", "://", "/"), "");
    EXPECT_EQ(findField("https://ota.example.test", "://", nullptr), "ota.example.test");
    EXPECT_EQ(findField("https://h.test/p/q", "h.test", nullptr), "/p/q");
    EXPECT_EQ(findField("a=1;b=2", nullptr, ";"), "a=1");
    EXPECT_EQ(findField("abc", "x", nullptr), "");
    EXPECT_EQ(findField("abc", nullptr, nullptr), "abc");
}

// Runs a body with TZ set, restoring the zone afterwards.
template <typename F>
void withTimeZone(const char* tz, F body) {
    // The old value is copied out before setenv, which may replace the string getenv returned.
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", tz, 1);
    // tzset makes the time functions re-read TZ; it runs again after the restore.
    tzset();
    body();
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST(Strings, EscapeControlCharacters) {
    EXPECT_EQ(toolkit::escapeControlCharacters("plain text"), "plain text");
    // Bytes below 0x20 and the byte 0x7f, including NUL, become \x followed by two upper-case hex
    // digits; bytes above 0x7f pass through unchanged.
    EXPECT_EQ(toolkit::escapeControlCharacters(std::string("a\r\nb\0c\x1b\x7f\xc3\xa9", 10)),
              "a\\x0D\\x0Ab\\x00c\\x1B\\x7F\xc3\xa9");
}

TEST(Time, FormatLocalTime) {
    withTimeZone("UTC", [] {
        EXPECT_EQ(formatLocalTime("%Y-%m-%d_", 1741348800), "2025-03-07_");  // 2025-03-07 12:00 UTC
        EXPECT_EQ(formatLocalTime("%H:%M:%S", 1741348800), "12:00:00");
        std::string tooLong(80, 'a');
        // An 80-character format with no conversions must come back whole rather than cut short.
        EXPECT_EQ(formatLocalTime(tooLong.c_str(), 1741348800), tooLong);
        EXPECT_EQ(formatLocalTime("", 1741348800), "");
        // A timestamp of 0 is taken as the present moment, so the year must match the current
        // local year.
        EXPECT_EQ(formatLocalTime("%Y", 0), std::to_string(1900 + localTimeOf(time(nullptr)).tm_year));
    });
    withTimeZone("Asia/Tokyo", [] {
        // Tokyo is nine hours ahead of UTC, so 12:00 UTC formats as hour 21.
        EXPECT_EQ(formatLocalTime("%Y-%m-%d %H", 1741348800), "2025-03-07 21");
        EXPECT_EQ(localTimeOf(1741348800).tm_hour, 21);
    });
}

TEST(Time, LocalUtcOffsetIsTakenOnce) {
    // The offset is worked out once and then kept: concurrent callers and a later TZ change all
    // see the first value.
    long first = localUtcOffset();
    std::vector<std::thread> threads;
    std::vector<long> seen(4);
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = localUtcOffset(); });
    for (auto& t : threads) t.join();
    for (long v : seen) EXPECT_EQ(v, first);
    withTimeZone("Asia/Tokyo", [&] { EXPECT_EQ(localUtcOffset(), first); });
}

TEST(Threads, NamesAndExecutable) {
    std::thread([] {
        setThreadName("worker_01");
        EXPECT_EQ(currentThreadName(), "worker_01");
        setThreadName(std::string("async log"));
        EXPECT_EQ(currentThreadName(), "async log");
        setThreadName("");
        // An empty name falls back to the thread's pthread id written in decimal.
        EXPECT_EQ(currentThreadName(), std::to_string(static_cast<unsigned long long>(pthread_self())));
    }).join();
    // The test binary must be named util_tests, and executablePath must return an absolute path
    // ending in that name.
    EXPECT_EQ(executableName(), "util_tests");
    EXPECT_EQ(executablePath().substr(executablePath().rfind('/') + 1), "util_tests");
    EXPECT_EQ(executablePath()[0], '/');
}

TEST(Threads, RandomString) {
    std::string a = randomString(10, true);
    std::string b = randomString(10, true);
    ASSERT_EQ(a.size(), 10u);
    for (char c : a) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
    // Two cameras starting in the same second must not share an identity.
    EXPECT_NE(a, b);
    std::string raw = randomString(4096, false);
    ASSERT_EQ(raw.size(), 4096u);
    // The raw form, over 4096 bytes, must never contain the byte 0xff.
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\xff'), 0);
    // A length of 0 gives an empty string.
    EXPECT_EQ(randomString(0).size(), 0u);
}

}  // namespace
