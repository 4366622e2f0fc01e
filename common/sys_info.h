// SysInfo: the user's settings record of uimain, stored behind a magic word
// as /mnt/SD0/Configs/sysenv.cfg (164 bytes, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t SYSENV_MAGIC = 0x3DA9E8B0;
constexpr int SYSENV_FILE_SIZE = 164;
constexpr int SYS_INFO_SIZE = 160;
constexpr const char* SYSENV_DIR = "/mnt/SD0/Configs";
constexpr const char* SYSENV_PATH = "/mnt/SD0/Configs/sysenv.cfg";

// The three signature words spell "K50".
constexpr int32_t SYSINFO_SIGNATURE[3] = {75, 53, 48};

struct SysInfo {
    int32_t signature[3];
    int32_t versionMajor;
    int32_t versionMinor;
    int32_t frontBright;
    int32_t backTint;
    int32_t touchVolume;
    int32_t speakerVolume;
    int32_t micToggle;
    int32_t memFormatWeek;
    int32_t lastFormatTime;
    int32_t memDiskRatio;
    int32_t frontLedTwinkle;
    int32_t rearLedTwinkle;
    int32_t parkingRecTime;
    int32_t cutVoltage;
    int32_t lcdBright;
    int32_t lcdOff;
    int32_t drivingImpact;
    int32_t parkingRecQuality;
    int32_t motionSensitivity;
    int32_t parkRecSet;
    int32_t micomVersionMajor;
    int32_t micomVersionMinor;
    int32_t ispReserved;
    int32_t ispMajorVersion;
    int32_t ispMinorVersion;
    int32_t parkingImpact;
    int32_t backReversal;
    int32_t ldwsAlarm;
    int32_t SetCalibration;
    int32_t ldwsOnSwitch;
    int32_t TopHLineYPoint;
    int32_t BottomHLineYPoint;
    int32_t lTireXPoint;
    int32_t rTireXPoint;
    int32_t lTireXOffset;
    int32_t rTireXOffset;
    int32_t reserved;
};

static_assert(sizeof(SysInfo) == SYS_INFO_SIZE, "SysInfo is 40 words");
static_assert(offsetof(SysInfo, versionMajor) == 12);
static_assert(offsetof(SysInfo, frontBright) == 20);
static_assert(offsetof(SysInfo, speakerVolume) == 32);
static_assert(offsetof(SysInfo, lastFormatTime) == 44);
static_assert(offsetof(SysInfo, memDiskRatio) == 48);
static_assert(offsetof(SysInfo, parkingRecTime) == 60);
static_assert(offsetof(SysInfo, lcdOff) == 72);
static_assert(offsetof(SysInfo, parkRecSet) == 88);
static_assert(offsetof(SysInfo, ispReserved) == 100);
static_assert(offsetof(SysInfo, parkingImpact) == 112);
static_assert(offsetof(SysInfo, ldwsAlarm) == 120);
static_assert(offsetof(SysInfo, TopHLineYPoint) == 132);
static_assert(offsetof(SysInfo, rTireXOffset) == 152);
static_assert(offsetof(SysInfo, reserved) == 156);

// The built-in defaults.
constexpr SysInfo SYS_INFO_DEFAULTS = {
    {75, 53, 48}, 0, 0,
    1,    // frontBright
    1,    // backTint
    0,    // touchVolume
    3,    // speakerVolume
    0,    // micToggle
    0,    // memFormatWeek
    0,    // lastFormatTime
    2,    // memDiskRatio
    2,    // frontLedTwinkle
    2,    // rearLedTwinkle
    3,    // parkingRecTime
    2,    // cutVoltage
    1,    // lcdBright
    0,    // lcdOff
    3,    // drivingImpact
    0,    // parkingRecQuality
    2,    // motionSensitivity
    1,    // parkRecSet
    0, 0, // micom version
    0, 0, 0,  // ISP reserved, major, minor
    2,    // parkingImpact
    0,    // backReversal
    3,    // ldwsAlarm
    0,    // SetCalibration
    0,    // ldwsOnSwitch
    130, 200, 180, 300,  // lines and tyre marks
    5, 5, // tyre offsets
    0,
};
