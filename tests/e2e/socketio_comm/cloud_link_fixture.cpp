/*
 * Backs the cloud-link fixture with recorders and fakes. EventRecorder subscribes to a fixed set
 * of notice-center events and stores each delivery as a "name:arg,arg" string under its own mutex,
 * waking any waiter on each record. SetUp fills the link's Environment with lambdas that read
 * fixture fields at call time and record WebRTC calls, then starts the peer. Tests may change env
 * before makeLink builds the service; connect raises the Wi-Fi edge, and emitRaw and emitProto
 * send peer commands tagged with a fresh id and wait for the matching acknowledgement.
 */
#include "cloud_link_fixture.h"

#include <cstdlib>
#include <sstream>

#include "Util/digests.h"
#include "event/notice_center.h"
#include "event_log.h"

using namespace std::chrono;

namespace {

// One overload per argument type a listened event carries; uint8_t goes through std::to_string as
// an integer, so light_control with 3 records "light_control:3", not a control character.
std::string text(uint8_t v) { return std::to_string(v); }
std::string text(uint16_t v) { return std::to_string(v); }
std::string text(int32_t v) { return std::to_string(v); }
std::string text(bool v) { return v ? "true" : "false"; }
// A stream prints six significant digits and drops trailing zeros, so 24.5 becomes "24.5" where
// std::to_string would give "24.500000".
std::string text(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}
std::string text(const std::string& v) { return v; }

// Left-to-right fold that puts a comma before each piece once out is non-empty: (2, 45) gives
// "2,45", and an empty pack gives an empty string.
template <typename... A>
std::string joined(const A&... a) {
    std::string out;
    ((out += (out.empty() ? "" : ",") + text(a)), ...);
    return out;
}

}  // namespace

// The template arguments of each listen call are the parameter types of that event's listener;
// events listened with none are recorded by bare name.
EventRecorder::EventRecorder() {
    for (const char* name : {"get_snapshot", "enable_snapshot_upload", "disable_snapshot_upload", "timelapse_make_video",
                             "timelapse_get_file_list", "reboot_device", "start_fw_update", "start_rtsp_server",
                             "stop_rtsp_server"})
        listen<>(name);
    listen<bool>("enable_timelaps");
    listen<bool>("set_webrtc_mode");
    listen<uint8_t, uint16_t>("motor_controll");
    listen<uint8_t>("light_control");
    listen<uint8_t>("set_volume");
    listen<int32_t>("set_snapshot_upload_interval");
    listen<int32_t>("set_rtsp_server_mode");
    listen<int32_t>("set_timelaps_interval");
    listen<double>("set_timelaps_video_fps");
    listen<std::string>("play_voice");
    listen<std::string>("set_printing_job_name");
    listen<std::string>("set_camera_name");
    listen<uint8_t, bool>("change_video_size");
    listen<bool, uint16_t>("socketio_reconnect");
}

EventRecorder::~EventRecorder() {
    NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
    test_support::EventLog::waitIdle();
}

template <typename... A>
void EventRecorder::listen(const std::string& name) {
    NS_ZToolKit::QmNoticeCenter::getInstance()->addListener(this, name, [this, name](A... a) {
        std::string args = joined(a...);
        record(args.empty() ? name : name + ":" + args);
    });
}

void EventRecorder::record(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(entry));
    cv_.notify_all();
}

std::vector<std::string> EventRecorder::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

int EventRecorder::count(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e == entry;
    return n;
}

// Searches the whole history, not just entries added after the call, so a match recorded earlier
// returns true at once; tests call clear between steps.
bool EventRecorder::waitFor(const std::string& entry, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& e : events_)
            if (e == entry) return true;
        return false;
    });
}

