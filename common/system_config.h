// SystemConfig: the recorder's configuration record, stored whole (3258
// bytes, packed, little-endian) as Configs/config.dat. Reached through
// GetSystemConfig and the accessors of recorder/core/config.h.
#pragma once

#include <cstddef>
#include <cstdint>

// Lays out the recorder's configuration as one flat byte image, so the same struct serves as the
// in-memory record and the file format. Small packed groups nest inside SystemConfig, which places
// them at fixed offsets, and the assertions at the end stop the build if a size or a checked
// offset moves. Settings and run-time values share the image, so the run-time members take up file
// bytes too. A change to a member's type or order changes how existing files are read.
constexpr int SYSTEM_CONFIG_SIZE = 3258;
constexpr int CAMERA_CONFIG_COUNT = 5;
// Stride of the camera array: block k starts at byte 203 + k * 328, so camera[2] begins at 859 and
// its Record group at 859 + 316 = 1175.
constexpr int CAMERA_CONFIG_SIZE = 328;

#pragma pack(push, 1)
struct ColorConfig {
    uint8_t nContrast, nBright, nHue, nSaturation, bSharpness;
};

struct MotionSensitivityConfig {
    uint8_t nSensitivity, nSpatial, nBlackLevel, nWhiteLevel;
};

// 299 bytes: 1 + 4 + 288 + 4 + 1 + 1. It starts at byte 15 of the camera block, which puts
// nPostEventRecTime at 15 + 297 = 312.
struct MotionConfig {
    uint8_t bEnable;
    MotionSensitivityConfig Sensitivity;
    uint8_t table[288];
    uint8_t reserved[4];
    uint8_t nPostEventRecTime;
    uint8_t nBuzzerTime;
};

// One type serves both driving and parking, so a member added here grows each camera block by
// twice its size and shifts everything after the first block.
struct RecordConfig {
    uint8_t nFPS, nQuality, bAudio, reserved, nSchedule, nResol;
};

struct CameraConfig {
    uint8_t index;
    char Title[9];
    ColorConfig Color;
    MotionConfig Motion;
    uint8_t option1, option2;
    RecordConfig Record;       // driving
    RecordConfig ParkRecord;   // parking
};

struct SensorConfig {
    uint8_t reserved[2];
    uint8_t nSenseGsensor, bGSensorEvent, nPostEventRecTime, nBuzzerTime, nSenseParkGsensor;
};

struct RecManConfig {
    uint8_t SystemMode, ReocrdMode, AutoParkingMode, bOverWrite, bAuto, bSubStream, bPreEventRec, bAVI;
};

// Packing matters here: nLogSet sits at byte 12 of the group, byte 155 of the whole record, which
// is not a multiple of four.
struct SystemGroupConfig {
    uint8_t bPAL;
    uint8_t nVideoOut;
    char Password[9];
    uint8_t nLanguage;
    uint32_t nLogSet;
    uint16_t nOverspeed;
    uint8_t nSpeedometer, bDirIndicator, bReverseGear;
};

struct SystemConfig {
    char modelName[32];           // 0
    uint8_t VERSION_MAJOR;        // 32
    uint8_t VERSION_MINOR1;       // 33
    uint8_t VERSION_MINOR2;       // 34
    uint8_t reserved35[28];       // 35
    uint32_t configFlags;         // 63
    int32_t displayMode;          // 67
    int32_t inf_ratio;            // 71
    int32_t parking_ratio;        // 75
    int32_t evt_ratio;            // 79
    int32_t jpg_ratio;            // 83
    int32_t free_ratio;           // 87
    // Byte 91 is not aligned for a double. Access it through the struct member, where the compiler
    // knows about the packing; an ordinary double pointer to it is not valid.
    double gpsSpeed;              // 91 run-time, km/h
    int32_t gpsFix;               // 99 run-time
    int32_t gpsSatellites;        // 103 run-time
    int32_t reserved107;          // 107 run-time
    int32_t accState;             // 111 run-time
    int32_t noAutoStart;          // 115 run-time
    int32_t gsensorDebug;         // 119 run-time
    int32_t utcOffsetIndex;       // 123
    int32_t parkingRec;           // 127
    uint8_t reserved131;          // 131
    uint8_t nibbles132;           // 132
    uint8_t nibbles133;           // 133
    uint8_t speakerByte;          // 134 high nibble speaker on
    uint8_t micVolume;            // 135
    uint8_t speakerVolume;        // 136
    uint16_t reserved137;         // 137
    uint16_t flagWord;            // 139
    uint16_t reserved141;         // 141
    SystemGroupConfig System;     // 143
    uint8_t reserved164[39];      // 164
    // Ends at 203 + 5 * 328 = 1843, exactly where Sensor begins.
    CameraConfig camera[CAMERA_CONFIG_COUNT];  // 203
    SensorConfig Sensor;          // 1843
    uint8_t tables[5][168];       // 1850
    RecManConfig RecMan;          // 2690
    uint8_t reserved2698[166];    // 2698
    uint8_t channelMap[16];       // 2864
    uint8_t extra[330];           // 2880
    int32_t ldwsEnable;           // 3210
    int32_t ldwsDone;             // 3214
    int32_t ldwsCalibration;      // 3218
    int32_t TopHLineYPoint;       // 3222
    int32_t BottomHLineYPoint;    // 3226
    int32_t lTireXPoint;          // 3230
    int32_t rTireXPoint;          // 3234
    // These two run-time words separate the tyre points from the tyre offsets, so the lane
    // settings cannot be copied as one block from SysInfo, where they are contiguous.
    int32_t ldwsWarningSide;      // 3238 run-time
    int32_t ldwsIndicator;        // 3242 run-time
    int32_t lTireXOffset;         // 3246
    int32_t rTireXOffset;         // 3250
    int32_t ldwsDepartureState;   // 3254 run-time
};
#pragma pack(pop)

static_assert(sizeof(CameraConfig) == CAMERA_CONFIG_SIZE, "camera block is 328 bytes");
static_assert(offsetof(CameraConfig, Motion) == 15 && offsetof(CameraConfig, Motion.nPostEventRecTime) == 312,
              "camera block motion group");
static_assert(offsetof(CameraConfig, Record) == 316 && offsetof(CameraConfig, ParkRecord) == 322,
              "camera block record groups");
static_assert(sizeof(SystemGroupConfig) == 21, "System group is 21 bytes");
// The total size alone would miss two changes that cancel out, so group starts are pinned as well.
// Swapping neighbours of equal size inside a group, such as nFPS and nQuality, still compiles but
// misreads stored files.
static_assert(offsetof(SystemConfig, configFlags) == 63 && offsetof(SystemConfig, gpsSpeed) == 91, "header");
static_assert(offsetof(SystemConfig, parkingRec) == 127 && offsetof(SystemConfig, speakerVolume) == 136, "audio");
static_assert(offsetof(SystemConfig, System) == 143 && offsetof(SystemConfig, camera) == 203, "groups");
static_assert(offsetof(SystemConfig, Sensor) == 1843 && offsetof(SystemConfig, RecMan) == 2690, "groups");
static_assert(offsetof(SystemConfig, channelMap) == 2864 && offsetof(SystemConfig, ldwsEnable) == 3210, "tail");
static_assert(offsetof(SystemConfig, ldwsDepartureState) == 3254, "lane block");
static_assert(sizeof(SystemConfig) == SYSTEM_CONFIG_SIZE, "SystemConfig is 3258 bytes");
