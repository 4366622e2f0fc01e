// A board root laid out by the launcher, used as the programs use it: the
// NAND partition through the real dd, the mixer through the real amixer, the
// card through the board's mount, umount and format tools, the process
// table through the seam. Everything goes through board_run, as in the
// programs.
#include "board.h"
#include "run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mntent.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string read_file(const std::string& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The root is laid out once for the suite: a prepare makes a card image.
class BoardRootTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/board_root_XXXXXX";
        root_ = mkdtemp(tmpl);
        std::string cmd = std::string(BOARD_SIM_LAUNCHER) + " prepare " + root_ + " >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite()
    {
        std::string cmd = "rm -rf " + root_;
        (void)!system(cmd.c_str());
    }
    void SetUp() override
    {
        board_set_root(root_);
        setenv("BOARD_ROOT", root_.c_str(), 1);
    }
    static std::string path(const char* logical) { return board_path(logical); }
    static int run(std::vector<std::string> argv, std::string* out = nullptr)
    {
        BoardRunOptions o;
        o.output = out;
        return board_run(argv, o);
    }
    // The mount table as the programs read it.
    static bool sd_mounted(std::string* fstype = nullptr)
    {
        FILE* f = setmntent(path("/proc/mounts").c_str(), "r");
        if (!f) return false;
        bool found = false;
        while (struct mntent* m = getmntent(f)) {
            if (strcmp(m->mnt_dir, "/mnt/SD0") == 0) {
                found = true;
                if (fstype) *fstype = m->mnt_type;
            }
        }
        endmntent(f);
        return found;
    }
    static std::string boot_sector()
    {
        std::string s(256, '\0');
        std::ifstream f(path("/dev/mmcblk0p1"), std::ios::binary);
        f.read(s.data(), 256);
        s.resize((size_t)f.gcount());
        return s;
    }
    static std::string root_;
};
std::string BoardRootTest::root_;

