/*
 * The device service singleton identifies the board from its version chip and then brings up the
 * media device and the peripherals. It also answers frame, status and microSD queries for the
 * layers above. startService runs its start-up sequence only once. In that sequence, initDevice
 * sets the variant, UART and video settings that the later peripheral steps read, and registers
 * the notice-center listeners. h264Mutex is shared by frame readers and video re-sizing, so a
 * re-size never overlaps a frame fetch. The microSD state lives under sdMutex and is refreshed by
 * a monitor thread that emits mount, unmount and low-space events. A one-shot timer under
 * wifiFailMutex plays a failure prompt unless Wi-Fi connects first.
 */
#include "vkt_platform_device_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Util/logger.h"
#include "Util/util.h"
#include "event/notice_center.h"
#include "event/timer_service.h"
#include "hw_variant.h"
#include "motor/tmi8150b_motor.h"
#include "rtsp_pause_slot.h"
#include "vkt_config.h"
#include "platform/board_path.h"
#include "platform/clock.h"
#include "platform/system_port.h"

namespace RURaDizo {
namespace NSQmService {

namespace {

// Every path here goes through platform::boardPath before it is opened.
const char* const kVersionChipFile = "/sys/class/spi_master/spi2/spi2.0/version";
const char* const kVideoCfgFile = "/mnt/sdcard/video_cfg";
const char* const kSerialUnbindFile = "/sys/bus/platform/devices/ff4e0000.serial/driver/unbind";
const char* const kThermalFile = "/sys/class/thermal/thermal_zone0/temp";
const char* const kSdMountPoint = "/mnt/sdcard";
const char* const kSdWriteTestFile = "/mnt/sdcard/.writetestfile";
const char* const kSdWriteTestText = "test message";
const char* const kWifiFailedPrompt = "/oem/usr/etc/wifi_failed.wav";
// The version chip is read as one 128-byte block. decodeVersionChip takes the serial from bytes 0
// to 3 and the hardware word from bytes 44 to 47.
constexpr int kVersionChipSize = 128;
// Free space at or below 10 MB raises one low-space event, which fires again only after space has
// risen above 10 MB.
constexpr uint32_t kLowSpaceMb = 10;
constexpr std::chrono::seconds kSdMonitorPeriod(10);

uint32_t bigEndian32(const uint8_t* p) {
    // Most significant byte first: bytes 00 00 01 02 give 258.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The mount table lists the mount point as its second field; only an exact
// match counts ("/mnt/sdcard2" is another mount).
bool mountTableHas(const std::string& mountsFile, const std::string& mountPoint) {
    std::ifstream in(mountsFile);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, point;
        // A line with fewer than two fields fails the extraction and is skipped. A mounts file
        // that cannot be opened yields no lines and so false.
        if (fields >> device >> point && point == mountPoint) return true;
    }
    return false;
}

// Sleeps the monitor's period, waking early once the monitor is told to stop.
void sleepUnlessStopped(const std::atomic<bool>& running, std::chrono::seconds period) {
    platform::Clock& clock = platform::clock();
    const auto deadline = clock.steadyNow() + period;
    // Sleeps in slices of at most 100 ms, so a stop is noticed within about that long. If running
    // is already false on entry, it returns at once.
    while (running.load()) {
        auto now = clock.steadyNow();
        if (now >= deadline) return;
        clock.sleepUntil(std::min(deadline, now + std::chrono::milliseconds(100)));
    }
}

}  // namespace

VktPlatformDeviceService& VktPlatformDeviceService::getInstance() {
    // Constructed on the first call; the singletons touched in the constructor were made before it
    // and so are destroyed after it.
    static VktPlatformDeviceService instance;
    return instance;
}

VktPlatformDeviceService::VktPlatformDeviceService() : sdFs(defaultSdCardFs()) {
    // Made first, so they are destroyed after this object, whose destructor
    // still removes its listeners and cancels its timer.
    NS_ZToolKit::QmNoticeCenter::getInstance();
    NS_ZToolKit::TimerService::getDefaultTimerService();
    NSQmTools::Tmi8150b_Xdy24Byj48::getInstance();  // the infrared tick pulses its IR-cut filter
    // The "play_voice" and "image_mode" listeners and the Wi-Fi failure prompt
    // call into the media device until this object's destructor removes them.
    NSQmTools::QmRv1106Dev::getInstance();
    // The default variant fills version, sensor type, motor flag and model until initDevice reads
    // the version chip and picks the real one.
    const auto& row = NSQmTools::defaultHwVariant;
    applyVariant(row.hwVersion, row.lightSensorType, row.hasMotor, row.model);
}

VktPlatformDeviceService::~VktPlatformDeviceService() {
    // The monitor thread goes first because it calls isSdCardMounted and emits events through this
    // object.
    stopSdMonitor();
    wifiModule.reset();
    NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
    if (irTimerId != -1) {
        // wait() blocks until the cancellation completes, so no IR tick is running while later
        // members are torn down.
        NS_ZToolKit::TimerService::getDefaultTimerService()->getTimer()->cancelTimer(irTimerId).wait();
        irTimerId = -1;
    }
    buttonModule.reset();
    int pending;
    {
        // The id is taken out under the lock but cancelled and waited on after the lock is
        // released. The timer callback itself takes wifiFailMutex, so waiting while holding the
        // lock would block forever.
        std::lock_guard<std::mutex> lock(wifiFailMutex);
        pending = wifiFailTimerId;
        wifiFailTimerId = -1;
    }
    if (pending != -1) {
        NS_ZToolKit::TimerService::getDefaultTimerService()->getTimer()->cancelTimer(pending).wait();
    }
}

// ---------------------------------------------------------------------------
// Start and stop

void VktPlatformDeviceService::startService() {
    // exchange lets only the first caller through, even with several callers at once. The order
    // matters: initDevice reads the version chip and sets hasUart, irLedPwmChip and rldrSensorType
    // before the LED, IR timer and other steps use them.
    if (started.exchange(true)) return;
    initDevice();
    init_ir_led_output();
    init_motor();
    init_irled();
    init_button();
    init_wifi();
}

void VktPlatformDeviceService::stopService() {
    if (!started.load()) return;
    // Only the IR timer and the Wi-Fi module are stopped. Listeners, button and media stay up.
    // started is cleared, so a later startService runs the whole sequence again.
    if (irTimerId != -1) {
        NS_ZToolKit::TimerService::getDefaultTimerService()->getTimer()->cancelTimer(irTimerId).wait();
        irTimerId = -1;
    }
    wifiModule.reset();
    started = false;
}

void VktPlatformDeviceService::initDevice() {
    // Runs first so that hasUart, the serial and the OTP state are known before the settings
    // checks and configDevice.
    init_fingerPrint();
    // The settings pick the camera's fingerprint by whether the chip holds a serial.
    NSQmTools::QmVktConfig::setOtpNotBurnedQuery([this] { return isOtpNotBurned(); });
    auto& config = NSQmTools::QmVktConfig::getInstance();
    config.CheckIrModeConfiguration();
    config.checkSnapshotUploadIntervalConfiguration();
    config.checkVolumeConfiguration();
    config.checkCameraNameConfiguration();
    config.checkRtspServerModeConfiguration();
    config.checkVideoQualityConfiguration();
    config.checkWebRtcModeConfiguration();
    // Reads the chip a second time to pick the hardware variant from the serial, which sets the
    // light sensor type and motor flag.
    ReadHwVersionFromCamera();
    configDevice(hasUart);
    if (rldrSensorType == 1) PrintW("Board with RLDR L27101. offset voltage: %f", 0.41);

    // The video_cfg file on the card overrides the stored quality and is written into the
    // settings. quality changes only when the file holds a valid value.
    int quality = VIDEO_QUALITY_SD;
    if (checkVideoInitCfgFileVideoMode(quality)) {
        PrintD("Video init config file exist, h264 mode: %d", quality);
        config.setVideoQuality(quality);
    } else {
        PrintD("Video init config file not exist, use config video quality: %d", config.getVideoQuality());
    }

    // videoQuality records the H.264 size the graph actually runs at; the JPEG channel is always
    // started at FHD.
    videoQuality = config.getVideoQuality();
    auto& dev = NSQmTools::QmRv1106Dev::getInstance();
    // A failed start-up is logged by the media device; frame calls then give 0.
    dev.init(VIDEO_QUALITY_FHD, videoQuality);
    // Only the low byte of the stored volume is used, so a stored 300 becomes 44.
    dev.set_ao_volume(config.getVolume() & 0xFF);

    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    // Every listener is registered under this, so removeListeners(this) in the destructor drops
    // them all at once.
    center->addListener(this, "play_voice", [](const std::string& path) {
        PrintI("play voice: %s", path.c_str());
        NSQmTools::QmRv1106Dev::getInstance().play_voice(path);
    });
    center->addListener(this, "image_mode", [](int mode) {
        PrintI("set image mode: %d", mode);
        NSQmTools::QmRv1106Dev::getInstance().set_ie_mode(mode);
    });
    center->addListener(this, "save_video_size", [this](uint8_t quality) { onSaveVideoSize(quality); });
    center->addListener(this, "change_video_size",
                        [this](uint8_t quality, bool save) { onChangeVideoSize(quality, save); });
    center->addListener(this, "light_control", [this](uint8_t mode) { onLightControl(mode); });
    center->addListener(this, "VKT_BT_DOUBLE_CLICK", [this]() { onDoubleClick(); });
    center->addListener(this, "set_volume", [this](uint8_t volume) {
        PrintI("set volume: %d", volume);
        setVolume(volume);
    });
    center->addListener(this, "reboot_device", [this]() { rebootDevice(); });
}

// ---------------------------------------------------------------------------
// Identity

sVersionChipInfo VktPlatformDeviceService::decodeVersionChip(const uint8_t* data, int length) {
    uint8_t buf[kVersionChipSize] = {};
    // At most 128 bytes are copied into a zeroed buffer, so fields beyond a short read come out
    // zero. With only 4 bytes read, the hardware word is 0 and hasUart is false. A length of zero
    // or less copies nothing.
    if (length > 0) std::memcpy(buf, data, static_cast<std::size_t>(std::min(length, kVersionChipSize)));
    sVersionChipInfo info;
    // present is true whatever the length. Only readVersionChip's failure to open the file yields
    // an info with present false.
    info.present = true;
    info.bytesRead = length;
    uint32_t serial = bigEndian32(buf);
    info.serialNumber = static_cast<int32_t>(serial);
    // A serial with all bits set marks a chip that has no serial burned in.
    info.otpNotBurned = serial == 0xFFFFFFFFu;
    info.hardwareWord = bigEndian32(buf + 44);
    info.hasUart = info.hardwareWord == 1;
    return info;
}

sVersionChipInfo VktPlatformDeviceService::readVersionChip() {
    std::FILE* f = std::fopen(platform::boardPath(kVersionChipFile).c_str(), "rb");
    // A failed open returns a default-constructed info, which both callers treat as a board
    // without a version chip.
    if (f == nullptr) return sVersionChipInfo{};
    uint8_t buf[kVersionChipSize] = {};
    std::size_t n = std::fread(buf, 1, sizeof(buf), f);
    std::fclose(f);
    return decodeVersionChip(buf, static_cast<int>(n));
}

void VktPlatformDeviceService::init_fingerPrint() {
    sVersionChipInfo chip = readVersionChip();
    if (!chip.present) {
        otpNotBurned = true;
        return;
    }
    if (chip.otpNotBurned) {
        otpNotBurned = true;
        PrintI("!!camera don't burn otp!!");
    } else {
        otpNotBurned = false;
        PrintI("!!camera burn otp!!");
        char sn[16];
        // %010d zero-pads to ten digits: 12345 becomes 0000012345. The 16-byte buffer also fits an
        // 11-character negative value and its terminator.
        std::snprintf(sn, sizeof(sn), "%010d", chip.serialNumber);
        cameraSN = sn;
        PrintI("Camera SN: %s", cameraSN.c_str());
    }
    if (chip.hasUart) {
        hasUart = true;
        PrintI("Board with UART");
    } else {
        PrintI("Board without UART");
    }
    PrintI("Camera HW version: %d", static_cast<int>(chip.hardwareWord));
}

void VktPlatformDeviceService::ReadHwVersionFromCamera() {
    const auto& fallback = NSQmTools::defaultHwVariant;
    sVersionChipInfo chip = readVersionChip();
    if (!chip.present) {
        PrintI("!!camera don't have version chip!!");
        applyVariant(fallback.hwVersion, fallback.lightSensorType, fallback.hasMotor, fallback.model);
    } else {
        // A short read is only logged; the serial decoded from the zero-filled rest is still
        // stored and used.
        if (chip.bytesRead < 4) {
            PrintE("Failed to read version data from camera, bytes read: %d", chip.bytesRead);
        }
        serialNumber = chip.serialNumber;
        if (chip.otpNotBurned) {
            PrintI("!!camera don't burn otp!! SN: %d", chip.serialNumber);
            applyVariant(fallback.hwVersion, fallback.lightSensorType, fallback.hasMotor, fallback.model);
        } else {
            PrintI("!!camera burn otp!! SN: %d", chip.serialNumber);
            checkHwVersion(chip.serialNumber);
        }
    }
    PrintI("ReadHwVersionFromCamera: %s, Rldr sensor: %d, Motors: %d", hwVersion.c_str(), rldrSensorType,
           motorPresent);
}

void VktPlatformDeviceService::checkHwVersion(int32_t serial) {
    PrintI("CheckHwVersion, SN: %d", serial);
    const NSQmTools::sHwVariant* match = nullptr;
    for (const auto& row : NSQmTools::hwVariantTable) {
        // Ranges are inclusive at both ends, and the first matching row wins. An unmatched serial
        // falls back to the default variant.
        if (row.lowestSerial <= serial && serial <= row.highestSerial) {
            PrintI("Matched HW variant: %s (SN: %d-%d)", row.hwVersion, row.lowestSerial, row.highestSerial);
            match = &row;
            break;
        }
    }
    if (match == nullptr) {
        PrintW("Unknown SN: %d, using default config", serial);
        match = &NSQmTools::defaultHwVariant;
    }
    applyVariant(match->hwVersion, match->lightSensorType, match->hasMotor, match->model);
}

void VktPlatformDeviceService::applyVariant(const char* version, int lightSensorType, bool motor,
                                            const char* model) {
    hwVersion = version;
    rldrSensorType = lightSensorType;
    motorPresent = motor;
    cameraModel = model;
}

void VktPlatformDeviceService::configDevice(bool withUart) {
    if (withUart) {
        PrintI("config device add uart");
        // UART boards drive the IR LEDs from PWM chip 7; other boards keep irLedPwmChip as it was.
        irLedPwmChip = 7;
        return;
    }
    PrintI("config device old hardware");
    // Boards without the host UART hand serial 4's pins to other functions.
    int fd = ::open(platform::boardPath(kSerialUnbindFile).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        PrintE("can't unbind serial 4 driver");
        return;
    }
    static const char kDevice[] = "ff4e0000.serial";  // written with its terminating zero
    // sizeof counts the terminating zero, so 16 bytes are written. The write's result is not
    // checked, and a failed unbind is not retried.
    ssize_t written = ::write(fd, kDevice, sizeof(kDevice));
    (void)written;
    ::close(fd);
}

bool VktPlatformDeviceService::checkVideoInitCfgFileVideoMode(int& quality) {
    std::ifstream in(platform::boardPath(kVideoCfgFile));
    if (!in) {
        PrintE("Video quality cfg file don't exist");
        return false;
    }
    PrintI("Video init cfg file exist");
    std::string line;
    // Only the first line of the file is read.
    std::getline(in, line);
    if (line.empty()) {
        PrintW("Video init cfg file is empty");
        return false;
    }
    PrintI("Video init cfg line: %s", line.c_str());
    static const std::string kKey = "ViQuality=";
    // The key may appear anywhere in the line, and everything after it, lowercased, is the value:
    // "ViQuality=FHD" gives "fhd". A trailing space or carriage return makes the value invalid.
    auto pos = line.find(kKey);
    if (pos == std::string::npos) return false;
    std::string value = line.substr(pos + kKey.size());
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    PrintW("ViCfg value: %s", value.c_str());
    bool ok = true;
    if (value == "sd") {
        quality = VIDEO_QUALITY_SD;
        PrintW("Video init cfg old sequence");
    } else if (value == "hd") {
        quality = VIDEO_QUALITY_HD;
    } else if (value == "fhd") {
        quality = VIDEO_QUALITY_FHD;
    } else {
        // On an invalid value, quality is left untouched and false tells the caller to keep the
        // stored setting.
        PrintE("Invalid ViCfg value in video init cfg file");
        ok = false;
    }
    PrintD("ViCfg: %d", quality);
    return ok;
}

// ---------------------------------------------------------------------------
// Frame API

uint32_t VktPlatformDeviceService::get_jpeg_frame(uint8_t* buf, uint32_t capacity) {
    auto& dev = NSQmTools::QmRv1106Dev::getInstance();
    // jpegStream and jpegPacks are members reused by every call, so jpegMutex lets only one still
    // be fetched at a time.
    std::lock_guard<std::mutex> lock(jpegMutex);
    // Channel 0 encodes one still per start_stream, so each call asks for exactly one frame and
    // then fetches it.
    if (!dev.start_stream(NSQmTools::QmRv1106Dev::kJpegChannel)) {
        PrintE("start jpeg stream failed");
        return 0;
    }
    // packs points the platform at member storage for one pack; the platform fills it and updates
    // packCount.
    jpegStream.packs = jpegPacks;
    jpegStream.packCount = 1;
    if (!dev.get_stream_frame(NSQmTools::QmRv1106Dev::kJpegChannel, &jpegStream, 100)) {
        PrintE("get jpeg stream failed");
        return 0;
    }
    uint32_t size = 0;
    const platform::VencPack& pack = jpegPacks[0];
    // A null buf or a frame larger than capacity returns 0, but the frame is still released below.
    if (jpegStream.packCount >= 1 && buf != nullptr && capacity >= pack.length) {
        const auto* va = static_cast<const uint8_t*>(platform::media().mbHandle2VirAddr(pack.block));
        if (va != nullptr) {
            std::memcpy(buf, va + pack.offset, pack.length);
            size = pack.length;
        }
    }
    // Every path after a successful get releases the frame, so the encoder buffer always goes back
    // to the platform.
    dev.release_stream_frame(NSQmTools::QmRv1106Dev::kJpegChannel, &jpegStream);
    return size;
}

int VktPlatformDeviceService::get_h264_frame(uint8_t* buf, uint32_t capacity, int timeoutMs) {
    return get_h264_frame(buf, capacity, timeoutMs, nullptr);
}

int VktPlatformDeviceService::get_h264_frame(uint8_t* buf, uint32_t capacity, int timeoutMs, uint64_t* captureUs) {
    // captureUs is cleared first, so every early return leaves it at 0.
    if (captureUs) *captureUs = 0;
    auto& dev = NSQmTools::QmRv1106Dev::getInstance();
    std::lock_guard<std::mutex> lock(h264Mutex);
    h264Stream.packs = h264Packs;
    // Room for up to four packs; the count the platform reports is clamped to 4 again below before
    // the packs are indexed.
    h264Stream.packCount = 4;
    if (!dev.get_stream_frame(NSQmTools::QmRv1106Dev::kH264Channel, &h264Stream, timeoutMs)) {
        PrintE("get h264 stream failed");
        return 0;
    }
    const uint32_t packCount = std::min<uint32_t>(h264Stream.packCount, 4);
    uint64_t total = 0;
    for (uint32_t i = 0; i < packCount; ++i) {
        const platform::VencPack& pack = h264Packs[i];
        // Packs that are empty or have no block are skipped without failing the frame.
        if (pack.block == nullptr || pack.length == 0) continue;
        const auto* va = static_cast<const uint8_t*>(platform::media().mbHandle2VirAddr(pack.block));
        if (va == nullptr) {
            // A frame with a piece missing does not decode: hand out nothing.
            PrintE("null VA for pack %u", i);
            total = 0;
            break;
        }
        // total is 64-bit, so the sum cannot wrap around past capacity. With capacity 100000 and
        // packs of 60000 and 50000 bytes, the second pack fails and the call returns 0.
        if (buf == nullptr || total + pack.length > capacity) {
            PrintE("out buf too small: need %u got %u", static_cast<unsigned>(total + pack.length), capacity);
            total = 0;
            break;
        }
        std::memcpy(buf + total, va + pack.offset, pack.length);
        total += pack.length;
        // The timestamp of the first copied pack stands for the whole frame.
        if (captureUs && *captureUs == 0) *captureUs = pack.pts;
    }
    // A frame that yields no bytes also reports no timestamp.
    if (captureUs && total == 0) *captureUs = 0;
    if (!dev.release_stream_frame(NSQmTools::QmRv1106Dev::kH264Channel, &h264Stream)) {
        PrintE("release h264 frame failed");
    }
    // Several packs are logged as unusual but are still returned joined end to end in buf.
    if (h264Stream.packCount != 1) {
        PrintW("H264 packCount=%u (not 1), total=%u", h264Stream.packCount, static_cast<unsigned>(total));
    }
    return static_cast<int>(total);
}

// The platform call only re-asks for an endless count, so it needs no lock:
// a reader already waiting on the channel is not held up.
bool VktPlatformDeviceService::start_h264_stream() {
    if (NSQmTools::QmRv1106Dev::getInstance().start_stream(NSQmTools::QmRv1106Dev::kH264Channel)) {
        PrintI("start h264 stream success");
        return true;
    }
    PrintE("start h264 stream failed");
    return false;
}

int VktPlatformDeviceService::get_vi_frame(sSupportFrame* frame) {
    if (frame == nullptr) {
        PrintW("support frame param is null");
        return 0;
    }
    // The window takes one byte per luminance sample, so 640x480 needs 307200 bytes. The product
    // is formed in 64 bits so it cannot wrap.
    const uint64_t need = uint64_t(frame->width) * frame->height;
    if (frame->buf_capacity < need) {
        ErrorL << "support frame buf capacity is small, need: " << need << " ,support: " << frame->buf_capacity;
        return 0;
    }
    // viMutex lets one caller use the VI channel at a time. crop is forced on, so the x, y, width
    // and height window is always applied.
    std::lock_guard<std::mutex> lock(viMutex);
    frame->crop = true;
    return NSQmTools::QmRv1106Dev::getInstance().get_vi_frame(frame, 200);
}

int VktPlatformDeviceService::get_current_venc_resolution(int channel) {
    int width = 0;
    int height = 0;
    NSQmTools::QmRv1106Dev::getInstance().get_current_venc_resolution(channel, width, height);
    // Only the three known sizes map to a quality. A failed query leaves 0x0, which ends as
    // VIDEO_QUALITY_UNKNOWN.
    if (width == 1920 && height == 1080) return VIDEO_QUALITY_FHD;
    if (width == 1280 && height == 720) return VIDEO_QUALITY_HD;
    if (width == 640 && height == 480) return VIDEO_QUALITY_SD;
    PrintW("unknown vi resolution: %dx%d, set to default FHD", width, height);
    return VIDEO_QUALITY_UNKNOWN;
}

int VktPlatformDeviceService::change_h264_resolution(int quality) {
    // The public entry takes h264Mutex. onChangeVideoSize calls the _l form directly because it
    // already holds that lock.
    std::lock_guard<std::mutex> lock(h264Mutex);
    return change_h264_resolution_l(quality);
}

// Under the H.264 lock, so no reader takes a frame while the graph is re-sized.
int VktPlatformDeviceService::change_h264_resolution_l(int quality) {
    int width = 0;
    int height = 0;
    // Any quality that is not SD or HD maps to 1920x1080.
    NSQmTools::QmRv1106Dev::get_resolution_by_mode(quality, width, height);
    // Returns 1 only when input and encoder run at the new size; on 0 the graph is bound again at
    // its old size.
    return NSQmTools::QmRv1106Dev::getInstance().change_vi_resolution(NSQmTools::QmRv1106Dev::kH264Channel, width,
                                                                       height);
}

// ---------------------------------------------------------------------------
// Video size events

void VktPlatformDeviceService::onSaveVideoSize(uint8_t quality) {
    PrintI("Save video size event: %d", quality);
    auto& config = NSQmTools::QmVktConfig::getInstance();
    // Only the stored setting changes; the running graph keeps its size until a change_video_size
    // event or the next start-up reads the setting.
    switch (quality) {
    case VIDEO_QUALITY_SD:
        config.setVideoQuality(quality);
        PrintI("Save video quality SD to config file: %d", quality);
        break;
    case VIDEO_QUALITY_HD:
        config.setVideoQuality(quality);
        PrintI("Save video quality HD to config file: %d", quality);
        break;
    case VIDEO_QUALITY_FHD:
        config.setVideoQuality(quality);
        PrintI("Save video quality FHD to config file: %d", quality);
        break;
    default:
        PrintW("Unknown video size");
        break;
    }
    PrintI("save video size event done");
}

void VktPlatformDeviceService::onChangeVideoSize(uint8_t quality, bool save) {
    PrintI("change video size event: %d", quality);
    // Check, change and store as one step: the notice center may run two of
    // these at once.
    std::lock_guard<std::mutex> sizeLock(videoSizeMutex);
    // videoQuality is compared and updated under videoSizeMutex, while h264Mutex guards only the
    // graph and the frame readers.
    const int current = videoQuality.load();
    if (quality == current) {
        PrintI("Video quality is already %d = %d, no change needed", quality, current);
        return;
    }
    PrintI("Changing video quality to %d from %d", quality, current);
    const char* name = nullptr;
    // An unknown quality returns here, before RTSP is paused, so nothing is touched.
    switch (quality) {
    case VIDEO_QUALITY_HD:
        name = "HD";
        PrintI("Video size: HD");
        break;
    case VIDEO_QUALITY_FHD:
        name = "FHD";
        PrintI("Video size: FHD");
        break;
    case VIDEO_QUALITY_SD:
        name = "SD";
        PrintI("Video size: SD");
        break;
    default:
        PrintW("Unknown video size");
        PrintI("change video size event done");
        return;
    }
    try {
        // The RTSP sender stops fetching while the encoder is re-sized; WebRTC
        // keeps reading and simply waits on the H.264 lock.
        rtsp_pause_slot::rtspSetProcessingVideoStream(false);
        bool changed;
        {
            std::lock_guard<std::mutex> lock(h264Mutex);
            changed = change_h264_resolution_l(quality) == 1;
            // The recorded size is the one the graph runs: only a change that
            // took effect is recorded, and only such a change is stored.
            if (changed) videoQuality = quality;
        }
        // On failure the recorded quality and the stored setting both stay at the old size.
        if (!changed) {
            PrintE("change h264 resolution to %d failed, video quality stays %d", quality, current);
        } else if (save) {
            NSQmTools::QmVktConfig::getInstance().setVideoQuality(quality);
            PrintI("save video quality to config file: %d", quality);
        }
        // RTSP is resumed whether or not the change took effect.
        rtsp_pause_slot::rtspSetProcessingVideoStream(true);
    } catch (const std::exception& e) {
        // If anything throws after the pause, the resume is tried again so RTSP is not left
        // stopped; the lock_guard has already released h264Mutex. A second throw is only logged.
        PrintE("Exception caught while changing video quality to %s: %s", name, e.what());
        try {
            rtsp_pause_slot::rtspSetProcessingVideoStream(true);
        } catch (const std::exception& again) {
            PrintE("Exception caught while changing video quality to %s: %s", name, again.what());
        }
    }
    PrintI("change video size event done");
}

// ---------------------------------------------------------------------------
// Settings that take effect at once

void VktPlatformDeviceService::setIrMode(int mode) {
    // Modes outside OFF to AUTO are rejected and leave both the live mode and the stored setting
    // unchanged.
    if (mode < IR_MODE_OFF || mode > IR_MODE_AUTO) {
        PrintW("Invalid ir mode: %d", mode);
        return;
    }
    PrintD("Set ir mode: %d", mode);
    // The IR timer reloads this atomic on every tick, so the next tick follows the new mode.
    irMode = mode;
    NSQmTools::QmVktConfig::getInstance().setIrMode(mode);
}

void VktPlatformDeviceService::setVolume(int volume) {
    PrintW("Set volume: %d%%", volume);
    // The level is applied to audio output device 0 at once, then stored, and is passed through as
    // given.
    platform::media().aoSetVolume(0, volume);
    NSQmTools::QmVktConfig::getInstance().setVolume(volume);
}

uint8_t VktPlatformDeviceService::getVolume() {
    // Only the low byte is returned, matching what initDevice applies at start-up.
    return static_cast<uint8_t>(NSQmTools::QmVktConfig::getInstance().getVolume() & 0xFF);
}

// ---------------------------------------------------------------------------
// Status getters

float VktPlatformDeviceService::getMcuTemperature() {
    std::FILE* f = std::fopen(platform::boardPath(kThermalFile).c_str(), "r");
    if (f == nullptr) {
        PrintE("Failed to open temperature file");
        // Any open or parse failure returns 0.
        return 0;
    }
    long milli = 0;
    int got = std::fscanf(f, "%ld", &milli);
    std::fclose(f);
    if (got != 1) {
        PrintE("Failed to read temperature file");
        return 0;
    }
    // Two decimals, halves away from zero: 45678 -> 45.68, -1234 -> -1.23.
    double celsius = std::round(static_cast<double>(milli) / 10.0) / 100.0;
    PrintD("Temperature: %f °C", celsius);
    return static_cast<float>(celsius);
}

namespace {

// sysinfo counts memory in units of mem_unit bytes: a 32-bit kernel uses
// larger units when the byte counts would not fit in its unsigned long.
uint64_t ramBytes(unsigned long amount, unsigned int unit) { return static_cast<uint64_t>(amount) * (unit ? unit : 1); }

}  // namespace

long VktPlatformDeviceService::getUptimeSeconds() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        PrintE("sysinfo error.");
        return -1;
    }
    // Returns -1 on failure; getUptimeString also treats 0 as a failure.
    return info.uptime;
}

