/*
 * A singleton that sets the camera's time zone once per run. startService registers a Wi-Fi
 * listener and starts a worker thread. A change of Wi-Fi to connected sets mDetectRequested under
 * mMutex, and the worker checks that flag after each 10-second tick. detectTimezoneFromWebAPI
 * fetches "/" from the service host, following one 301, and parses the JSON reply. setTimezone
 * then flips the sign of a UTC offset, checks length and characters, and writes /etc/TZ. Success
 * ends the thread; each attempt clears the request, so a failure is retried only after Wi-Fi
 * connects anew.
 */
#include "system_time/system_time_manager.h"

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Util/logger.h"
#include "Util/util.h"
#include "camera_build_settings.h"
#include "event/notice_center.h"
#include "http/client_https.h"
#include "platform/board_path.h"
#include "platform/clock.h"

namespace RURaDizo {
namespace NSQmTools {

namespace {

// Opened through platform::boardPath on every read and write, never as the bare path.
constexpr const char* kTimezoneFile = "/etc/TZ";
// Applied to the text after the sign has been flipped, not to the service's reply.
constexpr std::size_t kMaxTimezoneLength = 64;
// The reply is a small JSON object; nothing larger is read into memory.
constexpr std::size_t kMaxReplySize = 64 * 1024;
// How often the worker looks at mDetectRequested, so detection starts up to about 10 s after Wi-Fi
// connects.
constexpr auto kTick = std::chrono::seconds(10);
// Slices of the tick sleep, so stopService does not wait out a whole tick.
constexpr auto kSleepSlice = std::chrono::milliseconds(100);

// The characters of a POSIX TZ value (std offset dst, rules, <+03> quoted
// names) and of zone file names (Area/City); nothing a file reader or a
// shell could take for something else.
bool isTimezoneCharacter(unsigned char c) {
    // Allowed characters for the zone text; setTimezone rejects a zone holding any other
    // character, such as a space, quote or newline.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == ',' || c == '.' || c == ':' || c == '/' || c == '<' || c == '>' || c == '_';
}

}  // namespace

SystemTimeManager& SystemTimeManager::getInstance() {
    // Built on the first call and destroyed at exit, after the notice center that the constructor
    // created first.
    static SystemTimeManager instance;
    return instance;
}

SystemTimeManager::SystemTimeManager()
    : mServiceHost(build_settings::kTimezoneHost) {
    // Made first, so the notice center outlives this object at exit.
    NS_ZToolKit::QmNoticeCenter::getInstance();
}

SystemTimeManager::~SystemTimeManager() {
    // mRunning is cleared before the join, so the worker leaves at its next slice check; a
    // detection already under way first runs into its own request timeouts.
    mRunning = false;
    if (mThread && mThread->joinable()) mThread->join();
    mLink.detach();
    if (mListening) NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
}

void SystemTimeManager::startService() {
    PrintI("Starting System Time Manager service...");
    if (mRunning) {
        PrintW("System Time Manager service already running");
        return;
    }
    // mListening keeps the listener registered only once across stop and start cycles, so a
    // restart does not add a second Wi-Fi handler.
    if (!mListening) {
        mListening = true;
        NS_ZToolKit::QmNoticeCenter::getInstance()->addListener(
            this, "MEVENT_WIFI_CONNECTED", mLink.bind<bool>([](SystemTimeManager& self, bool connected) { self.onWifiConnected(connected); }));
    }
    // A thread that ended on its own after a success is still joinable, and assigning a new thread
    // over a joinable std::thread without a join would call std::terminate.
    if (mThread && mThread->joinable()) mThread->join();  // ended after an earlier success
    mRunning = true;
    mThread = std::make_shared<std::thread>([this] { run(); });
}

void SystemTimeManager::stopService() {
    PrintI("Stopping System Time Manager service...");
    mRunning = false;
    // The "stopped" line is printed only when a thread was actually joined.
    if (mThread && mThread->joinable()) {
        mThread->join();
        PrintI("System Time Manager service stopped.");
    }
}

bool SystemTimeManager::isTimezoneSynced() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTimezoneSynced;
}

void SystemTimeManager::setServiceHost(const std::string& host) {
    std::lock_guard<std::mutex> lock(mMutex);
    mServiceHost = host;
}

std::string SystemTimeManager::serviceHost() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mServiceHost;
}

