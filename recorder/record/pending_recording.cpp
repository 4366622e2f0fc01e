// Weak stand-ins for the event sources not merged yet. Each says once that
// it is missing; the owner's strong definition replaces it.
#include "record/pending_recording.h"

#include <atomic>
#include <cstdio>

#define WEAK __attribute__((weak))
#define NOT_BUILT()                                  \
    do {                                             \
        static std::atomic<bool> said{false};        \
        if (!said.exchange(true))                    \
            printf("%s: not built yet\n", __func__); \
    } while (0)

extern "C" {

WEAK int gsensor_event_retrigger(int) { NOT_BUILT(); return 0; }
WEAK int motion_event_retrigger(int) { NOT_BUILT(); return 0; }
WEAK int gsensor_set_mode(int mode) { NOT_BUILT(); return mode; }
WEAK int gsensor_reset_trigger() { NOT_BUILT(); return 0; }
WEAK int set_parking_motiondetect(int) { NOT_BUILT(); return 0; }
WEAK int clear_fcam_motion() { NOT_BUILT(); return 0; }
WEAK int motion_reset() { NOT_BUILT(); return 1; }

}  // extern "C"
