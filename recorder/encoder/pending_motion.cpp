// Weak stand-ins for the motion module's start-up calls. Each says once that
// it is missing; the owner's strong definition replaces it.
#include "encoder/pending_motion.h"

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

WEAK int sw_motiondetect_stop() { NOT_BUILT(); return 0; }
WEAK void sw_motiondetect_config() { NOT_BUILT(); }
WEAK int init_motion_detect() { NOT_BUILT(); return 0; }

}  // extern "C"
