// Requests and argument records of /dev/qm_mux: the module's own interface
// header, so the recorder and the module cannot disagree on a number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qm_mux_abi.h"

constexpr uint32_t MUX_MAP_SIZE = MUX_MMAP_SIZE;  // two 1920x1080x2 buffers
constexpr uint32_t MUX_FRAME_RECORD_SIZE = sizeof(mux_frame);
// The recorder's request for LCD and composite at once; the module does not
// answer it (the request fails and the output mode is only recorded).
constexpr unsigned long IOCTL_SET_MUX_LCD_CVBS_ONOFF = 0x402;
