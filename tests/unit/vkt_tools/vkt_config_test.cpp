/*
 * Drives QmVktConfig, the camera's settings store, against a temporary board root. It loads
 * /data/vkt_config.ini, or builds and saves defaults when the file is missing, and it serves typed
 * getters and setters that also write per-key side files. The wifi password and HTTP token are
 * kept AES-128-CBC encrypted in base64, and the INI is saved again when the object is destroyed.
 * The Settings fixture sets the OtpNotBurned query, opens and closes the store, parses the saved
 * file back with QmConfig::parseText, and checks encrypted values with the openssl command-line
 * tool using the build's key and IV.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "Util/digests.h"
#include "camera_build_settings.h"
#include "platform/system_port.h"
#include "settings_fixture.h"
#include "vkt_config.h"
#include "test_timing.h"

using RURaDizo::NSQmTools::QmConfig;
using RURaDizo::NSQmTools::QmIniDocument;
using RURaDizo::NSQmTools::QmVktConfig;
using namespace settings_test;
using namespace std::chrono_literals;

namespace {

// Writes each byte as two lower-case hex digits, stopping at the first zero byte, as openssl's -K
// and -iv options expect; the unsigned cast stops bytes above 0x7f from being sign-extended.
std::string hex(const char* bytes) {
    std::string out;
    char b[3];
    for (const char* p = bytes; *p; ++p) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*p));
        out += b;
    }
    return out;
}

// Polls the predicate every 10 ms until it holds or the limit passes, and returns whether it held;
// tests use it for files the store writes some time after the call.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class Settings : public BoardRootTest {
protected:
    void SetUp() override {
        BoardRootTest::SetUp();
        fs::create_directories(board("/data"));
        // Each test starts with the query reporting a programmed chip, so no fingerprint is made
        // unless a test changes the answer.
        QmVktConfig::setOtpNotBurnedQuery([] { return false; });
    }
    void TearDown() override {
        // The store is destroyed first so that its final save still finds the query and the board
        // root in place.
        config_.reset();
        QmVktConfig::setOtpNotBurnedQuery(nullptr);
        BoardRootTest::TearDown();
    }
    QmVktConfig& open() {
        config_ = std::make_unique<QmVktConfig>();
        return *config_;
    }
    // Writes the file a last time and forgets the object, as at exit.
    void close() { config_.reset(); }
    QmIniDocument onDisk() {
        QmIniDocument doc;
        QmConfig::parseText(doc, readFile(board("/data/vkt_config.ini")));
        return doc;
    }
    void seed(const std::string& iniText) { writeFile(board("/data/vkt_config.ini"), iniText); }
    // What the stock openssl tool makes of a stored encrypted value.
    std::string opensslDecrypt(const std::string& stored) {
        writeFile(root_ / "sealed.b64", stored);
        // With -K and -iv, openssl takes the raw key and IV in hex, and -base64 -A reads the
        // stored value as one base64 line.
        auto r = platform::runProgram({"openssl", "enc", "-d", "-aes-128-cbc", "-K", hex(build_settings::kAesKey),
                                       "-iv", hex(build_settings::kAesIv), "-base64", "-A", "-in",
                                       (root_ / "sealed.b64").string()});
        EXPECT_EQ(0, r.exitStatus) << "openssl could not decrypt " << stored;
        return r.output;
    }
    std::string sideFile(const std::string& name) { return readFile(board("/data/" + name)); }

    std::unique_ptr<QmVktConfig> config_;
};

const char kFull[] =
    "[config]\r\ncamera_name=Lab Cam\r\nir_mode=1\r\nrtsp_server_mode=2\r\nsnapshot_upload_interval=5000\r\n"
    "volume=55\r\nvideo_quality=7\r\nwebrtc_mode=0\r\n";

}  // namespace

TEST_F(Settings, DefaultsOnAnEmptyBoardRoot) {
    // Removing /data leaves nothing to load, so the constructor must build the defaults.
    fs::remove_all(board("/data"));
    open();
    fs::path file = board("/data/vkt_config.ini");
    // The default file may appear only some time after the constructor returns.
    ASSERT_TRUE(waitFor([&] { return fs::exists(file); }, std::chrono::milliseconds(camera_test::bound(2500))));
    std::string bytes = readFile(file);
    QmIniDocument doc = onDisk();
    ASSERT_EQ(1u, doc.count("wifi_ap.pwd"));
    // The stored password must decrypt with the stock openssl tool to the build's default.
    EXPECT_EQ(build_settings::kDefaultWifiPassword, opensslDecrypt(doc["wifi_ap.pwd"]));

    std::string golden = readFile(fs::path(std::getenv("CAMERA_TEST_DATA")) / "settings/vkt_config_defaults.ini");
    const std::string placeholder = "@DEFAULT_PASSWORD_ENCRYPTED@";
    // The placeholder in the golden file is replaced with the stored ciphertext before the
    // byte-for-byte comparison.
    golden.replace(golden.find(placeholder), placeholder.size(), doc["wifi_ap.pwd"]);
    EXPECT_EQ(golden, bytes);
    // Only the owner may read and write the file, which is mode 0600.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(file).permissions() & fs::perms::all);
    EXPECT_EQ(1, log_->count("Load default configuration!"));
    // The default password is never logged in the clear.
    EXPECT_EQ(std::string::npos, log_->all().find(build_settings::kDefaultWifiPassword));

    // Load then save changes no byte, and the defaults do not run again.
    close();
    // Saving a file that was just loaded must rewrite exactly the same bytes.
    EXPECT_EQ(bytes, readFile(file));
    QmVktConfig& again = open();
    // Still one: opening an existing file does not run the defaults again.
    EXPECT_EQ(1, log_->count("Load default configuration!"));
    std::string ssid, pwd;
    again.getWifiApSsidPwd(ssid, pwd);
    EXPECT_EQ("ROZA", ssid);
    EXPECT_EQ(build_settings::kDefaultWifiPassword, pwd);
    close();
    EXPECT_EQ(bytes, readFile(file));
}

TEST_F(Settings, IntegerGettersReadLikeStoi) {
    struct Case {
        const char* stored;  // nullptr: key absent
        int quality;
        bool webrtc;
        bool warned;
    } cases[] = {
        {"7", 7, true, false},       {"7abc", 7, true, false},    {"  -5", -5, true, false},
        {"256", 256, false, false},  {"abc", 6, true, true},      {"99999999999", 6, true, true},
        {nullptr, 6, true, true},
    };
    // The getters parse the way std::stoi does: leading blanks and a sign are accepted and
    // trailing text is ignored. A value with no number, or one out of int range, falls back to
    // quality 6 with one warning. webrtc_mode reads 256 as false, reads 7 and -5 as true, and
    // defaults to true.
    for (const auto& c : cases) {
        std::string ini = "[config]\r\nvolume=40\r\n";
        if (c.stored) ini += std::string("video_quality=") + c.stored + "\r\nwebrtc_mode=" + c.stored + "\r\n";
        seed(ini);
        QmVktConfig& config = open();
        int before = log_->count("VIDEO QUALITY PARSE ERROR, USING DEFAULT");
        EXPECT_EQ(c.quality, config.getVideoQuality()) << (c.stored ? c.stored : "(absent)");
        EXPECT_EQ(c.webrtc, config.getWebRtcMode()) << (c.stored ? c.stored : "(absent)");
        EXPECT_EQ(c.warned ? 1 : 0, log_->count("VIDEO QUALITY PARSE ERROR, USING DEFAULT") - before);
        close();
    }
    // No seeded file triggers the defaults, even when keys are missing.
    EXPECT_EQ(0, log_->count("Load default configuration!"));
}

TEST_F(Settings, SettersStoreOnChangeAndWriteSideFiles) {
    seed(kFull);
    QmVktConfig& config = open();
    EXPECT_EQ(55, config.getVolume());
    // Setting the value already stored writes nothing, so no side file appears.
    config.setVolume(55);
    EXPECT_FALSE(fs::exists(board("/data/config.volume")));
    config.setVolume(40);
    // A side file holds the raw value. Volume is a 4-byte little-endian int, so 40 is 0x28
    // followed by three zero bytes.
    EXPECT_EQ(std::string("\x28\0\0\0", 4), sideFile("config.volume"));
    config.setSnapshotUploadInterval(10000);
    // 10000 is 0x2710, stored low byte first as 0x10 0x27.
    EXPECT_EQ(std::string("\x10\x27\0\0", 4), sideFile("config.snapshot_upload_interval"));
    config.setRtspServerMode(3);
    // The RTSP mode and WebRTC flag take a single byte each.
    EXPECT_EQ("\x03", sideFile("config.rtsp_server_mode"));
    config.setWebRtcMode(true);
    EXPECT_EQ("\x01", sideFile("config.webrtc_mode"));
    config.setIrMode(-2);
    // -2 is stored as its 4-byte two's complement.
    EXPECT_EQ(std::string("\xfe\xff\xff\xff", 4), sideFile("config.ir_mode"));
    config.setVideoQuality(5);
    config.setCameraName("Garage");
    EXPECT_EQ("Garage", sideFile("config.camera_name"));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(board("/data/config.volume")).permissions() & fs::perms::all);
    EXPECT_EQ(1, log_->count("Volume SET: 55"));
    EXPECT_EQ(1, log_->count("Camera Name SET: Garage"));
    close();
    QmIniDocument doc = onDisk();
    // After the final save the INI holds the same values as decimal text.
    EXPECT_EQ("40", doc["config.volume"]);
    EXPECT_EQ("10000", doc["config.snapshot_upload_interval"]);
    EXPECT_EQ("3", doc["config.rtsp_server_mode"]);
    EXPECT_EQ("1", doc["config.webrtc_mode"]);
    EXPECT_EQ("-2", doc["config.ir_mode"]);
    EXPECT_EQ("5", doc["config.video_quality"]);
    EXPECT_EQ("Garage", doc["config.camera_name"]);
}

TEST_F(Settings, ZeroIsStoredWhenTheKeyIsAbsent) {
    seed("[config]\r\nvolume=40\r\n");
    QmVktConfig& config = open();
    // Even with the key absent, setting 0 or false stores it rather than skipping it as unchanged.
    config.setVideoQuality(0);
    config.setWebRtcMode(false);
    EXPECT_EQ(0, config.getVideoQuality());
    EXPECT_FALSE(config.getWebRtcMode());
    config.resetToDefault();
    // The reset removes the key, so this write must still land.
    config.setWebRtcMode(false);  // absent again after the reset
    config.setVolume(0);
    close();
    EXPECT_EQ("0", onDisk()["config.webrtc_mode"]);
    EXPECT_EQ("0", onDisk()["config.volume"]);
}

TEST_F(Settings, LineBreaksAndNulAreRefused) {
    seed(kFull);
    QmVktConfig& config = open();
    // Carriage return, line feed and NUL would break the line-based INI, so each of these five
    // calls drops its whole value and logs "refused" once. The earlier name and the empty token
    // remain.
    config.setCameraName("Cam\r\n[http]\r\ntoken=x");
    config.setWifiApSsidPwd("evil\nssid", "password1");
    config.setWifiApSsidPwd("ROZA2", std::string("pass\0word", 9));
    config.setHttpFingerPrint("fp\rx");
    config.setHttpToken("tok\nen");
    EXPECT_EQ("Lab Cam", config.getCameraName());
    EXPECT_EQ("", config.getHttpToken());
    EXPECT_EQ(5, log_->count("refused"));
    close();
    QmIniDocument doc = onDisk();
    EXPECT_EQ(0u, doc.count("http.token"));
    EXPECT_EQ(0u, doc.count("http.fingerprint"));
    // The refused wifi pair leaves the previous ssid in place.
    EXPECT_EQ("ROZA", doc["wifi_ap.ssid"]);
}

TEST_F(Settings, TokenIsStoredEncryptedAndNeverLogged) {
    const std::string token = "tok-SECRET-8c1f";
    seed(kFull);
    QmVktConfig& config = open();
    config.setHttpToken(token);
    // The second, identical call is a no-op, so the masked line is logged only once.
    config.setHttpToken(token);
    EXPECT_EQ(1, log_->count("Set HTTP Token: ********"));
    EXPECT_EQ(token, config.getHttpToken());
    close();
    std::string stored = onDisk()["http.token"];
    // The INI holds ciphertext that openssl decrypts back to the token, and the same text is
    // mirrored into vkt_http_token.conf with mode 0600.
    EXPECT_NE(token, stored);
    EXPECT_EQ(token, opensslDecrypt(stored));
    EXPECT_EQ(stored, readFile(board("/data/vkt_http_token.conf")));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(board("/data/vkt_http_token.conf")).permissions() & fs::perms::all);
    EXPECT_EQ(std::string::npos, log_->all().find(token));

    // The empty token is one block of padding and reads back empty.
    QmVktConfig& again = open();
    again.setHttpToken("");
    EXPECT_EQ("", again.getHttpToken());
    close();
    // PKCS#7 pads an empty string to one full 16-byte block, whose base64 form is 24 characters.
    EXPECT_EQ(24u, onDisk()["http.token"].size());
}

TEST_F(Settings, TokenComesBackFromItsFileInEitherForm) {
    const std::string longToken(400, 'T');  // encrypted, well above 255 bytes
    struct Case {
        const char* name;
        std::string fileText;
        std::string expected;
    } cases[] = {
        {"plain", "plain-token-1\n", "plain-token-1"},
        {"stored form", "", "sealed-token-2"},
        {"long", longToken, longToken},
    };
    {
        // The stored form, as the token setter writes it.
        seed(kFull);
        // Captures exactly what setHttpToken writes to the token file, to be fed back as the
        // stored form.
        open().setHttpToken("sealed-token-2");
        close();
        cases[1].fileText = readFile(board("/data/vkt_http_token.conf"));
    }
    // The file may hold plain text, where the trailing newline is dropped, the encrypted form, or
    // a long plain value. In each case the getter returns the clear token, and the save stores it
    // encrypted in the INI.
    for (const auto& c : cases) {
        // A settings file without a token: the getter falls back to the file.
        seed(kFull);
        writeFile(board("/data/vkt_http_token.conf"), c.fileText);
        EXPECT_EQ(c.expected, open().getHttpToken()) << c.name;
        close();
        EXPECT_EQ(c.expected, opensslDecrypt(onDisk()["http.token"])) << c.name;
        // A missing settings file: the defaults take it from the file too.
        fs::remove(board("/data/vkt_config.ini"));
        writeFile(board("/data/vkt_http_token.conf"), c.fileText);
        EXPECT_EQ(c.expected, open().getHttpToken()) << c.name;
        close();
    }
}

TEST_F(Settings, FingerprintFallbacks) {
    seed(kFull);
    QmVktConfig& config = open();
    // With neither the key nor the file, the getter returns the fixed fallback and adds nothing to
    // the INI.
    EXPECT_EQ("0000000001", config.getHttpFingerPrint());
    close();
    EXPECT_EQ(0u, onDisk().count("http.fingerprint"));

    // The file is read only up to its first NUL. The value is copied into the INI and never
    // logged.
    writeFile(board("/data/vkt_http_fingerprint.conf"), std::string("fp-from-file\0junk", 17));
    EXPECT_EQ("fp-from-file", open().getHttpFingerPrint());
    close();
    EXPECT_EQ("fp-from-file", onDisk()["http.fingerprint"]);
    EXPECT_EQ(0, log_->count("fp-from-file"));
}

// The identity is made from the fingerprint text; what the first run takes from
// the file must be what every later run reads back from the settings file.
TEST_F(Settings, FingerprintFromFileIsTheIdentityOfEveryLaterStart) {
    struct Case {
        const char* name;
        std::string file;
        std::string expected;
    } cases[] = {
        {"as the camera writes it", "a1B2c3D4e5", "a1B2c3D4e5"},
        {"hand-written with a line break", "a1B2c3D4e5\r\n", "a1B2c3D4e5"},
        {"inner blank kept", "a1 B2\n", "a1 B2"},
        {"cut at 255 bytes", std::string(300, 'f'), std::string(255, 'f')},
    };
    // Both opens must give the same value: a trailing CR LF is cut, an inner blank is kept, and
    // anything past 255 bytes is dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(board("/data"));
        seed(kFull);
        writeFile(board("/data/vkt_http_fingerprint.conf"), c.file);
        EXPECT_EQ(c.expected, open().getHttpFingerPrint());
        close();
        EXPECT_EQ(c.expected, open().getHttpFingerPrint());
        close();
    }
}

TEST_F(Settings, FingerprintDefaultFollowsTheVersionChip) {
    // Unprogrammed chip: the defaults make a fingerprint and keep it in its file.
    QmVktConfig::setOtpNotBurnedQuery([] { return true; });
    // With the query reporting an unprogrammed chip, the defaults create a new fingerprint and
    // write it to its own file.
    std::string made = open().getHttpFingerPrint();
    EXPECT_FALSE(made.empty());
    EXPECT_NE("0000000001", made);
    EXPECT_EQ(made, readFile(board("/data/vkt_http_fingerprint.conf")));
    // A factory reset keeps it.
    config_->resetToDefault();
    EXPECT_EQ(made, config_->getHttpFingerPrint());
    close();

    // The answer arrives after the settings were made: the fingerprint follows then.
    fs::remove_all(board("/data"));
    // With no query installed the getter returns the fixed fallback; once a query is set, the next
    // call creates a fingerprint.
    QmVktConfig::setOtpNotBurnedQuery(nullptr);
    QmVktConfig& late = open();
    EXPECT_EQ("0000000001", late.getHttpFingerPrint());
    QmVktConfig::setOtpNotBurnedQuery([] { return true; });
    EXPECT_NE("0000000001", late.getHttpFingerPrint());
    close();

    // A programmed chip: no fingerprint is made.
    fs::remove_all(board("/data"));
    QmVktConfig::setOtpNotBurnedQuery([] { return false; });
    EXPECT_EQ("0000000001", open().getHttpFingerPrint());
    EXPECT_FALSE(fs::exists(board("/data/vkt_http_fingerprint.conf")));
}

TEST_F(Settings, WifiNetwork) {
    seed(kFull);
    QmVktConfig& config = open();
    std::string ssid, pwd;
    config.getWifiApSsidPwd(ssid, pwd);
    EXPECT_EQ("ROZA", ssid);
    EXPECT_EQ(build_settings::kDefaultWifiPassword, pwd);
    EXPECT_EQ("ROZA", config.getWifiApSsid());
    config.setWifiApSsidPwd("Workshop 2.4", "s3cret-pass");
    config.getWifiApSsidPwd(ssid, pwd);
    EXPECT_EQ("Workshop 2.4", ssid);
    EXPECT_EQ("s3cret-pass", pwd);
    EXPECT_EQ(1, log_->count("Set WIFI AP SSID: Workshop 2.4, PWD: ********"));
    EXPECT_EQ(std::string::npos, log_->all().find("s3cret-pass"));
    close();
    EXPECT_EQ("s3cret-pass", opensslDecrypt(onDisk()["wifi_ap.pwd"]));
    // A name stored encrypted reads back in the clear.
    std::string sealedName = open().do_encrypt("Hidden");
    close();
    seed(std::string(kFull) + "[wifi_ap]\r\nssid=" + sealedName + "\r\npwd=x\r\n");
    EXPECT_EQ("Hidden", open().getWifiApSsid());
}

TEST_F(Settings, DecryptOfForeignTextNeverThrows) {
    seed(kFull);
    QmVktConfig& config = open();
    // Undecodable input gives an empty string and a masked log line rather than an exception.
    EXPECT_EQ("", config.do_decrypt("not base64!"));
    EXPECT_EQ(1, log_->count("Decryption failed for data: ********"));
    // Four base64 characters decode to 3 bytes, which is not a whole 16-byte block.
    EXPECT_EQ("", config.do_decrypt("ROZA"));  // base64, but not whole blocks
    EXPECT_EQ("", config.do_decrypt(""));
    EXPECT_EQ("abc", config.do_decrypt(config.do_encrypt("abc")));
    EXPECT_EQ(std::string(16, 'x'), config.do_decrypt(config.do_encrypt(std::string(16, 'x'))));
    // 16 bytes plus a full block of padding make 32 bytes, which is 44 base64 characters.
    EXPECT_EQ(44u, config.do_encrypt(std::string(16, 'x')).size());  // two blocks
    // Padding is removed only when the last byte n is preceded by n-1 more bytes of value n;
    // "ab\x01\x02" ends in 2 after a 1, so it is kept. Trailing zero bytes are stripped.
    EXPECT_EQ("ab", config.remove_pkcs7_padding("ab\x02\x02"));
    EXPECT_EQ("ab\x01\x02", config.remove_pkcs7_padding("ab\x01\x02"));
    EXPECT_EQ("ab", config.remove_pkcs7_padding(std::string("ab\0\0", 4)));
}

TEST_F(Settings, OneEmptyValueDoesNotWipeTheProvisioning) {
    // An empty pwd and an empty camera_name each fall back to their own defaults without a full
    // default load, so the other seeded values stay; the default name is then saved to disk.
    seed(std::string(kFull) + "[wifi_ap]\r\nssid=Workshop\r\npwd=\r\n[config]\r\ncamera_name=\r\n");
    QmVktConfig& config = open();
    EXPECT_EQ(0, log_->count("Load default configuration!"));
    EXPECT_EQ("Kestrel Camera", config.getCameraName());
    EXPECT_EQ(55, config.getVolume());
    EXPECT_EQ(2, config.getRtspServerMode());
    std::string ssid, pwd;
    config.getWifiApSsidPwd(ssid, pwd);
    EXPECT_EQ("Workshop", ssid);
    EXPECT_EQ(build_settings::kDefaultWifiPassword, pwd);
    close();
    EXPECT_EQ("Kestrel Camera", onDisk()["config.camera_name"]);
    EXPECT_EQ("7", onDisk()["config.video_quality"]);
}

TEST_F(Settings, ChecksFillOnlyMissingKeys) {
    seed("[config]\r\nvolume=12\r\n");
    QmVktConfig& config = open();
    config.CheckIrModeConfiguration();
    config.checkSnapshotUploadIntervalConfiguration();
    config.checkVolumeConfiguration();
    config.checkCameraNameConfiguration();
    config.checkRtspServerModeConfiguration();
    // RTSP is set to 2 just before the WebRTC check, which fills the missing webrtc_mode with on
    // and so turns RTSP to 1.
    config.setRtspServerMode(2);
    config.checkVideoQualityConfiguration();
    config.checkWebRtcModeConfiguration();
    EXPECT_EQ(1, log_->count("VIDEO QUALITY NOT SET! USING DEFAULT"));
    EXPECT_EQ(1, log_->count("WebRTC MODE NOT SET! USING DEFAULT"));
    EXPECT_EQ(0, log_->count("VOLUME NOT SET"));
    EXPECT_EQ(12, config.getVolume());
    EXPECT_EQ(6, config.getVideoQuality());
    EXPECT_TRUE(config.getWebRtcMode());
    EXPECT_EQ(1, config.getRtspServerMode());  // WebRTC on turns RTSP off
    // iniHasKey logs each key it finds missing.
    EXPECT_TRUE(config.iniHasKey("/data/vkt_config.ini", "config.webrtc_mode"));
    EXPECT_FALSE(config.iniHasKey("/data/vkt_config.ini", "http.token"));
    EXPECT_EQ(1, log_->count("CFG DOES NOT EXIST: http.token"));
    // Reading settings that are not there adds nothing.
    config.getHttpToken();
    config.getHttpFingerPrint();
    close();
    EXPECT_EQ(0u, onDisk().count("http.token"));
    EXPECT_EQ(0u, onDisk().count("http.fingerprint"));
}

TEST_F(Settings, FactoryReset) {
    seed(kFull);
    QmVktConfig& config = open();
    config.setHttpToken("tok-reset");
    config.setHttpFingerPrint("fp-kept");
    config.setWifiApSsidPwd("Workshop", "password9");
    config.resetToDefault();
    // The reset deletes the token file and clears the token, keeps the fingerprint file, and runs
    // the defaults once.
    EXPECT_FALSE(fs::exists(board("/data/vkt_http_token.conf")));
    EXPECT_TRUE(fs::exists(board("/data/vkt_http_fingerprint.conf")));
    EXPECT_EQ("", config.getHttpToken());
    EXPECT_EQ(1, log_->count("Load default configuration!"));
    fs::path file = board("/data/vkt_config.ini");
    // The reset's save may land later, so the test waits until the custom ssid is gone from disk.
    ASSERT_TRUE(waitFor([&] { return readFile(file).find("Workshop") == std::string::npos; }, std::chrono::milliseconds(camera_test::bound(5000))));
    close();
    QmIniDocument doc = onDisk();
    std::set<std::string> keys;
    for (const auto& kv : doc) keys.insert(kv.first);
    // After the reset only the default keys remain; video_quality, webrtc_mode and both http keys
    // are gone.
    EXPECT_EQ((std::set<std::string>{"config.camera_name", "config.ir_mode", "config.rtsp_server_mode",
                                     "config.snapshot_upload_interval", "config.volume", "wifi_ap.pwd",
                                     "wifi_ap.ssid"}),
              keys);
}

TEST_F(Settings, ConcurrentUseWhileSaving) {
    seed(kFull);
    QmVktConfig& config = open();
    std::vector<std::thread> threads;
    // Four threads mix setters, getters, token writes and one reset. The test passes if none of
    // them crashes or hangs and the final file has a single copy of each key checked.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                config.setVolume(i % 100);
                config.setCameraName("cam" + std::to_string(t));
                config.getHttpToken();
                config.getVolume();
                if (t == 0 && i % 50 == 0) config.setHttpToken("tok" + std::to_string(i));
                if (t == 1 && i == 75) config.resetToDefault();
            }
        });
    }
    for (auto& th : threads) th.join();
    close();
    QmIniDocument doc = onDisk();
    EXPECT_EQ(1u, doc.count("wifi_ap.pwd"));
    EXPECT_EQ(1u, doc.count("config.volume"));
}

TEST_F(Settings, SeededBoardRootStartsWithRtspOn) {
    fs::remove_all(board("/data"));
    auto seeded = platform::runProgram(
        {std::string(std::getenv("CAMERA_SOURCE_DIR")) + "/scripts/seed-board-root", root_.string()});
    ASSERT_EQ(0, seeded.exitStatus);
    std::string bytes = readFile(board("/data/vkt_config.ini"));
    // The seeded file must already be in the store's format, so dumping what was parsed reproduces
    // it byte for byte.
    EXPECT_EQ(bytes, QmConfig::dumpDocument(onDisk()));  // the store's own format
    QmVktConfig& config = open();
    // The start-up checks, in the device service's order.
    config.CheckIrModeConfiguration();
    config.checkSnapshotUploadIntervalConfiguration();
    config.checkVolumeConfiguration();
    config.checkCameraNameConfiguration();
    config.checkRtspServerModeConfiguration();
    config.checkVideoQualityConfiguration();
    config.checkWebRtcModeConfiguration();
    // With webrtc_mode off after the checks, RTSP stays at mode 2.
    EXPECT_EQ(2, config.getRtspServerMode());
    EXPECT_FALSE(config.getWebRtcMode());
    std::string ssid, pwd;
    config.getWifiApSsidPwd(ssid, pwd);
    EXPECT_EQ("ROZA", ssid);
    EXPECT_EQ(build_settings::kDefaultWifiPassword, pwd);
    // A second seeding leaves the camera's file alone.
    close();
    std::string saved = readFile(board("/data/vkt_config.ini"));
    ASSERT_EQ(0, platform::runProgram({std::string(std::getenv("CAMERA_SOURCE_DIR")) + "/scripts/seed-board-root",
                                       root_.string()})
                     .exitStatus);
    // Seeding again must leave the file the camera saved unchanged.
    EXPECT_EQ(saved, readFile(board("/data/vkt_config.ini")));
}
