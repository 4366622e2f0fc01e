// Normal recording writer: continuous one-minute AVI files in Driving (and
// Parking in parking mode), cut at the last frame of a group, reopened on a
// clock jump, cut back when an event recording takes over.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "fsh.h"
#include "container/aviio.h"

extern "C" {

constexpr int AVI_WRITER_CHANNELS = 4;
constexpr int AVI_RESIZE_SLOTS = 512;
constexpr int AVI_PATH_LEN = 256;

struct avi_camera {
    int32_t started;
    char path[AVI_PATH_LEN];
    int32_t seg_start_sec, seg_start_usec;
    uint64_t first_ms, last_ms;
    avi_handle* avi;
    char compressor[8];
    uint8_t channel;
    uint8_t resol;
    int32_t fps;
    int32_t width, height;
};

struct avi_writer {
    pthread_mutex_t mutex;
    int32_t is_open;
    int32_t event_kinds;
    int32_t event_kind;
    int32_t segment_sec;
    char folder[128];
    avi_camera cam[AVI_WRITER_CHANNELS];
};

int init_avi1();
int deinit_avi1();
int avi1_open();
int avi1_close();
int avi1_write_frame(FSH* fsh, const uint8_t* entry);
int avi1_open_all();
int open_avi1_file(int channel);
int avi1_close_file();
int close_avi1_file(int channel, const char* path);
void avi1_keep_state(const avi_handle* h, int64_t t_ms);
// Copy of the handle as it was after the last channel 0 frame before the
// event's first frame; false when none. Also reports that start time.
int avi1_find_resize_state(avi_handle* out, int64_t* event_start);
int avi1_is_open();
// Ends the open file at its next group end and goes on in a new one (a
// restart with new parameters); 0 when no file is open.
int avi1_request_cut();
int avi1_send_message(int mailbox, int code);
int seq_prev(int n);
int seq_next(int n);

// First channel 0 frame time of the current event file (0 = not yet),
// set by the event writer and consumed by the cut-back.
void avi1_set_event_start(int64_t t_ms);
int64_t avi1_get_event_start();

// Path of the file being written (empty when none); for tests and logs.
int avi1_current_path(char* out, int len);

// Shared by both writers: event type bits changes in the log.
void avi_log_event_kinds(avi_writer* w, const char* src);
// The audio stream of a new file (mono PCM at the audio encoder's format).
void avi_declare_audio(avi_handle* h);
// Stream parameters of a channel for the given frame rate.
void avi_set_stream_params(avi_camera* c, int channel, int fps);

}  // extern "C"
