// Weak stand-ins for functions other modules own (see pending_media.h).
// They read the shared configuration record so the media pipeline can run
// before the owners' modules are merged.
#include "encoder/pending_media.h"

#include "hal/plume/hal_capture.h"
#include "shm_keys.h"

#include <atomic>
#include <cstdio>

#define PENDING_NOTE(name)                                        \
    do {                                                          \
        static std::atomic<bool> said{false};                     \
        if (!said.exchange(true)) printf("%s: not built yet\n", name); \
    } while (0)

extern "C" {

__attribute__((weak)) int EncoderGetResolution(EncoderResolution* size, int index, int pal)
{
    PENDING_NOTE("EncoderGetResolution");
    static const uint16_t table[7][3] = {
        {1920, 1080, 1080}, {1280, 720, 720}, {720, 576, 480}, {720, 288, 240},
        {360, 288, 240},    {800, 480, 480},  {640, 480, 480},
    };
    if (!size || index < 0 || index > 6) return 0;
    size->width = table[index][0];
    size->height = pal ? table[index][1] : table[index][2];
    return 1;
}
__attribute__((weak)) int EncoderGetQuantDefaults(int index, int* init_quant, int* min_quant, int* max_quant)
{
    PENDING_NOTE("EncoderGetQuantDefaults");
    int q = index == 0 ? 24 : index == 1 ? 10 : 20;
    if (init_quant) *init_quant = q;
    if (min_quant) *min_quant = q;
    if (max_quant) *max_quant = 50;
    return 0;
}
__attribute__((weak)) int EncoderIsRunning()
{
    PENDING_NOTE("EncoderIsRunning");
    return 1;
}
__attribute__((weak)) int EncoderVideoIsStreaming()
{
    PENDING_NOTE("EncoderVideoIsStreaming");
    return hal_capture_get_state(0) == 1;
}

__attribute__((weak)) uint32_t get_system_mode()
{
    PENDING_NOTE("get_system_mode");
    return SYSTEM_MODE_NORMAL;
}

}  // extern "C"
