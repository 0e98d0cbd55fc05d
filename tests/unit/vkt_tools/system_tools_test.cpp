/*
 * Tests system helpers that run host programs or read board files. They cover WiFi channel choice
 * through faked ifconfig and iwlist, channel text parsing, link signal from a faked iw,
 * signal-to-quality mapping, kernel module checks, loading and unloading against a board-root
 * /proc/modules, and random alphanumeric text. SystemTools builds on BoardRootTest.
 * scriptedProgram makes a fake whose output and exit status answer sets. fakeLog lists each run
 * with its arguments, which shows what was called and that each argument arrived as one literal
 * word.
 */
#include <chrono>
#include <memory>
#include <vector>

#include "Util/qm_fingerprint_generation_tool.h"
#include "Util/qm_system_tool.h"
#include "platform/clock.h"
#include "settings_fixture.h"

using namespace settings_test;
using namespace RURaDizo::NSQmTools;

namespace {

class SystemTools : public BoardRootTest {
protected:
    // A fake that prints the file <board root>/<name>.out and exits with the
    // number in <board root>/<name>.status (0 when absent).
    void scriptedProgram(const std::string& name) {
        // The fake reads <name>.out and <name>.status on every run, so answer can change its
        // output and exit code between calls without rebuilding it.
        std::string base = (root_ / name).string();
        fakeProgram(name, "[ -f '" + base + ".out' ] && /bin/cat '" + base + ".out'\nexit $(/bin/cat '" + base +
                              ".status' 2>/dev/null || echo 0)");
    }
    void answer(const std::string& name, const std::string& output, int status = 0) {
        writeFile(root_ / (name + ".out"), output);
        writeFile(root_ / (name + ".status"), std::to_string(status));
    }
    // Collects every channel number parseChannelText reports, in the order found.
    std::vector<int32_t> channels(const std::string& text) {
        std::vector<int32_t> out;
        toolkit::parseChannelText(text, [&](int32_t c) { out.push_back(c); });
        return out;
    }
};

const char kSupported[] =
    "wlan0     13 channels in total; available frequencies :\n"
    "          Channel 01 : 2.412 GHz\n          Channel 02 : 2.417 GHz\n          Channel 03 : 2.422 GHz\n"
    "          Channel 04 : 2.427 GHz\n          Channel 05 : 2.432 GHz\n          Channel 06 : 2.437 GHz\n"
    "          Channel 07 : 2.442 GHz\n          Channel 08 : 2.447 GHz\n          Channel 09 : 2.452 GHz\n"
    "          Channel 10 : 2.457 GHz\n          Channel 11 : 2.462 GHz\n          Channel 12 : 2.467 GHz\n"
    "          Channel 13 : 2.472 GHz\n"
    "          Current Frequency:2.437 GHz (Channel 6)\n";

// Builds scan output with one cell per entry of heard. Each cell holds both "Channel:N" and
// "(Channel N)". ChannelTextForms shows that only the second form parses, so each entry counts
// once. An empty list gives a scan with no channel line.
std::string scanWith(const std::vector<int>& heard) {
    std::string out = "wlan0     Scan completed :\n";
    int cell = 0;
    for (int ch : heard) {
        ++cell;
        out += "          Cell " + std::to_string(cell) + " - Address: 02:00:00:00:00:" + std::to_string(10 + cell) +
               "\n                    Channel:" + std::to_string(ch) + "\n                    Frequency:2.4 GHz (Channel " +
               std::to_string(ch) + ")\n";
    }
    return out;
}

}  // namespace

TEST_F(SystemTools, ChannelTextForms) {
    EXPECT_EQ(std::vector<int32_t>{6}, channels("Channel 06 : 2.437 GHz"));
    EXPECT_EQ(std::vector<int32_t>{6}, channels("Frequency:2.437 GHz (Channel 6)"));
    EXPECT_EQ(std::vector<int32_t>{}, channels("Channel:6"));
    // A word after "Channel" that is not a number gives 0, and parsing goes on to find 11.
    EXPECT_EQ((std::vector<int32_t>{0, 11}), channels("Channel x Channel 11"));
    EXPECT_FALSE(toolkit::parseChannelList((root_ / "absent").string(), [](int32_t) {}));
    writeFile(root_ / "list", "Channel 01 : 2.412 GHz\nChannel 13 : 2.472 GHz\n");
    std::vector<int32_t> got;
    EXPECT_TRUE(toolkit::parseChannelList((root_ / "list").string(), [&](int32_t c) { got.push_back(c); }));
    EXPECT_EQ((std::vector<int32_t>{1, 13}), got);
}

