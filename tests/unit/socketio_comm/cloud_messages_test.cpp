// The cloud link's messages over bytes: string limits, ICE bounds, the
// translations, the acknowledgement reader, the server override file, the
// feature list and the file-list fragments.
#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "board_root.h"
#include "cloud_hooks.h"
#include "cloud_messages.h"
#include "korva_socketio_comm.h"

namespace cm = cloud_messages;
using RURaDizo::NSQmService::ClientScopedVideoConfig;
using RURaDizo::NSQmService::IceConfigurationData;

namespace {

// Protobuf wire format by hand, so tests can build what nanopb would refuse
// to write (over-long strings, explicitly empty ones, many repeats).
std::string varint(uint64_t v) {
    // Little-endian base-128: each byte holds 7 bits, the high bit set while more follow. 300
    // gives 0xAC 0x02; 0 still emits one byte because the loop runs once before testing.
    std::string out;
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        out.push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
    return out;
}
// A varint field: the key is the field number shifted left by 3 with wire type 0, followed by the
// value.
std::string field(int number, uint64_t value) { return varint(static_cast<uint64_t>(number) << 3) + varint(value); }
std::string bytesField(int number, const std::string& bytes) {
    // A length-delimited field (wire type 2): key, byte count, then the bytes; nesting these
    // builds submessages.
    return varint((static_cast<uint64_t>(number) << 3) | 2) + varint(bytes.size()) + bytes;
}

std::string iceUrl(int type, const std::string& host, int port, int transport) {
    // Builds one ICE URL submessage with type, host, port and transport as fields 1 to 4.
    return field(1, type) + bytesField(2, host) + field(3, port) + field(4, transport);
}

}  // namespace

TEST(CloudMessages, RequestIdLimits) {
    struct Case {
        std::size_t length;
        bool ok;
    } cases[] = {{1, true}, {127, true}, {128, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Field 1 sets send_status and field 13 carries the request id; ids of 1 to 127 bytes
        // pass, while empty and 128-byte ids refuse the whole trigger.
        auto trigger = cm::decodeTrigger(field(1, 1) + bytesField(13, std::string(c.length, 'r')));
        EXPECT_EQ(trigger.has_value(), c.ok);
        if (trigger) {
            EXPECT_EQ(trigger->requestId.size(), c.length);
            EXPECT_EQ(trigger->fields.send_status, 1u);
        }
    }
}

TEST(CloudMessages, SdpLimitsAndWebRtcFields) {
    for (std::size_t length : {std::size_t(2999), std::size_t(3000)}) {
        SCOPED_TRACE(length);
        // The SDP sits in field 1 of a submessage in field 4; field 2 is the request id and field
        // 5 the type. 2999 bytes pass, 3000 refuse the message.
        std::string msg = bytesField(2, "viewer-1") + bytesField(4, bytesField(1, std::string(length, 's'))) + field(5, 1);
        auto decoded = cm::decodeWebRtcMessage(msg);
        EXPECT_EQ(decoded.has_value(), length == 2999);
        if (decoded) EXPECT_EQ(decoded->sdp.size(), 2999u);
    }
}

TEST(CloudMessages, IceServersReachTheRequestFieldForField) {
    // A server holds URLs in field 1, username in field 2 and credential in field 3; the ICE
    // config holds servers in field 1, transport policy in 2 and ttl in 3.
    std::string server = bytesField(1, iceUrl(2, "turn.example.net", 3478, 2)) +
                         bytesField(1, iceUrl(1, "stun.example.net", 19302, 0)) + bytesField(2, "user-a") +
                         bytesField(3, "secret-b");
    std::string ice = bytesField(1, server) + field(2, 2) + field(3, 600);
    // Video config fields 1 to 5 map in order to video, fps, plan, ttl and scope, as the checks
    // below show.
    std::string video = field(1, 2) + field(2, 15) + field(3, 3) + field(4, 120) + field(5, 1);
    // The ICE config goes in field 8 and the video config in field 9 of the outer message.
    std::string msg = bytesField(1, "tok") + bytesField(2, "viewer-9") + bytesField(4, bytesField(1, "v=0")) +
                      field(5, 1) + field(7, 1) + bytesField(8, ice) + bytesField(9, video);
    auto d = cm::decodeWebRtcMessage(msg);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->requestId, "viewer-9");
    EXPECT_EQ(d->sdp, "v=0");
    EXPECT_EQ(d->type, 1u);
    ASSERT_EQ(d->ice.servers.size(), 1u);
    const auto& s = d->ice.servers[0];
    EXPECT_EQ(s.username, "user-a");
    EXPECT_EQ(s.credential, "secret-b");
    ASSERT_EQ(s.urls.size(), 2u);
    EXPECT_EQ(s.urls[0].type, 2);
    EXPECT_EQ(s.urls[0].host, "turn.example.net");
    EXPECT_EQ(s.urls[0].port, 3478u);
    EXPECT_EQ(s.urls[0].transport, 2);
    EXPECT_EQ(s.urls[1].host, "stun.example.net");
    EXPECT_EQ(d->ice.transportPolicy, 2);
    EXPECT_EQ(d->ice.ttl, 600u);
    EXPECT_EQ(d->video.hasConfig, 1);
    EXPECT_EQ(d->video.video, 2);
    EXPECT_EQ(d->video.fps, 15);
    EXPECT_EQ(d->video.plan, 3);
    EXPECT_EQ(d->video.ttl, 120u);
    EXPECT_EQ(d->video.scope, 1);

    // Without fields 8 and 9 the ICE server list is empty and hasConfig stays 0.
    auto bare = cm::decodeWebRtcMessage(bytesField(2, "v") + field(5, 4));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->ice.servers.empty());
    EXPECT_EQ(bare->video.hasConfig, 0);
}

