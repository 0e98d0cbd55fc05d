/*
 * Captures timelapse JPEG photos from the camera onto the SD card and turns one job's photos into
 * an MJPEG .avi. startService starts a photo thread (run, photoRound, takeSnapshot) and a counting
 * thread (runTimelapseFileCount, countRound). It also installs hooks the cloud link reads and
 * subscribes to notice-center events that set the interval, enable state, job name and fps, or
 * request a video. Photos go into timelapse dir / job name / day folder, and the subfolder index
 * advances when a folder fills or the date changes. serviceMutex guards the job name and folder
 * position, countMutex the counts, lifecycleMutex start against stop, and videoThreadMutex the
 * single background video thread. Each make appends a status letter to an index file, which
 * getTimelapseFileList reads back to label the .avi list.
 */
#include "korva_timelaps_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <vector>

#include "Util/logger.h"
#include "Util/util.h"
#include "cloud_hooks.h"
#include "event/notice_center.h"
#include "http/response_log.h"
#include "platform/board_path.h"
#include "platform/clock.h"
#include "platform/sleep_while.h"
#include "timelapse_names.h"
#include "vkt_platform_device_service.h"

namespace {

using RURaDizo::NSQmService::VktPlatformDeviceService;
namespace cloud_hooks = RURaDizo::NSQmService::cloud_hooks;

// Every eleventh round of the service thread logs the video's progress.
constexpr int kProgressRounds = 11;
// Room a FAT32 path needs beyond the job name: the timelapse folder, the day
// folder and the photo name.
constexpr std::size_t kFat32PathOverhead = 35;
// Used only for a warning: with the 35-byte overhead, a 219-character name gives 254 and passes,
// while a 220-character name gives 255 and is warned about but still used.
constexpr std::size_t kFat32MaxPath = 254;

// Frame capture and SD-card checks forward to the device service singleton. Every other
// Environment member keeps its default value.
KorvaTimelapsService::Environment deviceEnvironment() {
    KorvaTimelapsService::Environment env;
    env.getJpegFrame = [](uint8_t* buf, uint32_t capacity) {
        return VktPlatformDeviceService::getInstance().get_jpeg_frame(buf, capacity);
    };
    env.isSdCardMounted = [](bool force) { return VktPlatformDeviceService::getInstance().isSdCardMounted(force); };
    return env;
}

std::string timelapseDir() { return platform::boardPath(KorvaTimelapsService::kTimelapseDir); }

struct LocalNow {
    struct tm local;
    int milliseconds;
};

// Splits the system time in milliseconds into whole seconds, which are converted to local time,
// and a remainder. For example, 1700000000123 ms gives time 1700000000 and milliseconds 123.
LocalNow localNow() {
    auto now = platform::clock().systemNow();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    LocalNow out;
    out.local = toolkit::localTimeOf(time_t(ms / 1000));
    out.milliseconds = int(ms % 1000);
    return out;
}

// Lets unique_ptr close the directory stream on every return path.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes a new file whole: false when the name is taken or any byte failed.
bool writeNewFile(const std::string& path, const uint8_t* data, std::size_t size) {
    // O_EXCL makes the open fail when the name already exists, so an existing file is never
    // overwritten. The 0666 mode is reduced by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && size > 0) {
        ssize_t n = ::write(fd, data, size);
        // EINTR retries the write. A zero-byte write counts as failure so the loop cannot spin
        // forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        // Partial writes advance the pointer: of 10000 bytes with 4096 written, the next pass
        // writes the remaining 5904.
        size -= std::size_t(n);
    }
    // A failing close also makes the write count as failed.
    if (::close(fd) != 0) ok = false;
    return ok;
}

