// Text overlay: t_overlay_manager renders the time line (date, time and,
// with a GPS fix, speed and lane letters) and the banner (product text,
// then uimain's version and voltage text) with FreeType into small planar
// YUV pictures, and hands them to the capture drivers' on-screen-display
// slots, which blend them into the recorded video.
#pragma once

#include <cstdint>
#include <ctime>

struct SystemConfig;

constexpr int OVERLAY_TIME_W = 600;
constexpr int OVERLAY_BANNER_W = 1000;
constexpr int OVERLAY_H = 42;
constexpr int OVERLAY_TIME_TEXT = 32;
constexpr int OVERLAY_BANNER_TEXT = 64;
#define OVERLAY_FONT "/usr/share/font/DejaVuSans.ttf"
#define OVERLAY_BANNER_PREFIX "VANTO RIX DUO VX-5000 "

extern "C" {

// Starts t_overlay_manager: 1, or the thread-creation error.
int init_overlay_manager();
// Clears the running flag; the thread ends after its current pass.
void deinit_overlay_manager();
// Waits for the thread to end (after deinit_overlay_manager).
int overlay_manager_join();
// Stops the thread (bounded) and frees the state: 1 when it ended.
int overlay_manager_stop();

// Copies a w x h block of a planar YUV 4:2:0 picture (luma, then the two
// chroma planes at half stride) from (sx, sy) to (dx, dy).
void overlay_copy_block(uint8_t* dst, int dst_stride, int dst_height, const uint8_t* src, int src_stride,
                        int src_height, int sx, int sy, int w, int h, int dx, int dy);

// The time line for tm under the configuration's GPS and lane fields.
void overlay_format_time(char* out, int size, const struct tm* tm, const SystemConfig* c);
// The banner with the shared text (null: the product text alone).
void overlay_format_banner(char* out, int size, const char* shared_text);

// Opens the font at path (resolved under the board root) at the overlay's
// size; 1 on success. overlay_draw_text renders text into the luma plane of
// a w x h picture (banner placement when banner); glyphs are clipped to it.
int overlay_font_open(const char* path);
void overlay_font_close();
void overlay_draw_text(uint8_t* picture, int w, int h, const char* text, int banner);

}  // extern "C"
