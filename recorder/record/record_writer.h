// The recording writers' one path: a file of all cameras is opened, fed
// frame by frame, rolled over near the container's limit and closed the
// same way for normal and event recordings. A policy holds what differs:
// the file kind and frame rates, the segment cut and the cut-back of the
// normal writer, the event writer's first-frame mark and retrigger.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "fsh.h"
#include "container/aviio.h"

extern "C" {

constexpr int AVI_WRITER_CHANNELS = AVI_MAX_VIDEO;  // cameras a file holds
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

struct avi_writer;

struct avi_writer_policy {
    const char* src;          // source name in messages
    const char* create_tag;   // printed with the path before the file is created, or null
    const char* opened_tag;   // printed with the path once the file exists
    const char* close_lead;   // around the measured rates at the close
    const char* close_tail;
    const char* limit_text;   // what the size limit leads to, in its message
    const char* open_msg;     // logged at each open request, or null
    const char* close_msg;    // logged at each close request
    int user_stream;          // user-stream type of the files
    // A camera's frames wait for camera 1's first key frame in each file
    // (normal), or each camera starts at its own key frame (event).
    int front_first;
    // Name kind of the next file (DISK_NAME_*); called per channel opened.
    int (*file_kind)(avi_writer* w);
    int (*channel_fps)(int channel);
    // Before the files are opened (counters of a new file).
    void (*opening)(avi_writer* w);
    // True when the file must end before this frame (the container's limit).
    int (*limit_due)(avi_writer* w, avi_handle* h, const FSH* f);
    // Before a file ends for a new one (size limit, clock jump).
    void (*ending)(avi_writer* w);
    // Takes a camera's frame elsewhere (the normal writer's file before a
    // cut); true when taken.
    int (*route)(avi_writer* w, const FSH* f, const uint8_t* entry, uint32_t ch);
    // After a camera 1 frame is written at time t.
    void (*front_written)(avi_writer* w, avi_handle* h, int64_t t);
    // The clock jumped: ends or renews the file; true when the frame's
    // caller must retrigger the event after the writer's lock is left.
    int (*clock_jumped)(avi_writer* w);
    void (*retrigger)(avi_writer* w);
    // True when the file is due for its cut at the next group end.
    int (*segment_due)(avi_writer* w, const FSH* f, uint32_t ch, avi_handle* h);
    void (*cut)(avi_writer* w);
    // The cut-back of a closing file; returns the discard decision.
    int (*cut_back)(avi_writer* w, avi_handle* h, const char* path, int discard);
    // Whether a short file is handed over for removal.
    int discard_short;
};

struct avi_writer {
    pthread_mutex_t mutex;
    const avi_writer_policy* policy;
    int32_t is_open;
    int32_t event_kinds;
    int32_t event_kind;
    int32_t file_kind;  // DISK_NAME_* of the open file
    int32_t segment_sec;
    int32_t first_key_written;
    char folder[128];
    avi_camera cam[AVI_WRITER_CHANNELS];
};

// Rolls over this far ahead of the container's limit, at a group end.
constexpr int64_t AVI_ROLLOVER_MARGIN = 64ll << 20;
// Room a frame needs in the file: its chunks, their pads and index entries.
int64_t avi_frame_room(const FSH* f);

avi_writer* avi_writer_create(const avi_writer_policy* policy, const char* folder);
// Closes the writer, then frees it.
void avi_writer_destroy(avi_writer* w, void (*after_close)(avi_writer*));

// Under the writer's lock.
void avi_writer_open_files(avi_writer* w);
// Ends the file of all cameras and hands it to the file manager; with_cut_back
// 0 for a file whose cut-back is not pending.
void avi_writer_close_file(avi_writer* w, int with_cut_back);
// Ends the file and goes on in a new one.
void avi_writer_renew(avi_writer* w);

// Taking the lock. `before` runs when the writer was closed, before its
// files open; `after_close` once the file is closed.
int avi_writer_open(avi_writer* w, void (*before)(avi_writer*));
int avi_writer_close(avi_writer* w, void (*after_close)(avi_writer*));
int avi_writer_put_frame(avi_writer* w, FSH* f, const uint8_t* entry);
int avi_writer_is_open(avi_writer* w);

// Frame rates measured over the cameras' spans replace the nominal ones.
void avi_close_measure(avi_writer* w, const char* src, const char* lead, const char* tail);

}  // extern "C"
