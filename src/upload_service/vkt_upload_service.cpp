/*
 * Runs a background loop that, once per tick, sends the camera record while it is pending and
 * uploads a JPEG snapshot when its countdown runs out or an upload is owed. Notice-center
 * listeners feed the loop. Cloud commands change the interval, the name and the enable flag. A new
 * QR or a Wi-Fi change asks for a fresh record plus an immediate snapshot, and get_snapshot
 * uploads on the notifying thread. Fields shared by the loop, the listeners and the hooks sit
 * under mMutex, and uploads take turns on mUploadMutex. startService loads the settings, installs
 * the hooks and starts the thread, which registers the remaining listeners and removes all of them
 * when it ends.
 */
#include "vkt_upload_service.h"

#include <resolv.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "Util/digests.h"
#include "Util/logger.h"
#include "Util/qm_fingerprint_generation_tool.h"
#include "Util/util.h"
#include "camera_build_settings.h"
#include "camera_record.h"
#include "cloud_hooks.h"
#include "cloud_messages.h"
#include "event/notice_center.h"
#include "http/client_https.h"
#include "http/http_body.h"
#include "http/response_log.h"
#include "led/vkt_led_indicate.h"
#include "platform/board_path.h"
#include "platform/sleep_while.h"
#include "server_override.h"
#include "vkt_config.h"
#include "vkt_platform_device_service.h"
#include "vkt_system_dump/vkt_system_dump.h"
#include "vkt_upgrade_service.h"

