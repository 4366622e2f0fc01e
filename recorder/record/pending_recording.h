// Functions of the event sources (G-sensor and motion) that the recording
// modules call. Each has a weak stand-in in pending_recording.cpp; the
// owner's definition replaces it at link time. Delete a declaration here
// as soon as the owner's header is on main.
#pragma once

extern "C" {

int gsensor_event_retrigger(int time);
int motion_event_retrigger(int time);
int gsensor_set_mode(int mode);
int gsensor_reset_trigger();
int set_parking_motiondetect(int on);
int clear_fcam_motion();
int motion_reset();

}  // extern "C"
