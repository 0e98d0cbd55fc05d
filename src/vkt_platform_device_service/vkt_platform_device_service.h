#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "infrared/infrared_control.h"
#include "platform/media_platform.h"
#include "qm_peripheral_wifi/vkt_wifi_module.h"
#include "rockdev/qm_rv1106_dev.h"
#include "sd_card_fs.h"

namespace RURaDizo {
namespace NSQmModule {
class VktInputModule;
}
namespace NSQmService {

// Live video size codes of "config.video_quality", "ViQuality=", "change_video_size"
// and the frame API. Any other code runs 1920x1080.
enum eVideoQuality : int {
    VIDEO_QUALITY_UNKNOWN = 4,  // what the encoder-size query gives for a size that is none of these
    VIDEO_QUALITY_SD = 5,       // 640x480
    VIDEO_QUALITY_HD = 6,       // 1280x720
    VIDEO_QUALITY_FHD = 7,      // 1920x1080
};

// The light mode of events, QR codes, cloud messages and AT commands.
enum eCameraMode : int { CAMERA_MODE_AUTO = 1, CAMERA_MODE_DAY = 2, CAMERA_MODE_NIGHT = 3 };

// The infrared mode that "config.ir_mode" stores.
enum eIrMode : int { IR_MODE_OFF = 1, IR_MODE_ON = 2, IR_MODE_AUTO = 3 };

// What getSdCardSpace reports, in MB (2^20 bytes).
enum SdCardSpaceType : int { SD_SPACE_FREE = 0, SD_SPACE_TOTAL = 1, SD_SPACE_USED = 2 };

// The camera's identity as the version chip states it.
struct sVersionChipInfo {
    bool present = false;         // the file could be opened
    int bytesRead = 0;
    int32_t serialNumber = -1;    // bytes 0-3, big-endian
    bool otpNotBurned = true;     // chip missing, or bytes 0-3 all FF
    uint32_t hardwareWord = 0;    // bytes 44-47, big-endian
    bool hasUart = false;         // hardware word 1
};

// Owner of the camera hardware; serves frames and status to every other service.
class VktPlatformDeviceService {
public:
    static VktPlatformDeviceService& getInstance();

    // The process uses getInstance; tests make their own objects.
    VktPlatformDeviceService();
    ~VktPlatformDeviceService();
    VktPlatformDeviceService(const VktPlatformDeviceService&) = delete;
    VktPlatformDeviceService& operator=(const VktPlatformDeviceService&) = delete;

    void startService();
    void stopService();

    // ---- identity (written during startService only) ----
    void initDevice();
    void init_fingerPrint();
    void ReadHwVersionFromCamera();
    void checkHwVersion(int32_t serialNumber);
    // Reads the version chip file (up to 128 bytes) and decodes it; no log lines.
    static sVersionChipInfo readVersionChip();
    static sVersionChipInfo decodeVersionChip(const uint8_t* data, int length);
    // Reads "/mnt/sdcard/video_cfg"; true and the code when it names a known size.
    bool checkVideoInitCfgFileVideoMode(int& quality);
    void configDevice(bool hasUart);

    // ---- frame API: every buffer belongs to the caller ----
    // One JPEG still (the encoder channel restarted for one frame); its size, or 0.
    uint32_t get_jpeg_frame(uint8_t* buf, uint32_t capacity);
    // The next H.264 access unit, all of its packs; its size, or 0. Two readers
    // at once get disjoint frames.
    int get_h264_frame(uint8_t* buf, uint32_t capacity, int timeoutMs);
    // The same, also giving when the frame was captured (the encoder's stamp,
    // microseconds of the monotonic clock; 0 when it gave none), for senders
    // that time-stamp video.
    int get_h264_frame(uint8_t* buf, uint32_t capacity, int timeoutMs, uint64_t* captureUs);
    bool start_h264_stream();
    // A width x height window of the luminance plane of VI channel 1; 1 or 0.
    int get_vi_frame(sSupportFrame* frame);
    // The eVideoQuality code of the channel's picture size (4 when none of the three).
    int get_current_venc_resolution(int channel);
    int change_h264_resolution(int quality);
    // The code the live H.264 graph runs.
    int getVideoQuality() const { return videoQuality.load(); }

    // ---- status getters (any thread) ----
    float getMcuTemperature();
    long getUptimeSeconds();
    std::string getUptimeString();
    static std::string formatUptime(long seconds);
    std::string getLoad();
    uint64_t getRamTotal();
    uint64_t getRamFree();
    uint64_t getRamShared();
    uint64_t getRamBuffer();
    uint16_t getProc();
    eIrMode getIrMode() const { return static_cast<eIrMode>(irMode.load()); }
    uint8_t getVolume();
    bool hasMotor() const { return motorPresent; }
    std::string getHwVersion() const { return hwVersion; }
    std::string getCameraModel() const { return cameraModel; }
    uint16_t get_Rldr();
    int getSerialNumber() const { return serialNumber; }
    std::string getCameraSN() const { return cameraSN; }
    bool isOtpNotBurned() const { return otpNotBurned; }
    bool hasUartInterface() const { return hasUart; }
    int getRldrSensorType() const { return rldrSensorType; }
    int getIrLedPwmChip() const { return irLedPwmChip; }