std::string VktPlatformDeviceService::formatUptime(long s) {
    // Days, then hours, minutes and seconds without zero padding: 90061 s gives "1 days, 1:1:1".
    return std::to_string(s / 86400) + " days, " + std::to_string(s % 86400 / 3600) + ":" +
           std::to_string(s % 3600 / 60) + ":" + std::to_string(s % 60);
}

std::string VktPlatformDeviceService::getUptimeString() {
    long s = getUptimeSeconds();
    if (s <= 0) {
        PrintE("Failed to get uptime");
        return {};
    }
    std::string text = formatUptime(s);
    PrintD("Uptime: %s", text.c_str());
    return text;
}

std::string VktPlatformDeviceService::getLoad() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        PrintE("sysinfo error.");
        return {};
    }
    char text[50];
    // The kernel reports load averages scaled by 65536, so 98304 prints as 1.50. The trailing
    // comma belongs to the format.
    std::snprintf(text, sizeof(text), "%.2f,%.2f,%.2f,", info.loads[0] / 65536.0, info.loads[1] / 65536.0,
                  info.loads[2] / 65536.0);
    PrintD("Load average: %s", text);
    return text;
}

uint64_t VktPlatformDeviceService::getRamTotal() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        PrintE("sysinfo error.");
        // UINT64_MAX marks failure for all four RAM getters.
        return UINT64_MAX;
    }
    // totalram 16384 in units of 4096 gives 67108864 bytes; a unit of 0 counts as 1.
    const uint64_t bytes = ramBytes(info.totalram, info.mem_unit);
    PrintD("Total RAM: %llu bytes", static_cast<unsigned long long>(bytes));
    return bytes;
}

