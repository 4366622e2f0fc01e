// The persistent records on the raw NAND partition /dev/ndda1, shared by
// uimain and uiservice: TinyStorage at 0x5900000 and GsensorStorage just
// below it at 0x58ff800, 1024 bytes each, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// Describes two fixed-size records kept at byte offsets on a raw partition, with no file system to
// find them or give their length. Each starts with the same four-byte magic, so the offset, not
// the magic, tells them apart. Assertions hold the sizes, the main field offsets and the gap
// between the records.
constexpr const char* NAND_RECORD_DEVICE = "/dev/ndda1";
constexpr long TINY_STORAGE_OFFSET = 0x5900000;     // 93323264
constexpr long GSENSOR_STORAGE_OFFSET = 0x58ff800;  // 93321216
constexpr int NAND_RECORD_SIZE = 1024;
// Four characters without a terminator: compare exactly four bytes, since string functions would
// run past the end.
constexpr char NAND_RECORD_MAGIC[4] = {'Z', 'E', 'L', 'T'};

// The ISP words run major, minor, reserved, while SysInfo puts reserved first, so copy them by
// name.
struct TinyStorage {
    char name[4];  // "ZELT", no NUL
    int32_t language;
    int32_t utcOffset;
    int32_t ispMajorVersion;
    int32_t ispMinorVersion;
    int32_t ispReserved;
    int32_t ldwsAlarm;
    int32_t SetCalibration;
    int32_t ldwsOnSwitch;
    int32_t TopHLineYPoint;
    int32_t BottomHLineYPoint;
    int32_t lTireXPoint;
    int32_t rTireXPoint;
    int32_t lTireXOffset;
    int32_t rTireXOffset;
    // Fills the record: 15 words take 60 bytes, and 60 + 964 = 1024. A new field must take its
    // bytes from here.
    uint8_t reserved[964];
};

static_assert(sizeof(TinyStorage) == NAND_RECORD_SIZE, "TinyStorage is 1024 bytes");
static_assert(offsetof(TinyStorage, language) == 4);
static_assert(offsetof(TinyStorage, utcOffset) == 8);
static_assert(offsetof(TinyStorage, ispMajorVersion) == 12);
static_assert(offsetof(TinyStorage, ispReserved) == 20);
static_assert(offsetof(TinyStorage, ldwsAlarm) == 24);
static_assert(offsetof(TinyStorage, TopHLineYPoint) == 36);
static_assert(offsetof(TinyStorage, rTireXOffset) == 56);
static_assert(offsetof(TinyStorage, reserved) == 60);
static_assert(GSENSOR_STORAGE_OFFSET + NAND_RECORD_SIZE <= TINY_STORAGE_OFFSET, "records do not overlap");

// The lane values, from 3 to the final 5, match those in SYS_INFO_DEFAULTS; change both together.
constexpr TinyStorage TINY_STORAGE_DEFAULTS = {
    {'Z', 'E', 'L', 'T'}, 0, 81, 0, 0, 0, 3, 0, 0, 130, 200, 180, 300, 5, 5, {}};

struct GsensorStorage {
    char name[4];  // "ZELT"
    uint8_t data[1020];
};

static_assert(sizeof(GsensorStorage) == NAND_RECORD_SIZE, "GsensorStorage is 1024 bytes");
