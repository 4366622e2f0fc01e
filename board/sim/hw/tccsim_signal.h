/* The simulated microphone's signal: sample n is known from n alone, so a
 * test can compare what the recorder stored against it bit for bit. */
#ifndef TCCSIM_SIGNAL_H
#define TCCSIM_SIGNAL_H

#include <stdint.h>

static inline int16_t tccsim_signal(uint64_t n)
{
    uint32_t x = (uint32_t)(n * 2654435761u);
    int v = (int)((n * 37) % 2000) - 1000 + (int)((x >> 20) & 0x3FF) - 512;
    return (int16_t)(v * 8);
}

#endif
