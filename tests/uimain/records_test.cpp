// The settings file and the NAND records against byte fixtures written
// from their tables (records.py), with the real dd on a sparse partition.
#include "nand_records.h"
#include "sys_info_file.h"
#include "ui_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test starts from default globals on its own UiBoard, plants or corrupts a settings file or
// NAND block there, runs the load and save functions, and compares the bytes left behind with a
// fixture built outside the C++ code. A mistake in the struct layout therefore can't cancel itself
// out between load and save. The globals sysInfo and tinyCfg carry the data between the test and
// the functions, so a test that loads several times sets them back itself. Nand builds on this
// class and adds a partition file.
class Records : public ::testing::Test {
protected:
    // The records live in globals that outlast a test, so they are reset here. sysenvResetForTest
    // matters as well: a save is expected to be refused until a load has run, and a load from an
    // earlier test must not count.
    void SetUp() override
    {
        sysInfo = SYS_INFO_DEFAULTS;
        tinyCfg = TINY_STORAGE_DEFAULTS;
        sysenvResetForTest();
    }
    // Returns the bytes records.py writes for one record. The first argument is the record kind
    // and must be present, because the output path is inserted right after it: {"sysenv",
    // "speakerVolume=5"} becomes sysenv, the path, speakerVolume=5. The file is removed once read,
    // so a later call can't pick up old bytes.
    std::string fixture(const std::vector<std::string>& args)
    {
        std::string out = board.dir + "/fixture.bin";
        std::vector<std::string> a = args;
        a.insert(a.begin() + 1, out);
        runPython("records.py", a);
        std::string bytes = board.readFile("/fixture.bin");
        unlink(out.c_str());
        return bytes;
    }
    UiBoard board;
};

