/*
 * Tests KorvaTimelapsService with a fixture that installs a manual clock, a fake camera frame
 * source and a fake card-mount check, all under a temporary board root. Most tests call
 * photoRound, countRound and startMakeMjpegVideo directly on the test thread while advancing the
 * clock. They then check the files, folder names and notice-center events the service leaves
 * behind. The last two tests start the real worker threads on the real clock and drive the service
 * through notice-center events. MakeStatusLog collects the video-make status events, which workers
 * may deliver in either order.
 */
#include "korva_timelaps_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "board_root.h"
#include "Util/util.h"
#include "event/notice_center.h"
#include "event_log.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "test_timing.h"
#include "timelaps_test_support.h"

using namespace std::chrono_literals;
using namespace timelapse_test;
namespace fs = std::filesystem;

namespace {

// Base folder the service writes under; board.path maps it into the test's board root.
const std::string kRoot = "/mnt/sdcard/timelapse/";

// A UTC wall-clock time as the manual clock's start.
platform::Clock::system_time utc(int year, int month, int day, int hour, int minute, int second, int ms) {
    // Zeroing the struct leaves tm_isdst and the other unset fields at 0, so timegm gets only the
    // fields set below.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC whatever TZ is set to, and the milliseconds are added
    // afterwards because struct tm has no sub-second field.
    return std::chrono::system_clock::from_time_t(timegm(&t)) + std::chrono::milliseconds(ms);
}

// Records "timelapse_video_make_status" values.
class MakeStatusLog {
public:
    MakeStatusLog() {
        // The listener is keyed by this object's address, which is what removeListeners uses in
        // the destructor.
        NS_ZToolKit::QmNoticeCenter::getInstance()->addListener(this, "timelapse_video_make_status", [this](bool v) {
            std::lock_guard<std::mutex> lock(mutex_);
            values_.push_back(v);
        });
    }
    ~MakeStatusLog() {
        NS_ZToolKit::QmNoticeCenter::getInstance()->removeListeners(this);
        // Waits for the event workers to go idle before the mutex and vector are destroyed, since
        // a callback already queued would still touch them.
        test_support::EventLog::waitIdle();
    }
    // Sorted: two emits run on the two workers in either order.
    std::vector<bool> values() {
        // Lets events already emitted reach the listener before the values are copied.
        test_support::EventLog::waitIdle();
        std::lock_guard<std::mutex> lock(mutex_);
        auto sorted = values_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

private:
    std::mutex mutex_;
    std::vector<bool> values_;
};

class TimelapsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // UTC0 makes local time equal to the UTC times built by utc(), so the expected day folders
        // and photo names match them.
        setenv("TZ", "UTC0", 1);
        tzset();
        board.mkdir("/mnt/sdcard");
    }
    void TearDown() override {
        // The service is destroyed first, while the manual clock is still installed, and only then
        // is the global clock cleared.
        service.reset();
        platform::setClock(nullptr);
    }

    // A service on a manual clock that starts at the given wall-clock time.
    KorvaTimelapsService& make(platform::Clock::system_time start) {
        // The clock is set globally, so every clock read by the service during the test goes
        // through this manual clock.
        clock = std::make_shared<platform::ManualClock>(start);
        platform::setClock(clock);
        return make();
    }
    KorvaTimelapsService& make() {
        KorvaTimelapsService::Environment env;
        // Each call counts as a grabbed frame, even when nothing is copied; a frame larger than
        // the buffer returns 0, as an empty frame does.
        env.getJpegFrame = [this](uint8_t* buf, uint32_t capacity) -> uint32_t {
            ++frames;
            std::string jpeg = frame();
            if (jpeg.size() > capacity) return 0;
            std::copy(jpeg.begin(), jpeg.end(), buf);
            return uint32_t(jpeg.size());
        };
        // Only forced checks are counted, which lets a test see that a write failure re-ran the
        // card check.
        env.isSdCardMounted = [this](bool force) {
            if (force) ++forcedChecks;
            return mounted.load();
        };
        // Short tick and photo pause keep the real-thread tests fast; the manual-clock tests do
        // not depend on them.
        env.tick = 10ms;
        env.photoPause = 10ms;
        service = std::make_unique<KorvaTimelapsService>(env);
        return *service;
    }
    std::string frame() {
        // The frame is copied under the lock because a test may replace jpeg while a worker thread
        // is reading it.
        std::lock_guard<std::mutex> lock(frameMutex);
        return jpeg;
    }
    std::vector<std::string> photosIn(const std::string& folder) {
        std::vector<std::string> names;
        // A missing folder gives an empty list, not an error. The names are sorted because
        // directory_iterator order is unspecified.
        if (!board.exists(folder)) return names;
        for (auto& e : fs::directory_iterator(board.path(folder))) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::BoardRoot board;
    std::shared_ptr<platform::ManualClock> clock;
    std::unique_ptr<KorvaTimelapsService> service;
    std::atomic<bool> mounted{true};
    // Atomics because the env callbacks run on service threads in the real-thread tests.
    std::atomic<int> forcedChecks{0};
    std::atomic<int> frames{0};
    std::mutex frameMutex;
    std::string jpeg = "\xFF\xD8 a photo \xFF\xD9";
};

}  // namespace

