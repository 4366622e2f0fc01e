// The running event window as the recording sees it. The event manager,
// a layer above, keeps the window and registers its reader when it starts;
// without a reader the window reads empty (type 0, end 0).
#pragma once

#include <cstdint>

extern "C" {

// Fills type and end_t (either may be null) as one pair; returns 1 when the
// window exists.
typedef int (*record_event_window_reader)(int32_t* type, int32_t* end_t);
void record_set_event_window_reader(record_event_window_reader reader);

int get_event_type();
int get_event_end_time();

// Starts the event of the source in type (QM_EVENT_TYPE_* bits) again at
// time (seconds), after a clock jump ended its file; the event layer
// registers the restart with its sources. Returns 0 without one.
typedef int (*record_event_retrigger_fn)(int type, int time);
void record_set_event_retrigger(record_event_retrigger_fn retrigger);
int record_event_retrigger(int type, int time);

}  // extern "C"
