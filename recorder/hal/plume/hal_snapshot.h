// Snapshot capture through the multiplexer (the picture lands in the mapped
// area) and the JPEG-unit path that turns a picture into a file on the card.
#pragma once

#include "hal/plume/hal_mux.h"

#include <cstdint>
#include <ctime>

// A picture to encode: sizes, source format and the ratio field the output
// buffer is sized from; the JPEG size is stored back.
struct SnapshotPicture {
    int32_t width, height;
    int32_t format;  // JPU_FMT_*
    int32_t ratio;
    uint32_t jpeg_size;
};

using SnapshotCallback = int (*)(int ch, time_t t, const uint8_t* data, int len);

extern "C" {

int hal_snapshot_capture(int live, int count, const mux_scale_rect* front, const mux_scale_rect* rear);
uint8_t* hal_snapshot_capture_sub(int dev, const mux_scale_rect* rect);
int hal_snapshot_capture_one(int dev, const mux_scale_rect* a, const mux_scale_rect* b);
int hal_snapshot_capture_display(int count, const mux_scale_rect* a, const mux_scale_rect* b);

int hal_jpu_clock_on();
void hal_jpu_clock_off(int fd);
int hal_snapshot_mem_open();
int hal_snapshot_deinit();
int _hal_snapshot_jpeg_encoder(int ch, SnapshotPicture* pic, const uint8_t* src, int a, int b, SnapshotCallback cb);
int hal_snapshot_write_jpeg(int ch, const time_t* t, const uint8_t* data, int len);
time_t hal_snapshot_time();

// Dump files of encoded (kind 1, "./dump_N.jpg") or raw (kind 2, "./dump_N.yuv") pictures,
// numbered by their own counters; a debugging aid that no running path calls.
int hal_dump_open(int kind);
int hal_dump_write(const void* data, int size);
int hal_dump_close();

}  // extern "C"