TEST_F(TimelapsServiceTest, PhotoIsNamedByTimeOfDayInTheJobsDayFolder) {
    // Worked example: with the clock at 14:02:37.125 and a 30 s interval, the first photo is due
    // at 14:03:07.125. That is 1 ms after the 29999 ms advance, and it gives the name
    // timelapse_14-03-07-125.jpg.
    auto& s = make(utc(2026, 1, 5, 14, 2, 37, 125));
    s.setPrintingJobName("My Print #1 (PLA).gcode");
    s.setTimelapsInterval(30);
    s.setTimelapsEnable(true);
    // Each space, '#', '(' and ')' becomes '_', while letters, digits and '.' are kept.
    EXPECT_EQ("My_Print__1__PLA_.gcode", s.getFolderName());
    // Enabling does not take a photo at once: the first one waits a full interval.
    EXPECT_FALSE(s.photoRound());
    clock->advance(29999ms);
    EXPECT_FALSE(s.photoRound());
    clock->advance(1ms);
    EXPECT_TRUE(s.photoRound());
    const std::string day = kRoot + "My_Print__1__PLA_.gcode/20260105";
    EXPECT_EQ((std::vector<std::string>{"timelapse_14-03-07-125.jpg"}), photosIn(day));
    EXPECT_EQ(frame(), board.read(day + "/timelapse_14-03-07-125.jpg"));
    // The next one is due a whole interval later.
    clock->advance(29s);
    EXPECT_FALSE(s.photoRound());
    clock->advance(1s);
    EXPECT_TRUE(s.photoRound());
    EXPECT_EQ((std::vector<std::string>{"timelapse_14-03-07-125.jpg", "timelapse_14-03-37-125.jpg"}), photosIn(day));
    EXPECT_EQ(2, s.getPhotoCount());
}

TEST_F(TimelapsServiceTest, CaptureNeedsBothEnableAndAJobFolder) {
    // photoRound returns false when no photo was due or capture was not possible, and true when a
    // round was taken.
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    s.setTimelapsInterval(1);
    s.setTimelapsEnable(true);
    clock->advance(5s);
    EXPECT_FALSE(s.photoRound());  // no job folder yet
    s.setPrintingJobName("job");
    EXPECT_TRUE(s.photoRound());
    s.setTimelapsEnable(false);
    clock->advance(5s);
    EXPECT_FALSE(s.photoRound());
    // Re-enabling alone is not enough: the job name must be set again before photos resume.
    s.setTimelapsEnable(true);  // the folder was cleared with the disabling
    EXPECT_FALSE(s.photoRound());
    s.setPrintingJobName("job");
    EXPECT_TRUE(s.photoRound());
    EXPECT_EQ(2u, photosIn(kRoot + "job/20260105").size());
}

TEST_F(TimelapsServiceTest, IntervalZeroAndNegativeAreIgnored) {
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    // The default interval is 10 s. A non-positive value leaves the current interval in place.
    EXPECT_EQ(10, s.getTimelapsInterval());
    s.setTimelapsInterval(30);
    s.setTimelapsInterval(0);
    EXPECT_EQ(30, s.getTimelapsInterval());
    s.setTimelapsInterval(-5);
    EXPECT_EQ(30, s.getTimelapsInterval());
}