// Renames without replacing an existing file. Where the kernel or the file
// system cannot promise that, the target is checked first.
bool renameNoReplace(const std::string& from, const std::string& to) {
#if defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
    // renameat2 with RENAME_NOREPLACE refuses an existing target in one step. EINVAL (file system
    // lacks the flag) and ENOSYS (kernel lacks the call) fall through to the checked rename, while
    // any other error is final.
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    struct stat st;
    // lstat rather than stat, so a dangling symlink at the target also counts as taken.
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

KorvaTimelapsService& KorvaTimelapsService::getInstance() {
    // The singletons its destructor reaches (through the threads it joins and
    // the listeners it removes) are made first, so they outlive it at exit.
    toolkit::Logger::getInstance();
    NS_ZToolKit::QmNoticeCenter::getInstance();
    VktPlatformDeviceService::getInstance();
    // deviceEnvironment() runs only on the first call, when the static is built.
    static KorvaTimelapsService instance(deviceEnvironment());
    return instance;
}

KorvaTimelapsService::KorvaTimelapsService(Environment env)
    : env_(std::move(env)), lastPhotoTime(platform::clock().steadyNow()) {}

KorvaTimelapsService::~KorvaTimelapsService() {
    // Order: link is detached first. Listeners and hooks are removed only if startService
    // installed them, then both threads and any video make are stopped.
    link.detach();
    if (listening) {
        NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
        cloud_hooks::clearTimelapseHooks();
    }
    stopService();
}

// ---------------------------------------------------------------------------
// Start and stop

void KorvaTimelapsService::startService() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    // Either thread still flagged means the service is already started, and no second set of
    // threads is made.
    if (running || countRunning) {
        PrintW("Timelapse service already running");
        return;
    }
    // Clears a cancel left by an earlier stopService, so that the next video make is not aborted
    // at once.
    maker.resetCancel();
    // Restarting the clock puts the first photo one interval after start instead of immediately.
    lastPhotoTime = platform::clock().steadyNow();
    PrintI("Starting Timelapse thread...");
    // Set before the thread exists, because run() returns on its first check if it reads false.
    running = true;
    serviceThread = std::make_shared<std::thread>([this] { run(); });
    PrintI("Starting Timelapse file count thread...");
    countRunning = true;
    countThread = std::make_shared<std::thread>([this] { runTimelapseFileCount(); });

    PrintI("Starting Timelapse service...");
    const std::string dir = timelapseDir();
    // The directory is made only on a mounted card, and an existing one is accepted. This result
    // does not stop the threads already started.
    if (env_.isSdCardMounted(false)) {
        PrintI("SD card is mounted.");
        if (::mkdir(dir.c_str(), 0777) == 0) {
            PrintI("Directory %s created successfully.", dir.c_str());
        } else if (errno == EEXIST) {
            PrintD("Directory %s exists", dir.c_str());
        } else {
            PrintE("Failed to create directory %s : %s", dir.c_str(), std::strerror(errno));
        }
    } else {
        PrintW("SD card is not mounted.");
    }

    // exchange makes hook installation and listener registration happen once per object, even
    // across stop and start, since stopService never clears listening.
    if (listening.exchange(true)) return;
    // The cloud link's status message and file list read this service here.
    cloud_hooks::TimelapseHooks hooks;
    hooks.getTimelapsEnable = [this] { return getTimelapsEnable(); };
    hooks.getTimelapsInterval = [this] { return static_cast<int>(getTimelapsInterval()); };
    hooks.getPhotoCount = [this] { return static_cast<int>(getPhotoCount()); };
    hooks.getFolderName = [this] { return getFolderName(); };
    hooks.getVideoMakeState = [this] { return static_cast<int>(getVideoMakeState()); };
    hooks.getVideoFps = [this] { return getVideoFps(); };
    hooks.getTimelapseFileList = [this] { return getTimelapseFileList(); };
    cloud_hooks::installTimelapseHooks(std::move(hooks));
    PrintI("Setting up event listeners...");
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    center->addListener(this, "set_timelaps_interval",
                        link.bind<int32_t>([](KorvaTimelapsService& self, int32_t seconds) {
                            PrintI("Change timelapse interval: %d", seconds);
                            self.setTimelapsInterval(seconds);
                        }));
    center->addListener(this, "enable_timelaps", link.bind<bool>([](KorvaTimelapsService& self, bool enable) {
        PrintI("Enable timelapse: %d", enable);
        self.setTimelapsEnable(enable);
        // Disabling also asks for the video through the same event the cloud can send, so it runs
        // through makeVideoInBackground.
        if (!enable) {
            PrintD("Timelapse service disabled. Start making video file");
            NS_ZToolKit::QmNoticeCenter::getInstance()->emit("timelapse_make_video");
        }
    }));
    center->addListener(this, "set_printing_job_name",
                        link.bind<const std::string&>([](KorvaTimelapsService& self, const std::string& name) {
                            self.setPrintingJobName(name);
                        }));
    center->addListener(this, "timelapse_make_video", link.bind<>([](KorvaTimelapsService& self) {
        PrintI("Make timelapse video");
        self.makeVideoInBackground();
    }));
    center->addListener(this, "set_timelaps_video_fps", link.bind<double>([](KorvaTimelapsService& self, double fps) {
        PrintI("Set timelapse video fps: %f", fps);
        self.setVideoFps(fps);
    }));
}

