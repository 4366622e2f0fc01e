/*
 * Gives the controller small, mostly independent helpers that turn a level or register value into
 * text for a device node, a mixer command, a shared memory segment or a small file. Register
 * writes that must stick go through one loop, which writes with writeSysfsRegister, reads the same
 * node back with readSysfs and compares. Callers that depend on the chip or the rear camera read
 * its state first and do nothing when it does not fit. The one piece of changeable state kept here
 * is the wait between a confirmed write and its read-back. Failures are printed or logged and come
 * back as return values, not exceptions.
 */
#include "sys_helpers.h"

#include "board.h"
#include "dev.h"
#include "run.h"
#include "shm_keys.h"
#include "ui_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#define HELPER_LOG(...) uiLogLine(__func__, __func__, __LINE__, __VA_ARGS__)

namespace {

// Applied before each read-back of the waiting variants. With five tries, a register that never
// confirms blocks the caller for about 25 seconds at this default.
unsigned g_confirmWaitMs = 5000;

struct NightLevel {
    int yGain1, bright1, yGain2, bright2;
};
// Per level: model 1 (0xE10D, 0xE0F6), model 2 (0xE10D, 0xE0F6).
constexpr NightLevel kNight[] = {{130, 32, 163, 32}, {136, 35, 170, 35}, {147, 37, 178, 38}, {153, 41, 184, 41}};
// Used for level 4 and above, so an out-of-range level never indexes past the table.
constexpr NightLevel kNightOther = {8, 33, 8, 33};

// Mixer value per volume level; the index limit in setSpeakerVolume must match the length of this
// table.
constexpr int kSpeakerLevel[] = {0, 15, 18, 21, 24, 26};

// Returns 1 at the first matching read-back and 0 after five tries. A failed write is not checked
// separately, since only the read-back decides. The base must match the way the node prints its
// value: 130 is written as "82", which matches in base 16 but not in base 10.
int confirm(const char* path, int reg, int value, unsigned waitMs, int base)
{
    for (int i = 0; i < 5; ++i) {
        writeSysfsRegister(path, reg, value);
        if (waitMs) usleep(waitMs * 1000);
        char buf[8];
        if (readSysfs(path, buf, sizeof buf) == 0 && strtol(buf, nullptr, base) == value) return 1;
    }
    return 0;
}

std::string node(const char* dir, const char* attr) { return std::string(dir) + attr; }

// Makes up to ten reads without a pause; a failed read uses up a try, and the first nonzero value
// ends the loop. Any nonzero value counts as connected, whereas isRearCameraConnected makes one
// read and accepts only 1.
bool rearConnectedRetry()
{
    long v = 0;
    for (int i = 0; i < 10; ++i) {
        char buf[8];
        if (readSysfs(node(REAR_NODE_DIR, "check").c_str(), buf, sizeof buf) != 0) continue;
        v = strtol(buf, nullptr, 10);
        if (v != 0) break;
    }
    return v != 0;
}

}  // namespace

void sysHelpersSetConfirmWaitMs(unsigned ms) { g_confirmWaitMs = ms; }

// Returns 0 with a terminated string, or -1 with the buffer untouched or unterminated. The buffer
// needs at least one byte, and longer content is cut to size - 1 characters.
int readSysfs(const char* path, char* buffer, int size)
{
    // Through the device seam: a node with behaviour (the ISP's register
    // read-back) may be served by the board's driver.
    int fd = board_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Error opening %s: %s\n", path, strerror(errno));
        return -1;
    }
    ssize_t n = board_read(fd, buffer, size > 0 ? (size_t)size - 1 : 0);
    // Saved before the close, which could overwrite errno and spoil the message below.
    int err = errno;
    board_close(fd);
    if (n < 0) {
        printf("Error Read to %s: %s\n", path, strerror(err));
        return -1;
    }
    buffer[n] = '\0';
    return 0;
}

int writeSysfsRegister(const char* path, int reg, int value)
{
    // Both numbers go out as hexadecimal without a prefix, so register 0xE10D with value 130
    // becomes "E10D 82".
    char text[32];
    snprintf(text, sizeof text, "%X %X", reg, value);
    int fd = board_open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Failed to open gpio value for writing!\n");
        return 0;
    }
    ssize_t n = board_write(fd, text, strlen(text));
    board_close(fd);
    if (n != (ssize_t)strlen(text)) {
        fprintf(stderr, "Failed to write value!\n");
        return 0;
    }
    return 1;
}

int qs3101_write_confirm(const char* path, int reg, int value) { return confirm(path, reg, value, 0, 16); }

int qs3101_write_confirm_waiting(const char* path, int reg, int value)
{
    return confirm(path, reg, value, g_confirmWaitMs, 10);
}

int qs3101_zoom_write_confirm(const char* path, int reg, int value)
{
    if (confirm(path, reg, value, g_confirmWaitMs, 10)) {
        HELPER_LOG("Zoom Write OK");
        return 1;
    }
    HELPER_LOG("Zoom Write Error");
    return 0;
}

void setTint(unsigned level)
{
    // Levels 0 to 2 pass through and anything higher becomes 1; the same number goes to all three
    // nodes.
    int v = level <= 2 ? (int)level : 1;
    std::string text = std::to_string(v);
    for (const char* attr : {"ae", "saturation", "sharpness"}) board_write_node(node(REAR_NODE_DIR, attr), text);
}