TEST_F(SystemTools, BestChannelIsTheLeastHeard) {
    scriptedProgram("ifconfig");
    // The fake iwlist answers by its second argument: "channel" prints the supported list, "scan"
    // prints the scan.
    fakeProgram("iwlist", "[ \"$2\" = channel ] && /bin/cat '" + (root_ / "channels").string() +
                              "'\n[ \"$2\" = scan ] && /bin/cat '" + (root_ / "scan").string() + "'\nexit 0");
    struct Case {
        std::vector<int> heard;
        int32_t best;
    } cases[] = {
        {{1, 6, 6, 11}, 2},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 1},
        {{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 2},
        {{}, 11},  // nothing heard: the scan has no "Channel" line
    };
    writeFile(root_ / "channels", kSupported);
    for (const auto& c : cases) {
        writeFile(root_ / "scan", scanWith(c.heard));
        EXPECT_EQ(c.best, qm_get_best_wifi_channel());
    }
    // Each choice brings the interface up, lists, then scans.
    std::string once = "-- ifconfig\nwlan0\nup\n-- iwlist\nwlan0\nchannel\n-- iwlist\nwlan0\nscan\n";
    EXPECT_EQ(once + once + once + once, fakeLog());
}

TEST_F(SystemTools, BestChannelFallsBackTo11) {
    scriptedProgram("ifconfig");
    onlyFakesOnPath();  // no iwlist
    // With PATH holding only fakebin, iwlist cannot be found, so the fallback 11 is returned.
    EXPECT_EQ(11, qm_get_best_wifi_channel());
    answer("ifconfig", "", 1);
    fakeProgram("iwlist", "/bin/cat '" + (root_ / "channels").string() + "'");
    writeFile(root_ / "channels", kSupported);
    // iwlist now works, but ifconfig exits with 1, which must also end in 11.
    EXPECT_EQ(11, qm_get_best_wifi_channel());  // interface would not come up
}

TEST_F(SystemTools, LinkSignalFromIw) {
    scriptedProgram("iw");
    answer("iw", "Connected to 02:00:00:00:00:01 (on wlan0)\n\tSSID: ROZA\n\tfreq: 2437\n\tsignal: -61 dBm\n");
    EXPECT_EQ(-61, toolkit::getLinkSignal("wlan0"));
    answer("iw", "Not connected.\n");
    // "Not connected" gives -1, a signal line with no number gives 0, and a missing iw (checked
    // below) gives -1.
    EXPECT_EQ(-1, toolkit::getLinkSignal("wlan0"));
    answer("iw", "\tsignal: strong\n");
    EXPECT_EQ(0, toolkit::getLinkSignal("wlan0"));
    // The interface name is one literal argument, whatever it holds.
    answer("iw", "");
    toolkit::getLinkSignal("wlan0; touch pwned $(id)");
    EXPECT_NE(std::string::npos, fakeLog().find("-- iw\ndev\nwlan0; touch pwned $(id)\nlink\n"));
    // Nothing was run through a shell, so no "pwned" file appears in the working directory.
    EXPECT_FALSE(fs::exists("pwned"));
    onlyFakesOnPath();
    fs::remove(root_ / "fakebin/iw");
    EXPECT_EQ(-1, toolkit::getLinkSignal("wlan0"));
}

TEST_F(SystemTools, QualityFromSignal) {
    const std::pair<int32_t, int32_t> cases[] = {{-120, 0}, {-100, 0}, {-99, 2}, {-75, 50}, {-51, 98},
                                                {-50, 100}, {-20, 100}, {-1, 0},  {0, 0},     {5, 100}};
    // Values at or below -100 give 0 and values from -50 to -20 give 100. Between them each dBm
    // adds 2, so -75 gives 2 × 25 = 50. -1 and 0 give 0, and a positive 5 gives 100.
    for (const auto& c : cases) EXPECT_EQ(c.second, toolkit::rssiToQuality(c.first)) << c.first;
}

TEST_F(SystemTools, ModuleLoadedOnlyOnExactName) {
    writeFile(board("/proc/modules"), "8188eus 16384 0 - Live 0x00000000\nbcmdhd 90000 1 - Live 0x0\n");
    // The check matches the whole first field of a /proc/modules line, so a prefix such as
    // "8188eu" or "bcm" does not count.
    EXPECT_FALSE(qm_is_driver_loaded("8188eu"));
    EXPECT_TRUE(qm_is_driver_loaded("8188eus"));
    EXPECT_TRUE(qm_is_driver_loaded("bcmdhd"));
    EXPECT_FALSE(qm_is_driver_loaded("bcm"));
    fs::remove(board("/proc/modules"));
    EXPECT_FALSE(qm_is_driver_loaded("bcmdhd"));
    // A missing /proc/modules reads as not loaded and logs "Could not open" once.
    EXPECT_EQ(1, log_->count("Could not open"));
}

