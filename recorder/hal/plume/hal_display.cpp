// Multiplexer control (layout, zoom, rotation, output modes), the GUI
// layer's blending and the per-frame data handed to the capture drivers.
#include "dev.h"
#include "hal/plume/hal_capture.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>

// Wraps control of the picture multiplexer, the framebuffer's blending and the records sent to the
// capture drivers in small C calls. Multiplexer requests go through one helper on a shared
// descriptor, while overlay and sensor data go to descriptors looked up per capture device. The
// layout setters edit one persistent record and then send it whole, so fields a call leaves alone
// carry over from the previous one. The rear camera type should be recorded before the full-screen
// layouts are chosen, because it decides which channel they show.
#define DISP_FILE "hal/plume/hal_display"

namespace {

// Last layout sent or prepared; hal_display_get_layout hands out its address, so a caller holding
// that pointer sees later changes too.
mux_disp g_layout{};
// Holds the mode last given to hal_display_set_output, which uses it to skip a repeated switch.
int g_output_mode = 255;
int g_front_type = 0;
int g_rear_type = 0;
int g_lcd_w = 0, g_lcd_h = 0;
// Guards the GPS and g-sensor senders. Both only try the lock, so a sample that meets a busy lock
// is dropped with -1 and the caller is not held up.
pthread_mutex_t g_capture_mutex = PTHREAD_MUTEX_INITIALIZER;

long mux(unsigned long req, void* arg) { return board_ioctl(hal_capture_get_mux_fd(), req, arg); }
// The request takes a pointer to a 32-bit value, hence the local copy; it need only live for the
// call.
long mux_int(unsigned long req, int v)
{
    int32_t x = v;
    return mux(req, &x);
}
int block_pal_lines() { return hal_capture_block_pal() ? 576 : 480; }

// Types 0 and 1 put channel 2 first and the rear channel second, types 2 and 3 swap them. Even
// types use mode 1 and odd types mode 0. Another type changes nothing, so the earlier mode and
// channels stay in force. Nothing is sent here; the caller issues the request.
void set_mode_channels(int type, int rear)
{
    switch (type) {
    case 0: g_layout.mode = 1; g_layout.ch[0] = 2; g_layout.ch[1] = (uint8_t)rear; break;
    case 1: g_layout.mode = 0; g_layout.ch[0] = 2; g_layout.ch[1] = (uint8_t)rear; break;
    case 2: g_layout.mode = 1; g_layout.ch[0] = (uint8_t)rear; g_layout.ch[1] = 2; break;
    case 3: g_layout.mode = 0; g_layout.ch[0] = (uint8_t)rear; g_layout.ch[1] = 2; break;
    default: break;
    }
}

// A device that is not open counts as success, and the driver's answer is not reported. The record
// carries the bitmap pointer itself, so the pixels must stay valid during the call.
int send_osd(int dev, unsigned long req, int on, int x, int y, int w, int h, const uint8_t* bitmap)
{
    int fd = hal_capture_get_fd(dev);
    if (fd < 0) return 0;
    CaptureOsdRecord r{on, x, y, w, h, bitmap};
    board_ioctl(fd, req, &r);
    return 0;
}

// Turns a slot number into its own request code; the range check keeps the table index within 0 to
// 3.
int osd_slot(int dev, int on, int slot, int x, int y, int w, int h, const uint8_t* bitmap)
{
    static const unsigned long reqs[4] = {VIDIOC_USER_SET_OSD0, VIDIOC_USER_SET_OSD1, VIDIOC_USER_SET_OSD2,
                                          VIDIOC_USER_SET_OSD3};
    if (slot < 0 || slot > 3) {
        printf("[%s:%d] out of range(%d)\n", DISP_FILE, __LINE__, slot);
        return -1;
    }
    return send_osd(dev, reqs[slot], on, x, y, w, h, bitmap);
}

}  // namespace