void KorvaTimelapsService::stopService() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    // Clearing running first makes run() leave its loop and makeVideoInBackground refuse new makes
    // before anything is joined.
    bool wasRunning = running.exchange(false);
    {
        std::lock_guard<std::mutex> lock(videoThreadMutex);
        // Cancelling before the join lets a long make end early instead of holding the stop until
        // it finishes.
        maker.cancel();
        if (videoThread.joinable()) videoThread.join();
    }
    // The id check skips a self-join, which std::thread reports by throwing. reset then drops the
    // handle either way.
    if (serviceThread && serviceThread->joinable() && serviceThread->get_id() != std::this_thread::get_id()) {
        serviceThread->join();
    }
    serviceThread.reset();
    if (wasRunning) PrintI("Timelapse service stopped.");
    PrintI("Stopping Timelapse file count thread...");
    bool wasCounting = countRunning.exchange(false);
    if (countThread && countThread->joinable() && countThread->get_id() != std::this_thread::get_id()) {
        countThread->join();
    }
    countThread.reset();
    if (wasCounting) PrintI("Timelapse file count service stopped.");
}

// ---------------------------------------------------------------------------
// Getters

int32_t KorvaTimelapsService::getTimelapsInterval() {
    std::lock_guard<std::mutex> lock(serviceMutex);
    return interval;
}

bool KorvaTimelapsService::getTimelapsEnable() {
    std::lock_guard<std::mutex> lock(serviceMutex);
    return enabled;
}

std::string KorvaTimelapsService::getFolderName() {
    std::lock_guard<std::mutex> lock(serviceMutex);
    return jobName;
}

int32_t KorvaTimelapsService::getPhotoCount() {
    std::lock_guard<std::mutex> lock(countMutex);
    return photoCount;
}

int32_t KorvaTimelapsService::subfolderPhotoCount() {
    std::lock_guard<std::mutex> lock(countMutex);
    return subfolderPhotoCount_;
}

uint32_t KorvaTimelapsService::getVideoMakeState() { return videoMakeState; }

double KorvaTimelapsService::getVideoFps() { return videoFps; }

std::string KorvaTimelapsService::photoFolder() {
    std::lock_guard<std::mutex> lock(serviceMutex);
    return photoFolderLocked();
}

// Takes no lock: callers hold serviceMutex, because jobName, dateFolder and subfolderIndex change
// under it.
std::string KorvaTimelapsService::photoFolderLocked() const {
    return timelapseDir() + jobName + "/" + timelapse_names::dayFolderName(dateFolder, subfolderIndex);
}

// ---------------------------------------------------------------------------
// Commands

void KorvaTimelapsService::setTimelapsInterval(int32_t seconds) {
    // Zero is ignored silently and negatives are refused with a warning; both leave the interval
    // as it was. There is no upper bound.
    if (seconds == 0) return;
    if (seconds < 0) {
        PrintW("Timelapse interval %d refused, it must be positive", seconds);
        return;
    }
    std::lock_guard<std::mutex> lock(serviceMutex);
    interval = seconds;
    PrintI("Timelapse interval set to: %d", seconds);
}

