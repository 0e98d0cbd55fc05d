/*
 * Runs the camera's firmware update service as a singleton whose loop thread wakes every tick,
 * counts a shared countdown down and, when a check is due, queries the update server and stores
 * the parsed reply under a mutex. checkCanUpgrade compares that reply with this build. A wanted
 * version is downloaded by a streamed request that a DownloadWatchdog can end, and the download is
 * checked against the reply's SHA-1. Success sets mPackageReady and mUpgradePending, so a later
 * due tick runs doUpgrade: it rechecks the file, erases the misc partition, writes the recovery
 * flag and reboots. The Wi-Fi and "start_fw_update" listeners only zero the countdown or set a
 * flag, which the loop acts on at its next tick. Environment routes every call outside the
 * service.
 */
#include "vkt_upgrade_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "Util/digests.h"
#include "Util/logger.h"
#include "Util/util.h"
#include "camera_build_settings.h"
#include "cloud_hooks.h"
#include "event/notice_center.h"
#include "http/client_https.h"
#include "http/response_log.h"
#include "mtd_device.h"
#include "platform/board_path.h"
#include "platform/clock.h"
#include "platform/sleep_while.h"
#include "platform/system_port.h"
#include "server_override.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"
#include "vkt_system_dump/vkt_system_dump.h"

namespace RURaDizo {
namespace NSQmService {

namespace {

// Sent as the X-Camera-FW-Version header and parsed as this build's own version in
// checkCanUpgrade.
constexpr const char* kFirmwareVersion = "3.1.4";
// The release type of this build ("rc-2", ...); empty for a final release.
constexpr const char* kOwnReleaseType = "";
// Read by CheckOtaServerCfgFile; when it is absent the production host is used.
constexpr const char* kOtaCfgFile = "/mnt/sdcard/ota";
constexpr const char* kQueryPath = "/api/veltrix/v1/camera";
constexpr const char* kUserAgent = "Kestrel Camera";
// Played through the "play_voice" notice just before the reboot into the upgrade.
constexpr const char* kUpgradePrompt = "/oem/usr/etc/upgrading.wav";
// sizeof gives 14 bytes here, which doWriteUpgradeFlag pads out to a whole flash page.
constexpr char kRecoveryFlag[] = "boot-recovery";  // written with its terminating zero
// In seconds: with 15-second ticks this is 20 ticks, against 2400 ticks for the default 36000.
constexpr int32_t kStagingRequestInterval = 300;
// What a reply may hold whole: the query's JSON object, whose keys the camera
// does not use may be long (release notes), and a package body without a
// length (chunked, or ended by close), which is held whole and so refused
// beyond this. A package of known length arrives in pieces.
constexpr std::size_t kMaxHeldBody = 1024 * 1024;
// The watchdog looks at the stop flag and the time since the last progress at this period, so a
// stop ends a download within about one period.
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(100);

// Binds each Environment hook to the process's real singletons and platform calls; tick,
// promptPause and stallTimeout keep the struct's defaults.
VKTUpgradeService::Environment processEnvironment() {
    VKTUpgradeService::Environment env;
    env.isOtpNotBurned = [] { return VktPlatformDeviceService::getInstance().isOtpNotBurned(); };
    env.getCameraSN = [] { return VktPlatformDeviceService::getInstance().getCameraSN(); };
    env.config = []() -> NSQmTools::QmVktConfig& { return NSQmTools::QmVktConfig::getInstance(); };
    env.localHour = [] {
        // Wall-clock time converted to local time; only the hour field is used, by
        // checkDayTimeInterval.
        auto now = std::chrono::system_clock::to_time_t(platform::clock().systemNow());
        return toolkit::localTimeOf(now).tm_hour;
    };
    env.reboot = [] { platform::requestReboot(); };
    // Runs the external "reboot recovery" command, which doUpgrade falls back on when the misc
    // flag cannot be written.
    env.rebootRecovery = [] { platform::runProgram({"reboot", "recovery"}); };
    env.ownReleaseType = kOwnReleaseType;
    return env;
}

// Host and path of a URL as the update service reads them: the host between
// "://" and the next "/", the path from the host on ("/" when none).
void splitUrl(const std::string& url, std::string& host, std::string& path) {
    host = toolkit::findField(url, "://", "/");
    // With no "/" after the host, the host is everything after "://", so the path lookup below
    // finds nothing and becomes "/".
    if (host.empty()) host = toolkit::findField(url, "://", nullptr);
    // An empty host gives an empty path, which then becomes "/"; callers test the host before they
    // use either.
    path = host.empty() ? std::string() : toolkit::findField(url, host.c_str(), nullptr);
    if (path.empty()) path = "/";
}

// The state of one streamed download, shared with the handlers that the
// client's event loop runs.
struct Transfer {
    // Opened and closed by downloadOtaPackage's attempt loop; the response handler only writes to
    // it.
    int fd = -1;
    // Set by any piece with a 200 status; a non-200 reply leaves it false, so the download can
    // never count as whole.
    bool status200 = false;
    bool statusLogged = false;
    // Whether the reply carried Content-Length; without it the download is never accepted, because
    // the written size cannot be checked.
    bool hasLength = false;
    uint64_t length = 0;
    // Bytes actually written to the file; compared with length to decide whether the package is
    // whole.
    uint64_t written = 0;
    // The handler's judgement that the response is over: an error, a body without length, or all
    // announced bytes read.
    bool finished = false;
    bool stopped = false;
    bool stalled = false;
    bool writeFailed = false;
    // Last error code the handler was given; any nonzero value marks the download incomplete.
    SimpleWeb::error_code error;
    // Starts at 14 so the first 200 piece logs progress; after that every 15th piece does.
    int part = 14;
    // Refreshed on every handler call, including error calls; the watchdog measures a stall from
    // it.
    platform::Clock::steady_time lastProgress;
    // A 64 KiB buffer reused for every piece, so the stream can be copied into the file without
    // allocating per piece.
    std::vector<char> piece = std::vector<char>(64 * 1024);