extern "C" {

int hal_display_set_onoff(int on)
{
    mux_int(IOCTL_SET_MUX_DISP_ONOFF, on);
    return 0;
}

int hal_display_set_source(int decoder)
{
    mux(decoder == 1 ? IOCTL_SET_MUX_DEC : IOCTL_SET_MUX_LIVE, nullptr);
    return 1;
}

int hal_display_set_fps(int fps)
{
    mux_int(IOCTL_SET_MUX_FPS, fps);
    return 1;
}

int hal_display_set_lcd_res(int w, int h)
{
    mux_rect r{0, 0, (uint16_t)w, (uint16_t)h};
    mux(IOCTL_SET_MUX_LCD_RES, &r);
    return 0;
}

int hal_display_set_rotate(int r)
{
    mux_int(IOCTL_SET_MUX_ROTATE, r);
    return 0;
}

int hal_display_set_lcd_onoff(int on)
{
    mux_int(IOCTL_SET_MUX_LCD_ONOFF, on);
    return 0;
}

int hal_display_set_cvbs_res(int pal)
{
    printf(">>>>>[%s:%d] CVBS :%s\n", DISP_FILE, __LINE__, pal ? "PAL" : "NTSC");
    mux_rect r{0, 0, 720, (uint16_t)(pal == 1 ? 576 : 480)};
    mux(IOCTL_SET_MUX_CVBS_RES, &r);
    return 0;
}

int hal_display_pause(int)
{
    mux_int(IOCTL_SET_MUX_PAUSE, 1);
    return 1;
}

int hal_display_resume(int)
{
    mux_int(IOCTL_SET_MUX_PAUSE, 0);
    return 1;
}

// An all-zero pair of rectangles is what this code sends to end zooming.
int hal_display_zoom_off()
{
    mux_scale_rect r{};
    return (int)mux(IOCTL_SET_MUX_ZOOM, &r);
}

int hal_display_zoom_preset()
{
    // The first rectangle is centred in a 480x272 picture, since 34 + 412 + 34 = 480 and 19 + 234
    // + 19 = 272; the second covers that whole area.
    mux_scale_rect r{{34, 19, 412, 234}, {0, 0, 480, 272}};
    return (int)mux(IOCTL_SET_MUX_ZOOM, &r);
}

int hal_display_set_zoom(int sx, int sy, int sw, int sh, int dx, int dy, int dw, int dh)
{
    mux_scale_rect r{{(uint16_t)sx, (uint16_t)sy, (uint16_t)sw, (uint16_t)sh},
                     {(uint16_t)dx, (uint16_t)dy, (uint16_t)dw, (uint16_t)dh}};
    mux(IOCTL_SET_MUX_ZOOM, &r);
    return 0;
}

// Places the second picture in the lower right corner. For the small screen 320 + 160 = 480 and
// 152 + 120 = 272; for the big one the window is a quarter of a 720-wide frame, so with 576 lines
// it sits at 360,288 and measures 360x288.
int hal_display_set_layout(int big, int type)
{
    set_mode_channels(type, 3);
    if (big == 0) {
        g_layout.x = 320;
        g_layout.y = 152;
        g_layout.w = 160;
        g_layout.h = 120;
    } else {
        int h = block_pal_lines() / 2;
        g_layout.x = 360;
        g_layout.y = h;
        g_layout.w = 360;
        g_layout.h = h;
    }
    mux(IOCTL_SET_MUX_DISP, &g_layout);
    return 0;
}

int hal_display_set_layout_full(int skip, int type, const mux_rect* rect)
{
    // The channels are updated even when skip is set or rect is null, so such a call prepares the
    // record without sending it. The rear picture comes from channel 1 for a TVP5150 and from
    // channel 3 otherwise.
    set_mode_channels(type, g_rear_type == DEV_CAMERA_TVP5150 ? 1 : 3);
    if (skip || !rect) return 0;
    // Width comes from the capture block and height from rect; the window is the lower right
    // quarter of the two.
    int W = hal_capture_block_width(2);
    g_layout.x = W / 2;
    g_layout.y = rect->h / 2;
    g_layout.w = W / 2;
    g_layout.h = rect->h / 2;
    mux(IOCTL_SET_MUX_DISP, &g_layout);
    // Copied because the request helper takes a non-const pointer.
    mux_rect r = *rect;
    mux(IOCTL_SET_MUX_DISP_FULL, &r);
    return 0;
}

// A non-zero target ignores w and h and uses a 720-wide frame with the current PAL or NTSC line
// count; only target 1 also sends the full-screen rectangle. Target 0 derives both from w and h,
// so 480x272 gives a 240x136 window at 240,136.
int hal_display_set_layout_size(int target, int type, int w, int h)
{
    set_mode_channels(type, g_rear_type == DEV_CAMERA_TVP5150 ? 1 : 3);
    if (target) {
        int lines = block_pal_lines();
        g_layout.x = 360;
        g_layout.y = lines / 2;
        g_layout.w = 360;
        g_layout.h = lines / 2;
        mux(IOCTL_SET_MUX_DISP, &g_layout);
        if (target == 1) {
            mux_rect r{0, 0, 720, (uint16_t)lines};
            mux(IOCTL_SET_MUX_DISP_FULL, &r);
        }
        return 0;
    }
    g_layout.x = w / 2;
    g_layout.y = h / 2;
    g_layout.w = w / 2;
    g_layout.h = h / 2;
    mux(IOCTL_SET_MUX_DISP, &g_layout);
    mux_rect r{0, 0, (uint16_t)w, (uint16_t)h};
    mux(IOCTL_SET_MUX_DISP_FULL, &r);
    return 0;
}

const mux_disp* hal_display_get_layout() { return &g_layout; }

// Shuts the other output down before enabling the requested one, and returns early if that output
// is already active. Calling it again with mode 2 sends its request again.
int hal_display_set_output(int mode)
{
    if (mode == DISPLAY_MODE_LCD_ON) {
        if (g_output_mode == DISPLAY_MODE_LCD_ON) {
            printf(">>>>>>>>>>>> alreday set : DISPLAY_MODE_LCD_ON <<<<<<<<<\n");
            return 0;
        }
        hal_display_cvbs_end();
        hal_display_lcd_vsync(1);
        mux_int(IOCTL_SET_MUX_LCD_ONOFF, 1);
    } else if (mode == DISPLAY_MODE_CVBS_ON) {
        if (g_output_mode == DISPLAY_MODE_CVBS_ON) {
            printf(">>>>>>>>>>>> alreday set : DISPLAY_MODE_CVBS_ON <<<<<<<<<\n");
            return 0;
        }
        hal_display_lcd_vsync(0);
        hal_display_cvbs_start();
        mux_int(IOCTL_SET_MUX_CVBS_ONOFF, 1);
    } else if (mode == 2) {
        mux_int(IOCTL_SET_MUX_LCD_CVBS_ONOFF, 1);
    }
    // Recorded whatever the request answered, and also for a mode that matches no branch.
    g_output_mode = mode;
    return 0;
}

int hal_display_get_output() { return g_output_mode; }

// Either pointer may be null if the caller wants just one dimension; the sizes are kept in the
// globals as well.
int hal_display_get_lcd_size(int* w, int* h)
{
    hal_capture_lcd_size(&g_lcd_w, &g_lcd_h);
    printf(">>>>> LCDC : width(%d) x height(%d) <<<<<\n", g_lcd_w, g_lcd_h);
    if (w) *w = g_lcd_w;
    if (h) *h = g_lcd_h;
    return 0;
}

// Sets the rectangles for the next JPEG capture, so it must come before the capture is triggered.
// A null rect sends an all-zero record, which also replaces any earlier rectangles.
int hal_capture_set_jpeg_snap(const mux_scale_rect* rect)
{
    mux_scale_rect r = rect ? *rect : mux_scale_rect{};
    mux(IOCTL_SET_MUX_JPEG_SNAP, &r);
    return 0;
}

int hal_capture_get_motion()
{
    // Starts at 0 so that a request that writes nothing reads as 0.
    int32_t v = 0;
    mux(IOCTL_GET_MUX_MOTION_DETECT, &v);
    return v;
}

int hal_capture_set_motion_control(const void* ctl)
{
    if (!ctl) return -1;
    mux(IOCTL_SET_MUX_MOTION_CONTROL, const_cast<void*>(ctl));
    return 0;
}

int hal_capture_set_motion_param(const void* p)
{
    if (!p) return -1;
    mux(IOCTL_SET_MUX_MOTION, const_cast<void*>(p));
    return 0;
}

// Blending belongs to the framebuffer, so this and the next two calls need its descriptor open and
// return -1 otherwise.
int hal_display_alphablend_set_level(int level)
{
    int fd = hal_capture_get_fb_fd();
    if (fd < 0) {
        printf("[%s:%s] not opened fb_fd0 fd\n", DISP_FILE, "hal_display_alphablend_set_level");
        return -1;
    }
    int32_t v = level;
    board_ioctl(fd, FB_SET_ALPHA_LEVEL, &v);
    return 0;
}

int hal_display_alphablend_set_onoff(int on)
{
    int fd = hal_capture_get_fb_fd();
    if (fd < 0) {
        printf("[%s:%s] not opened fb_fd0 fd\n", DISP_FILE, "hal_display_alphablend_set_onoff");
        return -1;
    }
    int32_t v = on;
    board_ioctl(fd, FB_SET_ALPHA_ONOFF, &v);
    return 0;
}

int hal_display_alphablend_set_colorkey(int r, int g, int b)
{
    int fd = hal_capture_get_fb_fd();
    if (fd < 0) {
        printf("[%s:%s] not opened fb_fd0 fd\n", DISP_FILE, "hal_display_alphablend_set_colorkey");
        return -1;
    }
    printf("[%s:%d] red:0x%x, green:0x%x, blue:0x%x\n", DISP_FILE, __LINE__, r, g, b);
    // The driver gets three 32-bit values in the order red, green, blue.
    int32_t key[3] = {r, g, b};
    board_ioctl(fd, FB_SET_COLORKEY, key);
    return 0;
}

// Packs one fix and sends the same record to capture devices 0 and 1, skipping one that is not
// open. Returns -1 for a null fix or a busy lock; driver errors are not reported.
int hal_capture_set_gps(const gps_capture_data* gps)
{
    if (!gps) return -1;
    if (pthread_mutex_trylock(&g_capture_mutex) != 0) return -1;
    CaptureGpsRecord rec{};
    // Latitude direction takes bits 0 and 1, longitude direction bits 2 and 3; for example 1 and 2
    // pack to 1 | 8 = 9. The masks stop a larger value from spilling into the neighbouring field.
    rec.dirs = (uint16_t)((gps->dir_lati & 3) | ((gps->dir_long & 3) << 2));
    rec.speed = gps->speed;
    rec.lati = gps->lati;
    rec.longi = gps->longi;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_hour = gps->hour;
    tm.tm_min = gps->minute;
    tm.tm_sec = gps->second;
    tm.tm_mday = gps->day;
    // struct tm counts months from 0 and years from 1900, and the fix holds years since 2000:
    // month 3 of year 24 becomes 2 and 124, which is March 2024.
    tm.tm_mon = gps->month - 1;
    tm.tm_year = gps->year + 100;
    rec.time = (int32_t)timegm(&tm);  // the fix time is UTC, whatever the zone
    CaptureDataBlock blk{1, (int32_t)sizeof rec, &rec};
    for (int dev = 0; dev < 2; dev++) {
        int fd = hal_capture_get_fd(dev);
        if (fd >= 0) board_ioctl(fd, VIDIOC_USER_SET_GPS, &blk);
    }
    pthread_mutex_unlock(&g_capture_mutex);
    return 0;
}

int hal_capture_set_gsensor(float x, float y, float z)
{
    if (pthread_mutex_trylock(&g_capture_mutex) != 0) return -1;
    CaptureGsensorRecord rec{x, y, z};
    CaptureDataBlock blk{1, (int32_t)sizeof rec, &rec};
    for (int dev = 0; dev < 2; dev++) {
        int fd = hal_capture_get_fd(dev);
        if (fd >= 0) board_ioctl(fd, VIDIOC_USER_SET_GSENSOR, &blk);
    }
    pthread_mutex_unlock(&g_capture_mutex);
    return 0;
}

// The four named overlay calls differ only in device index: 0 front, 1 rear, 2 front sub and 3
// rear sub.
int hal_capture_set_osd_front(int on, int slot, int x, int y, int w, int h, const uint8_t* bitmap)
{
    return osd_slot(0, on, slot, x, y, w, h, bitmap);
}
int hal_capture_set_osd_rear(int on, int slot, int x, int y, int w, int h, const uint8_t* bitmap)
{
    return osd_slot(1, on, slot, x, y, w, h, bitmap);
}
int hal_capture_set_osd_front_sub(int on, int slot, int x, int y, int w, int h, const uint8_t* bitmap)
{
    return osd_slot(2, on, slot, x, y, w, h, bitmap);
}
int hal_capture_set_osd_rear_sub(int on, int slot, int x, int y, int w, int h, const uint8_t* bitmap)
{
    return osd_slot(3, on, slot, x, y, w, h, bitmap);
}
// Always uses overlay slot 0, for callers that know the device index.
int hal_capture_set_osd_dev(int dev, int on, int x, int y, int w, int h, const uint8_t* bitmap)
{
    send_osd(dev, VIDIOC_USER_SET_OSD0, on, x, y, w, h, bitmap);
    return 0;
}

int hal_capture_set_debug(int on)
{
    for (int dev = 0; dev < CAPTURE_DEVICES; dev++) {
        int32_t v = on;
        board_ioctl(hal_capture_get_fd(dev), VIDIOC_USER_SET_DEBUG, &v);
        printf("[%s:%d][..... capture debug message[%d] : %s .....\n", DISP_FILE, __LINE__, dev,
               v == 1 ? "ON" : "OFF");
    }
    return 0;
}

int hal_capture_user_d1()
{
    int32_t v = 0;
    board_ioctl(hal_capture_get_fd(0), VIDIOC_USER_D1, &v);
    return 0;
}

int hal_capture_user_db()
{
    int32_t v = 0;
    board_ioctl(hal_capture_get_fd(0), VIDIOC_USER_DB, &v);
    return 0;
}

// Returns the value the driver writes back, or 0 if it writes none; -1 means the index is out of
// range.
int hal_capture_user_d8(int dev)
{
    if (dev < 0 || dev >= CAPTURE_DEVICES) return -1;
    int32_t v = 0;
    board_ioctl(hal_capture_get_fd(dev), VIDIOC_USER_D8, &v);
    return v;
}

// The rear type steers the choice between channels 1 and 3 in the full-screen layouts; the front
// type is only stored and returned here.
int hal_capture_set_sensor_types(int front, int rear)
{
    g_front_type = front;
    g_rear_type = rear;
    return 0;
}
int hal_capture_get_front_type() { return g_front_type; }
int hal_capture_get_rear_type() { return g_rear_type; }

}  // extern "C"

