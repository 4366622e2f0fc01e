// The shared screen helpers: what reaches the board's nodes, the format
// reminder, and the card format on the simulated board's real card image
// and tools, which always ends in the reboot path.
#include "screens_fixture.h"
#include "ui_fixture.h"

#include "board.h"
#include "clock.h"
#include "screen_helpers.h"
#include "sys_ctrl.h"
#include "sys_info_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char* kBacklight = "/sys/devices/platform/zelt-gpio/backlight";
constexpr const char* kFrontLed = "/sys/devices/platform/zelt-gpio/mode";
constexpr const char* kRearLed = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode";

// What the helpers leave in the board's nodes.
class Nodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Empty nodes make sure that a later read shows just what a helper wrote. sysInfo outlives
        // a test, so it goes back to its defaults here.
        for (const char* n : {kBacklight, kFrontLed, kRearLed}) board.writeFile(n, "");
        sysInfo = SYS_INFO_DEFAULTS;
    }
    std::string value(const char* node) { return board.readFile(node); }
    UiBoard board;
};

TEST_F(Nodes, BacklightLevelsAndOff)
{
    struct Row {
        int index;
        const char* written;
        int on;
    };
    // Index 3 is still lit; 4 is the off setting. The out-of-range -1 and 255 end the same way,
    // with "0" in the node and backlightOn cleared.
    const Row rows[] = {{0, "80", 1}, {3, "210", 1}, {4, "0", 0}, {-1, "0", 0}, {255, "0", 0}};
    for (const Row& r : rows) {
        setBacklight(r.index);
        EXPECT_EQ(value(kBacklight), r.written) << r.index;
        EXPECT_EQ(backlightOn, r.on) << r.index;
    }
}

// The LED patterns: the value a call leaves in the node.
TEST_F(Nodes, LedPatterns)
{
    struct Row {
        std::function<void()> call;
        const char* node;
        const char* last;
        const char* what;
    };
    // The node holds one value, so a pattern of several writes is judged by its final one: front 4
    // ends in "5", rear 2 in "3".
    const Row rows[] = {
        {[] { setFrontLedTwinkle(0); }, kFrontLed, "0", "front twinkle 0"},
        {[] { setFrontLedTwinkle(5); }, kFrontLed, "0", "front twinkle 5"},
        {[] { setFrontLedTwinkle(4); }, kFrontLed, "5", "front twinkle 4"},
        {[] { setRearLedTwinkle(2); }, kRearLed, "3", "rear twinkle 2"},
        {[] { setRearLedTwinkle(3); }, kRearLed, "0", "rear twinkle 3"},
        {[] { setRearLed(1); }, kRearLed, "1", "rear on"},
    };
    for (const Row& r : rows) {
        // No helper writes "x", so a call that writes nothing fails its row instead of passing on
        // the "0" left by the row before.
        board.writeFile(r.node, "x");
        r.call();
        EXPECT_EQ(value(r.node), r.last) << r.what;
    }
    board.writeFile(kFrontLed, "x");
    setFrontLed(2);  // not a value of the LED
    EXPECT_EQ(value(kFrontLed), "x");
}

TEST_F(Nodes, FormatReminder)
{
    time_t now = board_time();
    struct Row {
        int week;
        int daysAgo;
        bool due;
    };
    // Setting 0 allows 7 days and setting 1 allows 14. The limit itself is not yet due, two days
    // past it is. Setting 2 never reminds here, even after 400 days.
    const Row rows[] = {{0, 9, true}, {0, 7, false}, {1, 16, true}, {1, 14, false}, {2, 400, false}};
    for (const Row& r : rows) {
        sysInfo.memFormatWeek = r.week;
        sysInfo.lastFormatTime = (int32_t)(now - r.daysAgo * 86400);
        EXPECT_EQ(checkReserveFormat(), r.due) << "week " << r.week << ", " << r.daysAgo << " days";
    }
    // Never formatted: the count starts now.
    sysInfo.lastFormatTime = 0;
    // memFormatWeek is still 2 from the last row, so the zero time stamp is replaced even under
    // the setting that gave no reminder.
    EXPECT_FALSE(checkReserveFormat());
    // Five seconds of tolerance cover the clock moving on between the helper's reading and this
    // one.
    EXPECT_NEAR((double)sysInfo.lastFormatTime, (double)board_time(), 5);
}

// ---------------------------------------------------------------------------
// the card format on the simulated board