uint64_t VktPlatformDeviceService::getRamFree() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        PrintE("sysinfo error.");
        return UINT64_MAX;
    }
    const uint64_t bytes = ramBytes(info.freeram, info.mem_unit);
    PrintD("Free RAM: %llu bytes", static_cast<unsigned long long>(bytes));
    return bytes;
}

uint64_t VktPlatformDeviceService::getRamShared() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        PrintE("sysinfo error.");
        return UINT64_MAX;
    }
    const uint64_t bytes = ramBytes(info.sharedram, info.mem_unit);
    PrintD("Shared RAM: %llu bytes", static_cast<unsigned long long>(bytes));
    return bytes;
}

uint64_t VktPlatformDeviceService::getRamBuffer() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        PrintE("sysinfo error.");
        return UINT64_MAX;
    }
    const uint64_t bytes = ramBytes(info.bufferram, info.mem_unit);
    PrintD("Buffer RAM: %llu bytes", static_cast<unsigned long long>(bytes));
    return bytes;
}

uint16_t VktPlatformDeviceService::getProc() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        PrintE("sysinfo error.");
        // 0xFFFF marks failure.
        return 0xFFFF;
    }
    PrintD("Proces count: %hu", info.procs);
    return info.procs;
}

// ---------------------------------------------------------------------------
// microSD card

