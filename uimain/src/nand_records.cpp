/*
 * Keeps two fixed-size records, tinyCfg and gsensorCfg, in step with their blocks on a NAND
 * partition. Loading has dd copy the block into a staging file and checks that copy before memory
 * changes; saving writes memory into the staging file and has dd copy it back. Both records share
 * loadRecord and saveRecord, which take what differs from a Record. A load has to come before the
 * first save, because saving opens the staging file without creating it. Calibration values also
 * pass between tinyCfg and sysInfo, with range checks on the way.
 */
#include "nand_records.h"

#include "base_ctrl.h"
#include "board.h"
#include "run.h"
#include "sys_info_file.h"
#include "ui_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

// When the block lacks the magic, loadRecord writes this object to the NAND as it stands, so the
// defaults set here can end up there.
TinyStorage tinyCfg = TINY_STORAGE_DEFAULTS;
GsensorStorage gsensorCfg = {{'Z', 'E', 'L', 'T'}, {}};

namespace {

constexpr const char* kTinyFile = "tinyStorage.cfg";
constexpr const char* kGsensorFile = "GsensorStorage.cfg";

std::string privateDir()
{
    // A folder only this process can enter: the staging files cannot be
    // replaced by links to somewhere else, whatever else lives in /tmp.
    // Made again when the board root changed or the folder went away.
    static std::mutex m;
    static std::string dir, base;
    std::lock_guard<std::mutex> g(m);
    std::string now = board_path("/tmp");
    struct stat st;
    // lstat does not follow links, so a link standing in the folder's place fails S_ISDIR and a
    // new folder is made.
    if (!dir.empty() && now == base && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    dir.clear();
    base = now;
    if (base.empty()) return dir;
    mkdir(base.c_str(), 01777);
    std::string tmpl = base + "/uimain.XXXXXX";
    // mkdtemp replaces the six X in place and creates the folder for its owner only. On failure
    // dir stays empty, which callers read as "no staging file".
    if (mkdtemp(&tmpl[0])) dir = tmpl;
    else UI_LOG("NandRecord", "mkdtemp in /tmp: %s", strerror(errno));
    return dir;
}

// Returns 1 when dd exits with 0, otherwise 0. With bs=1, seek and skip count bytes: an offset of
// 4096 would copy bytes 4096 to 5119.
int copyNand(const char* op, bool toNand, long offset, const char* file)
{
    std::string staging = nandStagingPath(file);
    std::string dev = board_path(NAND_RECORD_DEVICE);
    if (staging.empty() || dev.empty()) {
        UI_LOG(op, "no staging file or device");
        return 0;
    }
    std::vector<std::string> argv;
    if (toNand) {
        // notrunc: the partition of the simulated board is a plain file, and
        // a truncating dd would cut off whatever lies above the record.
        argv = {"/bin/dd", "if=" + staging, "of=" + dev, "bs=1", "seek=" + std::to_string(offset),
                "count=1024", "conv=notrunc"};
    } else {
        unlink(staging.c_str());  // an old copy must not pass for this read
        argv = {"/bin/dd", "if=" + dev, "bs=1", "skip=" + std::to_string(offset), "of=" + staging,
                "count=1024"};
    }
    int rc = board_run(argv);
    board_run({"/bin/sync"});
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    UI_LOG(op, "%s", line.c_str());
    if (rc != 0) UI_LOG(op, "dd failed (%d)", rc);
    return rc == 0 ? 1 : 0;
}

// Reads until len bytes or end of file, so a result below len means the file is shorter. An
// interrupted read is repeated; another error gives -1.
ssize_t readUpTo(int fd, void* buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, (char*)buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

// Replaces the whole file content. The seek is needed because loadRecord has already read through
// the same descriptor, and the final ftruncate drops leftovers of a longer file.
bool writeAt0(int fd, const void* buf, size_t len)
{
    if (lseek(fd, 0, SEEK_SET) != 0) return false;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, (const char*)buf + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return ftruncate(fd, (off_t)len) == 0;
}

// What loadRecord and saveRecord need to know about one record. data must point to at least
// NAND_RECORD_SIZE bytes, since whole blocks are copied to and from it.
struct Record {
    const char* who;
    const char* file;
    void* data;
    int (*readNand)();
    int (*writeNand)();
    const char* okText;
    const char* emptyText;
    bool clearWhenForeign;
};

// Returns 1 when the magic matched, and also when a full block without it was replaced by a fresh
// record; a failed or short read gives 0 and leaves memory and NAND alone.
int loadRecord(const Record& r)
{
    if (!r.readNand()) {
        // Nothing is known about the block: keep it as it is on the NAND.
        UI_LOG(r.who, "Read Error");
        return 0;
    }
    std::string path = nandStagingPath(r.file);
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        UI_LOG(r.who, "Open Error");
        return 0;
    }
    // Reading into scratch first keeps r.data intact until size and magic have both been checked.
    unsigned char scratch[NAND_RECORD_SIZE] = {};
    ssize_t n = readUpTo(fd, scratch, sizeof scratch);
    if (n == NAND_RECORD_SIZE && memcmp(scratch, NAND_RECORD_MAGIC, 4) == 0) {
        memcpy(r.data, scratch, sizeof scratch);
        UI_LOG(r.who, "%s", r.okText);
        close(fd);
        return 1;
    }
    if (n != NAND_RECORD_SIZE) {
        // A short copy says nothing about the block: never replace it.
        UI_LOG(r.who, "%s", r.emptyText);
        close(fd);
        return 0;
    }
    if (r.clearWhenForeign) {
        memset(r.data, 0, NAND_RECORD_SIZE);
        memcpy(r.data, NAND_RECORD_MAGIC, 4);
    }
    bool ok = writeAt0(fd, r.data, NAND_RECORD_SIZE);
    close(fd);
    // Only a completely written staging file may go to the NAND; otherwise dd would copy a mix of
    // old and new bytes.
    if (ok) r.writeNand();
    return 1;
}

// Returns 1 only when both the staging file and the NAND copy were written.
int saveRecord(const Record& r)
{
    std::string path = nandStagingPath(r.file);
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        UI_LOG(r.who, "Open Error");
        return 0;
    }
    if (!writeAt0(fd, r.data, NAND_RECORD_SIZE)) {
        UI_LOG(r.who, "Save Error");
        close(fd);
        return 0;
    }
    close(fd);
    return r.writeNand() ? 1 : 0;
}

// The last field is false here: a foreign block is overwritten with tinyCfg as it stands, while
// the G-sensor record is zeroed and given the magic first.
const Record kTiny = {"TinyStorage", kTinyFile, &tinyCfg, readTinyStorage, writeTinyStorage,
                      "Tiny Storage Load OK", "Tiny Storage Empty", false};
const Record kGsensor = {"GsensorStorage", kGsensorFile, &gsensorCfg, readGsensorStorage,
                         writeGsensorStorage, "Gsensor Storage Load OK", "Gsensor Storage Empty", true};

// The cast turns negative values into huge ones, so one comparison checks both ends: -1 becomes
// 4294967295 and fails.
bool inRange(int32_t v, unsigned hi) { return (unsigned)v <= hi; }

// Copies the lane-warning calibration field by field, each only when it
// passes its limits; a failing value keeps the target's own.
template <class Src, class Dst>
void copyCalibration(const Src& s, Dst& d)
{
    d.SetCalibration = 1;
    if (inRange(s.ldwsAlarm, 5)) d.ldwsAlarm = s.ldwsAlarm;
    if (inRange(s.ldwsOnSwitch, 3)) d.ldwsOnSwitch = s.ldwsOnSwitch;
    // The order of the pair is checked before the single limits: top 120 with bottom 200 is
    // copied, top 150 with bottom 120 leaves both targets unchanged.
    if (s.TopHLineYPoint < s.BottomHLineYPoint) {
        if (inRange(s.TopHLineYPoint, 272)) d.TopHLineYPoint = s.TopHLineYPoint;
        if (inRange(s.BottomHLineYPoint, 272)) d.BottomHLineYPoint = s.BottomHLineYPoint;
    }
    if (s.lTireXPoint < s.rTireXPoint) {
        if (inRange(s.lTireXPoint, 480)) d.lTireXPoint = s.lTireXPoint;
        if (inRange(s.rTireXPoint, 480)) d.rTireXPoint = s.rTireXPoint;
    }
    if (inRange(s.lTireXOffset, 10)) d.lTireXOffset = s.lTireXOffset;
    if (inRange(s.rTireXOffset, 10)) d.rTireXOffset = s.rTireXOffset;
}

template <class R>
void logCalibration(const char* who, const char* prefix, const R& r)
{
    UI_LOG(who, "%sldwsAlarm         = %3d", prefix, r.ldwsAlarm);
    UI_LOG(who, "%sSetCalibration    = %3d", prefix, r.SetCalibration);
    UI_LOG(who, "%sldwsOnSwitch      = %3d", prefix, r.ldwsOnSwitch);
    UI_LOG(who, "%sTopHLineYPoint    = %3d", prefix, r.TopHLineYPoint);
    UI_LOG(who, "%sBottomHLineYPoint = %3d", prefix, r.BottomHLineYPoint);
    UI_LOG(who, "%slTireXPoint       = %3d", prefix, r.lTireXPoint);
    UI_LOG(who, "%srTireXPoint       = %3d", prefix, r.rTireXPoint);
    UI_LOG(who, "%slTireXOffset      = %3d", prefix, r.lTireXOffset);
    UI_LOG(who, "%srTireXOffset      = %3d", prefix, r.rTireXOffset);
}

}  // namespace

