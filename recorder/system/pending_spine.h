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