namespace RURaDizo {
namespace NSQmService {

namespace {

constexpr const char* kImageServerCfgFile = "/mnt/sdcard/imgsrv";
constexpr const char* kUserAgent = "Kestrel Camera";
constexpr const char* kWifiSuccessPrompt = "/oem/usr/etc/wifi_success.wav";
// Replies are a short status text; nothing larger is read into memory.
constexpr std::size_t kMaxReplySize = 64 * 1024;

// Each lambda reaches its singleton when it is called, not when the environment is built; tick and
// retryPause keep their defaults of 1 s and 2 s.
VktUploadService::Environment processEnvironment() {
    VktUploadService::Environment env;
    env.getJpegFrame = [](uint8_t* buf, uint32_t capacity) {
        return VktPlatformDeviceService::getInstance().get_jpeg_frame(buf, capacity);
    };
    env.isOtpNotBurned = [] { return VktPlatformDeviceService::getInstance().isOtpNotBurned(); };
    env.getCameraSN = [] { return VktPlatformDeviceService::getInstance().getCameraSN(); };
    env.getCameraModel = [] { return VktPlatformDeviceService::getInstance().getCameraModel(); };
    env.getFirmwareVersion = [] { return VKTUpgradeService::getFirmwareVersion(); };
    env.config = []() -> NSQmTools::QmVktConfig& { return NSQmTools::QmVktConfig::getInstance(); };
    env.getWifiIpv4 = [] { return toolkit::getInterfaceIpv4("wlan0"); };
    env.getWifiMac = [] { return toolkit::getInterfaceMac("wlan0"); };
    env.setLedState = [](int state, int holdSeconds) { NSQmTools::VKTLedIndicate::set_state(state, holdSeconds); };
    env.getSupportedFeatures = [] {
        return ::cloud_messages::supportedFeatures(VktPlatformDeviceService::getInstance().hasMotor());
    };
    return env;
}

// Milliseconds to whole seconds of countdown; never negative.
int32_t countdownOf(int32_t intervalMs) { return std::max<int32_t>(intervalMs, 0) / 1000; }

// res_init rereads the resolver configuration, so lookups after a failed host resolution use the
// current settings.
void reloadResolver() { res_init(); }

}  // namespace

VktUploadService& VktUploadService::getInstance() {
    // The singletons the destructor reaches are made first, so they outlive it.
    toolkit::Logger::getInstance();
    NS_ZToolKit::QmNoticeCenter::getInstance();
    NSQmTools::QmVktConfig::getInstance();
    VktPlatformDeviceService::getInstance();
    // A function-local static is built once, thread-safely, on the first call.
    static VktUploadService instance(processEnvironment());
    return instance;
}

VktUploadService::VktUploadService(Environment env) : env_(std::move(env)) {}

// The hooks and the camera-name provider capture this, so they are withdrawn while mHooksInstalled
// is set; listeners are removed before stopService joins the loop thread.
VktUploadService::~VktUploadService() {
    if (mHooksInstalled) {
        VktSystemDump::setCameraNameProvider(nullptr);
        cloud_hooks::clearUploadHooks();
    }
    mLink.detach();
    mSnapshotLink.detach();
    NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
    stopService();
}

// Returns true only when a server was set: the default for a missing file, or a production,
// staging or non-empty custom host. An empty first line, a failed parse, an Unknown choice or an
// empty custom host return false and keep the current URL.
bool VktUploadService::CheckImageServerCfgFile() {
    using Choice = NSQmTools::ServerOverride::Choice;
    using CustomLine = NSQmTools::ServerOverride::CustomLine;
    auto lines = NSQmTools::readOverrideLines(kImageServerCfgFile);
    if (!lines) {
        PrintE("Image server cfg file does not exist. Set default server");
        SetImageSvcUrl(build_settings::kImageHostProd);
        return true;
    }
    if (lines->line1.empty()) {
        PrintW("imgsrv file is empty");
        return false;
    }
    auto chosen = NSQmTools::parseServerOverride("IMAGE_SRV", lines->line1, lines->line2);
    if (!chosen) return false;

    std::string server;
    switch (chosen->choice) {
        case Choice::Production:
            PrintI("Image server Stable version");
            server = build_settings::kImageHostProd;
            break;
        case Choice::Staging:
            PrintI("Image server Unstable version");
            server = build_settings::kImageHostDev;
            break;
        case Choice::Custom:
            // For Custom, the empty and not-a-host cases are only logged; server takes host either
            // way, and an empty host ends in false below.
            if (chosen->customLine == CustomLine::Empty) PrintE("Custom image server URL is empty");
            if (chosen->customLine == CustomLine::NotAHost) PrintE("Custom image server URL is not a host name, ignored");
            if (!chosen->host.empty()) PrintI("Set URL: %s", chosen->host.c_str());
            server = chosen->host;
            break;
        // server stays empty, so this case returns false with the earlier URL kept.
        case Choice::Unknown: PrintI("Use default image server address %s", GetImageSvcUrl().c_str()); break;
    }
    if (server.empty()) return false;
    PrintI("Image server address: %s", server.c_str());
    return SetImageSvcUrl(server);
}

bool VktUploadService::SetImageSvcUrl(const std::string& url) {
    if (url.empty()) {
        PrintE("Image SVC address is empty");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mImageSvcUrl = url;
    }
    PrintI("Set image SVC address: %s", SimpleWeb::printableText(url, 256).c_str());
    return true;
}

std::string VktUploadService::GetImageSvcUrl() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mImageSvcUrl;
}

void VktUploadService::SetCameraName(const std::string& name) {
    if (name.empty()) {
        PrintE("Camera name is empty!");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCameraName = name;
        // A new name makes the record pending again and clears the retry count, so the next tick
        // sends it at once.
        mCameraInfoPending = true;
        mCameraInfoRetry = 0;
    }
    PrintI("Set camera name: %s", SimpleWeb::printableText(name, 256).c_str());
}

std::string VktUploadService::GetCameraName() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCameraName;
}