// Gives an empty string when there is no private folder, so callers can tell that case from a
// usable path.
std::string nandStagingPath(const char* file)
{
    std::string dir = privateDir();
    return dir.empty() ? "" : dir + "/" + file;
}

int readTinyStorage() { return copyNand("readTinyStorage", false, TINY_STORAGE_OFFSET, kTinyFile); }
int writeTinyStorage() { return copyNand("writeTinyStorage", true, TINY_STORAGE_OFFSET, kTinyFile); }

int readGsensorStorage()
{
    UI_LOG("readGsensorStorage", "Load Gsensor Offset");
    return copyNand("readGsensorStorage", false, GSENSOR_STORAGE_OFFSET, kGsensorFile);
}

int writeGsensorStorage()
{
    UI_LOG("writeGsensorStorage", "Save Gsensor Offset");
    return copyNand("writeGsensorStorage", true, GSENSOR_STORAGE_OFFSET, kGsensorFile);
}

int loadTinyStorageRecord() { return loadRecord(kTiny); }
int saveTinyStorageRecord() { return saveRecord(kTiny); }
int loadGsensorStorageRecord() { return loadRecord(kGsensor); }
int saveGsensorStorageRecord() { return saveRecord(kGsensor); }

int tinyStorageToSysConfigRecord()
{
    // Without a stored calibration sysInfo keeps its own values, and that still counts as success.
    if (tinyCfg.SetCalibration != 1) return 1;
    copyCalibration(tinyCfg, sysInfo);
    logCalibration("tinyStorageToSysConfig", "pSysInfo->", sysInfo);
    return 1;
}

int sysConfigToTinyStorageRecord()
{
    UI_LOG("SysConfigToTinyStorage", "==========================================");
    UI_LOG("SysConfigToTinyStorage", "tinyCfg.SetCalibration    = %3d", tinyCfg.SetCalibration);
    if (sysInfo.SetCalibration == 1) {
        copyCalibration(sysInfo, tinyCfg);
        logCalibration("SysConfigToTinyStorage", "tinyCfg.", tinyCfg);
    }
    // The save runs even when sysInfo holds no calibration; tinyCfg then goes out unchanged.
    saveTinyStorageRecord();
    return 1;
}

int BaseCtrl::loadTinyStorage() { return loadTinyStorageRecord(); }
int BaseCtrl::saveTinyStorage() { return saveTinyStorageRecord(); }
int BaseCtrl::tinyStorageToSysConfig() { return tinyStorageToSysConfigRecord(); }
int BaseCtrl::SysConfigToTinyStorage() { return sysConfigToTinyStorageRecord(); }
int BaseCtrl::loadGsensorStorage() { return loadGsensorStorageRecord(); }
int BaseCtrl::saveGsensorStorage() { return saveGsensorStorageRecord(); }