void KorvaTimelapsService::setTimelapsEnable(bool enable) {
    std::lock_guard<std::mutex> lock(serviceMutex);
    enabled = enable;
    if (enable) {
        // A card that failed before gets a fresh start once capture is asked for again.
        writeFailures = 0;
        PrintI("Timelapse service enabled.");
    } else {
        PrintI("Timelapse service disabled.");
        // Clearing folderSet stops photo rounds until setFolderName runs again for a new job.
        folderSet = false;
    }
}

void KorvaTimelapsService::setVideoFps(double fps) {
    if (!MjpegMaker::isValidFps(fps)) {
        PrintW("Timelapse video fps %f refused, it must be between 1 and 1000", fps);
        return;
    }
    videoFps = fps;
}

std::string KorvaTimelapsService::cleanFolderNameForFAT32(const std::string& name) {
    bool truncated = false;
    std::string cleaned = timelapse_names::cleanFolderNameForFAT32(name, &truncated);
    // Truncation happens inside timelapse_names. The path-length check below only warns and never
    // shortens the name further.
    if (truncated) PrintW("Folder name too long, truncated to[%d]: %s", int(cleaned.size()), cleaned.c_str());
    std::size_t pathLength = cleaned.size() + kFat32PathOverhead;
    if (pathLength > kFat32MaxPath) {
        PrintW("Folder name too long for FAT32 path! %zu", pathLength);
    } else {
        PrintD("Folder name length for FAT32 path is OK: %zu", pathLength);
    }
    return cleaned;
}

void KorvaTimelapsService::setPrintingJobName(const std::string& name) {
    // The name as the cloud sent it, before cleaning shows what became of it.
    PrintI("Set PrintIng job name: %s", SimpleWeb::printableText(name, 256).c_str());
    std::string cleaned = cleanFolderNameForFAT32(name);
    // An empty cleaned name leaves jobName, the day folder and folderSet as they were.
    if (cleaned.empty()) {
        PrintW("Print job name has nothing usable as a folder name; the timelapse folder stays as it was");
        return;
    }
    setFolderName(cleaned);
}

// Builds the path one component at a time from the root; empty parts from a leading or doubled
// slash are skipped. For example, "/a/b" tries "/a" then "/a/b", and existing components count as
// success. Any other mkdir error forces a mount recheck and returns false, leaving the components
// already made in place.
bool KorvaTimelapsService::createDirectories(const std::string& path) {
    PrintD("Creating directories for path: %s", path.c_str());
    std::string current;
    for (const auto& part : toolkit::split(path, '/')) {
        if (part.empty()) continue;
        current += "/" + part;
        if (::mkdir(current.c_str(), 0777) == 0 || errno == EEXIST) continue;
        PrintE("mkdir failed for path: %s, errno: %s", current.c_str(), std::strerror(errno));
        env_.isSdCardMounted(true);
        return false;
    }
    return true;
}

bool KorvaTimelapsService::makePhotoFolder() {
    // Caller must hold serviceMutex, as photoFolderLocked reads the folder position.
    std::string folder = photoFolderLocked();
    if (!createDirectories(folder)) {
        PrintE("Failed to create subdirectory %s : %s", folder.c_str(), std::strerror(errno));
        return false;
    }
    PrintI("Subdirectory %s created successfully.", folder.c_str());
    return true;
}

