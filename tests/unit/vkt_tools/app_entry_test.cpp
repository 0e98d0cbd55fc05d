/*
 * Checks parseLog2FileArg and parseOtaArg on a table of argument lists. Each case is turned into a
 * real argv and run through both parsers. The found flags are always compared, and the parsed
 * value is compared only when the case expects a find.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_entry.h"

namespace {

// Owns the strings in store and points argv into them, so the char* array stays valid as long as
// the Args object does. argv ends with a null pointer after argc entries, as main receives it, and
// &s[0] is valid even for an empty string.
struct Args {
    std::vector<std::string> store;
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> a) : store(std::move(a)) {
        for (auto& s : store) argv.push_back(&s[0]);
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store.size()); }
};

}  // namespace

TEST(AppEntry, OptionParsing) {
    struct Case {
        std::vector<std::string> args;
        bool logFound;
        std::string logDir;
        bool otaFound;
        std::string ota;
    } cases[] = {
        {{"camera_app"}, false, "", false, ""},
        {{"camera_app", "--log2file", "/tmp/logs"}, true, "/tmp/logs", false, ""},
        {{"camera_app", "--log2file"}, false, "", false, ""},
        {{"camera_app", "--ota", "ota.example.net"}, false, "", true, "ota.example.net"},
        {{"camera_app", "--ota", "first", "--ota", "second"}, false, "", true, "first"},
        // Values are taken as they stand, even when they look like options.
        {{"camera_app", "--log2file", "--ota", "host"}, true, "--ota", true, "host"},
        {{"camera_app", "--ota", "h", "--log2file", "d"}, true, "d", true, "h"},
        {{"camera_app", "--log2file", ""}, true, "", false, ""},
        {{"camera_app", "--log2file", " spaced "}, true, " spaced ", false, ""},
        {{"camera_app", "--LOG2FILE", "x", "-ota", "y"}, false, "", false, ""},
        // The program name itself is never an option.
        {{"--ota", "x"}, false, "", false, ""},
        // At the first "--ota" the scan stops when it is the last argument.
        {{"camera_app", "x", "--ota"}, false, "", false, ""},
    };
    for (const auto& c : cases) {
        Args a(c.args);
        // Both outputs start as "unchanged" and are only compared on a find, so what a parser
        // leaves in them on a miss is not checked.
        std::string dir = "unchanged", host = "unchanged";
        // The streamed argument count tells which case failed.
        EXPECT_EQ(c.logFound, parseLog2FileArg(a.argc(), a.argv.data(), dir)) << c.args.size();
        EXPECT_EQ(c.otaFound, parseOtaArg(a.argc(), a.argv.data(), host)) << c.args.size();
        if (c.logFound) {
            EXPECT_EQ(c.logDir, dir);
        }
        if (c.otaFound) {
            EXPECT_EQ(c.ota, host);
        }
    }
}
