// Event manager: merges the event sources (G-sensor, motion, the event
// key) into one running event window and starts and ends the event
// recording through the record manager.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "fsh.h"
#include "record/record_event.h"  // get_event_type, get_event_end_time
#include "record/record_rules.h"

extern "C" {

// One event source; times in wall-clock seconds. end_t 1 marks a window
// that has just expired; start_t 1 in the motion record a refused start.
struct event_info {
    int32_t channel;
    int32_t type;
    int32_t start_t;
    int32_t end_t;
};

// The running event.
struct event_window {
    int32_t type;
    int32_t start_t;
    int32_t end_t;
};

struct event_manager_state {
    pthread_t thread;
    int32_t create_result;
    event_window win;
    event_info manual;
    event_info* gsensor;
    event_info* motion;
};

int init_event_manager();
int deinit_event_manager();
int reset_event_manager();
int event_change_mode(int from_mode, int stop);
int event_manager_start_event(event_info* source);
int event_manager_stop_event(event_info* source);
// The running window's type bits and end time as one pair; 0 without the
// manager.
int get_event_window(int32_t* type, int32_t* end_t);
int event_adjust_end_time(int start);
int send_manual_event();
int send_system_reboot(int reboot);
int fill_fsh_sensor_data(FSH* fsh);
// Frame-time check of a frame header against the sources: -1 when no source
// has started, 1 when a source with an end started more than 2 s before the
// frame's seconds, else 0. The result is kept for the getter.
int event_check_frame_time(const FSH* fsh);
int get_event_frame_time_state();
// Plain sends of a code to a mailbox (1); nothing in this system reads them.
int send_ldws_unused_7001();
int send_ldws_unused_7000();
int send_system_unused_207();
int send_system_unused_206();
int send_system_unused_204();
int send_system_unused_205();
// The record manager's voice-recording toggle under the module's lock: 0, or
// -1 at once while the lock is held.
int event_toggle_voice_record();

// The merge and removal rules on a window (no I/O but the log lines).
int event_window_start(event_window* w, event_info* source);
int event_window_stop(event_window* w, const event_info* source, int32_t now);
// Moves a window's and a source's times by delta seconds (the wall clock
// went back); idle times (0) and markers (1) stay.
void event_window_shift(event_window* w, int32_t delta);
void event_info_shift(event_info* e, int32_t delta);

// Source records for the sources that are not built in yet; the G-sensor
// and motion modules attach their own with these.
void event_manager_set_gsensor(event_info* rec);
void event_manager_set_motion(event_info* rec);
// The manager's state, for tests.
event_manager_state* event_manager_get();

}  // extern "C"