// Resets to today's date and subfolder 0, then walks the indexes to the first folder with at most
// kMaxPhotosPerFolder photos. That folder's count seeds subfolderPhotoCount_, so a resumed job
// continues an existing folder. An index whose folder cannot be made is skipped too. If every
// index fails, subfolderIndex ends at kMaxSubfolders.
void KorvaTimelapsService::setFolderName(const std::string& cleanedName) {
    std::lock_guard<std::mutex> lock(serviceMutex);
    jobName = cleanedName;
    PrintI("Timelapse folder name set to: %s", jobName.c_str());
    subfolderIndex = 0;
    dateFolder = folderDate = timelapse_names::dateFolderName(localNow().local);
    const std::string jobDir = timelapseDir() + jobName;
    if (createDirectories(jobDir)) {
        PrintI("Directory %s created successfully.", jobDir.c_str());
        while (subfolderIndex < kMaxSubfolders) {
            if (makePhotoFolder()) {
                std::string folder = photoFolderLocked();
                int files = checkTimelapsePhotosCountInternal(folder, false, true);
                // A folder holding exactly the maximum is still taken. The next photoRound then
                // sees it as full and moves on before saving a photo.
                if (files <= kMaxPhotosPerFolder) {
                    PrintD("Subdirectory %s is ready for photos. %d", folder.c_str(), files);
                    std::lock_guard<std::mutex> counts(countMutex);
                    subfolderPhotoCount_ = files;
                    break;
                }
                PrintW("Subdirectory %s is full with %d photos. Creating new subdirectory.", folder.c_str(), files);
            }
            ++subfolderIndex;
        }
    } else {
        // No card, or a card that refuses writes: each photo round tries the
        // folder again, and counts the failure when it still cannot be made.
        PrintE("Failed to create directory %s : %s", jobDir.c_str(), std::strerror(errno));
    }
    videoMakeState = VIDEO_IDLE;
    // Set even when the job directory failed, so photo rounds go ahead and retry folder creation.
    folderSet = true;
}

// ---------------------------------------------------------------------------
// Photos

void KorvaTimelapsService::run() {
    toolkit::setThreadName("timelapse");
    PrintI("Starting Timelapse service thread...");
    int round = 0;
    // Waits env_.tick each pass. When the wait returns false, the loop skips the photo and goes
    // back to the running check. Exceptions are logged, so the thread keeps going.
    for (;;) {
        if (!running) {
            PrintW("Timelapse service thread exiting...");
            return;
        }
        if (!platform::sleepWhile(running, env_.tick)) continue;
        try {
            // A round that was due, whether it saved a photo or found no card, adds photoPause on
            // top of the tick.
            if (photoRound()) platform::sleepWhile(running, env_.photoPause);
        } catch (const std::exception& e) {
            PrintE("Timelapse service exception: %s", e.what());
        } catch (...) {
            PrintE("Timelapse service exception");
        }
        if (++round % kProgressRounds == 0 && videoMakeState == VIDEO_MAKING) {
            uint32_t written = maker.framesWritten();
            uint32_t expected = maker.framesExpected();
            // The product is taken in 64 bits so written*100 cannot overflow. The result is capped
            // at 100, and 0 is reported when nothing is expected. For example, 30 of 120 frames
            // gives 25%.
            uint64_t percent = expected == 0 ? 0 : std::min<uint64_t>(100, uint64_t(written) * 100 / expected);
            PrintD("Timelapse video making in progress [%d/%d] - %d%%", int(written), int(expected), int(percent));
        }
    }
}