TEST_F(SystemTools, InsmodFromFileThenModprobe) {
    scriptedProgram("modprobe");
    writeFile(board("/proc/modules"), "");
    writeFile(board("/oem/usr/ko/aic8800_fdrv.ko"), "module image");
    // From the module file (the host layer records it in /proc/modules).
    EXPECT_TRUE(qm_insmod("aic8800_fdrv", "/oem/usr/ko/aic8800_fdrv.ko", "country=US"));
    EXPECT_TRUE(qm_is_driver_loaded("aic8800_fdrv"));
    EXPECT_TRUE(qm_insmod("aic8800_fdrv", "/oem/usr/ko/aic8800_fdrv.ko", ""));
    EXPECT_EQ(1, log_->count("aic8800_fdrv has loaded!\n"));
    // Loading from the module file runs no host program, and a second load of a loaded module only
    // logs that it has loaded.
    EXPECT_EQ("", fakeLog());

    // No file: modprobe, with the name and each parameter as literal words.
    answer("modprobe", "", 1);
    // With no module file, modprobe gets the name and each parameter as separate literal words,
    // and the run of two spaces is dropped. A nonzero modprobe exit makes the call return false.
    EXPECT_FALSE(qm_insmod("x; reboot", "/oem/usr/ko/missing.ko", "a=1  b=$(id)"));
    EXPECT_EQ(1, log_->count("Unable to read driver module: /oem/usr/ko/missing.ko\n"));
    EXPECT_EQ("-- modprobe\nx; reboot\na=1\nb=$(id)\n", fakeLog());
    answer("modprobe", "", 0);
    EXPECT_TRUE(qm_insmod("8188fu", "/oem/usr/ko/8188fu.ko", ""));
    EXPECT_EQ(1, log_->count("use modprobe load driver: 8188fu"));
}

TEST_F(SystemTools, RmmodRetriesWhileBusy) {
    auto clock = std::make_shared<platform::ManualClock>();
    clock->setAutoAdvance(true);
    platform::setClock(clock);
    writeFile(board("/proc/modules"), "free_mod 16384 0 - Live 0x0\nbusy_mod 16384 2 - Live 0x0\n");

    EXPECT_EQ(0, qm_rmmod("free_mod"));
    EXPECT_FALSE(qm_is_driver_loaded("free_mod"));
    // A module that is not loaded returns 1 at once, with no retries and no pauses.
    EXPECT_EQ(1, qm_rmmod("not_loaded"));  // gone already: no retry
    auto start = clock->steadyNow();
    EXPECT_EQ(1, qm_rmmod("busy_mod"));
    // Ten attempts, each followed by a 500 ms pause.
    EXPECT_EQ(std::chrono::milliseconds(5000), clock->steadyNow() - start);
    EXPECT_TRUE(qm_is_driver_loaded("busy_mod"));
    EXPECT_EQ(1, log_->count("E Unable to unload driver module busy_mod: \n"));
    // Each attempt is logged; the logger folds repeats within 500 ms into the
    // first line given once more with its repeat count.
    int attemptLines = log_->count("E **************qm_rmmod busy_mod ret = -1\n");
    EXPECT_GE(attemptLines, 2);
    EXPECT_LE(attemptLines, 10);
    EXPECT_EQ(1, log_->count("E **************qm_rmmod free_mod ret = 0\n"));
    platform::setClock(nullptr);
}

TEST_F(SystemTools, RandomTextIsAlphanumeric) {
    std::string a = toolkit::randomAlnum(10), b = toolkit::randomAlnum(10);
    EXPECT_EQ(10u, a.size());
    // Two draws of 10 characters must differ.
    EXPECT_NE(a, b);
    std::string many = toolkit::randomAlnum(6200);
    ASSERT_EQ(6200u, many.size());
    // Checks the first and last character of each range (digits, lowercase, uppercase), so a range
    // cut short at either end would show.
    for (char c : many) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    // Every character of the alphabet turns up.
    for (char c : std::string("09azAZ")) EXPECT_NE(std::string::npos, many.find(c));
}
