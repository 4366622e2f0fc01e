// Functions of other recorder modules that the start-up, the command loop
// and the encoder manager call and that are not built yet. Each has a weak
// stand-in in pending_spine.cpp; the owner's definition replaces it.
#pragma once

#include <cstdint>

#include "event/event_manager.h"
#include "record/record_manager.h"

extern "C" {

// Event sources (G-sensor, motion, GPS).
int set_motion_sensitivity(int level);
int set_fcam_motion();
int set_parking_motiondetect(int on);
int set_gsensor_sensitivity(int level);
int set_gsensor_park_sensitivity(int level);
int request_gps_reopen();

// Playback.
int init_playback();
int playback_play_file(const char* path);
int playback_switch_channel();
int playback_stop();
int get_play_state();
int set_play_state(int state);
int get_play_position();
int playback_seek(int percent);

// Snapshots.
int EncoderSnapshotRequest(int live, int value);

}  // extern "C"