// Returns true when a photo was due, whether or not it was saved, and false when capture is off,
// no folder is set, or the interval has not passed. The interval is measured on the steady clock
// from the previous due time.
bool KorvaTimelapsService::photoRound() {
    if (!enabled || !folderSet) return false;
    auto now = platform::clock().steadyNow();
    auto due = std::chrono::seconds(uint32_t(interval.load()));
    if (now - lastPhotoTime < due) return false;
    lastPhotoTime = now;
    if (!env_.isSdCardMounted(false)) {
        PrintW("Timelapse failed! SD card not mounted, can't take snapshot");
        // A missing card turns capture off; only a new enable request resumes it.
        enabled = false;
        NS_ZToolKit::QmNoticeCenter::getInstance()->emit("timelapse_sd_card_missing");
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(serviceMutex);
        bool full;
        {
            std::lock_guard<std::mutex> counts(countMutex);
            full = subfolderPhotoCount_ >= kMaxPhotosPerFolder;
            // The counter is zeroed under countMutex before the new folder is made, so the count
            // thread and this round agree on an empty folder.
            if (full) subfolderPhotoCount_ = 0;  // the new folder starts empty
        }
        if (full) {
            PrintW("Timelapse photos count exceeded maximum limit (%d). Creating new subfolder.", kMaxPhotosPerFolder);
            ++subfolderIndex;
            // The result is ignored: takeSnapshot recreates a missing folder, and a failure there
            // counts as a write failure.
            makePhotoFolder();
        }
        std::string today = timelapse_names::dateFolderName(localNow().local);
        // Checked after the full test, so a day change always restarts at subfolder 0 of the new
        // date's folder, even right after an advance.
        if (today != folderDate) {
            PrintI("New day detected, resetting subfolder index and name.");
            subfolderIndex = 0;
            folderDate = dateFolder = today;
            {
                std::lock_guard<std::mutex> counts(countMutex);
                subfolderPhotoCount_ = 0;
            }
            makePhotoFolder();
        }
    }
    takeSnapshot();
    // takeSnapshot zeroes writeFailures on every success, so only consecutive failures can pass
    // the limit and switch capture off.
    if (writeFailures > kMaxWriteFailures) {
        enabled = false;
        NS_ZToolKit::QmNoticeCenter::getInstance()->emit("sd_card_ro");
    }
    return true;
}

void KorvaTimelapsService::takeSnapshot() {
    LocalNow now = localNow();
    const std::string photoName = timelapse_names::photoFileName(now.local, now.milliseconds);
    PrintD("Start taking Timelapse at: %s", photoName.c_str());
    // The buffer is allocated on the first snapshot and reused after that.
    if (!jpegBuffer) jpegBuffer.reset(new uint8_t[kJpegBufferSize]);
    uint32_t size = env_.getJpegFrame(jpegBuffer.get(), kJpegBufferSize);
    // A zero size or one over the buffer is treated as no frame. This is not counted as a write
    // failure.
    if (size == 0 || size > kJpegBufferSize) {
        PrintW("Can't get jpeg frame");
        return;
    }
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(serviceMutex);
        folder = photoFolderLocked();
        // The card may have been swapped since the folder was made.
        if (!isDirectory(folder)) createDirectories(folder);
    }
    const std::string path = folder + "/" + photoName;
    // Written under a name no video takes, then renamed: a photo cut short by
    // a full card or a pulled card never becomes a frame.
    const std::string partPath = folder + "/." + photoName + ".part";
    if (!writeNewFile(partPath, jpegBuffer.get(), size) || !renameNoReplace(partPath, path)) {
        // errno is saved before unlink and logging can change it.
        int error = errno;
        ::unlink(partPath.c_str());
        PrintW("Failed to open file: %s (%s)", path.c_str(), std::strerror(error));
        ++writeFailures;
        env_.isSdCardMounted(true);
        PrintW("DEBUG filename: '%s'", path.c_str());
        if (!isDirectory(folder)) PrintW("DEBUG: Directory does not exist!");
        return;
    }
    writeFailures = 0;
    {
        std::lock_guard<std::mutex> counts(countMutex);
        // These bumps hold between count rounds, which overwrite both counts with the numbers
        // counted on the card.
        ++photoCount;
        ++subfolderPhotoCount_;
    }
    PrintI("Saved jpeg frame to file: %s", path.c_str());
}

// ---------------------------------------------------------------------------
// Counting

void KorvaTimelapsService::runTimelapseFileCount() {
    toolkit::setThreadName("timelapse_count");
    PrintI("Starting Timelapse file count thread...");
    for (;;) {
        if (!countRunning) {
            PrintW("Timelapse file count thread exiting...");
            return;
        }
        // Recounts every interval seconds, and never more often than once a second.
        if (!platform::sleepWhile(countRunning, std::chrono::seconds(std::max<int32_t>(1, interval.load())))) continue;
        if (!enabled) continue;
        try {
            countRound();
        } catch (const std::exception& e) {
            PrintE("Exception in Timelapse file count thread: %s", e.what());
        }
    }
}

