// The card probe on real boot sectors made by mkfs.fat, mkfs.exfat and
// mkntfs (judged by fsck.fat and dump.exfat), a hand-written sector for
// the worked example, the mount loop and the rear camera's tuning file.
#include "card.h"
#include "ui_fixture.h"

#include "dev.h"

#include <gtest/gtest.h>

#include <thread>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <regex>
#include <unistd.h>

namespace {

// Returns the command's output with its error text mixed in and drops the exit status. If popen
// fails the result is empty, and a search in it then fails in the test.
std::string run(const std::string& cmd)
{
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

class Card : public ::testing::Test {
protected:
    // A sparse card image of `bytes` at the first partition's node.
    std::string image(long long bytes)
    {
        std::string p = board.path("/dev/mmcblk0p1");
        // O_TRUNC throws away the file system of an earlier case, and the hole that ftruncate
        // makes reads as zeros. That is what makes the "blank" case blank, and why 128 GiB takes
        // next to no disk space.
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(ftruncate(fd, bytes), 0);
        close(fd);
        return p;
    }
    struct Probe {
        int rc;
        bool fat32;
        uint16_t sector;
        uint32_t mib;
    };
    Probe probe()
    {
        // The outputs start at false and 0, so a test that expects other values also proves that
        // the probe filled them in.
        Probe p{-1, false, 0, 0};
        p.rc = probeSdCard(&p.fat32, &p.sector, &p.mib);
        return p;
    }
    UiBoard board;
};

TEST_F(Card, Fat32WithSixtyFourKiBClusters)
{
    std::string img = image(31116288LL * 512);
    // 128 sectors of 512 bytes make the 64 KiB clusters that the probe accepts with 1. The -a
    // switch turns off mkfs.fat's alignment, so the layout follows the numbers given here.
    run("/usr/sbin/mkfs.fat -F 32 -S 512 -s 128 -R 32 -a '" + img + "'");
    std::smatch m;
    std::string fsck = run("/usr/sbin/fsck.fat -n -v '" + img + "'");
    ASSERT_TRUE(std::regex_search(fsck, m, std::regex("data clusters \\((\\d+) bytes\\)"))) << fsck;
    // The expected size comes from fsck.fat's count of data bytes and not from the image size, as
    // the reserved sectors and the FATs do not count. The shift turns bytes into MiB, rounding
    // down.
    uint32_t want = (uint32_t)(std::stoull(m[1]) >> 20);
    EXPECT_EQ(getSdFsType(), 1);
    Probe p = probe();
    EXPECT_EQ(p.rc, 1);
    EXPECT_TRUE(p.fat32);
    EXPECT_EQ(p.sector, 512);
    EXPECT_EQ(p.mib, want);
}

TEST_F(Card, WorkedExampleFromTheTable)
{
    // 512-byte sectors, 128 a cluster, 32 reserved, 2 FATs of 3,797
    // sectors, 31,116,288 in all: 243,036 clusters, 15,189 MiB.
    uint8_t s[256] = {};
    // Stores the lowest byte first, as the boot sector does: le(11, 512, 2) puts 0x00 at byte 11
    // and 0x02 at byte 12.
    auto le = [&](int off, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s[off + i] = (uint8_t)(v >> (8 * i));
    };
    // Worked through: 31,116,288 - 32 - 2 * 3,797 leaves 31,108,662 data sectors, and at 128 each
    // that is 243,036 whole clusters. Sixteen clusters of 64 KiB make one MiB, so 15,189.75 is cut
    // to 15,189.
    le(11, 512, 2), le(13, 128, 1), le(14, 32, 2), le(16, 2, 1), le(32, 31116288, 4), le(36, 3797, 4);
    memcpy(s + 82, "FAT32   ", 8);
    bool fat32 = false;
    uint16_t sector = 0;
    uint32_t mib = 0;
    EXPECT_EQ(probeSdSector(s, &fat32, &sector, &mib), 1);
    EXPECT_TRUE(fat32);
    EXPECT_EQ(mib, 15189u);
    le(13, 64, 1);  // 32 KiB clusters
    EXPECT_EQ(probeSdSector(s, &fat32, &sector, &mib), 0);
    // The cluster size goes back to 128 sectors first, so that only the sector size of 520 can be
    // the cause of the 0.
    le(13, 128, 1), le(11, 520, 2);
    EXPECT_EQ(probeSdSector(s, &fat32, &sector, &mib), 0);
}

TEST_F(Card, ExfatOf128GiBKeepsItsCapacity)
{
    std::string img = image(128LL << 30);
    run("/usr/sbin/mkfs.exfat '" + img + "'");
    std::string dump = run("/usr/sbin/dump.exfat '" + img + "'");
    std::smatch len, bits;
    ASSERT_TRUE(std::regex_search(dump, len, std::regex("Volume Length\\(sectors\\):\\s*(\\d+)"))) << dump;
    ASSERT_TRUE(std::regex_search(dump, bits, std::regex("Sector Size Bits:\\s*(\\d+)"))) << dump;
    // Sectors are shifted to bytes and then to MiB: with 512-byte sectors, 268,435,456 << 9 >> 20
    // is 131,072. The byte count does not fit in 32 bits and the result does not fit in 16, so
    // narrower types would lose it.
    uint64_t want = (std::stoull(len[1]) << std::stoi(bits[1])) >> 20;
    ASSERT_EQ(want, 131072u);
    EXPECT_EQ(getSdFsType(), 1);
    Probe p = probe();
    EXPECT_EQ(p.rc, 1);
    EXPECT_EQ(p.mib, want);
}

TEST_F(Card, OtherFileSystemsAndNoCard)
{
    // The two results are separate scales. FAT32 with 4 KiB clusters has the accepted type 1 but a
    // probe of 0, while a blank card has type 0 and a probe of 2.
    struct Case {
        const char* what;
        std::string mkfs;
        long long size;
        int fsType, probe;
    } cases[] = {
        {"NTFS", "/usr/sbin/mkntfs -F -Q", 64LL << 20, 2, 2},
        {"FAT16", "/usr/sbin/mkfs.fat -F 16", 64LL << 20, 2, 2},
        {"FAT12", "/usr/sbin/mkfs.fat -F 12", 4LL << 20, 2, 2},
        {"FAT32 of 4 KiB clusters", "/usr/sbin/mkfs.fat -F 32 -s 8", 600LL << 20, 1, 0},
        {"blank", "/bin/true", 1LL << 20, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = image(c.size);
        run(c.mkfs + " '" + img + "'");
        EXPECT_EQ(getSdFsType(), c.fsType);
        EXPECT_EQ(probe().rc, c.probe);
    }
    // With no node at all, the type, the probe and the mount each report 0.
    unlink(board.path("/dev/mmcblk0p1").c_str());
    EXPECT_EQ(getSdFsType(), 0);
    EXPECT_EQ(probe().rc, 0);
    EXPECT_EQ(mountSdCard(), 0);
    // The whole card when there is no first partition.
    std::string whole = board.path("/dev/mmcblk0");
    // Only the node of the whole card exists now, so the type can be found only by falling back to
    // it.
    int fd = open(whole.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(ftruncate(fd, 64LL << 20), 0);
    close(fd);
    run("/usr/sbin/mkfs.exfat '" + whole + "'");
    EXPECT_EQ(getSdFsType(), 1);
}

TEST_F(Card, MountLoopsUntilTheTableShowsTheCard)
{
    image(1 << 20);
    // The stand-in mounts on its second call.
    board.standIn("/bin/mount", "n=$(grep -c mount '" + board.dir + "/var/log/journal'); [ $n -ge 2 ] && echo \"$1 /mnt/SD0 vfat rw 0 0\" >> '" +
                                    board.dir + "/proc/mounts'");
    // The second entry is a decoy: its mount point merely begins with /mnt/SD0, and a comparison
    // by prefix would take the card for mounted before mount has run.
    board.writeFile("/proc/mounts", "proc /proc proc rw 0 0\n/dev/x /mnt/SD0/x vfat rw 0 0\n");
    EXPECT_FALSE(isSdMounted());
    EXPECT_EQ(mountSdCard(), 1);
    EXPECT_TRUE(isSdMounted());
    std::vector<std::string> j = board.journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0], "mount " + board.path("/dev/mmcblk0p1") + " " + board.path("/mnt/SD0"));
}

TEST_F(Card, MountGivesUpOnACardThatNeverMounts)
{
    image(1 << 20);
    board.standIn("/bin/mount");
    board.writeFile("/proc/mounts", "proc /proc proc rw 0 0\n");
    // The first number is the count of attempts, which the journal's three entries confirm at the
    // end. The setting is shared by the whole program.
    cardSetMountRetry(3, 1);
    int result = -1;
    // Runs in a thread of its own so that a loop without end becomes a failed check and not a test
    // program that hangs.
    std::thread t([&] { result = mountSdCard(); });
    bool ended = waitFor([&] { return board.journal().size() >= 3 && result != -1; }, 3000);
    if (!ended) {
        // Still trying: let the thread out before failing.
        board.standIn("/bin/mount", "echo \"$1 /mnt/SD0 vfat rw 0 0\" >> '" + board.dir + "/proc/mounts'");
    }
    // The thread writes to result by reference and must be joined on every path; destroying a
    // joinable std::thread ends the program.
    t.join();
    // Restored before the ASSERT, which leaves the test when it fails and would pass the short
    // retry on to later tests.
    cardSetMountRetry(10, 1000);
    ASSERT_TRUE(ended) << "mountSdCard kept trying";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(board.journal().size(), 3u);
}

TEST_F(Card, SplitString)
{
    std::vector<std::string> out = {"kept"};
    // The parts are appended, so "kept" stays in front, and empty parts between, before or after
    // separators are left out.
    splitString(",,a,,b,", out, ",");
    EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b"}));
    out.clear();
    // The last argument is a set of characters, not one separator: taken as a whole, "; " would
    // leave "y;;z" in one piece.
    splitString("x; y;;z", out, "; ");
    EXPECT_EQ(out, (std::vector<std::string>{"x", "y", "z"}));
}

// The bytes are static because the registered factory makes a new Rio on each call and gives it
// away; the test has no object to ask afterwards.
struct Rio : BoardDevice {
    static std::mutex m;
    static std::string bytes;
    ssize_t write(const void* buf, size_t len) override
    {
        std::lock_guard<std::mutex> g(m);
        bytes.append((const char*)buf, len);
        return (ssize_t)len;
    }
};
std::mutex Rio::m;
std::string Rio::bytes;

TEST_F(Card, TuningFileBecomesEightByteRecords)
{
    board_dev_register("/dev/rio", [](int) { return std::make_unique<Rio>(); });
    Rio::bytes.clear();
    EXPECT_FALSE(tunning_qt207());
    // Only two lines become records, each value as four bytes, lowest first. "0x1234,0x56" gives
    // 34 12 00 00 56 00 00 00. In "12,1FF,ignored" the numbers are hexadecimal without a prefix,
    // the second is cut to its low byte ff, and the third field is dropped. Lines that start with
    // a space or a slash, or have no comma, give nothing.
    board.writeFile("/mnt/SD0/QT207.cfg",
                    "# comment\n[section]\n0x1234,0x56\n\n1234\n;x,y\n 1,2\n12,1FF,ignored\n/2,3\r\n");
    EXPECT_TRUE(tunning_qt207());
    // The length of 16 is needed because the text contains zero bytes; without it the string would
    // end after the first two.
    std::string want("\x34\x12\x00\x00\x56\x00\x00\x00\x12\x00\x00\x00\xff\x00\x00\x00", 16);
    EXPECT_EQ(Rio::bytes, want);
    board_dev_unregister("/dev/rio");
}

}  // namespace