// Any new interval re-enables uploads and restarts the countdown. For example, 30000 ms sets the
// count to 30: thirty ticks are skipped and the 31st uploads. A negative value or anything under
// 1000 ms gives 0, so the next tick uploads.
void VktUploadService::SetUploadInterval(int32_t milliseconds) {
    int32_t count;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mUploadDisabled = false;
        mUploadInterval = milliseconds;
        mUploadTimeCount = count = countdownOf(milliseconds);
    }
    // The raw milliseconds are saved outside mMutex, and startService reads them back on the next
    // start.
    env_.config().setSnapshotUploadInterval(milliseconds);
    PrintI("Upload interval updated: %d ms, mUploadTimeCount: %d", milliseconds, count);
}

int32_t VktUploadService::GetUploadInterval() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUploadInterval;
}

bool VktUploadService::IsUploadDisabled() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUploadDisabled;
}

void VktUploadService::SetDisableUploadFlag(bool disabled) {
    PrintI("SetDisableUploadFlag: %d", disabled ? 1 : 0);
    std::lock_guard<std::mutex> lock(mMutex);
    mUploadDisabled = disabled;
}

bool VktUploadService::isCameraInfoPending() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCameraInfoPending;
}

int32_t VktUploadService::uploadTimeCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUploadTimeCount;
}

void VktUploadService::startService() {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    PrintI("start upload service");
    if (mRunning) {
        PrintW("upload service already running");
        return;
    }
    // A stop issued on the loop thread leaves that thread unjoined. It is joined here before
    // mThread is reassigned, because assigning to a joinable std::thread calls std::terminate.
    if (mThread.joinable()) mThread.join();
    mRunning = true;
    if (GetImageSvcUrl().empty()) {
        PrintI("ImageSvcUrl is empty. Set default server address");
        SetImageSvcUrl(build_settings::kImageHostProd);
    }
    {
        std::lock_guard<std::mutex> lock(mListenMutex);
        // mListening keeps these listeners from being added twice; run() clears it when it removes
        // every listener on its way out.
        if (!mListening) {
            mListening = true;
            auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
            center->addListener(this, "get_snapshot", mSnapshotLink.bind<>([](VktUploadService& self) {
                // Every listener checks mRunning first, so notices that arrive after a stop,
                // before the loop removes the listeners, do nothing.
                if (!self.mRunning) return;
                PrintI("Upload new snapshot");
                // The upload runs on the notifying thread, outside the loop; mUploadMutex makes it
                // wait for any upload the loop has under way.
                self.StartUpload();
            }));
            center->addListener(this, "set_snapshot_upload_interval",
                                mLink.bind<int>([](VktUploadService& self, int seconds) {
                                    if (!self.mRunning) return;
                                    PrintI("Change upload interval: %d", seconds);
                                    // Seconds from the cloud: the product in 64 bits, clamped to what
                                    // the setting holds, so a large value cannot wrap negative.
                                    int64_t ms = static_cast<int64_t>(seconds) * 1000;
                                    // For example, 86400 s gives 86,400,000 ms, which is kept;
                                    // 3,000,000 s would be 3e9 ms and becomes 2,147,483,647;
                                    // negative seconds become 0.
                                    ms = std::clamp<int64_t>(ms, 0, std::numeric_limits<int32_t>::max());
                                    self.SetUploadInterval(static_cast<int32_t>(ms));
                                }));
            center->addListener(this, "disable_snapshot_upload", mLink.bind<>([](VktUploadService& self) {
                if (!self.mRunning) return;
                PrintI("Disable snapshot upload");
                self.SetDisableUploadFlag(true);
            }));
            center->addListener(this, "enable_snapshot_upload", mLink.bind<>([](VktUploadService& self) {
                if (!self.mRunning) return;
                PrintI("Enable snapshot upload");
                self.SetDisableUploadFlag(false);
            }));
            center->addListener(this, "set_camera_name",
                                mLink.bind<std::string>([](VktUploadService& self, std::string name) {
                                    if (!self.mRunning) return;
                                    PrintI("Change camera name: %s", SimpleWeb::printableText(name, 256).c_str());
                                    self.SetCameraName(name);
                                    // The name is also saved, so the reload in startService finds
                                    // it after a restart.
                                    self.env_.config().setCameraName(name);
                                }));
        }
    }
    // The system dump and the cloud link's status, on the floors below, show
    // what this service keeps.
    VktSystemDump::setCameraNameProvider([this] { return GetCameraName(); });
    cloud_hooks::UploadHooks hooks;
    hooks.getUploadIntervalMs = [this] { return static_cast<int>(GetUploadInterval()); };
    hooks.isUploadDisabled = [this] { return IsUploadDisabled(); };
    hooks.getCameraName = [this] { return GetCameraName(); };
    hooks.getImageSvcUrl = [this] { return GetImageSvcUrl(); };
    cloud_hooks::installUploadHooks(std::move(hooks));
    mHooksInstalled = true;
    // At each start the saved settings replace the interval and the name held in memory; run()
    // then sets the countdown from that interval.
    auto& config = env_.config();
    int32_t interval = config.getSnapshotUploadInterval();
    std::string name = config.getCameraName();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mUploadInterval = interval;
        mCameraName = name;
    }
    // The thread starts only after every field it reads has been set.
    mThread = std::thread([this] { run(); });
}

