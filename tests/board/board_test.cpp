// The board seam: path confinement, the argv runner's refusals, the board clock.
#include "board.h"
#include "clock.h"
#include "dev.h"
#include "run.h"
#include "temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The stream is a temporary, so it is closed before chmod runs and the text is complete on disk.
// The mode is set by chmod and not left to the umask, because the scripts written here need
// exactly 0755 to be run.
void write_file(const std::string& p, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
}

// A file that cannot be opened reads as "", the same as an empty one. A comparison with ""
// therefore does not show that the file exists.
std::string read_file(const std::string& p)
{
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each test gets its own directory tree. Logical paths such as "/sbin/reboot" go to the board
// functions, while root + logical is the real path with which the test prepares files and checks
// results behind their back.
class BoardRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = std::make_unique<TempBoardRoot>(
            "board_test_", std::initializer_list<const char*>{"/sbin", "/bin", "/usr/bin", "/var/lib/board", "/dev"});
        root = dir->path();
    }
    void TearDown() override { dir.reset(); }
    // A stand-in that records its arguments in the root's journal.
    void standin(const std::string& logical)
    {
        // The root is pasted into the script when it is written, while $0 and $* are expanded when
        // it runs. $0 is the path the script was started by, so the journal shows whether the copy
        // under the root was the one that ran.
        write_file(root + logical, "#!/bin/sh\necho \"$0 $*\" >> " + root + "/journal\n", 0755);
    }
    std::unique_ptr<TempBoardRoot> dir;
    std::string root;
};

TEST_F(BoardRoot, ResolvesPathsInsideTheRootOnly)
{
    struct Case {
        const char* logical;
        bool ok;
        std::string expect;  // "" = root-relative of logical
    } cases[] = {
        {"/mnt/SD0/Driving", true, ""},
        {"/dev/ttyTCC2", true, ""},
        {"./etc/DEV_QRX5520_FH1HD1.cfg", true, "./etc/DEV_QRX5520_FH1HD1.cfg"},
        {"/mnt/SD0/../../etc/passwd", false, ""},
        {"..", false, ""},
        {"/a/b/..", false, ""},
        {"../x", false, ""},
        {"/a/..b/c..", true, ""},
        {"", false, ""},
    };
    // A ".." component is refused wherever it stands, even in "/a/b/..", which would still end
    // inside the root. Dots that are part of a longer name, as in "/a/..b/c..", are ordinary
    // characters. The empty path is refused too.
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(board_resolve(c.logical, &out), c.ok) << c.logical;
        if (!c.ok) {
            EXPECT_TRUE(out.empty()) << c.logical;
            continue;
        }
        // Absolute paths gain the root as a prefix; the relative "./etc/..." path must come back
        // unchanged, so it carries its own expected text.
        std::string want = c.expect.empty() ? root + c.logical : c.expect;
        EXPECT_EQ(out, want) << c.logical;
    }
}

TEST_F(BoardRoot, UnsetRootRefusesEveryAbsolutePath)
{
    // With "/" as root, every logical path would be the host path of the same name, so it has to
    // count as no root at all. The empty string below is held to the same rule.
    board_set_root("/");
    std::string out;
    EXPECT_FALSE(board_resolve("/mnt/SD0", &out));
    EXPECT_EQ(board_resolve_program("/sbin/reboot"), "");
    // A refused program gives -1, which cannot be mistaken for an exit status of 0 or for a
    // background process id.
    EXPECT_EQ(board_run({"/bin/sync"}), -1);
    board_set_root("");
    EXPECT_FALSE(board_resolve("/proc/mounts", &out));
}

TEST_F(BoardRoot, NodesAreWrittenAndReadUnderTheRoot)
{
    // The result is a success flag and not a byte count: the two bytes "d\n" written in the driver
    // test also give 1. A refused path gives 0.
    ASSERT_EQ(board_write_node("/var/lib/board/node", "1"), 1);
    EXPECT_EQ(read_file(root + "/var/lib/board/node"), "1");
    std::string text;
    ASSERT_TRUE(board_read_node("/var/lib/board/node", &text));
    EXPECT_EQ(text, "1");
    EXPECT_EQ(board_write_node("/var/../etc/x", "1"), 0);
    EXPECT_FALSE(board_read_node("/nonexistent/node", &text));
}