TEST_F(BoardRootTest, NandRoundTripsThroughDdAtTheRecordOffset)
{
    struct stat st;
    ASSERT_EQ(stat(path("/dev/ndda1").c_str(), &st), 0);
    EXPECT_GE(st.st_size, 93324288);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the image is sparse";

    std::string data(1024, '\0');
    std::mt19937 rng(7);
    for (char& c : data) c = (char)(rng() & 0xff);
    std::string in = root_ + "/tmp/nand.in", out = root_ + "/tmp/nand.out";
    std::ofstream(in, std::ios::binary) << data;
    const std::string dev = path("/dev/ndda1");
    ASSERT_EQ(run({"/bin/dd", "if=" + in, "of=" + dev, "bs=1024", "seek=" + std::to_string(0x5900000 / 1024),
                   "count=1", "conv=notrunc"}),
              0);
    ASSERT_EQ(run({"/bin/dd", "if=" + dev, "of=" + out, "bs=1024", "skip=" + std::to_string(0x5900000 / 1024),
                   "count=1"}),
              0);
    EXPECT_EQ(read_file(out), data);
    ASSERT_EQ(stat(dev.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 93324288) << "a write inside the partition does not grow it";
}

TEST_F(BoardRootTest, MixerControlsSetAndReadBackAcrossRuns)
{
    struct Case {
        const char* numid;
        const char* set;
        const char* readback;
    } cases[] = {
        {"17", "26", "values=26"}, {"17", "15", "values=15"}, {"17", "40", "values=31"},  // clamped to the range
        {"28", "0", "values=off"}, {"28", "1", "values=on"},  {"29", "0", "values=off"},
        {"59", "0", "values=off"}, {"66", "1", "values=on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("numid=") + c.numid + " " + c.set);
        ASSERT_EQ(run({"/usr/bin/amixer", "cset", std::string("numid=") + c.numid, c.set}), 0);
        std::string out;
        ASSERT_EQ(run({"/usr/bin/amixer", "cget", std::string("numid=") + c.numid}, &out), 0);
        EXPECT_NE(out.find(std::string(": ") + c.readback), std::string::npos) << out;
    }
    // One control changed leaves the others as they were.
    std::string out;
    ASSERT_EQ(run({"/usr/bin/amixer", "cget", "numid=29"}, &out), 0);
    EXPECT_NE(out.find(": values=off"), std::string::npos) << out;
    // Only the board's own card: a host card named on the command line is refused.
    EXPECT_NE(run({"/usr/bin/amixer", "-c", "0", "cset", "numid=17", "1"}), 0);
    EXPECT_NE(run({"/usr/bin/amixer", "-Dhw:0", "cget", "numid=17"}), 0);
}

TEST_F(BoardRootTest, CardFormatsMountsAndKeepsItsFiles)
{
    const std::string sd = path("/mnt/SD0"), p1 = path("/dev/mmcblk0p1"), whole = path("/dev/mmcblk0");
    ASSERT_TRUE(sd_mounted());
    // Formatting a mounted card is refused.
    std::string out;
    EXPECT_NE(run({"/nand1/mkdosfs", "-v", "-I", "-n", "VANTORIX", "-s128", p1}, &out), 0);

    ASSERT_EQ(run({"/bin/umount", "/mnt/SD0"}), 0);
    EXPECT_FALSE(sd_mounted());
    EXPECT_NE(run({"/bin/umount", "/mnt/SD0"}), 0) << "not mounted twice";

    // FAT32 with 64 KiB clusters, the boot sector as the card probe reads it.
    ASSERT_EQ(run({"/nand1/mkdosfs", "-v", "-I", "-n", "VANTORIX", "-s128", p1}, &out), 0) << out;
    std::string bs = boot_sector();
    ASSERT_EQ(bs.size(), 256u);
    EXPECT_EQ(bs.substr(82, 8), "FAT32   ");
    EXPECT_EQ((uint8_t)bs[11] | (uint8_t)bs[12] << 8, 512);
    EXPECT_EQ((uint8_t)bs[13], 128);
    EXPECT_EQ(bs.substr(71, 8), "VANTORIX");

    ASSERT_EQ(run({"/bin/mount", p1, sd}), 0);
    std::string fstype;
    ASSERT_TRUE(sd_mounted(&fstype));
    EXPECT_EQ(fstype, "vfat");
    struct stat st;
    EXPECT_NE(stat((sd + "/Driving").c_str(), &st), 0) << "a new file system is empty";
    ASSERT_EQ(mkdir((sd + "/Configs").c_str(), 0755), 0);
    std::ofstream(sd + "/Configs/sysenv.cfg") << "kept";

    // Files stay on the card through an unmount and a mount.
    ASSERT_EQ(run({"/bin/umount", "/mnt/SD0"}), 0);
    EXPECT_NE(stat((sd + "/Configs").c_str(), &st), 0) << "an unmounted mount point is empty";
    ASSERT_EQ(run({"/bin/mount", p1, "/mnt/SD0"}), 0);
    EXPECT_EQ(read_file(sd + "/Configs/sysenv.cfg"), "kept");
    ASSERT_EQ(run({"/bin/df", "/mnt/SD0"}, &out), 0);
    EXPECT_NE(out.find("/mnt/SD0"), std::string::npos) << out;

    // exFAT on the whole card.
    ASSERT_EQ(run({"/bin/umount", "/mnt/SD0"}), 0);
    ASSERT_EQ(run({"/nand1/mkexfatfs", "-n", "VANTORIX", "-s", "256", whole}, &out), 0) << out;
    bs = boot_sector();
    EXPECT_EQ(bs.substr(3, 8), "EXFAT   ");
    EXPECT_EQ((uint8_t)bs[108], 9) << "512-byte sectors";
    EXPECT_EQ((uint8_t)bs[109], 8) << "256 sectors a cluster";
    ASSERT_EQ(run({"/bin/mount", whole, "/mnt/SD0"}), 0);
    ASSERT_TRUE(sd_mounted(&fstype));
    EXPECT_EQ(fstype, "exfat");
    EXPECT_NE(stat((sd + "/Configs").c_str(), &st), 0) << "formatting drops the files";

    // A card that is out cannot be mounted; back in, it is the same card.
    ASSERT_EQ(mkdir((sd + "/Event").c_str(), 0755), 0);
    std::string card = root_ + "/usr/lib/board-sim/card.sh";
    ASSERT_EQ(system((card + " " + root_ + " remove").c_str()), 0);
    EXPECT_FALSE(sd_mounted());
    EXPECT_NE(stat(p1.c_str(), &st), 0);
    EXPECT_NE(run({"/bin/mount", p1, "/mnt/SD0"}), 0);
    ASSERT_EQ(system((card + " " + root_ + " insert").c_str()), 0);
    ASSERT_EQ(run({"/bin/mount", p1, "/mnt/SD0"}), 0);
    EXPECT_EQ(stat((sd + "/Event").c_str(), &st), 0);

    // Leave the card as the other cases expect it: FAT32, mounted.
    ASSERT_EQ(run({"/bin/umount", "/mnt/SD0"}), 0);
    ASSERT_EQ(run({"/nand1/mkdosfs", "-I", "-n", "VANTORIX", "-s128", p1}, &out), 0);
    ASSERT_EQ(run({"/bin/mount", p1, "/mnt/SD0"}), 0);
}

TEST_F(BoardRootTest, PromptsPlayOnTheBoardsSoundCard)
{
    // A tenth of a second of a prompt as the sound player plays it: raw PCM, 22,050 Hz, 16-bit.
    std::string pcm = root_ + "/tmp/prompt.pcm";
    std::ofstream(pcm, std::ios::binary) << std::string(22050 / 10 * 2, '\x10');
    EXPECT_EQ(run({"/usr/bin/aplay", "-q", "-t", "raw", "-f", "S16_LE", "-r", "22050", "-c", "1", pcm}), 0);
    EXPECT_NE(run({"/usr/bin/aplay", "-D", "hw:0", "-q", pcm}), 0) << "a host card is refused";
}

TEST_F(BoardRootTest, CatOfTheRearEnableNodeEnablesTheFrontEnd)
{
    std::string state = path("/var/lib/board/rear_enabled");
    std::ofstream(state) << "0";
    std::string out;
    EXPECT_EQ(run({"/bin/cat", path("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/enable")}, &out), 0);
    EXPECT_EQ(read_file(state), "1");
    std::ofstream(path("/tmp/plain")) << "text";
    EXPECT_EQ(run({"/bin/cat", path("/tmp/plain")}, &out), 0);
    EXPECT_EQ(out, "text") << "any other file is just read";
}

TEST_F(BoardRootTest, FlashToolExitsWithTheStatusSet)
{
    std::string status = path("/var/lib/board/fwup_status");
    EXPECT_EQ(run({"/bin/qrx5520_fwup", "-f", "/mnt/SD0/FS.ZELT", "-t", "nand1"}), 0);
    std::ofstream(status) << "3\n";
    EXPECT_EQ(run({"/bin/qrx5520_fwup", "-f", "/mnt/SD0/OS.ZELT", "-t", "mtd"}), 3);
    unlink(status.c_str());
    std::string log = read_file(path("/var/log/standin.log"));
    EXPECT_NE(log.find("/bin/qrx5520_fwup -f /mnt/SD0/OS.ZELT -t mtd"), std::string::npos);
}

// The board's process table shows the board's own programs, alive or ended
// and not yet reaped, and nothing of the host.
TEST_F(BoardRootTest, ProcessTableShowsTheBoardsProgramsOnly)
{
    auto visible = [](pid_t pid) {
        std::string p;
        return board_resolve("/proc/" + std::to_string(pid) + "/cmdline", &p) && access(p.c_str(), F_OK) == 0;
    };
    auto start = [](bool board) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!board) unsetenv("BOARD_ROOT");
            execl("/bin/sleep", "sleep", "30", (char*)nullptr);
            _exit(127);
        }
        return pid;
    };
    pid_t mine = start(true), host = start(false);
    ASSERT_GT(mine, 0);
    ASSERT_GT(host, 0);
    // The exec has happened once the command line names the program.
    for (int i = 0; i < 200; ++i) {
        if (read_file("/proc/" + std::to_string(mine) + "/cmdline").rfind("sleep", 0) == 0 &&
            read_file("/proc/" + std::to_string(host) + "/cmdline").rfind("sleep", 0) == 0)
            break;
        usleep(10000);
    }
    std::string p;
    ASSERT_TRUE(board_resolve("/proc/" + std::to_string(mine) + "/cmdline", &p));
    EXPECT_EQ(read_file(p).substr(0, 5), "sleep");
    EXPECT_FALSE(visible(host)) << "a host process is not the board's";

    kill(mine, SIGKILL);
    kill(host, SIGKILL);
    waitpid(mine, nullptr, 0);
    waitpid(host, nullptr, 0);
    EXPECT_FALSE(visible(mine)) << "ended and reaped";

    // Ended, not reaped: still in the table while its parent, a program of
    // the board, has not waited for it.
    FILE* parent = popen("perl -e '$|=1; my $p=fork; if(!$p){exec \"sleep\",\"30\"} kill 9,$p; "
                         "print \"$p\\n\"; sleep 30'", "r");
    ASSERT_TRUE(parent);
    int zombie = 0;
    ASSERT_EQ(fscanf(parent, "%d", &zombie), 1);
    for (int i = 0; i < 200; ++i) {
        std::string stat = read_file("/proc/" + std::to_string(zombie) + "/stat");
        size_t rp = stat.rfind(')');
        if (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z') break;
        usleep(10000);
    }
    EXPECT_TRUE(visible(zombie));
    std::string ppid = read_file("/proc/" + std::to_string(zombie) + "/stat");
    int pp = 0;
    sscanf(ppid.c_str() + ppid.rfind(')') + 2, "%*c %d", &pp);
    if (pp > 1) kill(pp, SIGKILL);
    pclose(parent);
    // Other /proc paths stay the board root's own.
    ASSERT_TRUE(board_resolve("/proc/mounts", &p));
    EXPECT_EQ(p, root_ + "/proc/mounts");
    ASSERT_TRUE(board_resolve("/proc/12ab/cmdline", &p));
    EXPECT_EQ(p, root_ + "/proc/12ab/cmdline");
}

}  // namespace