// Waits for EventLog to go idle before clearing, so deliveries from the previous step land before
// the wipe rather than in the next step's list.
void EventRecorder::clear() {
    test_support::EventLog::waitIdle();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

void CloudLinkTest::SetUp() {
    log = std::make_shared<test_support::LogCapture>();
    toolkit::Logger::getInstance().add(log);
    if (std::getenv("CAMERA_TEST_LOG"))
        toolkit::Logger::getInstance().add(std::make_shared<toolkit::ConsoleChannel>("console", toolkit::LTrace));
    raised = std::make_unique<EventRecorder>();
    fingerprintMd5 = toolkit::md5Hex("test-device-print");
    // collectStatus returns these values; StatusCarriesItsSourcesTranslated checks their
    // translated form, e.g. uploadIntervalMs 10000 reported as upload_interval 10.
    status.ssid = "PrinterNet";
    status.irMode = 2;
    status.rtspMode = 3;
    status.rtspRunning = 0;
    status.sdMounted = false;
    status.sdTotal = 1000;
    status.sdMode = "UNKNOWN";
    status.fileLogging = false;
    status.logLevel = 1;
    status.webrtcMode = 1;
    status.uploadIntervalMs = 10000;
    status.firmwareVersion = "3.1.4";

    env.prodHost = "prod.invalid";
    env.stageHost = "stage.invalid";
    // Each lambda reads its field when the link calls it, so setToken, limited and storedQuality
    // take effect even after makeLink.
    env.loadToken = [this] { return token(); };
    env.fingerprint = [this] { return fingerprintMd5; };
    env.storedVideoQuality = [this] { return storedQuality.load(); };
    env.currentEncoderQuality = [] { return 7; };
    env.hasMotor = [] { return false; };
    env.hardwareVersion = [] { return std::string("ZR.1.0.0"); };
    env.firmwareVersion = [] { return std::string("3.1.4"); };
    env.collectStatus = [this] { return status; };
    env.timelapseFileList = [this] { return fileList; };
    env.isLimitedClientConnected = [this] { return limited.load(); };
    // Records every call under mutex_ and wakes waitWebRtcCalls, then returns 1.
    env.processWebRtc = [this](const char* message, uint8_t type, const char* viewerId,
                               const KorvaCommunicationService::IceConfigurationData& ice,
                               const KorvaCommunicationService::ClientScopedVideoConfig& video) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({message, type, viewerId, ice, video});
        cv_.notify_all();
        return 1;
    };
    // Zero delays keep tests fast; a test that needs one, such as a configAckDelay of 2000 ms,
    // sets it before makeLink.
    env.wifiStartDelay = env.restartDelay = env.closeWait = env.stopSettle = milliseconds(0);
    env.configAckDelay = env.fragmentPause = milliseconds(0);
    env.openReconnectDelayMs = 200;
    ASSERT_TRUE(peer.start("localhost"));
}

void CloudLinkTest::TearDown() {
    link.reset();
    raised.reset();
    toolkit::Logger::getInstance().del(log->name());
}

// The service is pointed at the peer's loopback port and stays unconnected until connect raises
// the Wi-Fi edge, which ReportsWhileDisconnectedAreDropped relies on.
void CloudLinkTest::makeLink() {
    link = std::make_unique<KorvaCommunicationService>(env);
    link->SetSioServerUrl("localhost:" + std::to_string(peer.port()));
    link->regEventHandler();
}

CloudLinkTest::json CloudLinkTest::connect() {
    peer.mark();
    NS_ZToolKit::QmNoticeCenter::getInstance()->emit("MEVENT_WIFI_CONNECTED", true);
    return nextEvent("camera_authentication");
}

CloudLinkTest::json CloudLinkTest::nextEvent(const std::string& name, milliseconds timeout) {
    json found;
    if (!peer.waitFor([&](const json& j) { return j.value("ev", "") == "event" && j.value("name", "") == name; },
                      timeout, &found))
        return nullptr;
    return found;
}

CloudLinkTest::json CloudLinkTest::emitRaw(const std::string& event, const json& args, bool ack) {
    return emitCommand({{"cmd", "emit"}, {"name", event}, {"args", args}, {"ack", ack}});
}

CloudLinkTest::json CloudLinkTest::emitProto(const std::string& event, const std::string& type, const json& value,
                                             bool ack) {
    return emitCommand({{"cmd", "emit_proto"}, {"name", event}, {"type", type}, {"value", value}, {"ack", ack}});
}

// Ids run e1, e2, ... per test so each acknowledgement is matched to its own command; without an
// ack the call returns null at once, and an ack missing after the fixed 15 s wait also yields
// null.
CloudLinkTest::json CloudLinkTest::emitCommand(json command) {
    std::string id = "e" + std::to_string(++emitId_);
    command["id"] = id;
    peer.send(command);
    if (!command["ack"].get<bool>()) return nullptr;
    json found;
    if (!peer.waitFor([&](const json& j) { return j.value("ev", "") == "ack" && j.value("id", "") == id; },
                      seconds(15), &found, true))
        return nullptr;
    return found["args"];
}

void CloudLinkTest::setToken(const std::string& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    token_ = t;
}

std::string CloudLinkTest::token() {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_;
}

std::vector<WebRtcCall> CloudLinkTest::webrtcCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

bool CloudLinkTest::waitWebRtcCalls(std::size_t n, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}