void VktUploadService::stopService() {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    // Clearing mRunning makes the loop leave at its next check. The join is skipped on the loop
    // thread itself, since a thread cannot join itself, and a call when nothing runs only joins a
    // finished thread.
    bool wasRunning = mRunning.exchange(false);
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
    if (wasRunning) PrintI("upload service stopped");
}

void VktUploadService::regSupportInterface() {
    std::lock_guard<std::mutex> lock(mListenMutex);
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    // This only raises mCameraInfoRequest; runOnce turns it into a pending record and an owed
    // upload on the next tick.
    center->addListener(this, "vkt_new_qr", mLink.bind<>([](VktUploadService& self) {
        std::lock_guard<std::mutex> guard(self.mMutex);
        self.mCameraInfoRequest = true;
    }));
    center->addListener(this, "MEVENT_WIFI_CONNECTED",
                        mLink.bind<bool>([](VktUploadService& self, bool connected) { self.onWifiConnected(connected); }));
    mListening = true;
}

void VktUploadService::onWifiConnected(bool connected) {
    std::lock_guard<std::mutex> wifi(mWifiMutex);
    // Any change of state, up or down, asks for a new record and an immediate snapshot.
    // mLastWifiConnected starts false, so the first "connected" counts as a change.
    if (connected != mLastWifiConnected) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCameraInfoRequest = true;
    }
    // The prompt plays only on a down-to-up change.
    if (connected && !mLastWifiConnected) {
        NS_ZToolKit::QmNoticeCenter::getInstance()->emit("play_voice", std::string(kWifiSuccessPrompt));
    }
    // The LED is set on every call, even a repeated state.
    env_.setLedState(connected ? NSQmTools::LED_STATE_WIFI_CONNECTED : NSQmTools::LED_STATE_WIFI_DISCONNECTED, 0);
    mLastWifiConnected = connected;
}

void VktUploadService::run() {
    toolkit::setThreadName("upload_service");
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // On a first start mUploadNow is still true, so the first tick uploads without waiting for
        // this countdown.
        mUploadTimeCount = countdownOf(mUploadInterval);
    }
    regSupportInterface();
    while (mRunning) {
        // A false return from the tick's sleep leaves the loop before another runOnce.
        if (!platform::sleepWhile(mRunning, env_.tick)) break;
        runOnce();
    }
    // Every listener of the service goes with the loop; the next start
    // registers them again.
    std::lock_guard<std::mutex> lock(mListenMutex);
    NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
    mListening = false;
}