    // Ended here rather than by the server or the network.
    bool endedHere() const { return stopped || stalled || writeFailed; }
};

// Looks at a streamed download from its event loop: a stop of the service, or
// a transfer that receives nothing for too long, ends it. It ends a transfer
// through the client, so the loop then runs out of work by itself and nothing
// stays queued in it. It lives on the downloading thread's stack, which runs
// the loop until the loop is empty before it goes on.
class DownloadWatchdog {
public:
    // Holds references only: the client, the transfer and the running flag live in the same
    // downloading frame and outlive the watchdog.
    DownloadWatchdog(SimpleWeb::ClientBase& client, Transfer& transfer, const std::atomic<bool>& running,
                     std::chrono::milliseconds stallTimeout)
        : client_(client), transfer_(transfer), running_(running), stallTimeout_(stallTimeout) {}

    // After the request has begun, which makes the client's event loop.
    void start() {
        // Made on the first start because the client's io_service exists only once a request has
        // begun; later starts reuse the same timer.
        if (!timer_) timer_.emplace(*client_.io_service);
        // done_ starts out true, so a stop or a wakeup before start does nothing.
        done_ = false;
        arm();
    }
    // No further look; a wait under way ends at once.
    void stop() {
        done_ = true;
        // Cancelling completes the pending wait with an error code, which check ignores without
        // re-arming.
        if (timer_) timer_->cancel();
    }

private:
    void arm() {
        timer_->expires_after(kWatchdogPeriod);
        timer_->async_wait([this](const SimpleWeb::error_code& e) { check(e); });
    }
    void check(const SimpleWeb::error_code& e) {
        // Returns without re-arming, so no wait stays queued and the loop can run out of work.
        if (e || done_ || transfer_.finished) return;
        // A stopped service ends the download at the next look, at most one period later.
        if (!running_) {
            transfer_.stopped = true;
        } else if (platform::clock().steadyNow() - transfer_.lastProgress >= stallTimeout_) {
            PrintE("download made no progress for %lld ms", static_cast<long long>(stallTimeout_.count()));
            transfer_.stalled = true;
        } else {
            // Neither stopped nor stalled: look again after one more period.
            arm();
            return;
        }
        // done_ is set before the cancel so later wakeups do nothing; because stopped or stalled
        // is already set, the handler's resulting error is not logged as a response error.
        done_ = true;
        client_.cancel();
    }

