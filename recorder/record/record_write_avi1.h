// Normal recording writer: continuous one-minute AVI files in Driving (and
// Parking in parking mode), cut at the last frame of a group, reopened on a
// clock jump, cut back when an event recording takes over.
#pragma once

#include <cstdint>

#include "fsh.h"
#include "record/record_writer.h"

extern "C" {

constexpr int AVI_RESIZE_SLOTS = 512;

int init_avi1();
int deinit_avi1();
int avi1_open();
int avi1_close();
int avi1_write_frame(FSH* fsh, const uint8_t* entry);
int avi1_is_open();
// Ends the open file at its next group end and goes on in a new one (a
// restart with new parameters); 0 when no file is open.
int avi1_request_cut();

// First channel 0 frame time of the current event file (0 = not yet),
// set by the event writer and consumed by the cut-back.
void avi1_set_event_start(int64_t t_ms);
int64_t avi1_get_event_start();

// Path of the file being written (empty when none); for tests and logs.
int avi1_current_path(char* out, int len);

}  // extern "C"