TEST(CloudMessages, IceServerAndUrlCountsAreBounded) {
    std::string url = bytesField(1, iceUrl(1, "h", 1, 0));
    struct Case {
        std::size_t servers, urls;
        bool ok;
    } cases[] = {{16, 8, true}, {17, 1, false}, {1, 9, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.servers) + "x" + std::to_string(c.urls));
        std::string server;
        for (std::size_t i = 0; i < c.urls; ++i) server += url;
        std::string ice;
        for (std::size_t i = 0; i < c.servers; ++i) ice += bytesField(1, server);
        auto d = cm::decodeWebRtcMessage(bytesField(2, "v") + field(5, 1) + bytesField(8, ice));
        EXPECT_EQ(d.has_value(), c.ok);
    }
}

TEST(CloudMessages, ConfigurationStringsAndPresence) {
    // Camera settings: rotation submessage in field 1 with the angle in its field 2, volume in
    // field 7, job name in field 10.
    std::string settings = bytesField(1, field(1, 1) + field(2, 90)) + field(7, 50) + bytesField(10, "job-7");
    // Outer fields: 3 settings, 4 a submessage whose field 1 is the camera name, 7 the request id,
    // 9 a timelapse submessage with the interval in field 1.
    auto d = cm::decodeConfiguration(bytesField(3, settings) + bytesField(4, bytesField(1, "Porch")) +
                                     bytesField(7, "rq") + bytesField(9, field(1, 30)));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->fields.has_camera_settings);
    EXPECT_TRUE(d->fields.camera_settings.has_rotation);
    EXPECT_EQ(d->fields.camera_settings.rotation.angle, 90u);
    EXPECT_EQ(d->fields.camera_settings.volume, 50u);
    EXPECT_EQ(d->printingJobName, "job-7");
    EXPECT_EQ(d->cameraName, "Porch");
    EXPECT_EQ(d->requestId, "rq");
    EXPECT_TRUE(d->fields.has_timelapse);
    EXPECT_EQ(d->fields.timelapse.interval, 30u);
    EXPECT_FALSE(d->fields.has_video_quality);
    // Fields the camera does not read are skipped, whatever their content.
    EXPECT_TRUE(cm::decodeConfiguration(bytesField(6, std::string(500, 'x')) + bytesField(4, bytesField(2, ""))));
    // A 128-byte camera name is refused, as the request id is; three 0xff bytes never end their
    // varint, so the decode fails.
    EXPECT_FALSE(cm::decodeConfiguration(bytesField(4, bytesField(1, std::string(128, 'n')))));
    EXPECT_FALSE(cm::decodeConfiguration("\xff\xff\xff"));
}

TEST(CloudMessages, Translations) {
    // Unknown protobuf value 9 maps to the same result as 1, and unknown device value 4 maps back
    // to 0.
    EXPECT_EQ(cm::TranslateVideoProtobufToQmRv1106(1), 5);
    EXPECT_EQ(cm::TranslateVideoProtobufToQmRv1106(3), 7);
    EXPECT_EQ(cm::TranslateVideoProtobufToQmRv1106(9), 5);
    EXPECT_EQ(cm::TranslateVideoQmRv1106ToProtobuf(6), 2u);
    EXPECT_EQ(cm::TranslateVideoQmRv1106ToProtobuf(4), 0u);
    EXPECT_EQ(cm::TranslateVideoProtobufToString(3), "FHD");
    EXPECT_EQ(cm::TranslateVideoProtobufToString(7), "UNKNOWN: 7");
    // Pairs of input and expected output: levels 1 to 4 shift up by one, 0 becomes 6 and anything
    // unknown 0.
    int levels[][2] = {{0, 6}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {9, 0}};
    for (auto& l : levels) EXPECT_EQ(cm::TranslateLogLevelToProtobuf(l[0]), static_cast<uint32_t>(l[1]));
}

