// The motion module's start-up calls made by the video encoder start-up.
// Each has a weak stand-in in pending_motion.cpp; the motion module's own
// definitions replace them at link time.
#pragma once

extern "C" {

int sw_motiondetect_stop();
void sw_motiondetect_config();
int init_motion_detect();

}  // extern "C"