void VktPlatformDeviceService::setSdCardFs(std::shared_ptr<SdCardFs> fs) {
    std::lock_guard<std::mutex> lock(sdMutex);
    // A null argument restores the shared default, so sdFs never becomes null. The lock keeps it
    // from changing while a write probe runs.
    sdFs = fs ? std::move(fs) : defaultSdCardFs();
}

bool VktPlatformDeviceService::isSdCardMounted(bool force) {
    // The three checks run before sdMutex is taken. A card counts as mounted only if the mount
    // table lists it, the mount point is readable, and mmcblk1 or mmcblk0 exists.
    const std::string mountPoint = platform::boardPath(kSdMountPoint);
    const bool isMounted = mountTableHas(platform::boardPath("/proc/mounts"), mountPoint);
    const bool canAccessMountPoint = ::access(mountPoint.c_str(), R_OK) == 0;
    struct stat st {};
    const bool isDevicePresent = ::stat(platform::boardPath("/sys/class/block/mmcblk1").c_str(), &st) == 0 ||
                                 ::stat(platform::boardPath("/sys/class/block/mmcblk0").c_str(), &st) == 0;

    std::lock_guard<std::mutex> lock(sdMutex);
    if (isMounted && canAccessMountPoint && isDevicePresent) {
        // The write probe runs once per mount unless force is set; its result is kept in
        // sdWritable and sdMode.
        if (force || !sdWriteTested) {
            sdWritable = checkSdCardWritable();
            sdWriteTested = true;
        }
        if (sdWritable) {
            PrintD("SD card is mounted! RW mode");
        } else {
            PrintD("SD card is mounted! RO mode");
        }
        // A mounted card returns true even when the probe found it read-only.
        return true;
    }
    // Clearing sdWriteTested makes the next mount probe the card again. File logging is turned off
    // while no card is mounted.
    sdWriteTested = false;
    sdMode = "UNKNOWN";
    sdWritable = false;
    toolkit::Logger::getInstance().setFileLogging(false);
    PrintD("SD card is not mounted! isMounted: %d, canAccessMountPoint: %d, isDevicePresent: %d", isMounted,
           canAccessMountPoint, isDevicePresent);
    return false;
}