TEST(CloudMessages, AcknowledgementReader) {
    // Only a list holding the single integer 0 counts as success; an empty list, the string "0"
    // and every other code do not.
    EXPECT_FALSE(cm::HandleSocketIoAck(sio::message::list()));
    EXPECT_FALSE(cm::HandleSocketIoAck(sio::message::list("0")));
    EXPECT_TRUE(cm::HandleSocketIoAck(sio::message::list(sio::int_message::create(0))));
    for (int code : {1, 2, 3, 4, 1000, 77}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(cm::HandleSocketIoAck(sio::message::list(sio::int_message::create(code))));
    }
}

TEST(CloudMessages, ServerOverrideLines) {
    const std::string prod = "prod.example.net", stage = "stage.example.net";
    // line2 is the optional second line of the override file; host is the expected result, nullopt
    // when the file must be ignored.
    struct Case {
        const char* line1;
        std::optional<std::string> line2;
        std::optional<std::string> host;
    } cases[] = {
        {"SIO_SRV=prod", std::nullopt, prod},
        {"SIO_SRV=stable", std::nullopt, prod},
        {"SIO_SRV=dev", std::nullopt, stage},
        {"SIO_SRV=unstable", std::nullopt, stage},
        {"SIO_SRV=STAGE", std::nullopt, stage},
        {"SIO_SRV=stage\r", std::nullopt, std::nullopt},  // CRLF file: the value is unknown
        {"xx SIO_SRV=custom", std::string("URL=Cloud.Local:8443"), std::string("cloud.local:8443")},
        {"SIO_SRV=custom", std::string("URL=cloud.local\r"), std::nullopt},
        {"SIO_SRV=custom", std::string("URL=cloud.local/evil?x"), std::nullopt},
        {"SIO_SRV=custom", std::string("URL=cloud.local:70000"), std::nullopt},
        {"SIO_SRV=custom", std::string("URL="), std::nullopt},
        {"SIO_SRV=custom", std::string("HOST=a"), std::nullopt},
        {"SIO_SRV=custom", std::nullopt, std::nullopt},
        {"SIO_SRV=other", std::nullopt, std::nullopt},
        {"URL=x", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line1) + " / " + c.line2.value_or("(none)"));
        // "prod" and "stable" pick the production host, "dev", "unstable" and "STAGE" the staging
        // one, with case ignored. "custom" needs a URL= second line holding host[:port],
        // lowercased; a path, a port over 65535, an empty value, a trailing \r or a missing line
        // give nullopt. The key may follow other text on the first line.
        EXPECT_EQ(cm::chooseSioServer(c.line1, c.line2, prod, stage), c.host);
    }
}

TEST(CloudMessages, ServerOverrideFileKeepsOrReplacesTheServer) {
    test_support::BoardRoot root;
    KorvaCommunicationService::Environment env;
    env.prodHost = "prod.example.net";
    env.stageHost = "stage.example.net";
    env.closeWait = env.stopSettle = std::chrono::milliseconds(0);
    KorvaCommunicationService link(env);
    // The URL is set before each check so the result shows whether the check kept it or replaced
    // it.
    link.SetSioServerUrl("before.example.net");
    EXPECT_FALSE(link.CheckSioServerCfgFile());  // no file: production
    EXPECT_EQ(link.GetSioServerUrl(), "prod.example.net");
    // The override file is written through root at the path the service checks.
    root.write("/mnt/sdcard/siosrv", "SIO_SRV=custom\r\nURL=cloud.local:8443\r\n");
    link.SetSioServerUrl("before.example.net");
    EXPECT_FALSE(link.CheckSioServerCfgFile());  // CRLF: the value is "custom\r"
    EXPECT_EQ(link.GetSioServerUrl(), "before.example.net");
    root.write("/mnt/sdcard/siosrv", "SIO_SRV=custom\nURL=cloud.local:8443\n");
    // With LF line ends the custom host is taken and the check reports true.
    EXPECT_TRUE(link.CheckSioServerCfgFile());
    EXPECT_EQ(link.GetSioServerUrl(), "cloud.local:8443");
    // A single line without a trailing newline is also read.
    root.write("/mnt/sdcard/siosrv", "SIO_SRV=dev");
    EXPECT_TRUE(link.CheckSioServerCfgFile());
    EXPECT_EQ(link.GetSioServerUrl(), "stage.example.net");
}

