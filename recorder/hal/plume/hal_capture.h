// Capture devices, display outputs and the recorder's control of the
// video multiplexer: the capture-device table, capture init and streams,
// layout, zoom and output modes, the GUI layer's blending, and the GPS,
// G-sensor and overlay hand-over to the capture drivers.
#pragma once

#include "gps_capture.h"
#include "hal/plume/hal_encoder.h"
#include "hal/plume/hal_mux.h"
#include "plume_video.h"
#include "core/devinfo.h"

#include <cstdint>
#include <linux/videodev2.h>

constexpr int CAPTURE_DEVICES = 4;
constexpr int CAPTURE_BLOCK_SIZE = 512;
// Records of the application parameter table read at capture init.
constexpr int CAPTURE_STREAMS = 4;
constexpr int DISPLAY_MODE_LCD_ON = 0;
constexpr int DISPLAY_MODE_CVBS_ON = 1;

struct hal_capture_dev {
    int32_t fd;
    int32_t width, height;
    int32_t state;  // 0 idle, 1 streaming, 2 stopped
    struct v4l2_format fmt;
    struct v4l2_requestbuffers req;
    int32_t fb_fd;
    int32_t overlay_fd;
    OverlayPosition overlay_pos;
    int32_t index;
    int32_t viqe_fd;
    int32_t composite_fd;
    int32_t mux_fd;
};

extern "C" {

// Capture devices (table, init, streams, probes). streams: the four
// records of the application parameter table (null keeps the last ones);
// the rest of the 512-byte configuration block stays zero.
int hal_capture_init(int count, const EncoderStreamParam* streams);
int hal_capture_start(int dev);
int hal_capture_stop(int dev);
int hal_capture_stop_all();
int hal_capture_close_all();
int hal_capture_set_camera_frame(int dev, int cw, int ch, int ow, int oh);
int hal_capture_isconnected_camera(int dev, int* w, int* h);
int hal_capture_get_state(int dev);
int hal_capture_get_fd(int dev);
int hal_capture_get_mux_fd();
uint8_t* hal_capture_get_mux_map();
int hal_capture_get_fb_fd();
// From the capture configuration block: the PAL flag and stream n's width.
int hal_capture_block_pal();
int hal_capture_block_width(int n);
// The LCD size read at capture init.
int hal_capture_lcd_size(int* w, int* h);

// Display outputs on record 0.
int hal_display_lcd_vsync(int on);
int hal_display_read_lcd_resolution();
int hal_display_cvbs_init(int unused, int pal);
int hal_display_cvbs_start();
int hal_display_cvbs_end();

// Multiplexer control.
int hal_display_set_onoff(int on);
int hal_display_set_source(int decoder);
int hal_display_set_fps(int fps);
int hal_display_set_lcd_res(int w, int h);
int hal_display_set_rotate(int r);
int hal_display_set_lcd_onoff(int on);
int hal_display_set_cvbs_res(int pal);
int hal_display_pause(int ch);
int hal_display_resume(int ch);
int hal_display_zoom_off();
int hal_display_zoom_preset();
int hal_display_set_zoom(int sx, int sy, int sw, int sh, int dx, int dy, int dw, int dh);
int hal_display_set_layout(int big, int type);
int hal_display_set_layout_full(int skip, int type, const mux_rect* rect);
int hal_display_set_layout_size(int target, int type, int w, int h);
int hal_display_set_output(int mode);
int hal_display_get_output();
int hal_display_get_lcd_size(int* w, int* h);
const mux_disp* hal_display_get_layout();
int hal_capture_set_jpeg_snap(const mux_scale_rect* rect);
int hal_capture_get_motion();
int hal_capture_set_motion_control(const void* ctl);
int hal_capture_set_motion_param(const void* p);

// GUI layer blending on /dev/fb0.
int hal_display_alphablend_set_level(int level);
int hal_display_alphablend_set_onoff(int on);
int hal_display_alphablend_set_colorkey(int r, int g, int b);

// Hand-over to the capture drivers.
int hal_capture_set_gps(const gps_capture_data* gps);
int hal_capture_set_gsensor(float x, float y, float z);
int hal_capture_set_osd_front(int on, int slot, int x, int y, int w, int h, const uint8_t* bitmap);
int hal_capture_set_osd_rear(int on, int slot, int x, int y, int w, int h, const uint8_t* bitmap);
int hal_capture_set_osd_front_sub(int on, int slot, int x, int y, int w, int h, const uint8_t* bitmap);
int hal_capture_set_osd_rear_sub(int on, int slot, int x, int y, int w, int h, const uint8_t* bitmap);
int hal_capture_set_osd_dev(int dev, int on, int x, int y, int w, int h, const uint8_t* bitmap);
int hal_capture_set_debug(int on);
int hal_capture_user_d1();
int hal_capture_user_db();
int hal_capture_user_d8(int dev);
int hal_capture_set_sensor_types(int front, int rear);
int hal_capture_get_front_type();
int hal_capture_get_rear_type();

}  // extern "C"
