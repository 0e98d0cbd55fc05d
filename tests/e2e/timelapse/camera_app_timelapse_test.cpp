// The whole program with a card in the slot: the cloud's timelapse commands
// (as events, the way the cloud link passes them on) give photos of the
// simulated camera on the card, and switching capture off gives an AVI that
// ffmpeg decodes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Util/logger.h"
#include "app_in_process.h"
#include "event/notice_center.h"
#include "platform/system_port.h"
#include "test_timing.h"

// Defined in the program under test; AppInProcess runs it in this process, so events emitted here
// reach its listeners.
int camera_app_main(int argc, char** argv);

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Finds every .jpg under the job folder at any depth. A folder that does not exist yet gives an
// empty list instead of letting the iterator throw.
std::vector<fs::path> photos(const fs::path& job) {
    std::vector<fs::path> found;
    if (!fs::exists(job)) return found;
    for (auto& e : fs::recursive_directory_iterator(job))
        if (e.is_regular_file() && e.path().extension() == ".jpg") found.push_back(e.path());
    return found;
}

}  // namespace

TEST(CameraAppTimelapse, CommandsGivePhotosAndAVideoOnTheCard) {
    char tmpl[] = "/tmp/timelapse_app_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array. The variable
    // set next points the program at this board root.
    fs::path root = mkdtemp(tmpl);
    setenv("CAMERA_BOARD_ROOT", root.c_str(), 1);
    fs::create_directories(root / "data");
    fs::create_directories(root / "proc");
    fs::create_directories(root / "mnt/sdcard");
    fs::create_directories(root / "sys/class/block/mmcblk1");
    // This mounts line, together with the mmcblk1 block directory, makes the program see a vfat
    // card mounted at the slot.
    std::ofstream(root / "proc/mounts") << "/dev/mmcblk1p1 " << (root / "mnt/sdcard").string()
                                        << " vfat rw,relatime 0 0\n";
    // The recorder is added before the start so that the startup line cannot be missed.
    auto channel = std::make_shared<test_support::LogRecorder>();
    toolkit::Logger::getInstance().add(channel);

    test_support::AppInProcess app(camera_app_main);
    ASSERT_TRUE(test_support::waitUntil(camera_test::bound(30s), [&] { return channel->has("camera application started"); }));
    const fs::path dir = root / "mnt/sdcard/timelapse";
    EXPECT_TRUE(fs::is_directory(dir));  // made at start with the card present

    auto* center = NS_ZToolKit::QmNoticeCenter::getInstance();
    // Each emit returns 1 when one listener took the event. The space and '#' in "Benchy #2.gcode"
    // each become an underscore, giving the folder "Benchy__2.gcode".
    EXPECT_EQ(1, center->emit("set_timelaps_interval", int32_t(1)));
    EXPECT_EQ(1, center->emit("set_printing_job_name", std::string("Benchy #2.gcode")));
    // Waiting for the job folder before enabling capture makes the photos land in this job.
    ASSERT_TRUE(test_support::waitUntil(camera_test::bound(10s), [&] { return fs::is_directory(dir / "Benchy__2.gcode"); }));
    EXPECT_EQ(1, center->emit("enable_timelaps", true));
    // A photo every round: 1 s interval, then a 2 s rest after each.
    ASSERT_TRUE(test_support::waitUntil(std::chrono::milliseconds(camera_test::bound(15000)),
                          [&] { return photos(dir / "Benchy__2.gcode").size() >= 2; }));
    // Switching capture off starts the AVI being built from the photos already taken.
    EXPECT_EQ(1, center->emit("enable_timelaps", false));
    ASSERT_TRUE(test_support::waitUntil(std::chrono::milliseconds(camera_test::bound(15000)), [&] {
        return channel->has("MJPEG video created successfully");
    }));
    const std::string avi = (dir / "Benchy__2.gcode.avi").string();
    auto decode = platform::runProgram({"ffmpeg", "-v", "error", "-xerror", "-i", avi, "-f", "null", "-"},
                                       {std::chrono::seconds(60), true});
    EXPECT_EQ(0, decode.exitStatus) << decode.output;
    auto probe = platform::runProgram({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                       "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", avi});
    // find returns 0 only if the line starts with an mjpeg stream at 1920x1080; the frame count
    // after it is not checked.
    EXPECT_EQ(0u, probe.output.find("mjpeg,1920,1080,")) << probe.output;
    std::ifstream index(dir / ".timelapse_videos.csv");
    std::string indexText((std::istreambuf_iterator<char>(index)), {});
    EXPECT_EQ("Benchy__2.gcode.avi:D\n", indexText);

    EXPECT_EQ(0, app.stop());
    // The file count service logs its stop after stop() returns, so this waits for it.
    EXPECT_TRUE(test_support::waitUntil(camera_test::bound(5s), [&] { return channel->has("Timelapse file count service stopped."); }));
    fs::remove_all(root);
}
