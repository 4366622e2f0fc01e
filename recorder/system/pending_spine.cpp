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