// A node with behaviour belongs to its simulated driver: writes and reads
// reach the driver, not a plain file of the same name.
class NodeDriver : public BoardDevice {
public:
    // The string is borrowed. It has to outlive the driver objects, which is why the test owns it
    // and hands in its address.
    explicit NodeDriver(std::string* seen) : seen_(seen) {}
    ssize_t write(const void* buf, size_t len) override
    {
        // Each write replaces what was seen before, so the string holds the last write alone, with
        // its exact length.
        seen_->assign(static_cast<const char*>(buf), len);
        return (ssize_t)len;
    }
    ssize_t read(void* buf, size_t len) override
    {
        static const char kText[] = "debug off\n";
        // sizeof counts the closing zero byte, so one is taken off and at most 10 bytes are
        // copied. No position is kept: a second read starts at the beginning of the text again.
        size_t n = std::min(len, sizeof kText - 1);
        memcpy(buf, kText, n);
        return (ssize_t)n;
    }

private:
    std::string* seen_;
};

TEST_F(BoardRoot, NodesOwnedByASimulatedDriverReachIt)
{
    std::string seen;
    mkdir((root + "/proc").c_str(), 0755);
    // An empty plain file of the same name lies beside the driver. If the write went to the file
    // instead, it would no longer read as "" below.
    write_file(root + "/proc/mux_message", "");
    board_dev_register("/proc/mux_message", [&seen](int) { return std::make_unique<NodeDriver>(&seen); });
    EXPECT_EQ(board_write_node("/proc/mux_message", "d\n"), 1);
    EXPECT_EQ(seen, "d\n");
    EXPECT_EQ(read_file(root + "/proc/mux_message"), "");
    std::string text;
    ASSERT_TRUE(board_read_node("/proc/mux_message", &text));
    EXPECT_EQ(text, "debug off\n");
    // The registered factory holds a reference to the local string, so it is withdrawn before that
    // string goes out of scope.
    board_dev_unregister("/proc/mux_message");
}

TEST_F(BoardRoot, RunsStandInsNeverHostTools)
{
    standin("/sbin/reboot");
    standin("/sbin/insmod");
    EXPECT_EQ(board_run({"/sbin/reboot"}), 0);
    // The bare name "insmod" is found as /sbin/insmod inside the root. The module path is a plain
    // argument and need not exist.
    EXPECT_EQ(board_run({"insmod", "/nand1/driver_files/qm_mux_drv.ko", "cvbs_gui=1"}), 0);
    std::string journal = read_file(root + "/journal");
    EXPECT_NE(journal.find(root + "/sbin/reboot"), std::string::npos);
    EXPECT_NE(journal.find("/nand1/driver_files/qm_mux_drv.ko cvbs_gui=1"), std::string::npos);

    // A bare name that the root lacks is not looked up on the host.
    EXPECT_EQ(board_resolve_program("hwclock"), "");
    EXPECT_EQ(board_run({"mount", "-o", "remount,rw", "/"}), -1);
    EXPECT_EQ(board_run({"/sbin/mkfs.vfat", "/dev/sda1"}), -1);
}