TEST_F(Records, FirstStartMakesTheFolderAndWritesTheDefaults)
{
    // 0 means no valid file was found and the defaults were written; 1 means the file was loaded.
    ASSERT_EQ(loadSysenv(), 0);
    struct stat st;
    ASSERT_EQ(stat(board.path("/mnt/SD0/Configs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::string want = fixture({"sysenv"});
    ASSERT_EQ(want.size(), 164u);
    EXPECT_EQ(board.readFile("/mnt/SD0/Configs/sysenv.cfg"), want);
    // Nothing but the file is left in the folder.
    int entries = 0;
    for (auto& e : fs::directory_iterator(board.path("/mnt/SD0/Configs"))) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1);
}

TEST_F(Records, ValidFileLoadsAndRoundTripsByteExact)
{
    std::string file = fixture({"sysenv", "speakerVolume=5", "lcdOff=4", "lastFormatTime=1766000000",
                                "TopHLineYPoint=120", "micomVersionMajor=7"});
    // The record is 164 bytes, so 36 more make 200. The load must accept the longer file, and the
    // save below must write back the 164 bytes without the tail.
    board.writeFile("/mnt/SD0/Configs/sysenv.cfg", file + std::string(36, 'x'));  // 200 bytes
    ASSERT_EQ(loadSysenv(), 1);
    EXPECT_EQ(sysInfo.speakerVolume, 5);
    EXPECT_EQ(sysInfo.lcdOff, 4);
    EXPECT_EQ(sysInfo.TopHLineYPoint, 120);
    ASSERT_EQ(writeSysenv(SYSENV_PATH, &sysInfo), 1);
    EXPECT_EQ(board.readFile("/mnt/SD0/Configs/sysenv.cfg"), file);
}

TEST_F(Records, InvalidFilesAreReplacedByTheDefaults)
{
    // The bad files are built with volume 5 while the default is 3, so a file accepted by mistake
    // shows up in sysInfo.
    std::string good = fixture({"sysenv", "speakerVolume=5"});
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"100 bytes", good.substr(0, 100)},
        {"163 bytes", good.substr(0, 163)},
        {"signature 66 49 48", fixture({"sysenv", "sig0=66", "sig1=49", "sig2=48", "speakerVolume=5"})},
        {"wrong magic", fixture({"sysenv", "magic=0x3DA9E8B1", "speakerVolume=5"})},
        {"empty", ""},
    };
    std::string defaults = fixture({"sysenv"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sysInfo = SYS_INFO_DEFAULTS;
        board.writeFile("/mnt/SD0/Configs/sysenv.cfg", c.bytes);
        // readSysenv only reports the bad file and leaves sysInfo at its defaults; loadSysenv
        // below also has to replace the file.
        EXPECT_EQ(readSysenv(), 0);
        EXPECT_EQ(sysInfo.speakerVolume, 3);
        EXPECT_EQ(loadSysenv(), 0);
        EXPECT_EQ(board.readFile("/mnt/SD0/Configs/sysenv.cfg"), defaults);
    }
}

TEST_F(Records, OutOfRangeFieldsLoadAsTheirDefaults)
{
    struct Case {
        std::vector<std::string> fields;
        // A pointer to member lets each row name the field to check, so one loop covers them all.
        int32_t SysInfo::*field;
        int32_t want;
    } cases[] = {
        {{"speakerVolume=9"}, &SysInfo::speakerVolume, 3},
        {{"speakerVolume=-1"}, &SysInfo::speakerVolume, 3},
        {{"lcdOff=5"}, &SysInfo::lcdOff, 0},
        {{"lcdOff=4"}, &SysInfo::lcdOff, 4},
        {{"parkRecSet=3"}, &SysInfo::parkRecSet, 1},
        {{"cutVoltage=4"}, &SysInfo::cutVoltage, 4},
        {{"parkingRecTime=7"}, &SysInfo::parkingRecTime, 3},
        {{"frontBright=-2147483648"}, &SysInfo::frontBright, 1},
        {{"TopHLineYPoint=250", "BottomHLineYPoint=200"}, &SysInfo::TopHLineYPoint, 130},
        {{"lTireXPoint=481"}, &SysInfo::lTireXPoint, 180},
        {{"touchVolume=7"}, &SysInfo::touchVolume, 7},  // any value means off
        {{"memFormatWeek=9"}, &SysInfo::memFormatWeek, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields[0]);
        std::vector<std::string> args = {"sysenv"};
        args.insert(args.end(), c.fields.begin(), c.fields.end());
        board.writeFile("/mnt/SD0/Configs/sysenv.cfg", fixture(args));
        sysInfo = SYS_INFO_DEFAULTS;
        // A bad field doesn't reject the file: the load still returns 1 and only the value falls
        // back. lcdOff=5 gives 0 while lcdOff=4 is kept, and a top line of 250 with the bottom at
        // 200 gives 130, because the two are judged together.
        ASSERT_EQ(readSysenv(), 1);
        EXPECT_EQ(sysInfo.*c.field, c.want);
    }
}

TEST_F(Records, FailedSavesReportFailureAndLeaveTheFile)
{
    EXPECT_EQ(writeSysenv("/mnt/SD0/NoSuchFolder/sysenv.cfg", &sysInfo), 0);
    EXPECT_FALSE(fs::exists(board.path("/mnt/SD0/NoSuchFolder")));
    // Before the settings were loaded a save would put the defaults over
    // the user's file.
    std::string user = fixture({"sysenv", "speakerVolume=5"});
    board.writeFile("/mnt/SD0/Configs/sysenv.cfg", user);
    EXPECT_EQ(writeSysenv(SYSENV_PATH, &sysInfo), 0);
    EXPECT_EQ(board.readFile("/mnt/SD0/Configs/sysenv.cfg"), user);
    // A card that refuses the write.
    ASSERT_EQ(loadSysenv(), 1);
    // Taking write permission from the folder, not the file, stops a save from creating a new file
    // in it. The load above has already enabled saving, so the 0 expected below comes from the
    // folder.
    chmod(board.path("/mnt/SD0/Configs").c_str(), 0555);
    if (access(board.path("/mnt/SD0/Configs").c_str(), W_OK) != 0) {  // root writes anyway
        sysInfo.speakerVolume = 1;
        EXPECT_EQ(writeSysenv(SYSENV_PATH, &sysInfo), 0);
        EXPECT_EQ(board.readFile("/mnt/SD0/Configs/sysenv.cfg"), user);
    }
    // The checks since the first chmod are all EXPECTs, which don't leave the test, so this line
    // is reached even when one fails.
    chmod(board.path("/mnt/SD0/Configs").c_str(), 0755);
}

TEST_F(Records, ConcurrentSavesLeaveOneWholeFile)
{
    // The load creates the folder and enables saving; without it the threads' saves would be
    // refused.
    ASSERT_EQ(loadSysenv(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            SysInfo r = SYS_INFO_DEFAULTS;
            for (int i = 0; i < 20; ++i) {
                // The value tells thread and round apart: thread 3 in its last round stores 3019
                // in both words.
                r.lastFormatTime = t * 1000 + i;
                r.reserved = t * 1000 + i;  // both words of one save travel together
                writeSysenv(SYSENV_PATH, &r);
            }
        });
    for (auto& t : threads) t.join();
    std::string bytes = board.readFile("/mnt/SD0/Configs/sysenv.cfg");
    ASSERT_EQ(bytes.size(), 164u);
    SysInfo r;
    // The struct starts after the first 4 bytes of the file.
    memcpy(&r, bytes.data() + 4, sizeof r);
    EXPECT_EQ(r.lastFormatTime, r.reserved);
    // Each thread saves in order, so whichever save lands last overall must be some thread's round
    // 19.
    EXPECT_EQ(r.lastFormatTime % 1000, 19);
    int entries = 0;
    // Counts every entry, not just regular files; the zero term only puts e to use.
    for (auto& e : fs::directory_iterator(board.path("/mnt/SD0/Configs"))) entries += 1 + 0 * e.is_regular_file();
    EXPECT_EQ(entries, 1) << "temporary files left behind";
}

// ---- NAND

class Nand : public Records {
protected:
    // The partition reaches 4096 bytes past the start of the tiny record, which leaves 3072 bytes
    // behind its 1024 to show whether a write changed the size.
    void SetUp() override
    {
        Records::SetUp();
        makePartition(TINY_STORAGE_OFFSET + 4096);
    }
    // Can be called again within a test: O_TRUNC drops the old content and ftruncate sets the new
    // size, which reads as zeros without taking up disk space.
    void makePartition(long size)
    {
        std::string p = board.path("/dev/ndda1");
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
    // Gives an empty string when the range runs past the end, so a partition that was cut short
    // fails the comparison instead of making substr throw.
    std::string at(long offset, size_t len)
    {
        std::string all = board.readFile("/dev/ndda1");
        return (size_t)offset + len <= all.size() ? all.substr((size_t)offset, len) : "";
    }
    // Overwrites in place and keeps the bytes around it. The partition must already exist, since
    // open is not asked to create it.
    void put(long offset, const std::string& bytes)
    {
        int fd = open(board.path("/dev/ndda1").c_str(), O_RDWR);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), (ssize_t)bytes.size());
        close(fd);
    }
};