void SystemTimeManager::onWifiConnected(bool connected) {
    // exchange stores the new state and returns the old one, so only a false-to-true change goes
    // on; a second true in a row does nothing.
    bool wasConnected = mLastWifiConnected.exchange(connected);
    if (!connected || wasConnected) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // Already synced, or already queued for the worker: nothing to add.
    if (mTimezoneSynced || mDetectRequested) return;
    PrintI("Starting timezone detection from web API due to WiFi connection state change: %d", 1);
    mDetectRequested = true;
}

void SystemTimeManager::run() {
    toolkit::setThreadName("system_time");
    PrintI("System Time Manager service thread started...");
    auto& clock = platform::clock();
    for (;;) {
        if (!mRunning) {
            PrintW("System Time Manager service thread exiting...");
            return;
        }
        auto deadline = clock.steadyNow() + kTick;
        while (mRunning && clock.steadyNow() < deadline) {
            // Sleeps in slices of at most 100 ms and checks mRunning between them; the last slice
            // is shortened so that it ends at the deadline.
            clock.sleepUntil(std::min(deadline, clock.steadyNow() + kSleepSlice));
        }
        // Going back to the top of the loop reaches the exit check there.
        if (!mRunning) continue;
        bool requested;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Only a copy is taken under mMutex: detectTimezoneFromWebAPI locks mMutex itself, and
            // std::mutex cannot be locked twice by one thread.
            requested = mDetectRequested;
        }
        if (!requested) continue;
        PrintI("Detecting timezone from web API...");
        if (detectTimezoneFromWebAPI()) {
            PrintI("Timezone successfully detected and set.");
            // A success ends the loop; the finished thread stays joinable until startService,
            // stopService or the destructor joins it.
            mRunning = false;
        } else {
            PrintW("Failed to detect timezone from web API.");
        }
    }
}

// When no server is found, the path is left empty and becomes "/", so the caller sees an empty
// server and does not follow the redirect.
void SystemTimeManager::splitLocation(const std::string& location, std::string& server, std::string& path) {
    server = toolkit::findField(location, "://", "/");
    if (server.empty()) server = toolkit::findField(location, "://", nullptr);
    path = server.empty() ? std::string() : toolkit::findField(location, server.c_str(), nullptr);
    if (path.empty()) path = "/";
}

bool SystemTimeManager::detectTimezoneFromWebAPI() {
    // Copied once under the lock, so a setServiceHost during the request does not affect this
    // attempt.
    std::string host = serviceHost();
    PrintI("Detecting timezone from web API: %s%s", host.c_str(), "/");
    bool result = false;
    try {
        SimpleWeb::Client client(host, true);
        client.config.timeout = 6;
        client.config.connect_timeout = 6;
        client.config.max_response_size = kMaxReplySize;
        auto response = client.request("GET", "/");

        // Only a 301 is followed, and only one hop; every other status goes straight to the JSON
        // parse below.
        if (response->status_code.compare(0, 3, "301") == 0) {
            auto field = response->header.find("Location");
            std::string location = field != response->header.end() ? field->second : std::string();
            std::string redirectHost, path;
            splitLocation(location, redirectHost, path);
            PrintI("redirect host: %s path: %s", redirectHost.c_str(), path.c_str());
            // A Location that names no server leaves the 301 response itself to be parsed.
            if (!redirectHost.empty()) {
                SimpleWeb::Client redirected(redirectHost, true);
                redirected.config.timeout = 3;
                redirected.config.connect_timeout = 3;
                redirected.config.max_response_size = kMaxReplySize;
                response = redirected.request("GET", path);
            }
        }

        PrintI("status: %s", response->status_code.c_str());
        auto reply = nlohmann::json::parse(response->content.string());
        PrintI("%s", reply.dump(4).c_str());
        // at() throws when a key is missing and get() throws on a wrong type; the catch-all below
        // takes both. current_time is read only so that a reply without it is rejected.
        std::string timezone = reply.at("timezone").get<std::string>();
        std::string currentTime = reply.at("current_time").get<std::string>();
        std::string status = reply.at("status").get<std::string>();
        (void)currentTime;

        // Any status other than "success" clears mTimezoneSynced.
        if (status != "success") {
            PrintE("Failed to detect timezone from web API: %s", status.c_str());
            std::lock_guard<std::mutex> lock(mMutex);
            mTimezoneSynced = false;
        } else {
            result = setTimezone(timezone);
            if (result) {
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mTimezoneSynced = true;
                }
                PrintD("Timezone successfully set to: %s", timezone.c_str());
            }
        }
    } catch (const std::system_error& e) {
        PrintI("catch exception: %s", e.what());
        result = false;
    } catch (...) {
        // JSON parse errors and missing or mistyped fields end up here, because they are not
        // std::system_error.
        PrintW("catch upgrade json exception");
        result = false;
    }
    // The request is cleared on every path, so the worker does not try again until a new Wi-Fi
    // connect sets it.
    std::lock_guard<std::mutex> lock(mMutex);
    mDetectRequested = false;
    return result;
}