void setNightBrightness(unsigned level)
{
    int model = ispGetModel();
    HELPER_LOG("ispModel: %d", model);
    if (model != QS3101 && model != QS3102) return;
    const NightLevel& l = level < 4 ? kNight[level] : kNightOther;
    int yGain = model == QS3101 ? l.yGain1 : l.yGain2;
    int bright = model == QS3101 ? l.bright1 : l.bright2;
    // Level 0 on QS3101 writes 130 here and 32 to 0xE0F6. The second write follows even if the
    // first was not confirmed.
    int ok = qs3101_write_confirm(ISP_WRITE_NODE, 0xE10D, yGain);
    HELPER_LOG("QS3102_YGAIN: %X", yGain);
    if (!ok) HELPER_LOG("E10D Error");
    ok = qs3101_write_confirm(ISP_WRITE_NODE, 0xE0F6, bright);
    HELPER_LOG("QS3102_BRIGHENESS: %X", bright);
    if (!ok) HELPER_LOG("E0F6 Error");
}

void setIspReset(bool on) { board_write_node(node(ISP_NODE_DIR, "rst"), on ? "1" : "0"); }

int ispGetModel()
{
    char buf[16];
    if (readSysfs(node(ISP_NODE_DIR, "model").c_str(), buf, sizeof buf) != 0) return 0;
    int v = (int)strtol(buf, nullptr, 16);
    printf("value = 0x%X\n", v);
    // Only 0 and 0xA5 are translated; other values pass through unchanged, and setNightBrightness
    // ignores them unless they equal one of its two models.
    if (v == 0) return QS3101;
    if (v == 0xA5) return QS3102;
    return v;
}

bool isRearCameraConnected()
{
    char buf[8];
    if (readSysfs(node(REAR_NODE_DIR, "check").c_str(), buf, sizeof buf) != 0) return false;
    return strtol(buf, nullptr, 10) == 1;
}

bool disableRearIfConnected()
{
    bool on = rearConnectedRetry();
    if (on) board_write_node(node(REAR_NODE_DIR, "disable"), "0");
    return on;
}

bool enableSedesIfConnected()
{
    bool on = rearConnectedRetry();
    if (on) board_write_node(SEDES_ENABLE_NODE, "1");
    return on;
}

void setSpeakerVolume(unsigned level)
{
    // Keeps the table index in range; a higher level leaves the mixer as it was. Level 3 sets
    // control 17 to 21 and switches 28 and 29 to 1, while level 0 sets all three to 0.
    if (level > 5) return;
    const char* out = level == 0 ? "0" : "1";
    board_run({"/usr/bin/amixer", "cset", "numid=17", std::to_string(kSpeakerLevel[level])});
    board_run({"/usr/bin/amixer", "cset", "numid=28", out});
    board_run({"/usr/bin/amixer", "cset", "numid=29", out});
}

void* get_shm(int key, int size)
{
    int id = shmget(board_ipc_key(key), (size_t)size, IPC_CREAT | 0666);
    if (id < 0) {
        HELPER_LOG("shmget Error");
        return nullptr;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        HELPER_LOG("shmat Error");
        return nullptr;
    }
    // Clears the segment on every successful call, even when it already existed, so attaching
    // again discards what other processes stored there.
    memset(p, 0, (size_t)size);
    return p;
}

void detach_shm(void* address)
{
    if (shmdt(address) != 0) fprintf(stderr, "Could not close memory segment.\n");
}

bool isProcessAlive(int pid)
{
    // The process table is this machine's own on the board and on the
    // simulation alike, so it is read as it is.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    struct stat st;
    // A process that has exited but has not been reaped still has this entry and counts as alive.
    return stat(path, &st) == 0;
}

static std::string baseName(const std::string& p)
{
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// Orders by the part after the last slash, byte by byte, so equal names in different directories
// rank as equal.
bool compareFileName(const std::string& a, const std::string& b) { return baseName(a) < baseName(b); }

void writeNoEraseFirmware(unsigned value)
{
    // Three digits at most, which fits the four characters readNoEraseFirmware can take in.
    if (value > 0xFFF) {
        HELPER_LOG("value 0x%X has more than 3 digits", value);
        return;
    }
    char text[8];
    int len = snprintf(text, sizeof text, "%X", value);
    std::string p = board_path(NO_ERASE_FIRMWARE_FILE);
    int fd = p.empty() ? -1 : open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text, (size_t)len) != len)
        printf("Error writing to %s: %s\n", NO_ERASE_FIRMWARE_FILE, strerror(errno));
    if (fd >= 0) close(fd);
}

int readNoEraseFirmware()
{
    char buf[5];
    if (readSysfs(NO_ERASE_FIRMWARE_FILE, buf, sizeof buf) != 0) return -1;
    // Written as hexadecimal, so read back as hexadecimal.
    return (int)strtol(buf, nullptr, 16);
}

void run_reboot_cmd()
{
    board_run({"/sbin/reboot"});
    // pause returns after a handled signal, so the loop keeps the caller from running on while the
    // system goes down.
    for (;;) pause();
}

int writeOverlayText(OverlayTextShm* segment, const char* version, double volts)
{
    // The segment may be missing (shmget failed at start-up): nothing to write into.
    if (!segment) return 0;
    // Sized like the segment's field, so snprintf cuts long text to fit and the copy cannot
    // overrun it. Version "2.42" at 12.34 volts gives "[V:2.42] 12.3V".
    char text[sizeof segment->text];
    snprintf(text, sizeof text, "[V:%s] %2.1fV", version, volts);
    memcpy(segment->text, text, sizeof text);
    return 1;
}