void VktUploadService::runOnce() {
    try {
        bool sendRecord = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // A request is turned, in one locked step, into a pending record, an owed snapshot and
            // a zero retry count, so the record goes out on this tick.
            if (mCameraInfoRequest) {
                mCameraInfoRequest = false;
                mCameraInfoPending = true;
                mUploadNow = true;
                mCameraInfoRetry = 0;
            }
            if (mCameraInfoPending) {
                // While the record is pending it is resent every kCameraInfoRetryTicks + 1 ticks.
                // A failed send sets the count to 10, the next ten ticks count it down to 0, and
                // the eleventh sends again.
                if (mCameraInfoRetry > 0)
                    --mCameraInfoRetry;
                else
                    sendRecord = true;
            }
        }
        // The send runs outside mMutex because it waits on the network; a retry is armed only if
        // the record is still pending, since a 200 has cleared the flag.
        if (sendRecord) {
            do_update_camera_attr();
            std::lock_guard<std::mutex> lock(mMutex);
            if (mCameraInfoPending) mCameraInfoRetry = kCameraInfoRetryTicks;
        }

        bool disabled;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // For example, with 10000 ms the count is 10: ten ticks each take one off and return,
            // and the eleventh uploads and reloads 10. An owed upload skips the wait.
            if (mUploadTimeCount >= 1 && !mUploadNow) {
                --mUploadTimeCount;
                return;
            }
            mUploadTimeCount = countdownOf(mUploadInterval);
            disabled = mUploadDisabled;
        }
        if (disabled)
            PrintW("Snapshot upload is disabled");
        else
            do_upload();
        bool stillDue;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            stillDue = mUploadNow;
        }
        // Only the snapshot reply's handler clears mUploadNow, on success and on error alike. With
        // no reply (no token, no frame, or a throw before the request) it stays set, and after
        // retryPause the next tick tries again.
        if (stillDue) platform::sleepWhile(mRunning, env_.retryPause);
    } catch (...) {
        PrintW("upload service catch exception");
    }
}

std::string VktUploadService::cameraId() {
    // Uses the configured HTTP fingerprint while isOtpNotBurned is true, and the camera serial
    // otherwise.
    return env_.isOtpNotBurned() ? env_.config().getHttpFingerPrint() : env_.getCameraSN();
}

void VktUploadService::StartUpload() {
    PrintI("StartUpload called");
    do_upload();
}

void VktUploadService::do_upload() {
    std::lock_guard<std::mutex> upload(mUploadMutex);
    try {
        std::string token = env_.config().getHttpToken();
        if (token.empty()) {
            PrintW("token is empty");
            return;
        }
        if (!mSnapshotBuffer) {
            mSnapshotBuffer = std::shared_ptr<uint8_t[]>(new uint8_t[kSnapshotBufferSize]);
            mBody = std::make_shared<QmHttpBufferBody>();
        }
        uint32_t size = env_.getJpegFrame(mSnapshotBuffer.get(), kSnapshotBufferSize);
        // 0 means no frame, and a size above the buffer's capacity is not sent; in both cases
        // mUploadNow stays set.
        if (size == 0 || size > kSnapshotBufferSize) return;
        mBody->setBody(mSnapshotBuffer, static_cast<int>(size));

        SimpleWeb::Client client(GetImageSvcUrl(), true);
        client.config.timeout = 5;
        client.config.connect_timeout = 5;
        client.config.max_response_size = kMaxReplySize;
        SimpleWeb::CaseInsensitiveMultimap header;
        header.emplace("User-Agent", kUserAgent);
        header.emplace("Token", token);
        // The header carries the MD5 hex of the id, not the id itself.
        header.emplace("Fingerprint", toolkit::md5Hex(cameraId()));
        header.emplace("Content-Type", "image/jpg");

        PrintI("*************request upload image");
        // The handler runs inside io_service->run() below, on this thread, so mUploadNow is
        // cleared before do_upload returns.
        client.request("PUT", "/c/snapshot", mBody, header,
                       [this](std::shared_ptr<SimpleWeb::ClientBase::Response> response, const SimpleWeb::error_code& ec) {
                           if (ec) {
                               PrintE("error: %d %s", ec.value(), ec.message().c_str());
                               // An error message that names the host reloads the resolver
                               // configuration before the next try.
                               if (ec.message().find("Host") != std::string::npos) reloadResolver();
                           } else {
                               std::string status = SimpleWeb::printableText(response->status_code, 128);
                               PrintI("status: %s", status.c_str());
                               SimpleWeb::logResponseHeaders(response->header);
                               PrintI("body info: %s", SimpleWeb::printableText(response->content.string()).c_str());
                               // Only 200 and 204 count as success, but a failure is only logged;
                               // mUploadNow is cleared either way, so a bad status brings no early
                               // retry.
                               if (!toolkit::startsWith(response->status_code, "200") &&
                                   !toolkit::startsWith(response->status_code, "204"))
                                   PrintE("Upload image failed! Status code: %s", status.c_str());
                           }
                           std::lock_guard<std::mutex> lock(mMutex);
                           mUploadNow = false;
                       });
        client.io_service->run();
    } catch (const std::system_error& e) {
        PrintI("catch exception: %s", e.what());
        reloadResolver();
    } catch (...) {
        PrintW("catch exception");
    }
}

