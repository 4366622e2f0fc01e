// Motion event source: switches the multiplexer's motion detection with the
// system mode and turns rear-channel detections (or a trigger asked for by
// the user interface) into motion events in parking mode.
#pragma once

#include <cstdint>

#include "event/event_manager.h"

extern "C" {

event_info* init_motion_event();
int free_motion_event();
int motion_reset();
int sw_motiondetect_config();
int sw_motiondetect_start();
int sw_motiondetect_stop();
int motion_restart(int on);
int set_parking_motiondetect(int on);
int set_motion_sensitivity(int level);
int init_motion_detect();
int stop_motion_thread();
int set_fcam_motion();
int clear_fcam_motion();
int get_motion_sensitivity();
int motion_event_retrigger(int time);
// The video encoder's own motion detection: start and stop (1), and the
// set-up of every camera's threshold by its recording size and sensitivity
// level; a size without a threshold row leaves that camera out. The number
// of cameras set up.
int hw_motiondetect_start();
int hw_motiondetect_stop();
int hw_motiondetect_config();
// One turn of thread_proc_detect_motion, for tests; the trigger's state.
void motion_detect_turn();
int motion_running();

}  // extern "C"
