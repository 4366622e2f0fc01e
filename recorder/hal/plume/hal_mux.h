// Requests and argument records of /dev/qm_mux as the recorder sends them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned long IOCTL_SET_MUX_LIVE = 0x100;
constexpr unsigned long IOCTL_SET_MUX_DEC = 0x101;
constexpr unsigned long IOCTL_SET_MUX_JPEG = 0x102;
constexpr unsigned long IOCTL_GET_MUX_JPEG_SNAP_DONE = 0x103;
constexpr unsigned long IOCTL_SET_MUX_FPS = 0x104;
constexpr unsigned long IOCTL_SET_MUX_LIVE_SNAP = 0x105;
constexpr unsigned long IOCTL_GET_MUX_LIVE_SNAP_DONE = 0x106;
constexpr unsigned long IOCTL_SET_MUX_JPEG_SNAP = 0x107;
constexpr unsigned long IOCTL_SET_MUX_JPEG_ZOOM = 0x108;
constexpr unsigned long IOCTL_SET_MUX_DISP = 0x200;
constexpr unsigned long IOCTL_SET_MUX_DISP_FULL = 0x201;
constexpr unsigned long IOCTL_SET_MUX_DISP_PIP = 0x202;
constexpr unsigned long IOCTL_SET_MUX_ZOOM = 0x300;
constexpr unsigned long IOCTL_SET_MUX_PAUSE = 0x301;
constexpr unsigned long IOCTL_SET_MUX_ZOOMOUT = 0x302;
constexpr unsigned long IOCTL_SET_MUX_LCD_ONOFF = 0x400;
constexpr unsigned long IOCTL_SET_MUX_CVBS_ONOFF = 0x401;
constexpr unsigned long IOCTL_SET_MUX_LCD_CVBS_ONOFF = 0x402;  // not supported by the module
constexpr unsigned long IOCTL_SET_MUX_DISP_ONOFF = 0x403;
constexpr unsigned long IOCTL_SET_MUX_ROTATE = 0x500;
constexpr unsigned long IOCTL_SET_MUX_CVBS_RES = 0x600;
constexpr unsigned long IOCTL_SET_MUX_LCD_RES = 0x601;
constexpr unsigned long IOCTL_SET_MUX_DEBUG_MSG = 0x800;
constexpr unsigned long IOCTL_SET_MUX_MOTION = 0x900;
constexpr unsigned long IOCTL_SET_MUX_MOTION_CONTROL = 0x901;
constexpr unsigned long IOCTL_GET_MUX_MOTION_DETECT = 0x902;

constexpr uint32_t MUX_MAP_SIZE = 8294400;  // two 1920x1080x2 buffers
constexpr uint32_t MUX_FRAME_RECORD_SIZE = 148;

#pragma pack(push, 1)
struct mux_rect {
    uint16_t x, y, w, h;
};
struct mux_scale_rect {
    mux_rect src;
    mux_rect dst;
};
struct mux_disp {
    uint8_t mode;  // 0 FULL, 1 PIP
    uint8_t ch[2];
    uint8_t pad;
    int32_t pip_x, pip_y, pip_w, pip_h;
};
#pragma pack(pop)

static_assert(sizeof(mux_rect) == 8, "mux_rect is 8 bytes");
static_assert(sizeof(mux_scale_rect) == 16, "mux_scale_rect is 16 bytes");
static_assert(sizeof(mux_disp) == 20 && offsetof(mux_disp, pip_x) == 4, "mux_disp is 20 bytes");