// With no card, the job count is zeroed. With a count already marked in progress, for example from
// setFolderName, this round is skipped. Otherwise it counts the current photo folder flat and the
// whole job tree recursively.
void KorvaTimelapsService::countRound() {
    if (!env_.isSdCardMounted(false)) {
        PrintI("Timelapse service is disabled or SD card is not mounted.");
        std::lock_guard<std::mutex> counts(countMutex);
        photoCount = 0;
        return;
    }
    if (counting) {
        PrintW("File count in progress, skipping update.");
        return;
    }
    std::string folder, jobDir;
    {
        std::lock_guard<std::mutex> lock(serviceMutex);
        folder = photoFolderLocked();
        jobDir = timelapseDir() + jobName;
    }
    int inFolder = checkTimelapsePhotosCountInternal(folder, false, true);
    // mark is passed again because the first call's guard cleared counting when it returned.
    int inJob = checkTimelapsePhotosCountInternal(jobDir, true, true);
    {
        std::lock_guard<std::mutex> counts(countMutex);
        photoCount = inJob;
        subfolderPhotoCount_ = inFolder;
    }
    PrintI("Timelapse photos count updated: %d (subdir: %d)", inJob, inFolder);
}

// Counts every regular file, whatever its name. With descend set, it includes all subdirectory
// levels; other entry types are ignored. A directory that cannot be opened counts 0. With mark,
// counting stays set for this call and is cleared on every return; recursive calls pass false, so
// the top call owns the flag.
int KorvaTimelapsService::checkTimelapsePhotosCountInternal(const std::string& dir, bool descend, bool mark) {
    struct Mark {
        std::atomic<bool>* flag;
        ~Mark() {
            if (flag) *flag = false;
        }
    } marked{mark ? &counting : nullptr};
    if (mark) counting = true;
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) {
        PrintE("Error opening directory: %s : %s", dir.c_str(), std::strerror(errno));
        return 0;
    }
    int count = 0;
    std::vector<std::string> subdirs;
    while (const dirent* entry = readdir(d.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        // When d_type is unknown, lstat decides, so symlinks are never followed or counted.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            ++count;
        } else if (type == DT_DIR && descend) {
            subdirs.push_back(dir + "/" + name);
        }
    }
    // Closed before recursing, so only one directory stream is open at a time.
    d.reset();
    for (const auto& sub : subdirs) count += checkTimelapsePhotosCountInternal(sub, true, false);
    return count;
}

// ---------------------------------------------------------------------------
// Videos

void KorvaTimelapsService::startMakeMjpegVideo() {
    // Runs the whole make on the caller's thread.
    std::string name;
    if (beginVideo(name)) makeVideo(name);
}

void KorvaTimelapsService::makeVideoInBackground() {
    std::lock_guard<std::mutex> lock(videoThreadMutex);
    // A make that starts during shut-down would hold the exit for minutes.
    if (!running) {
        PrintW("Timelapse service stopped, no video made");
        return;
    }
    std::string name;
    if (!beginVideo(name)) return;
    // The previous make has ended (the maker was free); its thread is at most
    // raising its last event.
    if (videoThread.joinable()) videoThread.join();
    // Its own thread: a make copies every photo of the job, and neither a
    // notice-center worker nor this service's other listeners wait for it.
    videoThread = std::thread([this, name] {
        toolkit::setThreadName("timelapse_video");
        makeVideo(name);
    });
}

// Claims the maker for the current job. There is no make without a job name. When the maker is
// busy, a 'P' line is recorded for this job's video. On true the maker is held, and makeVideo must
// follow to release it.
bool KorvaTimelapsService::beginVideo(std::string& name) {
    PrintI("Starting to make MJPEG video...");
    name = getFolderName();
    if (name.empty()) {
        PrintE("Folder name is not set. Cannot create MJPEG video.");
        return false;
    }
    if (!maker.tryBegin()) {
        // The first make still runs and will report its own end.
        PrintW("Timelapse video making already in progress: %s", maker.name().c_str());
        writeVideoStatusToCsv(name + ".avi", 'P');
        return false;
    }
    return true;
}