    SimpleWeb::ClientBase& client_;
    Transfer& transfer_;
    const std::atomic<bool>& running_;
    const std::chrono::milliseconds stallTimeout_;
    std::optional<asio::steady_timer> timer_;
    bool done_ = true;
};

// Repeats write until every byte is taken, since one write may accept fewer; it retries on EINTR,
// and a zero or failed write returns false with errno left for the caller's message.
bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Touching these first builds them before the static instance, and function-local statics are
// destroyed in reverse order, so they still exist while ~VKTUpgradeService runs.
VKTUpgradeService& VKTUpgradeService::getInstance() {
    // The singletons the destructor reaches are made first, so they outlive it.
    toolkit::Logger::getInstance();
    NS_ZToolKit::QmNoticeCenter::getInstance();
    NSQmTools::QmVktConfig::getInstance();
    VktPlatformDeviceService::getInstance();
    static VKTUpgradeService instance(processEnvironment());
    return instance;
}

VKTUpgradeService::VKTUpgradeService(Environment env) : env_(std::move(env)) {}

VKTUpgradeService::~VKTUpgradeService() {
    // Clears the hooks, whose getOtaServerAddress lambda holds this, before the object goes away.
    if (mHooksInstalled) cloud_hooks::clearUpgradeHooks();
    mLink.detach();
    NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
    // Joins the loop thread last, after the hooks and listeners are gone; stopService skips the
    // join when it runs on the loop thread itself.
    stopService();
}

std::string VKTUpgradeService::getFirmwareVersion() {
    std::string version = kFirmwareVersion;
    // Tests for a non-empty release type: "rc-2" would give "3.1.4 rc-2".
    if (*kOwnReleaseType) version += std::string(" ") + kOwnReleaseType;
    return version;
}

// True when an address was set, from the file or by default; false leaves the current address
// unchanged.
bool VKTUpgradeService::CheckOtaServerCfgFile() {
    using Choice = NSQmTools::ServerOverride::Choice;
    using CustomLine = NSQmTools::ServerOverride::CustomLine;
    auto lines = NSQmTools::readOverrideLines(kOtaCfgFile);
    if (!lines) {
        PrintE("OTA server cfg file does not exist. Set default server");
        setOtaServerAddress(build_settings::kOtaHostProd);
        return true;
    }
    PrintI("OTA file exists");
    // A file with an empty first line sets nothing and returns false.
    if (lines->line1.empty()) {
        PrintW("OTA file is empty");
        return false;
    }
    PrintI("OTA file content: %s", SimpleWeb::printableText(lines->line1, 256).c_str());
    // parseServerOverride reads both lines; an empty result means the override is unusable and the
    // address stays as it is.
    auto chosen = NSQmTools::parseServerOverride("OTA", lines->line1, lines->line2);
    if (!chosen) return false;
    PrintW("OTA value: %s", SimpleWeb::printableText(chosen->value, 256).c_str());

    std::string server;
    switch (chosen->choice) {
        case Choice::Production:
            PrintW("OTA Stable version");
            server = build_settings::kOtaHostProd;
            break;
        case Choice::Staging:
            PrintW("OTA Unstable version");
            server = build_settings::kOtaHostStage;
            break;
        case Choice::Custom:
            PrintW("Custom OTA server");
            if (chosen->customLine == CustomLine::NoUrlKey) PrintE("URL= not found in custom ota config line");
            if (chosen->customLine == CustomLine::Empty) PrintE("Custom OTA server URL is empty");
            if (chosen->customLine == CustomLine::NotAHost) PrintE("Custom OTA server URL is not a host name, ignored");
            if (!chosen->host.empty()) PrintE("Set URL: %s", chosen->host.c_str());
            // The host may still be empty after the errors logged above; the emptiness test below
            // then keeps the current address.
            server = chosen->host;
            break;
        case Choice::Unknown: break;
    }
    if (server.empty()) {
        PrintW("Use default OTA server address %s", getOtaServerAddress().c_str());
        return false;
    }
    // Any server but production is checked more often; only the staging
    // choice says so in the log.
    if (chosen->choice != Choice::Production) mRequestInterval = kStagingRequestInterval;
    if (chosen->choice == Choice::Staging) PrintW("Change request interval to %d seconds", kStagingRequestInterval);
    PrintW("OTA server address: %s", server.c_str());
    setOtaServerAddress(server);
    return true;
}

void VKTUpgradeService::setOtaServerAddress(const std::string& address) {
    // Ignoring an empty value means the address, once set, never becomes empty again.
    if (address.empty()) {
        PrintW("Ota server address is empty.");
        return;
    }
    {
        // Under mServerMutex because the cloud hook and the loop thread both read the address.
        std::lock_guard<std::mutex> lock(mServerMutex);
        mOtaServerAddress = address;
    }
    PrintW("Set ota server address: %s", SimpleWeb::printableText(address, 256).c_str());
}

std::string VKTUpgradeService::getOtaServerAddress() {
    std::lock_guard<std::mutex> lock(mServerMutex);
    return mOtaServerAddress;
}

FirmwareReply VKTUpgradeService::lastReply() {
    // A copy is returned, so callers read the reply without holding the lock.
    std::lock_guard<std::mutex> lock(mReplyMutex);
    return mReply;
}

void VKTUpgradeService::startService() {
    // Under mLifecycleMutex so a start and a stop cannot interleave.
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    if (mRunning) {
        PrintW("upgrade service already running");
        return;
    }
    // A stop made from the loop thread itself skipped its join; the old thread is joined here,
    // because assigning to a joinable std::thread terminates the process.
    if (mThread.joinable()) mThread.join();
    // Set before the thread starts so run's loop condition holds from its first pass.
    mRunning = true;
    PrintI("Start upgrade service.");
    PrintI("Current version: %s %s", kFirmwareVersion, env_.ownReleaseType.c_str());
    if (getOtaServerAddress().empty()) {
        PrintI("Ota server address is empty, use default address.");
        setOtaServerAddress(build_settings::kOtaHostProd);
    }
    PrintI("ota server address: %s", SimpleWeb::printableText(getOtaServerAddress(), 256).c_str());
    // Counted from here, before the Wi-Fi listener can zero it: the first
    // connection may be reported before the loop thread runs, and it is
    // reported only once as the first.
    mCountdown = mRequestInterval.load();
    // initListeners is guarded by mListening, so a restart does not add the listeners twice.
    initListeners();
    // The system dump and the cloud link, on the floors below, show these.
    VktSystemDump::setFirmwareVersionProvider(&VKTUpgradeService::getFirmwareVersion);
    cloud_hooks::UpgradeHooks hooks;
    hooks.getFirmwareVersion = &VKTUpgradeService::getFirmwareVersion;
    hooks.getOtaServerAddress = [this] { return getOtaServerAddress(); };
    cloud_hooks::installUpgradeHooks(std::move(hooks));
    mHooksInstalled = true;
    // Started last, once the address, listeners and hooks are in place.
    mThread = std::thread([this] { run(); });
}

void VKTUpgradeService::stopService() {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    // exchange clears the flag and reports the old value, so a second stop logs nothing; run's
    // loop condition then fails.
    bool wasRunning = mRunning.exchange(false);
    // A thread cannot join itself, so a stop from inside the loop leaves the join to a later start
    // or stop.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
    if (wasRunning) PrintI("upgrade service stopped");
}

void VKTUpgradeService::initListeners() {
    std::lock_guard<std::mutex> lock(mListenMutex);
    if (mListening) return;
    mListening = true;
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    center->addListener(this, "start_fw_update",
                        mLink.bind<>([](VKTUpgradeService& self) { self.onStartFwUpdate(); }));
    center->addListener(this, "MEVENT_WIFI_CONNECTED",
                        mLink.bind<bool>([](VKTUpgradeService& self, bool connected) { self.onWifiConnected(connected); }));
}

void VKTUpgradeService::onStartFwUpdate() {
    PrintW("!!!!! START FW UPDATE !!!!!");
    // Makes every later tick due and makes checkCanUpgrade accept any parseable server version.
    mStartFwUpdate = true;
}

void VKTUpgradeService::onWifiConnected(bool connected) {
    std::lock_guard<std::mutex> lock(mWifiMutex);
    int event = connected ? 1 : 0;
    int known = mWiFiConnected ? 1 : 0;
    // Logs only when the event or the known state changes, so repeated identical reports stay
    // quiet.
    if (event != mLastWifiEvent || known != mLastWifiConnected) {
        PrintI("WiFi connect state: %d, mWiFiConnected: %d", event, known);
        mLastWifiEvent = event;
        mLastWifiConnected = known;
    }
    // mWiFiConnected only ever becomes true here, so only the first connection restarts the
    // countdown.
    if (connected && !mWiFiConnected) {
        mWiFiConnected = true;
        StartCheckFwUpdate();
    }
}

void VKTUpgradeService::StartCheckFwUpdate() {
    PrintI("Reset request interval timer, and check if can upgrade immediately");
    // The next tick sees zero and runs a regular check if it is daytime.
    mCountdown = 0;
}

bool VKTUpgradeService::checkDayTimeInterval() {
    int hour = env_.localHour();
    PrintI("Current hour: %d", hour);
    // Hours 8 to 19 inclusive, that is 08:00 to 19:59 local time.
    if (hour >= 8 && hour <= 19) {
        PrintI("Within daytime upgrade interval");
        return true;
    }
    PrintI("Outside daytime upgrade interval");
    return false;
}

void VKTUpgradeService::run() {
    toolkit::setThreadName("upgrade_service");
    while (mRunning) {
        runOnce();
        platform::sleepWhile(mRunning, env_.tick);
    }
}

// Every exception is caught so one failing tick cannot end the loop thread.
void VKTUpgradeService::runOnce() {
    try {
        // The Wi-Fi listener may zero the countdown meanwhile: that must win.
        int32_t left = mCountdown.load();
        // Example: 36000 becomes 35985. A failed compare reloads left; if the listener zeroed the
        // countdown meanwhile, left becomes 0, the loop stops and the zero stays. Values below 15
        // are left as they are.
        while (left > kTickSeconds - 1 && !mCountdown.compare_exchange_weak(left, left - kTickSeconds)) {
        }
        // The hour is asked only when a regular check is due.
        bool due = (mCountdown == 0 && checkDayTimeInterval()) || mStartFwUpdate || mUpgradePending;
        if (!due) return;
        // Reset before the work, so a failed query waits a full interval before the next regular
        // check.
        mCountdown = mRequestInterval.load();
        // Once a package is ready the query is skipped and the stored reply is used again.
        if (!mPackageReady) {
            PrintW("query ota firmware info");
            queryOtaFirmwareInfo();
        }
        std::string version = lastReply().lastVersion;
        // The version is empty until a reply has been stored; the upgrade decision is made again
        // before both downloading and installing.
        if (version.empty() || !checkCanUpgrade(version)) return;
        auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
        // mUpgradePending keeps each tick due, so the tick after a verified download reaches this
        // branch.
        if (mPackageReady) {
            PrintW("Start upgrade");
            center->emit("ota_fw_upgrade_start");
            doUpgrade();
        } else {
            PrintW("Download ota package");
            center->emit("ota_fw_download_start");
            downloadOtaPackage();
        }
    } catch (...) {
        PrintW("upgrade service failed");
    }
}

void VKTUpgradeService::queryOtaFirmwareInfo() {
    // Up to three attempts in a row with no pause; if all fail, the earlier reply stays in place.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            queryOnce();
            return;
        } catch (const std::system_error& e) {
            PrintI("catch exception: %s", e.what());
        } catch (const std::invalid_argument& e) {
            PrintE("json exception: %s", e.what());
        } catch (...) {
            PrintI("catch upgrade json exception");
        }
    }
}

void VKTUpgradeService::queryOnce() {
    auto& config = env_.config();
    // An MD5 of the fingerprint or the serial number identifies the camera; the fingerprint is
    // used while the OTP is not burned.
    std::string identity = env_.isOtpNotBurned() ? config.getHttpFingerPrint() : env_.getCameraSN();
    SimpleWeb::CaseInsensitiveMultimap header;
    header.emplace("User-Agent", kUserAgent);
    header.emplace("X-Camera-Token", config.getHttpToken());
    header.emplace("X-Camera-Fingerprint", toolkit::md5Hex(identity));
    header.emplace("X-Camera-FW-Version", kFirmwareVersion);

    SimpleWeb::Client client(getOtaServerAddress(), true);
    client.config.timeout = 6;
    client.config.connect_timeout = 6;
    client.config.max_response_size = kMaxHeldBody;
    auto response = client.request("GET", kQueryPath, "", header);

    // One redirect is followed, on a new client and without the camera's
    // headers: the token stays with the update server.
    std::unique_ptr<SimpleWeb::Client> redirected;
    // Only a 301 is followed; any other status goes straight to parsing.
    if (toolkit::startsWith(response->status_code, "301")) {
        auto field = response->header.find("Location");
        std::string location = field != response->header.end() ? field->second : std::string();
        std::string host, path;
        splitUrl(location, host, path);
        // Without a host the path is dropped too, and the 301 response itself is parsed below.
        if (host.empty()) path.clear();
        PrintI("redirect host: %s path: %s", SimpleWeb::printableText(host, 256).c_str(),
               SimpleWeb::printableText(withoutQuery(path), 256).c_str());
        if (!host.empty()) {
            // Held in a pointer outside this block so the client outlives the response whose
            // content is read below.
            redirected = std::make_unique<SimpleWeb::Client>(host, true);
            redirected->config.timeout = 3;
            redirected->config.connect_timeout = 3;
            redirected->config.max_response_size = kMaxHeldBody;
            response = redirected->request("GET", path);
        }
    }

    PrintI("status: %s", SimpleWeb::printableText(response->status_code, 128).c_str());
    FirmwareReply reply;
    std::string error;
    // An unusable reply throws, and queryOtaFirmwareInfo catches it; mReply then keeps its earlier
    // value.
    if (!parseFirmwareReply(response->content.string(), reply, error)) throw std::invalid_argument(error);
    // Field by field: the package link may be signed in its query string.
    PrintI("Data: last_version=%s file=%s sha1sum=%s last_release_type=%s force_upgrade=%d",
           SimpleWeb::printableText(reply.lastVersion, 64).c_str(),
           SimpleWeb::printableText(withoutQuery(reply.packageUrl), 256).c_str(),
           SimpleWeb::printableText(reply.packageSha1, 64).c_str(),
           SimpleWeb::printableText(reply.releaseType, 64).c_str(), reply.forceUpgrade ? 1 : 0);
    std::lock_guard<std::mutex> lock(mReplyMutex);
    mReply = std::move(reply);
}

bool VKTUpgradeService::checkCanUpgrade(const std::string& serverVersion) {
    // The first call after boot spends this flag, even when the server version then fails to
    // parse.
    bool firstAfterBoot = !mFirstCheckDone;
    FirmwareReply reply = lastReply();
    if (firstAfterBoot) {
        mFirstCheckDone = true;
        PrintI("First OTA check after boot. force_upgrade: %d", reply.forceUpgrade ? 1 : 0);
    }
    FirmwareVersion server, own;
    // An unparseable server version means no upgrade.
    if (!parseFirmwareVersion(serverVersion, server)) return false;
    parseFirmwareVersion(kFirmwareVersion, own);
    PrintI("OTA FW: %d.%d.%d %s cur: %d.%d.%d %s", server.major, server.minor, server.patch,
           SimpleWeb::printableText(reply.releaseType, 64).c_str(), own.major, own.minor, own.patch,
           env_.ownReleaseType.c_str());
    bool result;
    // A manual request skips both the version comparison and the first-boot rule.
    if (mStartFwUpdate) {
        PrintI("Start upgrade FW now! Force upgrade");
        result = true;
    } else {
        PrintI("Check upgrade FW");
        bool wanted = false;
        // Example: 3.2.0 against 3.1.4 is wanted; with equal numbers the release types decide
        // below.
        int order = compareVersions(server, own);
        if (order != 0) {
            wanted = order > 0;
        } else {
            ReleaseType ownRelease = parseReleaseType(env_.ownReleaseType);
            // Example: own "rc-2" and a server reply with no release type means the final release
            // of the same version, which is wanted.
            if (ownRelease.name == "rc" && reply.releaseType.empty()) {
                PrintI("Current is RC, OTA is final. Allow upgrade.");
                wanted = true;
            } else if (reply.releaseType.empty() || env_.ownReleaseType.empty()) {
                PrintI("Release type is empty. Skip check");
            } else {
                PrintI("OTA release type: %s current release type: %s",
                       SimpleWeb::printableText(reply.releaseType, 64).c_str(), env_.ownReleaseType.c_str());
                ReleaseType serverRelease = parseReleaseType(reply.releaseType);
                // Example: server "rc-3" against own "rc-2" compares 3 > 2, so it is wanted; only
                // the numbers are compared, not the names.
                wanted = serverRelease.number > ownRelease.number;
                PrintI(wanted ? "OTA release type %s-%d > %s-%d" : "OTA release type %s-%d <= %s-%d. No upgrade needed",
                       SimpleWeb::printableText(serverRelease.name, 16).c_str(), serverRelease.number,
                       ownRelease.name.c_str(), ownRelease.number);
            }
        }
        // On the first check after boot a newer version is taken only when the server forces it.
        if (wanted && firstAfterBoot && !reply.forceUpgrade) {
            PrintI("Skip force auto upgrade. ret: %d, force_upgrade: %d, isFirstOtaCheckAfterBoot: %d", 1, 0, 1);
            result = false;
        } else {
            PrintI("Force auto upgrade. ret: %d, force_upgrade: %d, isFirstOtaCheckAfterBoot: %d", wanted ? 1 : 0,
                   reply.forceUpgrade ? 1 : 0, firstAfterBoot ? 1 : 0);
            result = wanted;
        }
    }
    PrintI("ret: %d", result ? 1 : 0);
    return result;
}

void VKTUpgradeService::downloadOtaPackage() {
    FirmwareReply reply = lastReply();
    std::string host, path;
    splitUrl(reply.packageUrl, host, path);
    PrintI("download host: %s path: %s", SimpleWeb::printableText(host, 256).c_str(),
           SimpleWeb::printableText(withoutQuery(path), 256).c_str());
    // No host: returns without the failure notice and without touching the file.
    if (host.empty()) return;

    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    if (!isSha1Hex(reply.packageSha1)) {
        // Nothing downloaded could ever match it.
        PrintE("sha1sum of the reply is not 40 lower-case hex digits: no download");
        center->emit("ota_fw_download_failed");
        return;
    }

    std::string packagePath = platform::boardPath(kPackagePath);
    toolkit::createParentDirs(packagePath);
    SimpleWeb::Client client(host, true);
    client.config.connect_timeout = 3;
    // No overall time limit is set here; a silent transfer is ended by the watchdog's stall
    // timeout.
    client.config.timeout = 0;
    client.config.max_response_size = kMaxHeldBody;

    auto& clock = platform::clock();
    std::shared_ptr<Transfer> transfer;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A fresh Transfer for each attempt; the handler's copy of the shared_ptr keeps it alive
        // while the loop may still call it.
        transfer = std::make_shared<Transfer>();
        // O_TRUNC starts each attempt from an empty file; if the file cannot be opened, no further
        // attempt is made.
        transfer->fd = ::open(packagePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (transfer->fd < 0) {
            PrintE("can't open %s for writing", kPackagePath);
            break;
        }
        transfer->lastProgress = clock.steadyNow();
        DownloadWatchdog watchdog(client, *transfer, mRunning, env_.stallTimeout);
        bool completed = false;
        try {
            client.request(
                "GET", path, "", SimpleWeb::CaseInsensitiveMultimap(),
                [this, transfer, &client, &watchdog](std::shared_ptr<SimpleWeb::ClientBase::Response> response,
                                                     const SimpleWeb::error_code& ec) {
                    Transfer& t = *transfer;
                    t.lastProgress = platform::clock().steadyNow();
                    std::size_t available = response->content.size();
                    if (ec) {
                        if (!t.endedHere()) {
                            PrintE("response error: ");
                            PrintE("%s:%d", ec.message().c_str(), ec.value());
                        }
                        t.error = ec;
                    } else if (!toolkit::startsWith(response->status_code, "200")) {
                        if (!t.statusLogged) {
                            t.statusLogged = true;
                            PrintI("Status: %s", SimpleWeb::printableText(response->status_code, 128).c_str());
                            SimpleWeb::logResponseHeaders(response->header);
                        }
                    } else {
                        t.status200 = true;
                        // Records whether the header is present, since content_length alone cannot
                        // tell a missing length apart from zero.
                        t.hasLength = response->header.find("Content-Length") != response->header.end();
                        t.length = response->content_length;
                        if (++t.part == 15) {
                            t.part = 0;
                            PrintI("content_length: %llu read_total: %llu stream_size: %zu",
                                   static_cast<unsigned long long>(response->content_length),
                                   static_cast<unsigned long long>(response->read_total), available);
                        }
                        // Drains everything buffered in 64 KiB chunks; once a write fails, the
                        // remaining content is discarded below.
                        while (!t.writeFailed && response->content.size() > 0) {
                            response->content.read(t.piece.data(), static_cast<std::streamsize>(t.piece.size()));
                            auto n = static_cast<std::size_t>(response->content.gcount());
                            if (n == 0) break;
                            if (writeAll(t.fd, t.piece.data(), n)) {
                                t.written += n;
                            } else {
                                t.writeFailed = true;
                                PrintE("write to %s failed: %s", kPackagePath, std::strerror(errno));
                            }
                        }
                    }
                    // The piece has been taken (or is not wanted).
                    response->content.ignore(static_cast<std::streamsize>(response->content.size()));
                    // Pieces of a body of known length come with the error code clear
                    // until the last; every other form calls back once, at its end.
                    if (ec || !response->header.count("Content-Length") ||
                        response->read_total >= response->content_length)
                        t.finished = true;
                    // The stop flag is also checked on every piece, not only at the watchdog's
                    // wakeups.
                    if (!t.endedHere() && !mRunning) t.stopped = true;
                    if (t.finished || t.endedHere()) watchdog.stop();
                    // The request then ends with operation_aborted, and the
                    // loop runs out of work.
                    if (!t.finished && t.endedHere()) client.cancel();
                },
                true);
            // Started only after the request, because the timer needs the io_service that the
            // request creates.
            watchdog.start();
            client.io_service->run();
            // Means only that the loop returned without throwing, not that the download is whole.
            completed = true;
        } catch (const std::system_error& e) {
            PrintI("catch exception: %s", e.what());
        } catch (...) {
        }
        // However the attempt ended, nothing of it stays in the loop: no wait of
        // the watchdog, no step of the request.
        watchdog.stop();
        client.cancel();
        if (client.io_service) {
            try {
                // restart lets run work again after it stopped; running it drains the cancelled
                // handlers, and the second restart readies the loop for the next attempt.
                client.io_service->restart();
                client.io_service->run();
                client.io_service->restart();
            } catch (...) {
            }
        }
        // A completed run ends the attempts even when the download is incomplete; only an
        // exception leads to a retry.
        if (completed) break;
        if (transfer->fd >= 0) ::close(transfer->fd);
        transfer.reset();
    }
    if (transfer && transfer->fd >= 0) {
        // A failing close counts as a failed write, so the package is not accepted.
        if (::close(transfer->fd) != 0) transfer->writeFailed = true;
        transfer->fd = -1;
    }

    // Whole only when the server said 200 and sent every byte it announced.
    bool whole = transfer && transfer->status200 && !transfer->error && transfer->finished && !transfer->stopped &&
                 !transfer->stalled && !transfer->writeFailed && transfer->hasLength && transfer->length > 0 &&
                 transfer->written == transfer->length;
    if (transfer && transfer->status200 && !whole)
        PrintE("download incomplete: %llu of %llu bytes", static_cast<unsigned long long>(transfer->written),
               static_cast<unsigned long long>(transfer->length));
    // The digest is computed even for an incomplete download, so it appears in the log below.
    std::string digest = toolkit::sha1FromFile(packagePath);
    if (whole && !digest.empty() && digest == reply.packageSha1) {
        mPackageReady = true;
        mUpgradePending = true;
    } else {
        // Any failure deletes the file, so doUpgrade never finds a partial package.
        toolkit::deletePath(packagePath);
        PrintW("download ota package sha1sum error, del package");
        center->emit("ota_fw_download_failed");
    }
    PrintI("download ota package: %s check sha1sum: %s queryinfo sha1sum: %s", kPackagePath, digest.c_str(),
           reply.packageSha1.c_str());
}

bool VKTUpgradeService::packageMatches(std::string& digest) {
    // The digest is returned through the parameter for the caller's log; an expected value that is
    // not valid hex never matches.
    std::string expected = lastReply().packageSha1;
    digest = toolkit::sha1FromFile(platform::boardPath(kPackagePath));
    return isSha1Hex(expected) && digest == expected;
}

void VKTUpgradeService::doUpgrade() {
    PrintI("reboot for upgrade");
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("play_voice", std::string(kUpgradePrompt));
    // Lets the prompt play before the check, the erase and the reboot.
    platform::clock().sleepFor(env_.promptPause);

    // The recovery system installs whatever the file holds: it must still be
    // the package that was verified.
    std::string digest;
    if (!packageMatches(digest)) {
        PrintE("package changed since its check (sha1sum %s): no upgrade", digest.c_str());
        toolkit::deletePath(platform::boardPath(kPackagePath));
        mPackageReady = false;
        mUpgradePending = false;
        NS_ZToolKit::QmNoticeCenter::getInstance()->emit("ota_fw_download_failed");
        return;
    }
    // The flag is written only after a successful erase; if either step fails, the external
    // "reboot recovery" command is used instead.
    if (doEraseMisc() && doWriteUpgradeFlag()) {
        env_.reboot();
    } else {
        env_.rebootRecovery();
    }
}

bool VKTUpgradeService::doEraseMisc() {
    MtdDevice mtd(platform::boardPath(kMiscPartition));
    if (!mtd.open()) {
        PrintE("can't open /dev/mtd3 misc partion");
        return false;
    }
    MtdDevice::Info info;
    // A zero erase size is refused, because the loop below would then never advance.
    if (!mtd.getInfo(info) || info.eraseSize == 0) {
        perror("ioctl(MEMGETINFO) Failure");
        PrintE(" ioctl(MEMGETINFO) failed");
        return false;
    }
    // Example: a 0x40000-byte partition with 0x10000-byte blocks is erased in four calls, at 0,
    // 0x10000, 0x20000 and 0x30000.
    for (uint64_t start = 0; start < info.size; start += info.eraseSize) {
        if (!mtd.erase(start, info.eraseSize)) {
            PrintE(" ioctl(MEMERASE) fauked");
            return false;
        }
    }
    return true;
}

bool VKTUpgradeService::doWriteUpgradeFlag() {
    MtdDevice mtd(platform::boardPath(kMiscPartition));
    if (!mtd.open()) {
        PrintE("can't open /dev/mtd3 misc partion");
        return false;
    }
    // A whole page, padded with the erased value: NAND takes only whole
    // pages, and on NOR the padding leaves the erased bytes as they are.
    MtdDevice::Info info;
    // When the write size is unknown, the page is 1 and only the 14 flag bytes are written.
    std::size_t page = mtd.getInfo(info) && info.writeSize > 0 ? info.writeSize : 1;
    // Rounds up to whole pages: with a 2048-byte page, (14 + 2047) / 2048 * 2048 gives 2048.
    std::size_t length = (sizeof kRecoveryFlag + page - 1) / page * page;
    std::vector<uint8_t> flag(length, 0xFF);
    std::memcpy(flag.data(), kRecoveryFlag, sizeof kRecoveryFlag);
    // The offset lies inside the partition that doEraseMisc has just erased.
    if (!mtd.seek(kRecoveryFlagOffset)) {
        PrintE("lseek offset %d failed\n", static_cast<int>(kRecoveryFlagOffset));
        return false;
    }
    ssize_t written = mtd.write(flag.data(), flag.size());
    if (written < 0) {
        PrintE("Failed to write to MTD device\n");
        return false;
    }
    // A short write counts as a failure, so doUpgrade falls back to the recovery reboot.
    if (static_cast<std::size_t>(written) != flag.size()) {
        PrintE("write occurred, write %d, need write size: %d\n", static_cast<int>(written), static_cast<int>(flag.size()));
        return false;
    }
    return true;
}

}  // namespace NSQmService
}  // namespace RURaDizo
