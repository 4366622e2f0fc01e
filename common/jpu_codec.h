// The platform's JPEG-unit codec library as the recorder calls it: one entry
// taking an operation code, a handle, a parameter block and a result block.
// Only the calls and the results relied on are fixed: a zero code on
// success, and the JPEG data address and size of an encode.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int JPU_ENC_INIT = 0;
constexpr int JPU_ENC_ENCODE = 18;
constexpr int JPU_ENC_CLOSE = 32;

constexpr uint32_t JPU_REG_BASE = 0x75300000;  // register block, mapped through /dev/mem
constexpr size_t JPU_REG_SIZE = 8192;
constexpr unsigned long CLOCKCTRL_JPU_ON = 113;
constexpr unsigned long CLOCKCTRL_JPU_OFF = 112;

enum { JPU_FMT_420 = 0, JPU_FMT_422 = 1, JPU_FMT_422_VU = 2, JPU_FMT_444 = 3, JPU_FMT_400 = 4 };

struct JpuEncInit {
    void* reg_base;
    int32_t source_format;  // JPU_FMT_*
    int32_t width, height;
    void* (*memcpy_fn)(void*, const void*, size_t);
    void* (*memset_fn)(void*, int, size_t);
    int (*wait_fn)(void);
};

struct JpuEncInput {
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
    int32_t value_a, value_b;  // passed through; the library's own
    uint32_t buffer_size;       // room for the JPEG data
};

struct JpuEncOutput {
    const uint8_t* data;  // owned by the library until the next call
    uint32_t size;
};

extern "C" int qm_jpu_enc(int op, void** handle, void* param, void* result);