std::string slurp(const std::string& path)
{
    // A file that cannot be opened gives an empty string, so the failure messages can call this
    // without checking first.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The result is the raw wait status, not the exit code: an exit of 1 comes back as 256. Compare it
// with 0 only.
int sh(const std::string& cmd) { return system(cmd.c_str()); }

// Holds one scratch board root and at most one format child. A test that calls start() again must
// first kill and reap the child and set it to 0, because start() overwrites the pid.
class Format : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/uiformatXXXXXX";
        root = mkdtemp(tmpl);
        ASSERT_EQ(sh(std::string(BOARD_SIM_LAUNCHER) + " prepare '" + root + "' >/dev/null 2>&1"), 0);
    }
    void TearDown() override
    {
        if (child > 0) {
            // A child in the reboot loop does not end by itself. It is reaped before the root is
            // deleted, so nothing writes there any more.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        sh("rm -rf '" + root + "'");
    }
    std::string card() { return root + "/var/lib/board/card/card.img"; }
    std::string standIns() { return slurp(root + "/var/log/standin.log"); }
    bool rebooting() { return fs::exists(root + "/var/run/reboot-requested"); }
    // The format runs as on the board: in its own process, which only the
    // board's reboot ends.
    void start(std::function<void()> format)
    {
        // The root, environment and working directory are changed in the child alone; the parent's
        // copies stay as they were for the next case.
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string err = root + "/var/log/format.out";
            // Mode "w" empties the file at each run, and stderr joins it below, so the text
            // searched for later comes from this run alone.
            FILE* f = freopen(err.c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            setenv("BOARD_SIM_SPEED", "20", 1);
            board_set_root(root);
            if (chdir((root + "/tmp").c_str()) != 0) _exit(3);
            loadSysenv();
            format();
            _exit(5);  // never reached: the formats end in the reboot loop
        }
    }
    bool waitReboot(int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (rebooting()) return true;
            int st;
            // With WNOHANG the call gives 0 while the child runs. Once it has been reaped, child
            // is cleared so that TearDown does not signal a pid that may belong to another
            // process.
            if (waitpid(child, &st, WNOHANG) == child) {
                child = 0;
                ADD_FAILURE() << "the format ended without the reboot: " << slurp(root + "/var/log/format.out");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One last look catches a marker written during the final sleep.
        return rebooting();
    }
    int toolRuns(const char* tool)
    {
        // Counts occurrences of the name, not lines, so the count equals the runs only if each run
        // logs the name once.
        std::string s = standIns();
        int n = 0;
        for (size_t p = s.find(tool); p != std::string::npos; p = s.find(tool, p + 1)) n++;
        return n;
    }
    std::string root;
    pid_t child = 0;
};

TEST_F(Format, TheCardIsFormattedForItsSizeKeepsItsSettingsAndTheBoardReboots)
{
    struct Case {
        unsigned long long bytes;
        const char* tool;
        const char* device;
        const char* check;
    };
    // 32 GiB is still formatted as FAT on the first partition, while 64 GiB becomes exFAT with the
    // whole device named.
    const Case cases[] = {
        {32ull << 30, "/nand1/mkdosfs", "/dev/mmcblk0p1", "fsck.fat -n"},
        {64ull << 30, "/nand1/mkexfatfs", "/dev/mmcblk0", "fsck.exfat -n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // Nothing may be mounted yet, so the result is ignored. The unmount has to come before the
        // image underneath is replaced.
        sh("'" + root + "/bin/umount' '" + root + "/mnt/SD0' 2>/dev/null");
        ASSERT_EQ(sh("'" + root + "/usr/lib/board-sim/card.sh' '" + root + "' new " + std::to_string(c.bytes)), 0);
        ASSERT_EQ(sh("rm -f '" + root + "/var/run/reboot-requested' && : > '" + root + "/var/log/standin.log'"), 0);
        ASSERT_EQ(sh("'" + root + "/bin/mount' '" + root + "/dev/mmcblk0p1' '" + root + "/mnt/SD0'"), 0);
        fs::create_directories(root + "/mnt/SD0/Configs");
        // The temporary stream closes at the end of its statement, so the text is on the card
        // before the child starts.
        std::ofstream(root + "/mnt/SD0/Configs/keep.me") << "settings";
        std::ofstream(root + "/mnt/SD0/old-recording.avi") << "video";
        start([] { runDiskFormat(); });
        ASSERT_TRUE(waitReboot(20000)) << standIns();
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = 0;
        std::string log = standIns();
        // The added space matches the tool's path where arguments follow it.
        EXPECT_NE(log.find(std::string(c.tool) + " "), std::string::npos) << log;
        EXPECT_NE(log.find(root + c.device), std::string::npos) << log;
        // With -n the checkers repair nothing, so a zero status describes the image just as the
        // format left it.
        EXPECT_EQ(sh(std::string(c.check) + " '" + card() + "' >/dev/null 2>&1"), 0) << "the card image is not sound";
        // The card's files as the board will find them after the reboot.
        ASSERT_EQ(sh("'" + root + "/bin/mount' '" + root + "/dev/mmcblk0p1' '" + root + "/mnt/SD0'"), 0);
        EXPECT_EQ(slurp(root + "/mnt/SD0/Configs/keep.me"), "settings");
        EXPECT_TRUE(fs::exists(root + "/mnt/SD0/Configs/sysenv.cfg"));
        // The recording must be gone: this tells a real format from one that was skipped and
        // merely left the settings in place.
        EXPECT_FALSE(fs::exists(root + "/mnt/SD0/old-recording.avi"));
        ASSERT_EQ(sh("'" + root + "/bin/umount' '" + root + "/mnt/SD0'"), 0);
    }
}

TEST_F(Format, AToolThatFailsOrIsMissingIsTriedAFewTimesThenTheBoardReboots)
{
    struct Case {
        const char* what;
        const char* setup;
    };
    // Both rows take the root twice; in the second, the no-op ":" uses up the spare argument.
    // Redirecting over the existing tool keeps its execute permission.
    const Case cases[] = {
        {"fails", "printf '#!/bin/sh\\necho \"$0 $*\" >> \"%s/var/log/standin.log\"\\nexit 1\\n' > '%s/nand1/mkdosfs'"},
        {"missing", "rm -f '%s/nand1/mkdosfs'; : '%s'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sh("rm -f '" + root + "/var/run/reboot-requested' && : > '" + root + "/var/log/standin.log'"), 0);
        char cmd[512];
        snprintf(cmd, sizeof cmd, c.setup, root.c_str(), root.c_str());
        ASSERT_EQ(sh(cmd), 0);
        start([] { runDiskFormatBootSys(0); });
        ASSERT_TRUE(waitReboot(20000)) << standIns();
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = 0;
        // Only the failing script logs its runs. A missing tool leaves no trace there, so that
        // case rests on the message alone.
        if (std::string(c.what) == "fails") EXPECT_EQ(toolRuns("mkdosfs"), FORMAT_TOOL_TRIES);
        EXPECT_NE(slurp(root + "/var/log/format.out").find("not formatted"), std::string::npos);
    }
}

}  // namespace