// Runs under sdMutex (from isSdCardMounted).
bool VktPlatformDeviceService::checkSdCardWritable() {
    const std::string path = platform::boardPath(kSdWriteTestFile);
    bool ok = false;
    std::string line;
    // The probe writes, reads back, compares and removes, and the first failing step decides. Any
    // failure marks the card read-only. The probe file is also removed after a failed read or a
    // mismatch.
    if (!sdFs->writeFile(path, kSdWriteTestText)) {
        PrintE("Card is not writable! Unable to open test file for writing.");
    } else if (!sdFs->readFirstLine(path, line)) {
        PrintE("File are not readable! Unable to open test file for reading.");
        sdFs->removeFile(path);
    } else if (line != kSdWriteTestText) {
        PrintE("Test message mismatch! Card is not writable.");
        sdFs->removeFile(path);  // do not leave a half-written probe on the user's card
    } else if (!sdFs->removeFile(path)) {
        // A card from which the probe file cannot be removed counts as read-only.
        PrintE("Unable to remove test file! Card is not writable.");
    } else {
        PrintD("SD card is writable!");
        ok = true;
    }
    // Written under sdMutex, which is also what getSdCardMode takes to read it.
    sdMode = ok ? "RW" : "RO";
    return ok;
}

uint32_t VktPlatformDeviceService::getSdCardSpace(SdCardSpaceType type) {
    // isSdCardMounted takes and releases sdMutex itself. The filesystem pointer is then copied
    // under the lock, so statFs runs without holding it.
    if (!isSdCardMounted(false)) {
        PrintE("SD card not mounted");
        return 0;
    }
    std::shared_ptr<SdCardFs> fs;
    {
        std::lock_guard<std::mutex> lock(sdMutex);
        fs = sdFs;
    }
    struct statvfs st {};
    if (fs->statFs(platform::boardPath(kSdMountPoint), &st) != 0) {
        // errno is saved at once, before the logging calls can change it.
        int err = errno;
        std::fprintf(stderr, "statvfs error: %s\n", std::strerror(err));
        PrintE("statvfs error: %s", std::strerror(err));
        return 0;
    }
    const uint64_t blockSize = st.f_bsize;
    uint32_t mb;
    switch (type) {
    case SD_SPACE_FREE:
        // Bytes are counted in 64 bits, then shifted right by 20 to whole megabytes, rounding
        // down: 2560 free blocks of 4096 bytes give 10 MB.
        mb = static_cast<uint32_t>((uint64_t(st.f_bfree) * blockSize) >> 20);
        PrintD("Free SD card space: %d MB", mb);
        return mb;
    case SD_SPACE_TOTAL:
        mb = static_cast<uint32_t>((uint64_t(st.f_blocks) * blockSize) >> 20);
        PrintD("Total SD card space: %d MB", mb);
        return mb;
    case SD_SPACE_USED:
        mb = static_cast<uint32_t>((uint64_t(st.f_blocks - st.f_bfree) * blockSize) >> 20);
        PrintD("Used SD card space: %d MB", mb);
        return mb;
    }
    // Reached only for a value outside the three enumerators.
    PrintE("Invalid sdCardSpace_type");
    return 0;
}

