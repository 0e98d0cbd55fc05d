/*
 * QmVktConfig puts typed camera settings on top of QmConfig's key-value document. Getters copy
 * values under Locks and then parse or decrypt them, falling back to defaults. Setters refuse line
 * breaks, write only on change, mark the document dirty and sometimes copy the bytes to side
 * files. The token and the fingerprint also live in their own files, which refill empty settings.
 * The fingerprint default needs the chip's OTP answer from the query that setOtpNotBurnedQuery
 * registers. Defaults written before that answer exists leave fingerprintPending_ set until
 * setOtpNotBurnedQuery or getHttpFingerPrint settles it. Locks are taken again inside methods that
 * already hold them, for example setCameraName calling storeText, so Locks must let the same
 * thread re-enter.
 */
#include "vkt_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "Util/digests.h"
#include "Util/logger.h"
#include "Util/qm_fingerprint_generation_tool.h"
#include "Util/util.h"
#include "camera_build_settings.h"
#include "platform/board_path.h"

namespace RURaDizo {
namespace NSQmTools {

namespace {

constexpr char kMasked[] = "********";
constexpr char kDefaultSsid[] = "ROZA";
constexpr char kDefaultCameraName[] = "Kestrel Camera";
constexpr char kDefaultFingerprint[] = "0000000001";
constexpr int kDefaultIrMode = 3;
constexpr int kDefaultSnapshotInterval = 10000;
constexpr int kDefaultVolume = 40;
// uint8_t, matching what getRtspServerMode returns and setRtspServerMode takes.
constexpr uint8_t kDefaultRtspMode = 1;
constexpr int kDefaultVideoQuality = 6;
// The fingerprint file is read as far as the identity ever reached: 255 bytes.
// A token file is read further, since an encrypted long token is well above
// 255 bytes and cutting it would leave a token that no longer decrypts.
constexpr std::size_t kFingerprintFileLimit = 255;
constexpr std::size_t kTokenFileLimit = 4096;

// These keys also name the side files in sideFolder_: config.volume, for example, is copied to a
// file called config.volume there.
constexpr char kToken[] = "http.token";
constexpr char kFingerprint[] = "http.fingerprint";
constexpr char kSsid[] = "wifi_ap.ssid";
constexpr char kPwd[] = "wifi_ap.pwd";
constexpr char kIrMode[] = "config.ir_mode";
constexpr char kSnapshotInterval[] = "config.snapshot_upload_interval";
constexpr char kVolume[] = "config.volume";
constexpr char kCameraName[] = "config.camera_name";
constexpr char kRtspMode[] = "config.rtsp_server_mode";
constexpr char kVideoQuality[] = "config.video_quality";
constexpr char kWebRtcMode[] = "config.webrtc_mode";

// Both pointers are handed to AES-128-CBC, which takes 16 bytes of key and 16 bytes of IV from
// them.
const uint8_t* aesKey() { return reinterpret_cast<const uint8_t*>(build_settings::kAesKey); }
const uint8_t* aesIv() { return reinterpret_cast<const uint8_t*>(build_settings::kAesIv); }

// Least significant byte first: 10000 is 0x2710 and gives bytes 10 27 00 00; a negative value
// wraps through uint32_t, so -1 gives ff ff ff ff.
std::string littleEndian32(int value) {
    auto v = static_cast<uint32_t>(value);
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return bytes;
}

// Printable ASCII only, 0x20 to 0x7e; an empty string counts as printable.
bool printable(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// Live settings objects and the device service's answer, for a query that
// arrives after an object has already written its defaults.
struct OtpQuery {
    // Guards both query and instances.
    std::mutex mutex;
    std::function<bool()> query;
    std::set<QmVktConfig*> instances;
};

OtpQuery& otpQuery() {
    static OtpQuery q;
    return q;
}

}  // namespace

QmVktConfig& QmVktConfig::getInstance() {
    static QmVktConfig instance;
    return instance;
}

void QmVktConfig::setOtpNotBurnedQuery(std::function<bool()> query) {
    // Asked once, outside every lock: the device service may be holding its
    // own lock while it calls the settings.
    std::optional<bool> answer;
    if (query) answer = query();
    OtpQuery& q = otpQuery();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.query = std::move(query);
    // A missing answer, whether the query is null or none was given, settles nothing; pending
    // objects stay pending.
    if (!answer) return;
    // The set's mutex is held while each object's Locks are taken inside it; the destructor erases
    // under the same mutex, so no object is destroyed while this loop is using it.
    for (QmVktConfig* config : q.instances) {
        Locks locks(*config);
        if (config->fingerprintPending_) config->applyFingerprintDefault(*answer);
    }
}

std::optional<bool> QmVktConfig::askOtpNotBurned() {
    std::function<bool()> query;
    {
        std::lock_guard<std::mutex> lock(otpQuery().mutex);
        query = otpQuery().query;
    }
    if (!query) return std::nullopt;
    // The copy is called outside the mutex, so a slow device service does not block registration.
    return query();
}

QmVktConfig::QmVktConfig()
    : QmConfig(kConfigPath),
      tokenFile_(platform::boardPath(kTokenPath)),
      fingerprintFile_(platform::boardPath(kFingerprintPath)),
      // The per-key copies go beside the settings, not into whatever folder
      // the process was started from.
      sideFolder_(platform::boardPath("/data")) {
    {
        std::lock_guard<std::mutex> lock(otpQuery().mutex);
        // Registered before load(), so defaults that load() leaves pending can be settled by a
        // later setOtpNotBurnedQuery.
        otpQuery().instances.insert(this);
    }
    load();
}

QmVktConfig::~QmVktConfig() {
    std::lock_guard<std::mutex> lock(otpQuery().mutex);
    otpQuery().instances.erase(this);
}

// ---------------------------------------------------------------- getters

int QmVktConfig::readInt(const char* key, int fallback, const char* parseError) {
    std::string text;
    {
        Locks locks(*this);
        text = value(key);
    }
    // As std::stoi reads: leading blanks and a sign, anything after the digits ignored.
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // " 42abc" gives 42, while "abc" and "" leave end at begin; a value above INT_MAX, such as
    // "99999999999", fails the range test or sets ERANGE. Each of these failures returns the
    // fallback.
    long v = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        PrintW("%s", parseError);
        return fallback;
    }
    return static_cast<int>(v);
}

int QmVktConfig::getIrMode() { return readInt(kIrMode, kDefaultIrMode, "IR MODE PARSE ERROR, USING DEFAULT"); }

int QmVktConfig::getSnapshotUploadInterval() {
    return readInt(kSnapshotInterval, kDefaultSnapshotInterval, "SNAPSHOT UPLOAD INTERVAL PARSE ERROR, USING DEFAULT");
}

int QmVktConfig::getVolume() { return readInt(kVolume, kDefaultVolume, "VOLUME PARSE ERROR, USING DEFAULT"); }

std::string QmVktConfig::getCameraName() {
    Locks locks(*this);
    std::string name = value(kCameraName);
    // An empty stored name reads as the default, but the default is not written back.
    return name.empty() ? kDefaultCameraName : name;
}

uint8_t QmVktConfig::getRtspServerMode() {
    // The cast keeps the low byte: a stored 257 reads as 1.
    return static_cast<uint8_t>(readInt(kRtspMode, kDefaultRtspMode, "RTSP SERVER MODE PARSE ERROR, USING DEFAULT"));
}

int QmVktConfig::getVideoQuality() {
    return readInt(kVideoQuality, kDefaultVideoQuality, "VIDEO QUALITY PARSE ERROR, USING DEFAULT");
}

bool QmVktConfig::getWebRtcMode() {
    // The low byte is compared, so a stored 256 reads as off.
    return static_cast<uint8_t>(readInt(kWebRtcMode, 1, "WebRTC MODE PARSE ERROR, USING DEFAULT")) != 0;
}

std::string QmVktConfig::getHttpToken() {
    std::string stored;
    {
        Locks locks(*this);
        stored = value(kToken);
        if (stored.empty()) {
            std::string file = readSideFile(tokenFile_, kTokenFileLimit);
            if (!file.empty()) {
                // setHttpToken stores the sealed form and rewrites the token file. The value is
                // read again because setHttpToken refuses a token with a line break and then
                // leaves the setting empty.
                setHttpToken(tokenFromFile(file));
                stored = value(kToken);
            }
        }
    }
    // Decrypted outside the lock; an empty setting returns "" without calling the cipher.
    return stored.empty() ? std::string() : do_decrypt(stored);
}

std::string QmVktConfig::getHttpFingerPrint() {
    // A default still waiting for the chip's answer is settled here at the
    // latest, should the answer have arrived while the defaults were written.
    bool pending;
    {
        Locks locks(*this);
        pending = fingerprintPending_;
    }
    // The query runs without Locks. pending is tested again after re-locking, because another
    // thread may have settled it in between.
    if (pending) {
        std::optional<bool> otpNotBurned = askOtpNotBurned();
        Locks locks(*this);
        if (otpNotBurned && fingerprintPending_) applyFingerprintDefault(*otpNotBurned);
    }
    Locks locks(*this);
    std::string stored = value(kFingerprint);
    if (!stored.empty()) return stored;
    std::string file = readSideFile(fingerprintFile_, kFingerprintFileLimit);
    // The default fingerprint is returned but not stored; only text found in the file is stored,
    // so later calls read it from the settings.
    if (file.empty()) return kDefaultFingerprint;
    setHttpFingerPrint(file);
    return file;
}

void QmVktConfig::getWifiApSsidPwd(std::string& ssid, std::string& pwd) {
    std::string stored;
    {
        Locks locks(*this);
        ssid = value(kSsid);
        stored = value(kPwd);
    }
    pwd = stored.empty() ? std::string() : do_decrypt(stored);
}

std::string QmVktConfig::getWifiApSsid() {
    std::string ssid;
    {
        Locks locks(*this);
        ssid = value(kSsid);
    }
    // Names stored encrypted by older firmware read back in the clear.
    auto plain = decrypt(ssid);
    // The stored text is used as the name whenever it does not decrypt, or decrypts to nothing.
    return plain && !plain->empty() ? *plain : ssid;
}

// ---------------------------------------------------------------- setters

bool QmVktConfig::acceptable(const char* what, const std::string& value) {
    // The three-character string includes the NUL, which a plain literal would end at.
    if (value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) return true;
    // A line break would add lines to the settings file.
    PrintW("%s refused: the value holds a line break or NUL", what);
    return false;
}

void QmVktConfig::storeInt(const char* key, int v, const std::string& sideBytes) {
    Locks locks(*this);
    // Compared as text: an absent, empty or unreadable value is stored even
    // when the new value is 0, so a 0 or false survives a factory reset.
    std::string text = std::to_string(v);
    if (value(key) == text) return;
    // The side copy is written first, and only when the value changed.
    writeSideFile(key, sideBytes);
    setValue(key, text);
    markDirty();
}

bool QmVktConfig::storeText(const char* key, const std::string& text) {
    Locks locks(*this);
    // false when nothing changed, so callers skip their log line and their file write.
    if (value(key) == text) return false;
    setValue(key, text);
    markDirty();
    return true;
}

void QmVktConfig::setIrMode(int mode) {
    PrintI("IR MODE SET: %d", mode);
    storeInt(kIrMode, mode, littleEndian32(mode));
}

void QmVktConfig::setSnapshotUploadInterval(int milliseconds) {
    PrintI("Snapshot Upload Interval: %d", milliseconds);
    storeInt(kSnapshotInterval, milliseconds, littleEndian32(milliseconds));
}

void QmVktConfig::setVolume(int volume) {
    PrintI("Volume SET: %d", volume);
    storeInt(kVolume, volume, littleEndian32(volume));
}

void QmVktConfig::setRtspServerMode(uint8_t mode) {
    PrintI("RTSP SERVER MODE SET: %d", mode);
    // One raw byte, unlike the four-byte copies of the int settings.
    storeInt(kRtspMode, mode, std::string(1, static_cast<char>(mode)));
}

void QmVktConfig::setVideoQuality(int quality) {
    PrintI("Set video quality: %d", quality);
    storeInt(kVideoQuality, quality, littleEndian32(quality));
}

void QmVktConfig::setWebRtcMode(bool on) {
    PrintI("WebRTC MODE SET: %d", on ? 1 : 0);
    storeInt(kWebRtcMode, on ? 1 : 0, std::string(1, on ? '\1' : '\0'));
}

void QmVktConfig::setCameraName(const std::string& name) {
    if (!acceptable("Camera name", name)) return;
    PrintI("Camera Name SET: %s", name.c_str());
    Locks locks(*this);
    // The side file is written only when the name changed.
    if (storeText(kCameraName, name)) writeSideFile(kCameraName, name);
}

void QmVktConfig::setHttpToken(const std::string& token) {
    if (!acceptable("HTTP token", token)) return;
    // Sealed before Locks are taken. A failed encryption yields "", which is then stored as an
    // empty token.
    std::string sealed = do_encrypt(token);
    Locks locks(*this);
    if (!storeText(kToken, sealed)) return;
    PrintW("Set HTTP Token: %s", kMasked);
    // The token file gets the sealed form, which tokenFromFile recognises and decrypts when it
    // reads the file back.
    if (!writeFileAtomically(tokenFile_, sealed)) PrintW("token file not written: %s", std::strerror(errno));
}

void QmVktConfig::setHttpFingerPrint(const std::string& fingerprint) {
    if (!acceptable("HTTP fingerprint", fingerprint)) return;
    Locks locks(*this);
    if (!storeText(kFingerprint, fingerprint)) return;
    PrintI("Set HTTP Fingerprint: %s", kMasked);
    if (!writeFileAtomically(fingerprintFile_, fingerprint)) {
        PrintW("fingerprint file not written: %s", std::strerror(errno));
    }
}

void QmVktConfig::setWifiApSsidPwd(const std::string& ssid, const std::string& pwd) {
    // Both values are checked before anything is written.
    if (!acceptable("Wi-Fi network name", ssid) || !acceptable("Wi-Fi password", pwd)) return;
    std::string sealed = do_encrypt(pwd);
    Locks locks(*this);
    // Unlike the other setters, these two values are written and the document is marked dirty even
    // when nothing changed.
    PrintW("Set WIFI AP SSID: %s, PWD: ********", ssid.c_str());
    setValue(kSsid, ssid);
    setValue(kPwd, sealed);
    markDirty();
}

// ----------------------------------------------------------------- checks

bool QmVktConfig::hasKey(const std::string& key) {
    Locks locks(*this);
    return hasValue(key);
}

bool QmVktConfig::iniHasKey(const std::string& path, const std::string& key) {
    bool present;
    {
        Locks locks(*this);
        // The key is looked up in the document of the given path; an empty value counts as absent.
        const QmIniDocument& doc = getDocument(platform::boardPath(path));
        auto it = doc.find(key);
        present = it != doc.end() && !it->second.empty();
    }
    PrintD(present ? "CFG EXISTS: %s" : "CFG DOES NOT EXIST: %s", key.c_str());
    return present;
}

void QmVktConfig::CheckIrModeConfiguration() {
    Locks locks(*this);
    // Because an empty value counts as absent, an empty setting is replaced by the default too.
    if (iniHasKey(kConfigPath, kIrMode)) return;
    PrintW("IR MODE NOT SET! USING DEFAULT");
    setIrMode(kDefaultIrMode);
}

void QmVktConfig::checkSnapshotUploadIntervalConfiguration() {
    Locks locks(*this);
    if (iniHasKey(kConfigPath, kSnapshotInterval)) return;
    PrintW("SNAPSHOT UPLOAD INTERVAL NOT SET! USING DEFAULT");
    setSnapshotUploadInterval(kDefaultSnapshotInterval);
}

void QmVktConfig::checkVolumeConfiguration() {
    Locks locks(*this);
    if (iniHasKey(kConfigPath, kVolume)) return;
    PrintW("VOLUME NOT SET! USING DEFAULT");
    setVolume(kDefaultVolume);
}

void QmVktConfig::checkCameraNameConfiguration() {
    Locks locks(*this);
    if (iniHasKey(kConfigPath, kCameraName)) return;
    PrintW("CAMERA NAME NOT SET! USING DEFAULT");
    setCameraName(kDefaultCameraName);
}

void QmVktConfig::checkRtspServerModeConfiguration() {
    Locks locks(*this);
    if (iniHasKey(kConfigPath, kRtspMode)) return;
    PrintW("RTSP SERVER MODE NOT SET! USING DEFAULT");
    setRtspServerMode(kDefaultRtspMode);
}

void QmVktConfig::checkVideoQualityConfiguration() {
    Locks locks(*this);
    if (iniHasKey(kConfigPath, kVideoQuality)) return;
    PrintW("VIDEO QUALITY NOT SET! USING DEFAULT");
    setVideoQuality(kDefaultVideoQuality);
}

void QmVktConfig::checkWebRtcModeConfiguration() {
    Locks locks(*this);
    if (iniHasKey(kConfigPath, kWebRtcMode)) return;
    PrintW("WebRTC MODE NOT SET! USING DEFAULT");
    // WebRTC on means RTSP off: the two exclude each other.
    setWebRtcMode(true);
    setRtspServerMode(kDefaultRtspMode);
}

// --------------------------------------------------------------- defaults

void QmVktConfig::loadDefault() { loadDefaultWith(askOtpNotBurned()); }

void QmVktConfig::loadDefaultWith(std::optional<bool> otpNotBurned) {
    Locks locks(*this);
    // The token file refills the token after the document was cleared; resetToDefault deletes that
    // file first, so a reset loses the token.
    std::string token = readSideFile(tokenFile_, kTokenFileLimit);
    if (!token.empty()) setHttpToken(tokenFromFile(token));
    if (otpNotBurned) {
        applyFingerprintDefault(*otpNotBurned);
    } else {
        // No answer yet: the fingerprint stays unset, and fingerprintPending_ marks it for later.
        fingerprintPending_ = true;
    }
    PrintW("Load default configuration!");
    // The Wi-Fi values are rewritten unconditionally; the int setters below write only when the
    // stored text differs.
    setWifiApSsidPwd(kDefaultSsid, build_settings::kDefaultWifiPassword);
    setIrMode(kDefaultIrMode);
    setVolume(kDefaultVolume);
    setSnapshotUploadInterval(kDefaultSnapshotInterval);
    setCameraName(kDefaultCameraName);
    setRtspServerMode(kDefaultRtspMode);
}

void QmVktConfig::completeDefaults() {
    // Asked before Locks are taken, for the same reason as in setOtpNotBurnedQuery.
    std::optional<bool> otpNotBurned = askOtpNotBurned();
    Locks locks(*this);
    if (!hasKey(kToken)) {
        std::string token = readSideFile(tokenFile_, kTokenFileLimit);
        if (!token.empty()) setHttpToken(tokenFromFile(token));
    }
    if (!hasKey(kFingerprint)) {
        if (otpNotBurned) {
            applyFingerprintDefault(*otpNotBurned);
        } else {
            fingerprintPending_ = true;
        }
    }
    if (!hasKey(kSsid)) {
        // Written directly rather than through setWifiApSsidPwd, so the one value missing is added
        // without overwriting the other.
        setValue(kSsid, kDefaultSsid);
        markDirty();
    }
    if (!hasKey(kPwd)) {
        setValue(kPwd, do_encrypt(build_settings::kDefaultWifiPassword));
        markDirty();
    }
    if (!hasKey(kIrMode)) setIrMode(kDefaultIrMode);
    if (!hasKey(kVolume)) setVolume(kDefaultVolume);
    if (!hasKey(kSnapshotInterval)) setSnapshotUploadInterval(kDefaultSnapshotInterval);
    if (!hasKey(kCameraName)) setCameraName(kDefaultCameraName);
    if (!hasKey(kRtspMode)) setRtspServerMode(kDefaultRtspMode);
}

void QmVktConfig::applyFingerprintDefault(bool otpNotBurned) {
    Locks locks(*this);
    // Pending ends even when the OTP is burned; then no fingerprint is stored, and the getter
    // falls back to the file or the default.
    fingerprintPending_ = false;
    if (!otpNotBurned) return;
    std::string fingerprint = readSideFile(fingerprintFile_, kFingerprintFileLimit);
    // An identity already in the file is kept; a new one is generated only when the file is empty
    // or absent.
    if (fingerprint.empty()) fingerprint = toolkit::generateFingerPrint();
    setHttpFingerPrint(fingerprint);
}

void QmVktConfig::resetToDefault() {
    std::optional<bool> otpNotBurned = askOtpNotBurned();
    Locks locks(*this);
    // Only the token file is deleted; the fingerprint file stays, so an unburned chip keeps the
    // same identity after a reset.
    toolkit::deletePath(tokenFile_);
    clearDocument();
    loadDefaultWith(otpNotBurned);
}

// ------------------------------------------------------------- side files

void QmVktConfig::writeSideFile(const std::string& key, const std::string& bytes) {
    // Nobody reads these back; a failure only loses the copy.
    writeFileAtomically(toolkit::joinPath(sideFolder_, key), bytes);
}

std::string QmVktConfig::readSideFile(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    // The buffer has room for exactly limit bytes; anything past that is never read.
    std::string text(limit, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error stops the loop; an interrupted read above is retried.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    // Cut at the first NUL; with none, find gives npos and min keeps the full length.
    text.resize(std::min(text.size(), text.find('\0')));
    // Trimmed of exactly what the settings file loses when it is read back
    // (space, tab, CR, LF at both ends): the text taken from this file is
    // stored as a setting, so from the next start on the identity the cloud
    // knows is made from the trimmed text. Trimming here only makes the first
    // run agree with every later one; a file the camera wrote never carries
    // those characters, so its identity is unchanged.
    return toolkit::trimmed(text, " \t\r\n");
}

std::string QmVktConfig::tokenFromFile(const std::string& text) {
    // The token setter writes the stored form; a provisioning tool may write
    // the plain token. A stored form decrypts to whole blocks with valid
    // padding and printable text, which a plain token practically never does.
    auto plain = decrypt(text);
    // Example: a file holding the sealed form decrypts to printable text and yields the plain
    // token; a file holding a plain token fails decryption and is returned as it stands.
    if (plain && printable(*plain)) return *plain;
    return text;
}

// ------------------------------------------------------------- encryption

std::string QmVktConfig::do_encrypt(const std::string& text) {
    try {
        toolkit::AesCipher cipher(toolkit::AES_128);
        auto sealed = cipher.encryptCbc(reinterpret_cast<const uint8_t*>(text.data()), text.size(), aesKey(), aesIv());
        // An empty result is turned into the same failure path as a thrown exception, so both
        // return "".
        if (sealed.empty()) throw std::runtime_error("encryption failed");
        return toolkit::base64Encode(sealed.data.get(), sealed.size);
    } catch (const std::exception&) {
        PrintW("Encryption failed for data: %s", kMasked);
        return {};
    }
}

std::optional<std::string> QmVktConfig::decrypt(const std::string& text) {
    std::string bytes;
    try {
        bytes = toolkit::base64Decode(text, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    toolkit::AesCipher cipher(toolkit::AES_128);
    auto plain = cipher.decryptCbc(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), aesKey(), aesIv());
    // A non-empty plaintext is returned as the cipher gives it, with no padding step.
    if (!plain.empty()) return plain.str();
    // The cipher answers "empty" both for bad input and for the empty text;
    // only one block, the encrypted empty text, is the latter.
    auto empty = cipher.encryptCbc(reinterpret_cast<const uint8_t*>(""), 0, aesKey(), aesIv());
    // Only the single block that the empty text encrypts to yields ""; any other empty result
    // means the input did not decrypt.
    if (bytes == empty.str()) return std::string();
    return std::nullopt;
}

std::string QmVktConfig::do_decrypt(const std::string& text) {
    try {
        std::string bytes = toolkit::base64Decode(text, true);
        toolkit::AesCipher cipher(toolkit::AES_128);
        auto plain =
            cipher.decryptCbc(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), aesKey(), aesIv());
        if (plain.empty()) return {};
        // The cipher output is passed through the padding step, which also copes with text that
        // carries no PKCS7 padding.
        return remove_pkcs7_padding(plain.str());
    } catch (const std::exception&) {
        PrintW("Decryption failed for data: %s", kMasked);
        return {};
    }
}

std::string QmVktConfig::remove_pkcs7_padding(const std::string& text) {
    if (!text.empty()) {
        auto n = static_cast<unsigned char>(text.back());
        // Example: a text ending in 03 03 03 loses those three bytes; one ending in 'c' (0x63,
        // above 16) keeps its length and has only trailing NULs stripped.
        if (n >= 1 && n <= 16 && n <= text.size()) {
            bool valid = true;
            for (std::size_t i = text.size() - n; i < text.size(); ++i)
                if (static_cast<unsigned char>(text[i]) != n) valid = false;
            if (valid) {
                PrintD("Valid PKCS7 padding: %d bytes", static_cast<int>(n));
                return text.substr(0, text.size() - n);
            }
        }
    }
    std::string out = text;
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

}  // namespace NSQmTools
}  // namespace RURaDizo
