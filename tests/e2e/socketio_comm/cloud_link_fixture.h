#pragma once

// One cloud link per test, pointed at a fresh Node socket.io peer on
// loopback, over a world of fakes: the token, the status values, the WebRTC
// service and the notice-center listeners that record what the link raised.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korva_socketio_comm.h"
#include "log_capture.h"
#include "node_peer.h"
#include "test_timing.h"

// Events raised through the notice center, as "name:arg,arg", in the order
// they were delivered.
class EventRecorder {
public:
    EventRecorder();
    ~EventRecorder();
    std::vector<std::string> events();
    bool waitFor(const std::string& entry, std::chrono::milliseconds timeout = camera_test::bound(std::chrono::seconds(5)));
    int count(const std::string& entry);
    void clear();

private:
    template <typename... A>
    void listen(const std::string& name);
    void record(std::string entry);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

struct WebRtcCall {
    std::string message;
    int type = 0;
    std::string viewerId;
    KorvaCommunicationService::IceConfigurationData ice;
    KorvaCommunicationService::ClientScopedVideoConfig video;
};

class CloudLinkTest : public ::testing::Test {
protected:
    using json = nlohmann::json;

    void SetUp() override;
    void TearDown() override;

    // The environment of the link; tests change it before makeLink.
    KorvaCommunicationService::Environment env;
    void makeLink();
    // Raises the Wi-Fi edge and waits until the peer has the authentication.
    json connect();

    // The next event `name` the peer receives (decoded), or null.
    json nextEvent(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Emits a protobuf message from the peer; the acknowledgement's arguments
    // (null when none came).
    json emitProto(const std::string& event, const std::string& type, const json& value, bool ack = true);
    json emitRaw(const std::string& event, const json& args, bool ack = true);

    void setToken(const std::string& t);
    std::string token();
    std::vector<WebRtcCall> webrtcCalls();
    bool waitWebRtcCalls(std::size_t n, std::chrono::milliseconds timeout);

    std::string fingerprintMd5;
    std::atomic<bool> limited{false};
    std::atomic<int> storedQuality{6};
    std::string fileList;  // set before use
    cloud_messages::CameraStatus status;

    NodePeer peer;
    std::unique_ptr<KorvaCommunicationService> link;
    std::shared_ptr<test_support::LogCapture> log;
    std::unique_ptr<EventRecorder> raised;

private:
    json emitCommand(json command);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::string token_ = "tok-0123456789abcdef0123456789abcdef0123";
    std::vector<WebRtcCall> calls_;
    int emitId_ = 0;
};
