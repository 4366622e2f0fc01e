/*
 * Keeps the settings in one global record and moves it to and from a file that holds a magic
 * number followed by the raw record. Loading reads into a scratch copy, checks it, repairs
 * out-of-range fields and then replaces the global, so a bad file leaves the record as it was.
 * Saving goes through a temporary file and a rename, under a lock. loadSysenv has to run first:
 * until then a save to the settings path is refused.
 */
#include "sys_info_file.h"

#include "board.h"
#include "run.h"
#include "ui_log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Starts as the defaults, so a reader that comes before the load, or after a failed one, still
// finds usable values.
SysInfo sysInfo = SYS_INFO_DEFAULTS;

namespace {

std::atomic<bool> g_loaded{false};
std::mutex g_writeMutex;

struct Range {
    int32_t SysInfo::*field;
    const char* name;
    int32_t lo, hi;
};

// Fields that index tables or drive hardware levels.
constexpr Range kRanges[] = {
    {&SysInfo::frontBright, "frontBright", 0, 3},
    {&SysInfo::backTint, "backTint", 0, 2},
    {&SysInfo::speakerVolume, "speakerVolume", 0, 5},
    {&SysInfo::micToggle, "micToggle", 0, 1},
    {&SysInfo::memDiskRatio, "memDiskRatio", 0, 3},
    {&SysInfo::frontLedTwinkle, "frontLedTwinkle", 0, 4},
    {&SysInfo::rearLedTwinkle, "rearLedTwinkle", 0, 2},
    {&SysInfo::parkingRecTime, "parkingRecTime", 0, 6},
    {&SysInfo::cutVoltage, "cutVoltage", 0, 4},
    {&SysInfo::lcdBright, "lcdBright", 0, 3},
    {&SysInfo::lcdOff, "lcdOff", 0, 4},
    {&SysInfo::drivingImpact, "drivingImpact", 0, 5},
    {&SysInfo::parkingRecQuality, "parkingRecQuality", 0, 2},
    {&SysInfo::motionSensitivity, "motionSensitivity", 0, 3},
    {&SysInfo::parkRecSet, "parkRecSet", 0, 2},
    {&SysInfo::parkingImpact, "parkingImpact", 0, 4},
    {&SysInfo::backReversal, "backReversal", 0, 1},
    {&SysInfo::ldwsAlarm, "ldwsAlarm", 0, 5},
    {&SysInfo::SetCalibration, "SetCalibration", 0, 1},
    {&SysInfo::ldwsOnSwitch, "ldwsOnSwitch", 0, 3},
    {&SysInfo::TopHLineYPoint, "TopHLineYPoint", 0, 272},
    {&SysInfo::BottomHLineYPoint, "BottomHLineYPoint", 0, 272},
    {&SysInfo::lTireXPoint, "lTireXPoint", 0, 480},
    {&SysInfo::rTireXPoint, "rTireXPoint", 0, 480},
    {&SysInfo::lTireXOffset, "lTireXOffset", 0, 10},
    {&SysInfo::rTireXOffset, "rTireXOffset", 0, 10},
};

// Reading stops at len or at end of file, and both return true; the caller learns of a short file
// from *got. False means a read error.
bool readAll(int fd, void* buf, size_t len, size_t* got)
{
    *got = 0;
    while (*got < len) {
        ssize_t n = read(fd, (char*)buf + *got, len - *got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        *got += (size_t)n;
    }
    return true;
}

bool writeAll(int fd, const void* buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, (const char*)buf + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

}  // namespace

SysInfo* getSysInfoPtr() { return &sysInfo; }

void sysenvResetForTest() { g_loaded.store(false); }
bool sysenvLoaded() { return g_loaded.load(); }

// Works in two passes, single fields first and then pairs, since two values can each be in range
// and still be in the wrong order.
int sysInfoSanitize(SysInfo* r)
{
    int fixed = 0;
    for (const Range& f : kRanges) {
        int32_t v = r->*f.field;
        if (v < f.lo || v > f.hi) {
            UI_LOG("SysInfo", "%s %d out of range, default %d", f.name, v, SYS_INFO_DEFAULTS.*f.field);
            r->*f.field = SYS_INFO_DEFAULTS.*f.field;
            ++fixed;
        }
    }
    // The calibration lines and tyre marks are pairs: an unordered pair is
    // no geometry at all.
    if (r->TopHLineYPoint >= r->BottomHLineYPoint) {
        // Top 200 with bottom 150 passes the 0 to 272 check but fails here. Both go back to their
        // defaults, because replacing just one could leave them unordered, and the pair counts as
        // one fix.
        r->TopHLineYPoint = SYS_INFO_DEFAULTS.TopHLineYPoint;
        r->BottomHLineYPoint = SYS_INFO_DEFAULTS.BottomHLineYPoint;
        ++fixed;
    }
    if (r->lTireXPoint >= r->rTireXPoint) {
        r->lTireXPoint = SYS_INFO_DEFAULTS.lTireXPoint;
        r->rTireXPoint = SYS_INFO_DEFAULTS.rTireXPoint;
        ++fixed;
    }
    return fixed;
}

int readSysenv()
{
    std::string path = board_path(SYSENV_PATH);
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint32_t magic = 0;
    SysInfo scratch;
    size_t got = 0;
    bool ok = readAll(fd, &magic, 4, &got) && got == 4 && magic == SYSENV_MAGIC;
    ok = ok && readAll(fd, &scratch, sizeof scratch, &got) && got == sizeof scratch;
    ok = ok && memcmp(scratch.signature, SYSINFO_SIGNATURE, sizeof scratch.signature) == 0;
    close(fd);
    if (!ok) return 0;
    sysInfoSanitize(&scratch);
    sysInfo = scratch;
    return 1;
}

int writeSysenv(const char* logical, const SysInfo* record)
{
    if (strcmp(logical, SYSENV_PATH) == 0 && !g_loaded.load()) {
        UI_LOG("SysInfo", "save before the settings were loaded refused");
        return 0;
    }
    std::string path = board_path(logical);
    if (path.empty()) return 0;
    std::lock_guard<std::mutex> g(g_writeMutex);
    // The temporary file lies beside its target, since rename cannot cross file systems.
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return 0;
    unsigned char buf[SYSENV_FILE_SIZE];
    uint32_t magic = SYSENV_MAGIC;
    memcpy(buf, &magic, 4);
    memcpy(buf + 4, record, sizeof *record);
    // mkostemp creates the file with mode 0600, hence fchmod. fsync comes before the rename so
    // that the new name cannot point to data that a power cut would lose.
    bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, buf, sizeof buf) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) {
        std::string dir = path.substr(0, path.rfind('/'));
        int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            // Syncing the directory makes the rename itself durable; a failure here does not
            // change the result.
            fsync(dfd);
            close(dfd);
        }
        return 1;
    }
    UI_LOG("SysInfo", "cannot write %s: %s", logical, strerror(errno));
    unlink(tmp.c_str());
    return 0;
}

int loadSysenv()
{
    // Set before anything else, or writeSysenv below would refuse to create the first file.
    g_loaded.store(true);
    std::string dir = board_path(SYSENV_DIR);
    struct stat st;
    bool fresh = false;
    if (!dir.empty() && stat(dir.c_str(), &st) != 0) {
        if (mkdir(dir.c_str(), 0755) != 0) UI_LOG("SysInfo", "mkdir %s: %s", SYSENV_DIR, strerror(errno));
        fresh = true;
    }
    if (!fresh && readSysenv() == 1) return 1;
    // Reached when the directory was missing, or the file was absent or failed its checks; the
    // current record then takes its place.
    writeSysenv(SYSENV_PATH, &sysInfo);
    board_run({"/bin/sync"});
    return 0;
}
