/*
 * Checks and reads what the update server sends. The helpers turn the JSON reply into a
 * FirmwareReply and version text into comparable triples, and split a release type into name and
 * number. Others check a digest's form and strip credentials from URLs before logging. The
 * functions share no state and can be called in any order.
 */
#include "firmware_reply.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "Util/util.h"

namespace RURaDizo {
namespace NSQmService {

bool parseFirmwareReply(const std::string& body, FirmwareReply& reply, std::string& error) {
    // With no callback and exceptions off, invalid text yields a discarded value instead of
    // throwing.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        error = "not JSON";
        return false;
    }
    if (!json.is_object()) {
        error = "not a JSON object";
        return false;
    }
    // The reply is built in a local and moved out only at the end, so any failure leaves the
    // caller's reply as it was.
    FirmwareReply parsed;
    struct Required {
        const char* key;
        std::string* field;
    } required[] = {{"last_version", &parsed.lastVersion}, {"file", &parsed.packageUrl}, {"sha1sum", &parsed.packageSha1}};
    // The first required key that is missing or not a string is named in error, for example
    // "\"file\" missing or not a string".
    for (const auto& r : required) {
        auto it = json.find(r.key);
        if (it == json.end() || !it->is_string()) {
            error = std::string("\"") + r.key + "\" missing or not a string";
            return false;
        }
        *r.field = it->get<std::string>();
    }
    // An absent optional key keeps its default, but a present one of the wrong type, null
    // included, fails the whole reply.
    auto release = json.find("last_release_type");
    if (release != json.end()) {
        if (!release->is_string()) {
            error = "\"last_release_type\" is not a string";
            return false;
        }
        parsed.releaseType = release->get<std::string>();
    }
    auto force = json.find("force_upgrade");
    if (force != json.end()) {
        if (!force->is_boolean()) {
            error = "\"force_upgrade\" is not a boolean";
            return false;
        }
        parsed.forceUpgrade = force->get<bool>();
    }
    reply = std::move(parsed);
    return true;
}

bool parseFirmwareVersion(const std::string& text, FirmwareVersion& version) {
    auto pieces = toolkit::split(text, '.');
    if (pieces.size() != 3) return false;
    int numbers[3];
    for (int i = 0; i < 3; ++i) {
        numbers[i] = toolkit::parseInt(pieces[i]);
        // Any piece that parseInt reads as negative fails the whole version, and version is left
        // unchanged.
        if (numbers[i] < 0) return false;
    }
    version = {numbers[0], numbers[1], numbers[2]};
    return true;
}

// Compares field by field from major down, so 1.10.0 is newer than 1.9.9 because 10 > 9.
int compareVersions(const FirmwareVersion& a, const FirmwareVersion& b) {
    const int left[] = {a.major, a.minor, a.patch};
    const int right[] = {b.major, b.minor, b.patch};
    for (int i = 0; i < 3; ++i) {
        if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

ReleaseType parseReleaseType(const std::string& text) {
    char name[16] = {0};
    int number = 0;
    // %15[^-] needs at least one non-dash character, so "beta-3" gives {"beta", 3} while "-3" and
    // "beta" give {"", 0}. A name of 16 or more characters stops the scan before the dash and also
    // gives {"", 0}.
    if (std::sscanf(text.c_str(), "%15[^-]-%d", name, &number) != 2) return {};
    return {name, number};
}

bool isSha1Hex(const std::string& text) {
    if (text.size() != 40) return false;
    // Upper-case hex digits are refused.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string withoutQuery(const std::string& url) {
    auto query = url.find('?');
    // Everything from the first '?' is replaced, so "a/b?sig=x" becomes "a/b?********"; a URL
    // without '?' comes back unchanged.
    return query == std::string::npos ? url : url.substr(0, query) + "?********";
}

}  // namespace NSQmService
}  // namespace RURaDizo
