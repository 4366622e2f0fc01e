// Functions of other recorder modules that the start-up, the command loop
// and the encoder manager call and that are not built yet. Each has a weak
// stand-in in pending_spine.cpp; the owner's definition replaces it.
#pragma once

#include <cstdint>

#include "encoder/encoder_snapshot.h"
#include "event/event_gps.h"
#include "event/event_gsensor.h"
#include "event/event_manager.h"
#include "event/event_motion.h"
#include "playback/playback_manager.h"
#include "record/record_manager.h"

extern "C" {

// Lane warning and its tone player.
int create_lanefind_check_thread();
int init_play_audio_manager();

// Overlay and snapshots.
int init_overlay_manager();

}  // extern "C"