TEST(CloudMessages, FeatureList) {
    for (bool motor : {false, true}) {
        SCOPED_TRACE(motor);
        std::string json = cm::featuresJson(cm::supportedFeatures(motor));
        // The motor adds ",\"RotationX\",\"RotationZ\"", 24 bytes, which is the gap between 294
        // and 318.
        EXPECT_EQ(json.size(), motor ? 318u : 294u);
        EXPECT_EQ(json.find(' '), std::string::npos);
        EXPECT_EQ(json.find("\"RotationX\",\"RotationZ\"") != std::string::npos, motor);
        EXPECT_EQ(json.substr(0, 29), "[\"SocketCom\",\"UploadInterval\"");
        EXPECT_EQ(json.substr(json.size() - 17), "\"trigger_scheme\"]");
    }
}

TEST(CloudMessages, FileListFragments) {
    // 40-character token, 36-character request id: overhead 93, pieces of 931.
    struct Case {
        std::size_t length;
        std::vector<std::string> heads;
        std::size_t lastPiece;
    } cases[] = {{931, {"1;1\n"}, 931}, {932, {"1;2\n", "2;2\n"}, 1}, {1862, {"1;2\n", "2;2\n"}, 931}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Each fragment starts with a 4-byte "index;count\n" head; 932 bytes need two pieces, the
        // second holding 1 byte, while 1862 is exactly two full pieces of 931.
        auto fragments = cm::fragmentFileList(std::string(c.length, 'f'), 40, 36);
        ASSERT_EQ(fragments.size(), c.heads.size());
        for (std::size_t i = 0; i < fragments.size(); ++i) EXPECT_EQ(fragments[i].substr(0, 4), c.heads[i]);
        EXPECT_EQ(fragments.back().size() - 4, c.lastPiece);
    }
    // An empty list gives no fragments at all.
    EXPECT_TRUE(cm::fragmentFileList("", 40, 36).empty());
    // A token that leaves no room is refused, not divided by zero.
    EXPECT_TRUE(cm::fragmentFileList("a,b", 1000, 7).empty());
    // The cases fit 17 bytes of overhead beyond token and id in a 1024-byte budget: 1000 + 6 + 17
    // leaves 1 byte, so "a,b" gives 3 pieces, and with 7 nothing is left.
    EXPECT_EQ(cm::fragmentFileList("a,b", 1000, 6).size(), 3u);
    // Every occurrence of the suffix is removed, not only the first.
    EXPECT_EQ(cm::EraseAll("a.avi,b.avi,c", ".avi"), "a,b,c");
}

TEST(CloudMessages, BackoffGrowsToTwentyOneSteps) {
    struct Case {
        uint8_t before, after;
        unsigned lo, hi;
    } cases[] = {{0, 1, 60, 80}, {1, 2, 120, 160}, {20, 21, 1260, 1680}, {21, 21, 1260, 1680}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        // The count rises by one up to 21 and stays there; the window is 60 to 80 seconds per
        // step, so 21 gives 1260 to 1680.
        auto step = cm::nextBackoff(c.before);
        EXPECT_EQ(step.count, c.after);
        EXPECT_EQ(step.minSeconds, c.lo);
        EXPECT_EQ(step.maxSeconds, c.hi);
    }
    for (int i = 0; i < 200; ++i) {
        // The bounds are passed high first, and the result must still fall between 60 and 80.
        uint16_t v = KorvaCommunicationService::getRandomRange(80, 60);
        ASSERT_TRUE(v >= 60 && v <= 80) << v;
    }
}

TEST(CloudMessages, NetworkTextIsEscapedForTheLog) {
    EXPECT_EQ(cm::forLog("req-1"), "req-1");
    // Each control byte, DEL included, becomes \x with two uppercase hex digits, so network text
    // cannot split a log entry into a fake second line.
    EXPECT_EQ(cm::forLog("a\nE fake line\r\x7f"), "a\\x0AE fake line\\x0D\\x7F");
    // A tab counts as a control character; UTF-8 bytes above 0x7f do not.
    EXPECT_TRUE(cm::hasControlCharacter("Desk\tCam"));
    EXPECT_FALSE(cm::hasControlCharacter("Desk Cam \xc3\xa9"));
}