    // ---- microSD card ----
    // Mounted and reachable (also when read-only: see getSdCardMode). The write
    // test runs once per mount, or again when forced.
    bool isSdCardMounted(bool force = false);
    uint32_t getSdCardSpace(SdCardSpaceType type);
    std::string getSdCardMode();
    void startSdMonitor();
    void stopSdMonitor();
    // One pass of the monitor loop (the thread runs it every 10 s).
    void sdMonitorCheck();
    // Tests stand in a full or read-only card here.
    void setSdCardFs(std::shared_ptr<SdCardFs> fs);

    // ---- settings that take effect at once ----
    // 1 off (day), 2 on (night), 3 automatic; the infrared control follows at its next tick.
    void setIrMode(int mode);
    // Speaker volume in percent, applied now and stored.
    void setVolume(int volume);

    // ---- Wi-Fi failure prompt ----
    // Arms the one-shot prompt (replacing a pending one) and cancels it; the
    // Wi-Fi listeners call these, tests call them with a short delay.
    void armWifiFailPrompt(std::chrono::milliseconds delay = std::chrono::seconds(15));
    void cancelWifiFailPrompt();
    bool hasPendingWifiFailPrompt();
    // Where the Wi-Fi module started by startService takes its manager,
    // stored network and pace from (tests: before startService).
    void setWifiEnvironment(NSQmModule::VktWIFIModule::Environment env) { wifiEnvironment = std::move(env); }

    // ---- listeners (public for tests; the notice center calls them) ----
    void onChangeVideoSize(uint8_t quality, bool save);
    void onSaveVideoSize(uint8_t quality);
    void rebootDevice();
    void onLightControl(uint8_t cameraMode);
    void onDoubleClick();
    void onMotorControl(uint8_t direction, uint16_t degrees);

    // ---- infrared day/night ----
    // One tick of the day/night timer (the timer calls it every period).
    void irTimerTick();
    // The timer's period; tests shorten it before startService.
    void setInfraredPeriod(std::chrono::milliseconds period) { irPeriod = period; }

private:
    int change_h264_resolution_l(int quality);
    bool checkSdCardWritable();  // under sdMutex
    void init_ir_led_output();
    void init_motor();
    void init_irled();
    void init_button();
    void applyIrState(bool night);
    void init_wifi();
    void applyVariant(const char* version, int lightSensorType, bool motor, const char* model);
    void SdMonitorLoop();

    std::atomic<bool> started{false};

    // Identity and variant: written once during startService, before any consumer runs.
    std::string cameraSN;
    int32_t serialNumber = 0;  // a missing chip reads as zeros
    bool otpNotBurned = true;
    bool hasUart = false;
    // From the matched hardware variant.
    std::string hwVersion;
    int rldrSensorType = 1;
    bool motorPresent = false;
    std::string cameraModel;

    std::atomic<int> irMode{IR_MODE_AUTO};
    int irLedPwmChip = 8;
    int irTimerId = -1;
    std::chrono::milliseconds irPeriod{2000};
    // Touched by the timer's tick only (a periodic-from-end timer never overlaps itself).
    IrTickState irTickState;
    IrThresholds irThresholds{21, 19};
    bool motorListening = false;  // "motor_controll" registered
    std::shared_ptr<NSQmModule::VktInputModule> buttonModule;

    // microSD: guarded by sdMutex across one isSdCardMounted call.
    std::mutex sdMutex;
    bool sdWriteTested = false;
    bool sdWritable = false;
    std::string sdMode;
    std::shared_ptr<SdCardFs> sdFs;
    // The monitor thread's own state.
    std::atomic<bool> monitorRunning{false};
    std::shared_ptr<std::thread> sdMonitorThread;
    bool lastMounted = false;
    bool lowSpaceReported = false;

    std::atomic<int> videoQuality{VIDEO_QUALITY_HD};
    // Held by "change_video_size" from its check to its store, so two changes
    // cannot leave the stored size different from the running one.
    std::mutex videoSizeMutex;

    // One lock per channel: each guards its channel's whole start/get/copy/release
    // sequence and, for the encoders, the stream descriptor.
    std::mutex jpegMutex;   // VENC channel 0
    std::mutex h264Mutex;   // VENC channel 1
    std::mutex viMutex;     // VI channel 1
    platform::VencPack jpegPacks[1];
    platform::VencPack h264Packs[4];
    platform::VencStream jpegStream{jpegPacks, 1};
    platform::VencStream h264Stream{h264Packs, 4};

    std::mutex wifiFailMutex;
    int wifiFailTimerId = -1;

    // Made by startService, released by stopService (both on the main thread).
    std::shared_ptr<NSQmModule::VktWIFIModule> wifiModule;
    NSQmModule::VktWIFIModule::Environment wifiEnvironment = NSQmModule::VktWIFIModule::defaultEnvironment();
    bool wifiListening = false;
};

}  // namespace NSQmService
}  // namespace RURaDizo
