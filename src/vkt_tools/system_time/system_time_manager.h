#pragma once

#include "event/listener_link.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace RURaDizo {
namespace NSQmTools {

// Sets the camera's local time zone once per run: on the first change of the
// Wi-Fi station to connected, its thread asks the time-zone web service for
// the zone of the camera's network and writes it to /etc/TZ.
class SystemTimeManager {
public:
    static SystemTimeManager& getInstance();

    SystemTimeManager();
    ~SystemTimeManager();
    SystemTimeManager(const SystemTimeManager&) = delete;
    SystemTimeManager& operator=(const SystemTimeManager&) = delete;

    void startService();
    void stopService();

    bool isTimezoneSynced();
    // The zone now in /etc/TZ, "UTC" when there is none.
    std::string getTimezone();
    // Writes a zone in the usual notation (UTC+2 = two hours east) to /etc/TZ
    // in POSIX notation (UTC-2).
    bool setTimezone(const std::string& timezone);
    // One question to the web service; true when a zone was written.
    bool detectTimezoneFromWebAPI();

    // "host" or "host:port" of the web service; the build setting unless
    // changed (tests point it at their own server).
    void setServiceHost(const std::string& host);
    std::string serviceHost();

    // The server ("host" or "host:port") and path a redirect's Location names;
    // the server is empty when it names none, the path is "/" when it has none.
    static void splitLocation(const std::string& location, std::string& server, std::string& path);

private:
    void run();
    void onWifiConnected(bool connected);

    std::atomic<bool> mRunning{false};
    bool mTimezoneSynced = false;
    bool mDetectRequested = false;
    std::shared_ptr<std::thread> mThread;
    std::mutex mMutex;

    std::atomic<bool> mLastWifiConnected{false};
    std::string mServiceHost;         // guarded by mMutex
    bool mListening = false;

    NS_ZToolKit::ListenerLink<SystemTimeManager> mLink{this};
};

}  // namespace NSQmTools
}  // namespace RURaDizo