void VktUploadService::do_update_camera_attr() {
    try {
        std::string token = env_.config().getHttpToken();
        std::string id = cameraId();
        // Without a token or an id nothing is sent and the record stays pending; the log shows
        // only whether each one is set.
        if (token.empty() || id.empty()) {
            PrintI("token: %s!!! fingerprint: %s!!!", maskSecret(token), maskSecret(id));
            return;
        }
        CameraRecordFields fields;
        fields.cameraId = id;
        fields.firmware = env_.getFirmwareVersion();
        fields.model = env_.getCameraModel();
        fields.name = GetCameraName();
        fields.wifiIpv4 = env_.getWifiIpv4();
        fields.wifiMac = env_.getWifiMac();
        fields.wifiSsid = env_.config().getWifiApSsid();
        fields.features = env_.getSupportedFeatures();
        // A malformed feature list throws here; the catch-all below logs it, and the record stays
        // pending for the next retry.
        nlohmann::json record = buildCameraRecord(fields);
        PrintI("json: %s", cameraRecordLogText(record).c_str());

        SimpleWeb::Client client(GetImageSvcUrl(), true);
        // This request is synchronous: the loop thread waits for the reply, for no longer than
        // these timeouts.
        client.config.timeout = 3;
        client.config.connect_timeout = 3;
        client.config.max_response_size = kMaxReplySize;
        SimpleWeb::CaseInsensitiveMultimap header;
        header.emplace("User-Agent", kUserAgent);
        header.emplace("Token", token);
        header.emplace("Fingerprint", toolkit::md5Hex(id));
        header.emplace("Content-Type", "application/json");

        PrintI("*************request update camera info");
        auto response = client.request(
            "PUT", "/c/info", record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), header);
        // Only 200 clears the pending flag, while a snapshot also accepts 204.
        bool delivered = toolkit::startsWith(response->status_code, "200");
        if (delivered) {
            std::lock_guard<std::mutex> lock(mMutex);
            mCameraInfoPending = false;
        }
        PrintI("status: %s", SimpleWeb::printableText(response->status_code, 128).c_str());
        SimpleWeb::logResponseHeaders(response->header);
        PrintI("body info: %s", SimpleWeb::printableText(response->content.string()).c_str());
        if (!delivered) PrintE("Upload info message failed!");
    } catch (const std::system_error& e) {
        PrintI("catch exception: %s", e.what());
        reloadResolver();
    } catch (...) {
        PrintW("catch exception");
    }
}

}  // namespace NSQmService
}  // namespace RURaDizo