TEST(CloudMessages, StatusOfAnyValidContentIsEncoded) {
    cm::CameraStatus s;
    // Every string is at the 127-byte length that passes elsewhere, so encoding must not fail on
    // content that decoding accepts.
    s.cameraName = std::string(127, 'n');
    s.folderName = std::string(127, 'j');
    s.sdMounted = false;
    s.sdTotal = 99;
    s.sdMode = "UNKNOWN";
    s.fileLogging = false;
    s.logLevel = 1;
    s.videoQuality = 6;
    auto bytes = cm::encodeCameraInfo(s, std::string(127, 't'), std::string(127, 'r'));
    ASSERT_TRUE(bytes);
    EXPECT_GT(bytes->size(), 512u);
}

TEST(CloudMessages, StatusCarriesTheSystemValuesAtFullWidth) {
    cm::CameraStatus s;
    s.ramTotal = UINT64_MAX;  // the getters' error value is reported as it is
    s.ramFree = 5ull << 30;   // beyond 32 bits
    s.ramShared = 1;
    s.ramBuffer = (1ull << 32) + 7;
    s.uptimeSeconds = -1;  // a failed uptime, widened with its sign
    auto bytes = cm::encodeCameraInfo(s, "tok", "");
    ASSERT_TRUE(bytes);
    camera_protocol_CameraInfo info = camera_protocol_CameraInfo_init_zero;
    // The encoded bytes are read back with nanopb to see the widths that actually went on the
    // wire.
    pb_istream_t in = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(bytes->data()), bytes->size());
    ASSERT_TRUE(pb_decode(&in, camera_protocol_CameraInfo_fields, &info));
    ASSERT_TRUE(info.has_system);
    EXPECT_EQ(info.system.ram_total, UINT64_MAX);
    EXPECT_EQ(info.system.ram_free, 5ull << 30);
    EXPECT_EQ(info.system.ram_shared, 1u);
    EXPECT_EQ(info.system.ram_buffer, (1ull << 32) + 7);
    // The signed -1 is widened to 64 bits with its sign, which reads back as all ones.
    EXPECT_EQ(info.system.uptime, UINT64_MAX);
}

TEST(CloudHooks, NeutralWithoutServicesAndCallsWhatIsInstalled) {
    namespace hooks = RURaDizo::NSQmService::cloud_hooks;
    IceConfigurationData ice;
    ClientScopedVideoConfig video;
    // With no hooks installed every call returns a neutral value: 0 or false.
    EXPECT_EQ(hooks::webrtcProcessingMessage("x", 1, "v", ice, video), 0);
    EXPECT_FALSE(hooks::webrtcIsLimitedClientConnected());
    EXPECT_EQ(hooks::webrtcMode(), 0);
    hooks::WebRtcHooks h;
    h.processingMessage = [](const char*, uint8_t type, const char*, const IceConfigurationData&,
                             const ClientScopedVideoConfig&) { return static_cast<int>(type); };
    h.isLimitedClientConnected = [] { return true; };
    hooks::installWebRtcHooks(h);
    // The installed lambda returns the type it receives, proving the arguments reach it.
    EXPECT_EQ(hooks::webrtcProcessingMessage("x", 4, "v", ice, video), 4);
    EXPECT_TRUE(hooks::webrtcIsLimitedClientConnected());
    // A slot left empty in the installed set still answers with its neutral value.
    EXPECT_EQ(hooks::webrtcStatus(), 0);
    hooks::clearWebRtcHooks();
    EXPECT_FALSE(hooks::webrtcIsLimitedClientConnected());
    // After clearing, calls go back to neutral, and the service status reads an empty firmware
    // version.
    EXPECT_EQ(hooks::readServiceStatus().firmwareVersion, "");
}

TEST(CloudHooks, ClearingWaitsForACallUnderWay) {
    namespace hooks = RURaDizo::NSQmService::cloud_hooks;
    // entered signals that the hook is running; finished records that it returned.
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    hooks::WebRtcHooks h;
    h.isLimitedClientConnected = [&] {
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
        return true;
    };
    hooks::installWebRtcHooks(h);
    // The caller runs the hook on its own thread while the main thread clears the hooks once it
    // has started.
    std::thread caller([] { EXPECT_TRUE(hooks::webrtcIsLimitedClientConnected()); });
    entered.get_future().wait();
    // Clearing must block until the running call returns, so finished is already true afterwards.
    hooks::clearWebRtcHooks();
    EXPECT_TRUE(finished) << "the slot was cleared while its call was still running";
    caller.join();
    EXPECT_FALSE(hooks::webrtcIsLimitedClientConnected());
}