TEST_F(TimelapsServiceTest, NameThatCleansToNothingKeepsThePreviousFolder) {
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    s.setPrintingJobName("benchy");
    // The empty name and names made only of dots all clean to nothing, so the previous folder
    // stays.
    for (const char* bad : {"", "...", ".", "..."}) {
        SCOPED_TRACE(bad);
        s.setPrintingJobName(bad);
        EXPECT_EQ("benchy", s.getFolderName());
    }
    // Leading dots are stripped, so the folder cannot be hidden or relative. Setting the name also
    // creates today's day folder.
    s.setPrintingJobName("..hidden");
    EXPECT_EQ("hidden", s.getFolderName());
    EXPECT_TRUE(board.exists(kRoot + "hidden/20260105"));
    EXPECT_FALSE(board.exists(kRoot + "..hidden"));
}

TEST_F(TimelapsServiceTest, JobNameIsLoggedAsSentBeforeItIsCleaned) {
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    test_support::ScopedLogCapture log;
    s.setPrintingJobName("My Print #1 (PLA).gcode");
    log.sync();
    auto lines = log.lines();
    // Returns an iterator to the first captured line containing the text, so two positions can be
    // compared for order.
    auto at = [&lines](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&text](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    auto sent = at("Set PrintIng job name: My Print #1 (PLA).gcode");
    auto chosen = at("Timelapse folder name set to: My_Print__1__PLA_.gcode");
    ASSERT_NE(sent, lines.end());
    ASSERT_NE(chosen, lines.end());
    // The raw name must be logged before the cleaned folder name.
    EXPECT_LT(sent, chosen);
}

TEST_F(TimelapsServiceTest, MidnightOpensTheNewDaysFolder) {
    // Worked example: 23:59:40 plus 10 s gives 23:59:50 in 20260105. Another 10 s gives 00:00:00
    // in 20260106, so the day folder is chosen per photo from the photo's own time.
    auto& s = make(utc(2026, 1, 5, 23, 59, 40, 0));
    s.setPrintingJobName("job");
    s.setTimelapsInterval(10);
    s.setTimelapsEnable(true);
    clock->advance(10s);
    EXPECT_TRUE(s.photoRound());
    clock->advance(10s);  // 00:00:00 on the 6th
    EXPECT_TRUE(s.photoRound());
    EXPECT_EQ((std::vector<std::string>{"timelapse_23-59-50-000.jpg"}), photosIn(kRoot + "job/20260105"));
    EXPECT_EQ((std::vector<std::string>{"timelapse_00-00-00-000.jpg"}), photosIn(kRoot + "job/20260106"));
}

TEST_F(TimelapsServiceTest, FullDayFolderIsFollowedByTheNextIndex) {
    board.mkdir(kRoot + "job/20260105");
    const std::string day = board.path(kRoot + "job/20260105/");
    // Fills the day folder to exactly kMaxPhotosPerFolder files (15000, as checked below) before
    // the service starts.
    for (int i = 0; i < KorvaTimelapsService::kMaxPhotosPerFolder; ++i) {
        std::ofstream(day + "p" + std::to_string(i) + ".jpg");
    }
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    // Exactly at the limit, choosing the folder still keeps index 0. The first photo round then
    // finds it full and moves to 20260105_1.
    s.setPrintingJobName("job");  // 15000 still fit: index 0
    EXPECT_EQ(board.path(kRoot + "job/20260105"), s.photoFolder());
    EXPECT_EQ(15000, s.subfolderPhotoCount());
    s.setTimelapsInterval(1);
    s.setTimelapsEnable(true);
    clock->advance(1s);
    EXPECT_TRUE(s.photoRound());
    EXPECT_EQ(1u, photosIn(kRoot + "job/20260105_1").size());
    clock->advance(1s);
    // Later rounds keep _1 and do not create _2, since _1 holds far fewer photos than the limit.
    EXPECT_TRUE(s.photoRound());  // the new folder is not taken for full again
    EXPECT_EQ(2u, photosIn(kRoot + "job/20260105_1").size());
    EXPECT_FALSE(board.exists(kRoot + "job/20260105_2"));

    // 15001 photos: choosing the job folder again skips to _1.
    std::ofstream(day + "extra.jpg");
    // Reselecting the job scans from index 0 again. With 15001 files it skips 20260105 and lands
    // on _1, which holds the 2 photos taken so far.
    s.setPrintingJobName("job");
    EXPECT_EQ(board.path(kRoot + "job/20260105_1"), s.photoFolder());
    EXPECT_EQ(2, s.subfolderPhotoCount());
}

TEST_F(TimelapsServiceTest, MissingCardStopsCaptureAndIsReportedOnce) {
    // EventLog records only the two named events, so a read-only report would show up here if the
    // missing card were mistaken for one.
    test_support::EventLog events({"timelapse_sd_card_missing", "sd_card_ro"});
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    s.setPrintingJobName("job");
    s.setTimelapsInterval(1);
    s.setTimelapsEnable(true);
    // With the card reported unmounted, no round may grab a frame. Five rounds still give only one
    // missing-card event, because capture is disabled after the first.
    mounted = false;
    for (int i = 0; i < 5; ++i) {
        clock->advance(1s);
        s.photoRound();
    }
    test_support::EventLog::waitIdle();
    EXPECT_EQ(1, events.count("timelapse_sd_card_missing"));
    EXPECT_EQ(0, events.count("sd_card_ro"));
    EXPECT_FALSE(s.getTimelapsEnable());
    EXPECT_EQ(0, frames.load());
}

TEST_F(TimelapsServiceTest, FourWriteFailuresInARowReportAReadOnlyCard) {
    test_support::EventLog events({"sd_card_ro"});
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    s.setPrintingJobName("job");
    s.setTimelapsInterval(1);
    s.setTimelapsEnable(true);
    const std::string day = kRoot + "job/20260105";
    // Replacing the day folder with a regular file makes every photo write fail while the card
    // still reports mounted.
    auto breakCard = [&] {
        board.remove(day);
        board.write(day, std::string("a file where the folder was"));
    };
    auto round = [&] {
        clock->advance(1s);
        EXPECT_TRUE(s.photoRound());
    };
    // Three failures, a success, three more: never four in a row.
    breakCard();
    for (int i = 0; i < 3; ++i) round();
    EXPECT_EQ(3, s.writeFailureCount());
    board.remove(day);
    round();
    EXPECT_EQ(0, s.writeFailureCount());
    breakCard();
    for (int i = 0; i < 3; ++i) round();
    test_support::EventLog::waitIdle();
    EXPECT_EQ(0, events.count("sd_card_ro"));
    EXPECT_TRUE(s.getTimelapsEnable());
    round();  // the fourth
    // Four failures in a row raise sd_card_ro and disable capture.
    ASSERT_TRUE(events.waitFor("sd_card_ro", 1));
    EXPECT_FALSE(s.getTimelapsEnable());
    // Seven failures happened in all (3 + 3 + 1), and each one forces a card check.
    EXPECT_GE(forcedChecks.load(), 7);  // every failure re-ran the card's write test
    // Nothing half-written is left behind.
    board.remove(day);
    // Enabling again resets the failure count. The job name must also be set again, because
    // disabling cleared the folder.
    s.setTimelapsEnable(true);  // a new start forgives earlier failures
    EXPECT_EQ(0, s.writeFailureCount());
    s.setPrintingJobName("job");
    round();
    EXPECT_EQ(1u, photosIn(day).size());
}

TEST_F(TimelapsServiceTest, EmptyFrameIsSkippedWithoutCountingAFailure) {
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    s.setPrintingJobName("job");
    s.setTimelapsInterval(1);
    s.setTimelapsEnable(true);
    {
        // Cleared under the lock because getJpegFrame reads jpeg through frame().
        std::lock_guard<std::mutex> lock(frameMutex);
        jpeg.clear();
    }
    clock->advance(1s);
    // An empty frame still completes the round, but nothing is written and no failure is counted.
    EXPECT_TRUE(s.photoRound());
    EXPECT_EQ(0, s.writeFailureCount());
    EXPECT_TRUE(photosIn(kRoot + "job/20260105").empty());
}

TEST_F(TimelapsServiceTest, VideoOfTheJobIsMadeAndIndexed) {
    MakeStatusLog status;
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    s.setPrintingJobName("job");
    // Photos spread over two day folders of the job: 4 in 20260105 and 3 in 20260105_1, so
    // countRound sees 7.
    board.mkdir(kRoot + "job/20260105_1");
    makeJpegs(board.path(kRoot + "job/20260105"), 4);
    makeJpegs(board.path(kRoot + "job/20260105_1"), 3);
    s.countRound();
    EXPECT_EQ(7, s.getPhotoCount());
    // 0.5 fps is refused and leaves the rate unset, so the next call with 5 decides the value read
    // back.
    s.setVideoFps(0.5);  // refused
    s.setVideoFps(5);
    EXPECT_EQ(5.0, s.getVideoFps());
    s.startMakeMjpegVideo();
    // Status false and then true are both expected; they are sorted because the two emits run on
    // different workers.
    EXPECT_EQ((std::vector<bool>{false, true}), status.values());
    EXPECT_EQ(uint32_t(KorvaTimelapsService::VIDEO_DONE), s.getVideoMakeState());
    expectValidIndex(board.path(kRoot + "job.avi"), 7);
    // The index file uses ':' between name and status, while the file list returned to callers
    // uses ';'.
    EXPECT_EQ("job.avi:D\n", board.read(kRoot + ".timelapse_videos.csv"));
    EXPECT_EQ("job.avi;D\n", s.getTimelapseFileList());
    // A new job folder starts idle again.
    s.setPrintingJobName("next");
    EXPECT_EQ(uint32_t(KorvaTimelapsService::VIDEO_IDLE), s.getVideoMakeState());
}

TEST_F(TimelapsServiceTest, FailedVideoIsMarkedE) {
    MakeStatusLog status;
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    s.setPrintingJobName("job");
    // With the job folder removed, the make fails: the index records E and no .avi is left behind.
    board.remove(kRoot + "job");
    s.startMakeMjpegVideo();
    EXPECT_EQ((std::vector<bool>{false, true}), status.values());
    EXPECT_EQ(uint32_t(KorvaTimelapsService::VIDEO_FAILED), s.getVideoMakeState());
    EXPECT_EQ("job.avi:E\n", board.read(kRoot + ".timelapse_videos.csv"));
    EXPECT_FALSE(board.exists(kRoot + "job.avi"));
}

TEST_F(TimelapsServiceTest, SecondMakeWhileOneRunsIsRefusedWithoutStatusEvents) {
    MakeStatusLog status;
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    s.setPrintingJobName("job");
    // Holding the maker's busy flag makes the next request find a make under way.
    ASSERT_TRUE(s.videoMaker().tryBegin());  // a make under way
    s.startMakeMjpegVideo();
    EXPECT_TRUE(status.values().empty());
    EXPECT_EQ(uint32_t(KorvaTimelapsService::VIDEO_IDLE), s.getVideoMakeState());
    // The refused request is still indexed with status P, but it emits no status events and leaves
    // the state idle.
    EXPECT_EQ("job.avi:P\n", board.read(kRoot + ".timelapse_videos.csv"));
    s.videoMaker().end();
}

TEST_F(TimelapsServiceTest, NoJobNoVideoNoEvent) {
    MakeStatusLog status;
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    // Without a job folder, the request emits no status events and does not create the index file.
    s.startMakeMjpegVideo();
    EXPECT_TRUE(status.values().empty());
    EXPECT_FALSE(board.exists(kRoot + ".timelapse_videos.csv"));
}

TEST_F(TimelapsServiceTest, FileListGivesEveryVideoWithItsLatestStatus) {
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    // With no timelapse folder at all, the list is empty.
    EXPECT_EQ("", s.getTimelapseFileList());  // no folder at all
    board.write(kRoot + "job-a.avi", std::string("a"));
    // A video with no index line is listed with status U.
    EXPECT_EQ("job-a.avi;U\n", s.getTimelapseFileList());  // no index yet
    board.write(kRoot + "job-b.avi", std::string("b"));
    // notes.AVI and the folder named folder.avi are both left out of the list, so only lowercase
    // .avi files are listed and folders are skipped.
    board.write(kRoot + "notes.AVI", std::string("n"));
    board.mkdir(kRoot + "folder.avi");
    // When a video has several index lines, the later line wins: job-a goes from E to D.
    board.write(kRoot + ".timelapse_videos.csv", std::string("job-a.avi:E\njob-a.avi:D\n"));
    std::string list = s.getTimelapseFileList();
    std::vector<std::string> lines;
    for (auto& l : toolkit::split(list, '\n'))
        if (!l.empty()) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ((std::vector<std::string>{"job-a.avi;D", "job-b.avi;U"}), lines);
}

TEST_F(TimelapsServiceTest, CountRoundCountsTheFolderAndTheJob) {
    auto& s = make(utc(2026, 1, 5, 10, 0, 0, 0));
    s.setPrintingJobName("job");
    // The photo count covers every day folder of the job (3 photos). The subfolder count covers
    // only the current day folder (2).
    board.write(kRoot + "job/20260104/a.jpg", std::string("x"));
    board.write(kRoot + "job/20260105/b.jpg", std::string("x"));
    board.write(kRoot + "job/20260105/c.jpg", std::string("x"));
    s.countRound();
    EXPECT_EQ(3, s.getPhotoCount());
    EXPECT_EQ(2, s.subfolderPhotoCount());
    // When the card is unmounted, a count round reports 0 photos.
    mounted = false;
    s.countRound();
    EXPECT_EQ(0, s.getPhotoCount());
}

// The real threads and the notice center, on the real clock.
TEST_F(TimelapsServiceTest, EventsDriveCaptureAndDisablingMakesTheVideo) {
    MakeStatusLog status;
    auto& s = make();
    s.startService();
    // A second start must leave the already running service as it is.
    s.startService();  // a second start changes nothing
    EXPECT_TRUE(board.exists(kRoot));
    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    board.mkdir("/src");
    makeJpegs(board.path("/src"), 1);
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        jpeg = readFile(board.path("/src/timelapse_01.jpg"));
    }
    // Each emit returns the number of listeners reached. 1 shows the service is subscribed to that
    // event.
    EXPECT_EQ(1, center->emit("set_printing_job_name", std::string("evt job")));
    EXPECT_EQ(1, center->emit("set_timelaps_interval", int32_t(1)));
    EXPECT_EQ(1, center->emit("set_timelaps_video_fps", 2.0));
    test_support::EventLog::waitIdle();
    EXPECT_EQ(1, center->emit("enable_timelaps", true));
    // camera_test::bound scales the time limit for slow hosts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(camera_test::bound(10000));
    auto photos = [&] {
        int n = 0;
        // The folder name is cleaned from "evt job" to evt_job, and only the last part of
        // photoFolder() gives the current day folder under it.
        for (auto& name : photosIn(kRoot + "evt_job/" + s.photoFolder().substr(s.photoFolder().rfind('/') + 1)))
            n += name.rfind("timelapse_", 0) == 0;
        return n;
    };
    while (photos() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GE(photos(), 2);
    // Disabling capture starts a video make of the job, seen here as the two status events and a D
    // line in the index.
    EXPECT_EQ(1, center->emit("enable_timelaps", false));
    while (status.values().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ((std::vector<bool>{false, true}), status.values());
    EXPECT_TRUE(board.read(kRoot + ".timelapse_videos.csv").find("evt_job.avi:D\n") != std::string::npos);
    auto probe = run({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames",
                      "-of", "csv=p=0", board.path(kRoot + "evt_job.avi")});
    EXPECT_EQ(0, probe.exitStatus) << probe.output;
    // ffprobe prints the codec first, so a decodable MJPEG stream makes the output start with
    // "mjpeg,".
    EXPECT_EQ(0u, probe.output.find("mjpeg,")) << probe.output;

    // A request while a make runs is refused at once, without status events.
    ASSERT_TRUE(s.videoMaker().tryBegin());
    // The request is delivered, but with the maker held busy it adds a P line and no status
    // events.
    EXPECT_EQ(1, center->emit("timelapse_make_video"));
    test_support::EventLog::waitIdle();
    EXPECT_TRUE(board.read(kRoot + ".timelapse_videos.csv").find("evt_job.avi:P\n") != std::string::npos);
    EXPECT_EQ(2u, status.values().size());
    s.videoMaker().end();

    auto t0 = std::chrono::steady_clock::now();
    // Stopping must return promptly even while the threads are waiting on their tick.
    s.stopService();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(camera_test::bound(1000)));
    // A second stop must be harmless.
    s.stopService();
    // Stopped: a make request no longer runs.
    center->emit("timelapse_make_video");
    test_support::EventLog::waitIdle();
    EXPECT_EQ(2u, status.values().size());
}

TEST_F(TimelapsServiceTest, StopIsPromptWhateverTheInterval) {
    auto& s = make();
    // A one-hour interval shows that stop does not wait for the next photo to fall due.
    s.setTimelapsInterval(3600);
    s.setTimelapsEnable(true);
    s.startService();
    std::this_thread::sleep_for(50ms);
    auto t0 = std::chrono::steady_clock::now();
    s.stopService();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(camera_test::bound(1000)));
    // The service can be started again after a stop.
    s.startService();  // and it starts again
    s.stopService();
}
