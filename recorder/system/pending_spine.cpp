// Weak stand-ins for the functions of pending_spine.h. Each prints one
// line the first time it is called and reports a neutral result.
#include "system/pending_spine.h"

#include <cstdio>

#define PENDING_NOTE(name)                                   \
    do {                                                     \
        static bool noted_ = false;                          \
        if (!noted_) {                                       \
            noted_ = true;                                   \
            printf("%s: not built yet\n", name);            \
            fflush(stdout);                                  \
        }                                                    \
    } while (0)

__attribute__((weak)) int create_lanefind_check_thread()
{
    PENDING_NOTE("create_lanefind_check_thread");
    return 0;
}

__attribute__((weak)) int init_play_audio_manager()
{
    PENDING_NOTE("init_play_audio_manager");
    return 1;
}

__attribute__((weak)) int init_overlay_manager()
{
    PENDING_NOTE("init_overlay_manager");
    return 1;
}

