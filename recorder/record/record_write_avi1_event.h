// Event recording writer: one AVI file per event (G-sensor or manual in
// Event, motion in Parking), starting with the pre-event frames.
#pragma once

#include <cstdint>

#include "fsh.h"
#include "record/record_write_avi1.h"

extern "C" {

int init_avi1_event();
int deinit_avi1_event();
int avi1_event_open();
int avi1_event_close();
int avi1_event_write_frame(FSH* fsh, const uint8_t* entry);
int avi1_event_is_open();
// Kind of the open event file (1, 2, 4), 0 when none.
int avi1_event_kind();
// 1 once the open event file holds its first channel 0 frame.
int avi1_event_has_first_frame();

}  // extern "C"
