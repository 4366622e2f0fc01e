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

// /dev/vpu_dec
constexpr unsigned long VPU_DEC_SET_CHANNEL_PARAM = 11;
constexpr unsigned long VPU_DEC_BUFFER_QUERY = 40;  // int32: write offset in the stream buffer
constexpr unsigned long VPU_DEC_STREAM_PUSH = 41;   // int32: bytes just written at that offset
constexpr unsigned long VPU_DEC_START = 42;
constexpr unsigned long VPU_DEC_STOP = 43;
constexpr unsigned long VPU_DEC_FLUSH = 44;
constexpr unsigned long VPU_DEC_SET_DEBUG = 45;
constexpr size_t VPU_DEC_STREAM_BUFFER = 0x500000;  // the mapped stream buffer, 5 MiB

struct VpuDecChannelParam {
    int32_t reserved0;
    int32_t channel;  // 4
    int32_t value8;   // 8: 5
    int32_t reserved12[2];
    int32_t value20;  // 20: 5
    int32_t value24;  // 24: 5
    int32_t reserved28[17];
};

struct VpuDecStart {
    int32_t src_w, src_h;
    int32_t crop_x, crop_y, crop_w, crop_h;
    int32_t fps;
    int32_t reserved28[2];
    int32_t dst_x, dst_y, dst_w, dst_h;
    int32_t one;
    int32_t fps2;
    int32_t reserved60[2];
};

static_assert(sizeof(VpuDecChannelParam) == 96 && offsetof(VpuDecChannelParam, value24) == 24, "decoder channel record");
static_assert(sizeof(VpuDecStart) == 68 && offsetof(VpuDecStart, dst_x) == 36, "decoder start record");

// Encoder-side motion detection: one record per camera (request 35).
struct VpuEncMotionParam {
    int32_t enable;     // 1
    int32_t period;     // 2000, as the encoder expects it
    int32_t step;       // 4
    int32_t threshold;  // by resolution and sensitivity level; lower is more sensitive
    int32_t width;
    int32_t height;
    int32_t camera;
};
static_assert(sizeof(VpuEncMotionParam) == 28, "encoder motion record");
