// Reading the update server's reply, versions and release types.
#include <gtest/gtest.h>

#include "firmware_reply.h"

using namespace RURaDizo::NSQmService;

namespace {

// Forty lowercase hex digits, the only form isSha1Hex accepts.
const char* kSha1 = "0123456789abcdef0123456789abcdef01234567";

// A reply needs string values for last_version, file and sha1sum. When present, last_release_type
// must be a string and force_upgrade a boolean. Unknown keys are ignored, and anything that is not
// a complete JSON object fails with an error message.
TEST(FirmwareReply, WholeAndValidRepliesOnly) {
    struct Case {
        const char* body;
        bool ok;
    } cases[] = {
        {R"({"last_version":"3.1.5","file":"https://h/p","sha1sum":"x"})", true},
        {R"({"last_version":"3.1.5","file":"https://h/p","sha1sum":"x","last_release_type":"rc-2","force_upgrade":true,"other":1})", true},
        {R"({"file":"https://h/p","sha1sum":"x"})", false},
        {R"({"last_version":"3.1.5","sha1sum":"x"})", false},
        {R"({"last_version":"3.1.5","file":"https://h/p"})", false},
        {R"({"last_version":315,"file":"https://h/p","sha1sum":"x"})", false},
        {R"({"last_version":"3.1.5","file":"https://h/p","sha1sum":"x","last_release_type":2})", false},
        {R"({"last_version":"3.1.5","file":"https://h/p","sha1sum":"x","force_upgrade":"yes"})", false},
        {R"(["3.1.5"])", false},
        {R"({"last_version":"3.1.5",)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        FirmwareReply reply;
        // Set beforehand, so a failed parse can be shown to leave the output untouched.
        reply.lastVersion = "kept";
        std::string error;
        EXPECT_EQ(parseFirmwareReply(c.body, reply, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(reply.lastVersion, "3.1.5");
            EXPECT_EQ(reply.packageUrl, "https://h/p");
        } else {
            EXPECT_EQ(reply.lastVersion, "kept");  // nothing is taken from a broken reply
            EXPECT_FALSE(error.empty());
        }
    }
    FirmwareReply reply;
    std::string error;
    // Parses the second case again to check the optional fields it carries.
    ASSERT_TRUE(parseFirmwareReply(cases[1].body, reply, error));
    EXPECT_EQ(reply.releaseType, "rc-2");
    EXPECT_TRUE(reply.forceUpgrade);
}

// A version is exactly three dot-separated unsigned numbers with nothing around them, and a part
// too large for an int, such as the eleven-digit major, is refused.
TEST(FirmwareReply, Versions) {
    struct Case {
        const char* text;
        bool ok;
        int major, minor, patch;
    } cases[] = {
        {"3.1.4", true, 3, 1, 4},   {"10.0.12", true, 10, 0, 12}, {"3.1", false},  {"3.1.x", false},
        {"3.1.4.0", false},         {"3.1.", false},              {"-3.1.4", false}, {"3..4", false},
        {"3.1.4 ", false},          {"", false},                  {"99999999999.1.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FirmwareVersion v;
        ASSERT_EQ(parseFirmwareVersion(c.text, v), c.ok);
        if (c.ok) EXPECT_EQ(compareVersions(v, {c.major, c.minor, c.patch}), 0);
    }
    // compareVersions returns 1 or -1 from the first part that differs, checking major, then
    // minor, then patch. That is why 4.0.0 beats 3.9.9.
    EXPECT_EQ(compareVersions({3, 1, 5}, {3, 1, 4}), 1);
    EXPECT_EQ(compareVersions({3, 0, 9}, {3, 1, 0}), -1);
    EXPECT_EQ(compareVersions({4, 0, 0}, {3, 9, 9}), 1);
}

// A type is a name, a dash and a number. A missing dash, a missing number or an overlong name
// gives an empty name and 0.
TEST(FirmwareReply, ReleaseTypes) {
    struct Case {
        const char* text;
        const char* name;
        int number;
    } cases[] = {{"rc-2", "rc", 2}, {"beta-10", "beta", 10}, {"rc", "", 0}, {"rc-", "", 0}, {"", "", 0},
                 {"averyveryverylongname-3", "", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parseReleaseType(c.text);
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.number, c.number);
    }
}

TEST(FirmwareReply, DigestFormAndSignedLinks) {
    EXPECT_TRUE(isSha1Hex(kSha1));
    EXPECT_FALSE(isSha1Hex("0123456789ABCDEF0123456789ABCDEF01234567"));
    EXPECT_FALSE(isSha1Hex(std::string(kSha1).substr(1)));
    EXPECT_FALSE(isSha1Hex(""));
    // Everything after the '?' is replaced by stars, and a link without a query is returned as it
    // was.
    EXPECT_EQ(withoutQuery("/pkg/fw.tar?X-Signature=abc&e=1"), "/pkg/fw.tar?********");
    EXPECT_EQ(withoutQuery("/pkg/fw.tar"), "/pkg/fw.tar");
}

}  // namespace