TEST_F(Nand, BlankBlockGetsTheDefaults)
{
    // Erased flash reads as 0xff. Unlike loadSysenv, this load returns 1 even when it had to write
    // the defaults.
    put(TINY_STORAGE_OFFSET, std::string(1024, '\xff'));
    EXPECT_EQ(loadTinyStorageRecord(), 1);
    EXPECT_EQ(at(TINY_STORAGE_OFFSET, 1024), fixture({"tiny"}));
    // The next start reads what was written.
    tinyCfg.utcOffset = 0;
    EXPECT_EQ(loadTinyStorageRecord(), 1);
    EXPECT_EQ(tinyCfg.utcOffset, 81);
    EXPECT_EQ(fs::file_size(nandStagingPath("tinyStorage.cfg")), 1024u);
}

TEST_F(Nand, RecordRoundTripsByteExact)
{
    std::string rec = fixture({"tiny", "language=2", "utcOffset=83", "ispMajorVersion=1", "ispMinorVersion=12",
                               "SetCalibration=1", "TopHLineYPoint=110"});
    put(TINY_STORAGE_OFFSET, rec);
    ASSERT_EQ(loadTinyStorageRecord(), 1);
    EXPECT_EQ(tinyCfg.language, 2);
    EXPECT_EQ(tinyCfg.utcOffset, 83);
    EXPECT_EQ(tinyCfg.TopHLineYPoint, 110);
    tinyCfg.utcOffset = 9;
    ASSERT_EQ(saveTinyStorageRecord(), 1);
    // Only utcOffset differs from the planted record, so the other fields must survive the load
    // and save unchanged.
    EXPECT_EQ(at(TINY_STORAGE_OFFSET, 1024),
              fixture({"tiny", "language=2", "utcOffset=9", "ispMajorVersion=1", "ispMinorVersion=12",
                       "SetCalibration=1", "TopHLineYPoint=110"}));
}

TEST_F(Nand, FailedOrShortReadsNeverReplaceTheBlock)
{
    // Partition ends inside the record: dd copies fewer than 1024 bytes.
    std::string rec = fixture({"tiny", "language=1"});
    makePartition(TINY_STORAGE_OFFSET + 100);
    put(TINY_STORAGE_OFFSET, rec.substr(0, 100));
    EXPECT_EQ(loadTinyStorageRecord(), 0);
    // Writing the 1024 default bytes here would have grown the file beyond these 100 bytes.
    EXPECT_EQ(fs::file_size(board.path("/dev/ndda1")), (uintmax_t)TINY_STORAGE_OFFSET + 100);
    EXPECT_EQ(at(TINY_STORAGE_OFFSET, 100), rec.substr(0, 100));
    // No partition at all: dd fails, nothing is created.
    unlink(board.path("/dev/ndda1").c_str());
    EXPECT_EQ(loadTinyStorageRecord(), 0);
    EXPECT_FALSE(fs::exists(board.path("/dev/ndda1")));
    EXPECT_EQ(tinyCfg.utcOffset, 81);
}