std::string VktPlatformDeviceService::getSdCardMode() {
    std::lock_guard<std::mutex> lock(sdMutex);
    return sdMode;
}

void VktPlatformDeviceService::startSdMonitor() {
    // exchange keeps a second start from launching a second thread. lastMounted starts false, so a
    // card already mounted is announced by the first check.
    if (monitorRunning.exchange(true)) return;
    lastMounted = false;
    lowSpaceReported = false;
    sdMonitorThread = std::make_shared<std::thread>([this] { SdMonitorLoop(); });
}

void VktPlatformDeviceService::stopSdMonitor() {
    // This is cleared first so the loop and its sleep end within about 100 ms. The join is skipped
    // when the call comes from the monitor thread itself.
    monitorRunning = false;
    if (sdMonitorThread && sdMonitorThread->joinable() &&
        sdMonitorThread->get_id() != std::this_thread::get_id()) {
        sdMonitorThread->join();
    }
    sdMonitorThread.reset();
}

void VktPlatformDeviceService::sdMonitorCheck() {
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    const bool mounted = isSdCardMounted(false);
    // Events fire only on changes: unmounting emits sd_card_missing once, and mounting emits
    // sd_card_mounted and then checks space in the same pass.
    if (mounted != lastMounted) {
        lastMounted = mounted;
        if (!mounted) {
            PrintI("SD card unmounted event");
            center->emit("sd_card_missing");
            lowSpaceReported = false;
            return;
        }
        PrintI("SD card mounted event");
        center->emit("sd_card_mounted");
    } else if (!mounted) {
        lowSpaceReported = false;
        return;
    }
    // getSdCardSpace returns 0 on failure, which here counts as low space.
    const uint32_t freeMb = getSdCardSpace(SD_SPACE_FREE);
    // The low-space event fires once per dip and re-arms when space rises above 10 MB or the card
    // goes away. At 8 MB it fires, a later 9 MB stays quiet, and 11 MB re-arms it.
    if (freeMb > kLowSpaceMb) {
        PrintI("SD card free space sufficient: %d > %d MB", freeMb, kLowSpaceMb);
        lowSpaceReported = false;
    } else if (!lowSpaceReported) {
        PrintW("SD card free space low: %d <= %d MB", freeMb, kLowSpaceMb);
        center->emit("sd_card_low_space");
        lowSpaceReported = true;
    }
}