// Makes timelapse dir + job into timelapse dir + job.avi, with the photo count (negatives clamped
// to 0) as the expected frames and the current fps. The index gets 'D' on success and 'E' on
// failure or std::exception. maker.end and the closing status event follow either way.
void KorvaTimelapsService::makeVideo(const std::string& name) {
    const std::string videoName = name + ".avi";
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    center->emit("timelapse_video_make_status", true);
    videoMakeState = VIDEO_MAKING;
    char status = 'E';
    try {
        const std::string dir = timelapseDir();
        if (maker.videoMake(dir + name, dir + videoName, uint32_t(std::max<int32_t>(0, getPhotoCount())),
                            videoFps)) {
            PrintI("MJPEG video created successfully: %s", (dir + videoName).c_str());
            videoMakeState = VIDEO_DONE;
            status = 'D';
        } else {
            PrintE("Failed to create MJPEG video.");
            videoMakeState = VIDEO_FAILED;
        }
        writeVideoStatusToCsv(videoName, status);
    } catch (const std::exception& e) {
        PrintE("Exception while making MJPEG video: %s", e.what());
        videoMakeState = VIDEO_FAILED;
        writeVideoStatusToCsv(videoName, 'E');
    }
    maker.end();
    center->emit("timelapse_video_make_status", false);
}

// Appends one "name:status" line per call, so a video's name can appear many times in the index.
// The mkdir result is ignored; only the open failure is reported.
void KorvaTimelapsService::writeVideoStatusToCsv(const std::string& name, char status) {
    PrintI("Writing video status to CSV: %s, status: %c", name.c_str(), status);
    const std::string dir = timelapseDir();
    ::mkdir(dir.c_str(), 0777);
    const std::string path = dir + kVideoIndexName;
    std::ofstream out(path, std::ios::app);
    if (!out) {
        std::printf("Error: Could not open CSV file for writing: %s\n", path.c_str());
        return;
    }
    out << name << ':' << status << '\n';
    out.flush();
    if (!out) PrintE("Could not write the video status to %s", path.c_str());
}

// Returns the names of regular .avi files in the timelapse directory in readdir order, each
// followed by ';'. For example, two videos give "a.avi;b.avi;". An unreadable directory gives an
// empty string.
std::string KorvaTimelapsService::getTimelapseFiles() {
    const std::string dir = timelapseDir();
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) {
        PrintE("Error opening directory: %s : %s", dir.c_str(), std::strerror(errno));
        return std::string();
    }
    std::string files;
    while (const dirent* entry = readdir(d.get())) {
        std::string name = entry->d_name;
        if (!toolkit::endsWith(name, ".avi")) continue;
        struct stat st;
        if (::lstat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files += name + ";";
    }
    PrintD("Timelapse files list: %s", files.c_str());
    return files;
}

// Gives one "name;S\n" line per video, with S taken from the index. A video with no index entry
// gets 'U', so "a.avi;b.avi;" with no entry for b.avi ends in "b.avi;U\n". When the index cannot
// be opened, an empty text is parsed.
std::string KorvaTimelapsService::getTimelapseFileList() {
    std::string files = getTimelapseFiles();
    if (files.empty()) {
        PrintI("No video files found on SD card");
        return std::string();
    }
    const std::string indexPath = timelapseDir() + kVideoIndexName;
    std::ifstream in(indexPath, std::ios::binary);
    std::string text;
    if (in) {
        text.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        PrintW("Could not open CSV file: %s", indexPath.c_str());
    }
    auto statuses = timelapse_names::parseVideoIndex(text);
    std::string list;
    for (const auto& name : toolkit::split(files, ';')) {
        if (name.empty()) continue;
        auto it = statuses.find(name);
        list += name + ";" + (it == statuses.end() ? 'U' : it->second) + "\n";
    }
    PrintI("Timelapse videos with status: %s", list.c_str());
    return list;
}
