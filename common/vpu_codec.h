// Requests and records of the platform's video-codec drivers /dev/vpu_mgr
// and /dev/vpu_enc as the recorder uses them. Plain request numbers; all
// record fields little-endian int32.
#pragma once

#include <cstddef>
#include <cstdint>

// /dev/vpu_mgr
constexpr unsigned long VPU_MGR_SET_CLOCK = 10;

// /dev/vpu_enc
constexpr unsigned long VPU_ENC_SET_PARAM = 10;
constexpr unsigned long VPU_ENC_WAIT_STREAM = 30;
constexpr unsigned long VPU_ENC_START = 31;
constexpr unsigned long VPU_ENC_STOP = 32;
constexpr unsigned long VPU_ENC_RESET = 33;
constexpr unsigned long VPU_ENC_READ = 34;
constexpr unsigned long VPU_ENC_MD_SET_PARAM = 35;
constexpr unsigned long VPU_ENC_MD_START = 36;
constexpr unsigned long VPU_ENC_MD_STOP = 37;
constexpr unsigned long VPU_ENC_CHANGE_PARAM = 38;
constexpr unsigned long VPU_ENC_SET_DEBUG = 39;
constexpr unsigned long VPU_ENC_PUSH_AUDIO = 40;
constexpr unsigned long VPU_ENC_SET_VIDEO_MODE = 41;
constexpr unsigned long VPU_ENC_SET_AUDIO_FRAME_SIZE = 42;

constexpr int VPU_ENC_STREAMS = 5;

struct VpuEncEntry {
    int32_t stream;
    int32_t enable;
    int32_t reserved8[3];
    int32_t init_quant;
    int32_t max_quant;
    int32_t min_quant;
    int32_t fps;
    int32_t bitrate;  // kbit/s
    int32_t gop;
    int32_t width;
    int32_t height;
    int32_t width2;
    int32_t height2;
    int32_t reserved60[23];
};

struct VpuEncParam {
    int32_t count;  // always 5
    VpuEncEntry entry[VPU_ENC_STREAMS];
};

// Change-parameter record: one element per stream in entry order.
struct VpuEncChange {
    int32_t reserved;
    int32_t enable[4];
    int32_t fps[4];
    int32_t gop[4];
    int32_t bitrate[4];
    int32_t max_quant[4];
    int32_t min_quant[4];
};

struct VpuClock {
    int32_t kind;
    int32_t width;
    int32_t height;
    int32_t value;  // 0x18000
    int32_t fps;
    int32_t reserved;
};

static_assert(sizeof(VpuEncEntry) == 152, "encoder entry is 152 bytes");
static_assert(offsetof(VpuEncEntry, init_quant) == 20 && offsetof(VpuEncEntry, fps) == 32, "entry fields");
static_assert(offsetof(VpuEncEntry, gop) == 40 && offsetof(VpuEncEntry, width2) == 52, "entry fields");
static_assert(sizeof(VpuEncParam) == 764, "encoder parameter block is 764 bytes");
static_assert(sizeof(VpuEncChange) == 100, "change record is 100 bytes");
static_assert(offsetof(VpuEncChange, fps) == 20 && offsetof(VpuEncChange, bitrate) == 52, "change fields");
static_assert(offsetof(VpuEncChange, min_quant) == 84, "change fields");
static_assert(sizeof(VpuClock) == 24, "clock record is 24 bytes");
