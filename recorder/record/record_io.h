// What the recording modules reach outside themselves: the encoded-frame
// queue, the AVI container and the file manager. They call through one
// table, so a test puts its fakes in place of any of them.
#pragma once

#include <cstdint>

#include "fsh.h"
#include "container/aviio.h"

extern "C" {

struct record_io {
    // The encoded-frame queue's readers.
    int (*queue_open)(uint32_t mask);
    int (*queue_close)(int id);
    int (*queue_pop)(int id, FSH** out);
    int (*queue_pop_reset)(int id);
    // The container.
    avi_handle* (*create)(const char* path);
    int (*set_video)(avi_handle* h, int cam, int width, int height, double fps, const char* compressor);
    int (*set_audio)(avi_handle* h, int channels, int rate, int bits, int format);
    int (*set_user)(avi_handle* h, int type);
    int (*put_audio)(avi_handle* h, const void* data, int length);
    int (*put_frame)(avi_handle* h, int cam, const void* data, int length, int key, const void* fsh, int fsh_length,
                     int64_t frame_ms);
    int (*rewrite_header)(avi_handle* h);
    int (*make_durable)(avi_handle* h);
    int (*release)(avi_handle* h);
    int64_t (*space_left)(avi_handle* h);
    int (*restore_state)(avi_handle* h, const avi_handle* copy);
    // The file manager: names of new files, and files created and closed
    // (kind: DISK_NAME_NORMAL, _EVENT, _MOTION).
    int (*make_name)(int kind, char* buffer, int size);
    int (*file_created)(int kind);
    int (*file_closed)(int kind, const char* path, int discard);
};

// The table in use: the real modules unless a test installed its own.
const record_io* record_io_get();
// Installs a table; null puts the real modules back.
void record_io_set(const record_io* io);

}  // extern "C"