TEST_F(BoardRoot, RefusesLinksToHostToolsAndHostDevices)
{
    // A link in the root that points at the host's own tool leaves the root.
    const char* host_tools[] = {"/sbin/reboot", "/sbin/hwclock", "/sbin/insmod", "/bin/mount"};
    for (const char* t : host_tools) {
        std::string link = root + "/bin/" + std::string(strrchr(t, '/') + 1);
        // symlink() does not check its target, so this works even on a host that lacks one of the
        // tools. The refusal is expected either way.
        ASSERT_EQ(symlink(t, link.c_str()), 0);
        EXPECT_EQ(board_resolve_program(std::string("/bin/") + (strrchr(t, '/') + 1)), "") << t;
    }
    // Real tools that behave the same are allowed through a link...
    ASSERT_EQ(symlink("/bin/dd", (root + "/bin/dd").c_str()), 0);
    // This shows that dd itself is accepted, so the two refusals that follow must come from its
    // operands.
    EXPECT_NE(board_resolve_program("/bin/dd"), "");
    // ...but never on a host device.
    EXPECT_EQ(board_run({"/bin/dd", "if=/dev/ndda1", "of=/tmp/x"}), -1);
    EXPECT_EQ(board_run({"/bin/dd", "if=/dev/mmcblk0", "of=/dev/null"}), -1);
    std::string img = root + "/dev/ndda1";
    write_file(img, std::string(1024, 'Z'));
    std::string out = root + "/copy";
    // The same device name is accepted when it is spelled as a real path under the root. One block
    // of 512 bytes is copied from a file of 1024, so the copy must be exactly half as long.
    EXPECT_EQ(board_run({"/bin/dd", "if=" + img, "of=" + out, "bs=512", "count=1", "status=none"}), 0);
    EXPECT_EQ(read_file(out), std::string(512, 'Z'));
}

TEST_F(BoardRoot, CapturesOutputRunsInBackgroundAndStripsLdPreload)
{
    write_file(root + "/bin/env-check", "#!/bin/sh\necho \"[$LD_PRELOAD]\"\n", 0755);
    setenv("LD_PRELOAD", "", 1);
    setenv("LD_PRELOAD", "libnothing.so", 1);
    std::string out;
    BoardRunOptions keep;
    keep.output = &out;
    // The child would fail to preload the library; the loader only warns.
    ASSERT_EQ(board_run({"/bin/env-check"}, keep), 0);
    // A search and not an exact comparison, because the loader's warning may be captured together
    // with the script's line.
    EXPECT_NE(out.find("[libnothing.so]"), std::string::npos);
    BoardRunOptions strip;
    strip.output = &out;
    strip.strip_ld_preload = true;
    ASSERT_EQ(board_run({"/bin/env-check"}, strip), 0);
    // Here the whole output is compared: the variable must be empty in the child, and there must
    // be no loader warning either.
    EXPECT_EQ(out, "[]\n");
    unsetenv("LD_PRELOAD");

    write_file(root + "/bin/slow", "#!/bin/sh\nexit 3\n", 0755);
    BoardRunOptions bg;
    bg.background = true;
    // A background run returns the process id at once instead of the exit status. The child is
    // left to the caller, who collects it with waitpid; the script's status 3 must arrive there
    // unchanged.
    int pid = board_run({"/bin/slow"}, bg);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST_F(BoardRoot, SettingTheClockMovesTheBoardClockOnly)
{
    time_t host_before = time(nullptr);
    // The board clock is moved one day ahead, 86400 seconds. The checks allow two seconds for the
    // time that passes between the calls.
    ASSERT_EQ(board_settime(host_before + 86400), 0);
    time_t board = board_time();
    EXPECT_GE(board, host_before + 86400);
    EXPECT_LE(board, host_before + 86400 + 2);
    EXPECT_LE(time(nullptr) - host_before, 2);
    struct timeval tv;
    board_gettimeofday(&tv);
    EXPECT_NEAR((double)tv.tv_sec, (double)(host_before + 86400), 2.0);
    // Setting the board to the host's present time brings both clocks together again, so the
    // one-day shift does not outlast this test.
    ASSERT_EQ(board_settime(time(nullptr)), 0);
    EXPECT_LE(std::llabs((long long)board_time() - (long long)time(nullptr)), 1);
}

TEST(BoardIpc, KeyOffsetComesFromTheEnvironment)
{
    const char* e = getenv("BOARD_IPC_KEY_OFFSET");
    // An unset variable means offset 0, and so does text without a leading number, since atoi
    // gives 0 for it. With "1000" the key would be 5753.
    int off = e ? atoi(e) : 0;
    EXPECT_EQ(board_ipc_key(4753), 4753 + off);
}

}  // namespace
