// Functions of other recorder modules that the media pipeline calls and
// that are not built yet. Each has a weak stand-in in pending_media.cpp;
// the owner's definition replaces it when the modules meet.
#pragma once

#include <cstdint>

extern "C" {

// Record manager.
uint32_t get_system_mode();

}  // extern "C"