bool SystemTimeManager::setTimezone(const std::string& timezone) {
    if (timezone.empty()) {
        PrintE("Empty timezone string provided");
        return false;
    }
    PrintD("Original timezone: %s", timezone.c_str());
    // /etc/TZ counts hours west of UTC, the reverse of the usual notation.
    std::string converted = timezone;
    // "UTC+3" becomes "UTC-3" and "UTC-05:30" becomes "UTC+05:30"; a name without these prefixes,
    // such as "Europe/Berlin", passes unchanged.
    if (toolkit::startsWith(timezone, "UTC+"))
        converted = "UTC-" + timezone.substr(4);
    else if (toolkit::startsWith(timezone, "UTC-"))
        converted = "UTC+" + timezone.substr(4);
    PrintD("Converted timezone: %s", converted.c_str());

    if (converted.size() > kMaxTimezoneLength) {
        PrintE("Timezone string too long: %zu characters", converted.size());
        return false;
    }
    for (std::size_t i = 0; i < converted.size(); ++i) {
        if (!isTimezoneCharacter(static_cast<unsigned char>(converted[i]))) {
            PrintE("Invalid character in timezone string at position %zu", i);
            return false;
        }
    }

    // getTimezone drops trailing whitespace and answers "UTC" for a missing or empty file, so a
    // zone of "UTC" counts as already set and nothing is written.
    std::string current = getTimezone();
    if (current == converted) {
        PrintI("Timezone is already set to: %s = %s", current.c_str(), converted.c_str());
        return true;
    }

    // trunc replaces the whole previous content with the one new line.
    std::ofstream out(platform::boardPath(kTimezoneFile), std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        PrintE("Failed to open /etc/TZ file for writing");
        return false;
    }
    out << converted << '\n';
    out.flush();
    out.close();
    // Checked after close, so a failure in the write, the flush or the close is reported.
    if (out.fail()) {
        PrintE("Failed to write timezone to /etc/TZ");
        return false;
    }
    PrintI("Timezone set to: %s", converted.c_str());
    return true;
}

std::string SystemTimeManager::getTimezone() {
    std::ifstream in(platform::boardPath(kTimezoneFile));
    if (!in.is_open()) {
        PrintE("Failed to open /etc/TZ file");
        return "UTC";
    }
    std::string line;
    std::getline(in, line);
    in.close();
    // Only trailing whitespace is removed; a line of only whitespace gives npos and is erased from
    // position 0, so it becomes empty.
    auto end = line.find_last_not_of(" \t\n\r\f\v");
    line.erase(end == std::string::npos ? 0 : end + 1);
    if (line.empty()) {
        PrintW("Empty timezone in /etc/TZ, using UTC");
        return "UTC";
    }
    PrintD("Current timezone: %s", line.c_str());
    return line;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
