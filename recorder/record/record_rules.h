// Pure decisions of the recording writers and the record manager: frame
// times, clock jumps, segment cuts, channel filters, event kinds, the
// cut-back search and the bound of the flush wait. No state, no I/O.
#pragma once

#include <cstdint>

#include "fsh.h"
#include "shm_keys.h"  // SYSTEM_MODE_NORMAL / _PARKING, QM_EVENT_TYPE_*

extern "C" {

// Recording status bits of the record manager (the mode bits are
// SYSTEM_MODE_NORMAL and SYSTEM_MODE_PARKING).
enum : int32_t {
    REC_STATUS_NORMAL = 0x00000001,
    REC_STATUS_EVENT = 0x00000002,
    REC_STATUS_FLUSH = 0x00000010,
    SYSTEM_MODE_MASK = 0x30000000,
};

// Frame time in milliseconds, 64-bit so seconds since 1970 never wrap.
int64_t record_frame_ms(const FSH* f);

// 1 when t follows last_ms by more than 2 s or goes back by more than 1 s.
int record_clock_jumped(int64_t last_ms, int64_t t);

// The normal writer's segment rule. seg_start_sec is the channel's start
// second (0 = not set yet). Returns 1 when the segment is over; sets
// *set_start to 1 when the caller should take this frame as the start.
int record_segment_due(int32_t sec, int32_t seg_start_sec, int32_t segment_sec, int* set_start);

// Cut point: the last frame of a group (fc == fps - 1) on channel 0.
int record_is_cut_frame(const FSH* f);

// Channel filter of the normal and network pops. Returns 1 when the entry
// is written, with *out_ch the channel it is written as.
int record_normal_channel_pass(int sub_stream, int ch, int has_audio, int max_ch, int* out_ch);
// Channel filter of the event pop.
int record_event_channel_pass(int sub_stream, int ch, int has_audio, int max_ch);

// Event file kind from the running type bits: 1 G-sensor, 2 motion,
// 4 manual; none gives 2 (a motion file in Parking).
int record_event_kind(int type_bits);

// Newest slot of a ring of n times whose time is earlier than start_ms,
// searching back from newest over all slots; -1 when none qualifies.
// Slots with time 0 were never written.
int record_resize_find(const int64_t* times, int n, int newest, int64_t start_ms);

// Whole normal file inside the event's pre-event time (so it is dropped):
// its first channel 0 frame is not earlier than the event's first frame.
int record_file_inside_event(int64_t first_ms, int64_t event_start_ms);

// Bound of the wait for the end of an event flush: the time left to the
// event end (clamped to 0 .. post_max_sec, since the wall clock may have
// moved) plus the margin.
int64_t record_flush_wait_ms(int64_t event_end_sec, int64_t wall_now_sec, int post_max_sec, int margin_ms);

}  // extern "C"
