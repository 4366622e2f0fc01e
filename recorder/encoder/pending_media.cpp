// Weak stand-ins for functions other modules own (see pending_media.h).
// They read the shared configuration record so the media pipeline can run
// before the owners' modules are merged.
#include "encoder/pending_media.h"

#include "shm_keys.h"

#include <atomic>
#include <cstdio>

#define PENDING_NOTE(name)                                        \
    do {                                                          \
        static std::atomic<bool> said{false};                     \
        if (!said.exchange(true)) printf("%s: not built yet\n", name); \
    } while (0)

extern "C" {

__attribute__((weak)) uint32_t get_system_mode()
{
    PENDING_NOTE("get_system_mode");
    return SYSTEM_MODE_NORMAL;
}

}  // extern "C"