TEST_F(Nand, WritingOneRecordKeepsTheOther)
{
    std::string rec = fixture({"tiny", "language=2"});
    put(TINY_STORAGE_OFFSET, rec);
    put(GSENSOR_STORAGE_OFFSET, std::string(1024, '\xff'));
    // The G-sensor block lies below: its write must not cut off the partition.
    EXPECT_EQ(loadGsensorStorageRecord(), 1);
    std::string g = at(GSENSOR_STORAGE_OFFSET, 1024);
    EXPECT_EQ(g, std::string("ZELT") + std::string(1020, '\0'));
    EXPECT_EQ(at(TINY_STORAGE_OFFSET, 1024), rec);
    // dd truncates a regular output file unless given conv=notrunc, which would drop the tiny
    // record and all that follows the G-sensor block.
    EXPECT_EQ(fs::file_size(board.path("/dev/ndda1")), (uintmax_t)TINY_STORAGE_OFFSET + 4096);
}

TEST_F(Nand, StagingFilesArePrivate)
{
    // A link planted at the old fixed name must not be written through.
    board.writeFile("/victim", "keep");
    fs::create_symlink(board.path("/victim"), board.path("/tmp/tinyStorage.cfg"));
    put(TINY_STORAGE_OFFSET, std::string(1024, '\xff'));
    ASSERT_EQ(loadTinyStorageRecord(), 1);
    EXPECT_EQ(board.readFile("/victim"), "keep");
    std::string staging = nandStagingPath("tinyStorage.cfg");
    struct stat st;
    ASSERT_EQ(stat(fs::path(staging).parent_path().c_str(), &st), 0);
    // With mode 0700 other ordinary users can't create names in the staging folder, so no link can
    // be planted there.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(staging, board.path("/tmp/tinyStorage.cfg"));
}

TEST_F(Nand, CalibrationCopiesOnlyValuesWithinLimits)
{
    struct Case {
        const char* what;
        TinyStorage src;
        // The values expected in sysInfo afterwards; where the source is out of limits this is the
        // default already there.
        int32_t top, bottom, left, right;
    };
    TinyStorage base = TINY_STORAGE_DEFAULTS;
    base.SetCalibration = 1;
    Case cases[] = {
        {"top not above bottom", base, 130, 200, 180, 300},
        {"negative left tyre", base, 130, 200, 180, 310},
        {"all good", base, 100, 210, 150, 320},
    };
    cases[0].src.TopHLineYPoint = 250, cases[0].src.BottomHLineYPoint = 200, cases[0].src.lTireXPoint = 180;
    // The tyre lines are judged one by one: -5 is refused and the left stays at 180, while the
    // right takes 310.
    cases[1].src.lTireXPoint = -5, cases[1].src.rTireXPoint = 310;
    cases[2].src.TopHLineYPoint = 100, cases[2].src.BottomHLineYPoint = 210;
    cases[2].src.lTireXPoint = 150, cases[2].src.rTireXPoint = 320;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sysInfo = SYS_INFO_DEFAULTS;
        tinyCfg = c.src;
        tinyStorageToSysConfigRecord();
        EXPECT_EQ(sysInfo.SetCalibration, 1);
        EXPECT_EQ(sysInfo.TopHLineYPoint, c.top);
        EXPECT_EQ(sysInfo.BottomHLineYPoint, c.bottom);
        EXPECT_EQ(sysInfo.lTireXPoint, c.left);
        EXPECT_EQ(sysInfo.rTireXPoint, c.right);
    }
    // Not calibrated: nothing copied, but the record is still saved.
    put(TINY_STORAGE_OFFSET, std::string(1024, '\xff'));
    tinyCfg = TINY_STORAGE_DEFAULTS;
    ASSERT_EQ(loadTinyStorageRecord(), 1);
    sysInfo = SYS_INFO_DEFAULTS;
    // This 10 must not reach the record: the top line stays at 130, and utcOffset=50 is the only
    // change written to the partition.
    sysInfo.TopHLineYPoint = 10;
    tinyCfg.utcOffset = 50;
    sysConfigToTinyStorageRecord();
    EXPECT_EQ(tinyCfg.TopHLineYPoint, 130);
    EXPECT_EQ(at(TINY_STORAGE_OFFSET, 1024), fixture({"tiny", "utcOffset=50"}));
}

}  // namespace
