#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "qm_config.h"

namespace RURaDizo {
namespace NSQmTools {

// The camera's settings, kept as text in /data/vkt_config.ini and saved by
// "config_thread" within about 2 seconds of a change. The cloud token and the
// Wi-Fi password are stored AES-128-CBC encrypted and base64-encoded under the
// build's key. No operation throws; any thread may call any of them.
//
// Lock order: the settings lock, then the store lock.
class QmVktConfig : public QmConfig {
public:
    static constexpr const char* kConfigPath = "/data/vkt_config.ini";
    static constexpr const char* kTokenPath = "/data/vkt_http_token.conf";
    static constexpr const char* kFingerprintPath = "/data/vkt_http_fingerprint.conf";

    // The process's settings, made on first use.
    static QmVktConfig& getInstance();

    // How the settings learn that the version chip holds no serial number
    // (then the camera is known by a stored fingerprint). The device service
    // installs it; until then the fingerprint default waits, and is stored as
    // soon as the query arrives. The query is called with no settings lock
    // held, but it must not call into the settings itself.
    static void setOtpNotBurnedQuery(std::function<bool()> query);

    // A settings object over the settings file under the current board root.
    // The process uses getInstance; tests make their own.
    QmVktConfig();
    ~QmVktConfig() override;

    int getIrMode();
    int getSnapshotUploadInterval();
    int getVolume();
    std::string getCameraName();
    uint8_t getRtspServerMode();
    int getVideoQuality();
    bool getWebRtcMode();
    std::string getHttpToken();
    std::string getHttpFingerPrint();
    void getWifiApSsidPwd(std::string& ssid, std::string& pwd);
    std::string getWifiApSsid();

    // Text setters refuse values holding CR, LF or NUL (the old value stays).
    void setIrMode(int mode);
    void setSnapshotUploadInterval(int milliseconds);
    void setVolume(int volume);
    void setCameraName(const std::string& name);
    void setRtspServerMode(uint8_t mode);
    void setVideoQuality(int quality);
    void setWebRtcMode(bool on);
    void setHttpToken(const std::string& token);
    void setHttpFingerPrint(const std::string& fingerprint);
    void setWifiApSsidPwd(const std::string& ssid, const std::string& pwd);

    // Each stores its default when its key is missing or empty.
    void CheckIrModeConfiguration();
    void checkSnapshotUploadIntervalConfiguration();
    void checkVolumeConfiguration();
    void checkCameraNameConfiguration();
    void checkRtspServerModeConfiguration();
    void checkVideoQualityConfiguration();
    void checkWebRtcModeConfiguration();

    // True when the document of that settings file (a board path) holds the
    // key with a non-empty value. Adds nothing.
    bool iniHasKey(const std::string& path, const std::string& key);

    // Writes every default over what is stored (token and fingerprint come
    // back from their side files).
    void loadDefault() override;
    // Factory reset: the token file goes, the document is emptied, defaults.
    void resetToDefault();

    std::string do_encrypt(const std::string& text);
    std::string do_decrypt(const std::string& text);
    std::string remove_pkcs7_padding(const std::string& text);

protected:
    void completeDefaults() override;

private:
    using Guard = std::lock_guard<std::recursive_mutex>;
    struct Locks {
        explicit Locks(QmVktConfig& c) : settings(c.mutex_), store(storeMutex()) {}
        Guard settings;
        Guard store;
    };

    int readInt(const char* key, int fallback, const char* parseError);
    void storeInt(const char* key, int value, const std::string& sideBytes);
    bool storeText(const char* key, const std::string& value);  // false: unchanged
    bool acceptable(const char* what, const std::string& value);
    bool hasKey(const std::string& key);
    void writeSideFile(const std::string& key, const std::string& bytes);
    std::string readSideFile(const std::string& path, std::size_t limit);
    // The plain token held by the token file, which may hold it plain or in
    // the stored (encrypted) form.
    std::string tokenFromFile(const std::string& text);
    // Decrypts quietly; nullopt when the text is not a whole encrypted value.
    std::optional<std::string> decrypt(const std::string& text);
    void loadDefaultWith(std::optional<bool> otpNotBurned);
    void applyFingerprintDefault(bool otpNotBurned);
    static std::optional<bool> askOtpNotBurned();

    std::recursive_mutex mutex_;
    bool fingerprintPending_ = false;
    std::string tokenFile_;
    std::string fingerprintFile_;
    std::string sideFolder_;
};

}  // namespace NSQmTools
}  // namespace RURaDizo
