// Test access to the simulated decoder: a tap sees every decoded picture
// (planar 4:2:0, w x h) before it goes to the multiplexer.
#pragma once

#include <cstdint>

using VpuDecTap = void (*)(const uint8_t* yuv420, int w, int h);
extern "C" void board_sim_vpu_dec_set_tap(VpuDecTap tap);
extern "C" unsigned long long board_sim_vpu_dec_pictures();