void VktPlatformDeviceService::SdMonitorLoop() {
    toolkit::setThreadName("sd_card_monitor");
    PrintI("SD card monitor thread started");
    while (monitorRunning.load()) {
        sdMonitorCheck();
        // With a 10 s period and 100 ms sleep slices, a stop request ends the loop quickly instead
        // of after a full period.
        sleepUnlessStopped(monitorRunning, kSdMonitorPeriod);
    }
}

// ---------------------------------------------------------------------------
// Wi-Fi failure prompt

void VktPlatformDeviceService::init_wifi() {
    // Listeners are added only once. The Wi-Fi module is rebuilt on every call, and the old one is
    // released first, so two modules never exist together.
    if (!wifiListening) {
        wifiListening = true;
        auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
        center->addListener(this, "MEVENT_WIFI_CONNECTED", [this](bool connected) {
            if (connected) cancelWifiFailPrompt();
        });
        // Every Wi-Fi start arms the failure prompt, and a reported connection cancels it.
        center->addListener(this, "MEVENT_WIFI_START", [this](NSQmTools::eWifiMode) { armWifiFailPrompt(); });
    }
    wifiModule.reset();
    wifiModule = std::make_shared<NSQmModule::VktWIFIModule>(wifiEnvironment);
    wifiModule->init_wifi();
}

