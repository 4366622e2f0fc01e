// The simulated board's video devices, one file each, as the seam opens
// them, and the hand-overs between them inside this "kernel".
#pragma once

#include "dev.h"

#include <cstdint>
#include <memory>

namespace simhw {

std::unique_ptr<BoardDevice> capture_device(int idx);  // /dev/video0..3 (capture.cpp)
std::unique_ptr<BoardDevice> encoder_device();         // /dev/vpu_enc (vpu_enc.cpp)
std::unique_ptr<BoardDevice> manager_device();         // /dev/vpu_mgr (vpu_enc.cpp)
std::unique_ptr<BoardDevice> overlay_device();         // /dev/overlay (overlay.cpp)
std::unique_ptr<BoardDevice> composite_device();       // /dev/composite (overlay.cpp)

// A display stream (2 front, 3 rear) hands one I420 picture of w x h to the
// multiplexer; dw x dh is the stream's format, 0 for the picture's own
// (mux_feed.cpp).
void feed_mux(int dev, const uint8_t* i420, int w, int h, int dw, int dh);

// The display's outputs for the screen's viewers, refreshed at their own
// rates while pictures reach the display (video_layer.cpp).
void display_outputs_refresh();

// The encoder's counters as a node in the board root (vpu_enc.cpp).
void enc_stats_refresh();

}  // namespace simhw
