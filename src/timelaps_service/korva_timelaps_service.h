#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "event/listener_link.h"
#include "mjpeg_maker.h"

// Timelapse of a print job: while enabled and a job folder is chosen, one
// JPEG photo every interval into the job's day folder on the card; on request,
// and when capture is switched off, the job's photos become one AVI file.
// Commands arrive as events from the cloud link; results leave as events.
class KorvaTimelapsService {
public:
    static constexpr const char* kTimelapseDir = "/mnt/sdcard/timelapse/";
    static constexpr const char* kVideoIndexName = ".timelapse_videos.csv";
    static constexpr int kMaxPhotosPerFolder = 15000;
    static constexpr int kMaxSubfolders = 50;
    static constexpr uint32_t kJpegBufferSize = 512000;
    // Write failures in a row after which capture stops and "sd_card_ro" goes out.
    static constexpr int kMaxWriteFailures = 3;

    // Video making state as the status getter reports it.
    enum VideoMakeState : uint32_t { VIDEO_IDLE = 0, VIDEO_MAKING = 1, VIDEO_DONE = 2, VIDEO_FAILED = 3 };

    // What the service takes from the camera. The process uses the device
    // service; tests stand in their own.
    struct Environment {
        // One JPEG still into buf; its size, 0 for none.
        std::function<uint32_t(uint8_t* buf, uint32_t capacity)> getJpegFrame;
        // The card is mounted; with force, its write test runs again.
        std::function<bool(bool force)> isSdCardMounted;
        // The service thread's round, and its rest after each photo.
        std::chrono::milliseconds tick{1000};
        std::chrono::milliseconds photoPause{2000};
    };

    static KorvaTimelapsService& getInstance();

    explicit KorvaTimelapsService(Environment env);
    ~KorvaTimelapsService();
    KorvaTimelapsService(const KorvaTimelapsService&) = delete;
    KorvaTimelapsService& operator=(const KorvaTimelapsService&) = delete;

    void startService();
    void stopService();

    // ---- status for the cloud link (any thread) ----
    int32_t getTimelapsInterval();
    bool getTimelapsEnable();
    std::string getFolderName();
    int32_t getPhotoCount();
    uint32_t getVideoMakeState();
    double getVideoFps();
    // "name.avi;S\n" for every video on the card, S from the index or "U".
    std::string getTimelapseFileList();

    // ---- what the listeners do (public for tests) ----
    void setTimelapsInterval(int32_t seconds);
    void setTimelapsEnable(bool enable);
    // The job name as it arrives: cleaned, then the job folder chosen. A name
    // that cleans to nothing is refused and the previous folder stays.
    void setPrintingJobName(const std::string& name);
    static std::string cleanFolderNameForFAT32(const std::string& name);
    void setFolderName(const std::string& cleanedName);
    // Makes the current job's video now, on the calling thread.
    void startMakeMjpegVideo();
    // What "timelapse_make_video" does: the same on the service's video thread.
    void makeVideoInBackground();
    void setVideoFps(double fps);

    // One round of the service thread: a photo when one is due. True when a
    // photo was attempted (the thread then rests photoPause).
    bool photoRound();
    // One pass of the file-count thread.
    void countRound();

    // For tests.
    std::string photoFolder();
    int32_t subfolderPhotoCount();
    int writeFailureCount() const { return writeFailures.load(); }
    MjpegMaker& videoMaker() { return maker; }

private:
    void run();
    void runTimelapseFileCount();
    void takeSnapshot();
    bool createDirectories(const std::string& path);
    bool makePhotoFolder();  // under serviceMutex
    std::string photoFolderLocked() const;
    int checkTimelapsePhotosCountInternal(const std::string& dir, bool descend, bool mark);
    // Checks the job name and takes the maker; false (with the reason logged
    // and indexed) when no video is to be made.
    bool beginVideo(std::string& name);
    void makeVideo(const std::string& name);
    void writeVideoStatusToCsv(const std::string& name, char status);
    std::string getTimelapseFiles();

    Environment env_;

    std::atomic<bool> running{false};
    std::atomic<bool> countRunning{false};
    std::atomic<bool> listening{false};
    std::mutex lifecycleMutex;  // start and stop

    std::mutex serviceMutex;  // the members below up to the counts
    std::atomic<int32_t> interval{10};
    std::atomic<bool> enabled{false};
    std::atomic<bool> folderSet{false};
    std::string jobName;
    std::string dateFolder;
    std::string folderDate;
    int subfolderIndex = 0;

    std::atomic<int> writeFailures{0};  // in a row
    std::chrono::steady_clock::time_point lastPhotoTime;  // service thread only

    std::mutex countMutex;
    int32_t photoCount = 0;
    int32_t subfolderPhotoCount_ = 0;
    std::atomic<bool> counting{false};

    MjpegMaker maker;
    std::atomic<double> videoFps{10.0};
    std::atomic<uint32_t> videoMakeState{VIDEO_IDLE};

    std::unique_ptr<uint8_t[]> jpegBuffer;  // service thread only
    std::shared_ptr<std::thread> serviceThread;
    std::shared_ptr<std::thread> countThread;
    std::mutex videoThreadMutex;
    std::thread videoThread;

    NS_ZToolKit::ListenerLink<KorvaTimelapsService> link{this};
};