// Re-arming replaces any pending prompt, so only the latest Wi-Fi start counts.
void VktPlatformDeviceService::armWifiFailPrompt(std::chrono::milliseconds delay) {
    auto* timer = NS_ZToolKit::TimerService::getDefaultTimerService()->getTimer();
    std::lock_guard<std::mutex> lock(wifiFailMutex);
    if (wifiFailTimerId != -1) timer->cancelTimer(wifiFailTimerId);  // never waited for under the mutex
    const int64_t due = NS_ZToolKit::NS_Timer::TimerDispatcher::nowNs() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
    // A one-shot timer, due delay from now; the callback receives its own id for the check below.
    wifiFailTimerId = timer->addTimer(
        [this](int id) {
            {
                std::lock_guard<std::mutex> lock(wifiFailMutex);
                // Re-armed or cancelled while this callback waited for the mutex:
                // the stored id belongs to someone else now.
                if (wifiFailTimerId != id) return;
                wifiFailTimerId = -1;
            }
            // The prompt is emitted outside the mutex, so the voice listener never runs while
            // wifiFailMutex is held.
            NS_ZToolKit::QmNoticeCenter::getInstance()->emit("play_voice", std::string(kWifiFailedPrompt));
        },
        0, due, 0);
}

void VktPlatformDeviceService::cancelWifiFailPrompt() {
    std::lock_guard<std::mutex> lock(wifiFailMutex);
    if (wifiFailTimerId == -1) return;
    // Not waited for: a callback already waiting on the mutex finds the id changed to -1 and
    // returns without a prompt.
    NS_ZToolKit::TimerService::getDefaultTimerService()->getTimer()->cancelTimer(wifiFailTimerId);
    wifiFailTimerId = -1;
    PrintE("wifi conected, remove timeout monitor");
}

bool VktPlatformDeviceService::hasPendingWifiFailPrompt() {
    std::lock_guard<std::mutex> lock(wifiFailMutex);
    return wifiFailTimerId != -1;
}

// ---------------------------------------------------------------------------
// Reboot

void VktPlatformDeviceService::rebootDevice() {
    PrintW("!!!!! CAMERA REBOOT !!!!!");
    // Filesystems are synced, and one second passes, before the reboot is requested.
    platform::syncFilesystems();
    platform::clock().sleepFor(std::chrono::seconds(1));
    platform::requestReboot();
}

}  // namespace NSQmService
}  // namespace RURaDizo
