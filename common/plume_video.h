// Private requests and records of the platform's capture, frame-buffer,
// overlay and composite drivers, as the recorder uses them. The records
// cross into the drivers, so they are fixed-width and checked here.
#pragma once

#include <cstddef>
#include <cstdint>

// Capture driver (/dev/video0..3), beside the standard V4L2 requests.
constexpr unsigned long VIDIOC_USER_JPEG_CAPTURE = 0xC00456C1;
constexpr unsigned long VIDIOC_USER_SET_OSD0 = 0xC01856CA;
constexpr unsigned long VIDIOC_USER_SET_GPS = 0xC00C56CB;
constexpr unsigned long VIDIOC_USER_SET_GSENSOR = 0xC00C56CC;
constexpr unsigned long VIDIOC_USER_SET_CAMERA_FRAME = 0xC00856CF;
constexpr unsigned long VIDIOC_USER_SET_DEBUG = 0xC00456D0;
constexpr unsigned long VIDIOC_USER_D1 = 0xC00456D1;
constexpr unsigned long VIDIOC_USER_SET_OSD1 = 0xC01856D3;
constexpr unsigned long VIDIOC_USER_SET_OSD2 = 0xC01856D5;
constexpr unsigned long VIDIOC_USER_SET_OSD3 = 0xC01856D7;
constexpr unsigned long VIDIOC_USER_D8 = 0xC00456D8;
constexpr unsigned long VIDIOC_USER_DB = 0xC00456DB;

// Frame buffer (/dev/fb0).
constexpr unsigned long FB_SET_COLORKEY = 0x2100;
constexpr unsigned long FB_SET_ALPHA_ONOFF = 0x2101;
constexpr unsigned long FB_SET_ALPHA_LEVEL = 0x2102;
constexpr unsigned long FB_COMPOSITE_MODE = 33;
constexpr unsigned long FB_LCD_VSYNC_ON = 80;
constexpr unsigned long FB_LCD_VSYNC_OFF = 81;
constexpr unsigned long FB_VSYNC_ENABLE = 96;
constexpr unsigned long FB_VSYNC_DISABLE = 97;
// Overlay (/dev/overlay).
constexpr unsigned long OVERLAY_SET_POSITION = 50;
constexpr unsigned long OVERLAY_VSYNC_ON = 60;
// Composite output (/dev/composite).
constexpr unsigned long COMPOSITE_START = 10;
constexpr unsigned long COMPOSITE_SET_IMAGE = 20;
constexpr unsigned long COMPOSITE_END = 30;

#pragma pack(push, 1)
// GPS hand-over: the layout of the FSH's GPS block (bytes 52..71).
struct CaptureGpsRecord {
    uint16_t dirs;  // bits 0-1 dir_lati, 2-3 dir_long
    uint16_t reserved;
    float speed;
    float lati;
    float longi;
    int32_t time;
};
// G-sensor hand-over: the FSH's bytes 40..51.
struct CaptureGsensorRecord {
    float x, y, z;
};
struct CameraFrameRecord {
    uint16_t x, y, w, h;
};
#pragma pack(pop)

// {1 item, its size, its address}
struct CaptureDataBlock {
    int32_t count;
    int32_t size;
    void* data;
};

struct CaptureOsdRecord {
    int32_t on;
    int32_t x, y, w, h;
    const uint8_t* bitmap;  // planar YUV 4:2:0 picture of w x h
};

struct OverlayPosition {
    int32_t x, y, w, h, fmt;
};

struct CompositeImage {
    int32_t word[17];
};

static_assert(sizeof(CaptureGpsRecord) == 20, "GPS hand-over is 20 bytes");
static_assert(offsetof(CaptureGpsRecord, speed) == 4 && offsetof(CaptureGpsRecord, time) == 16, "GPS fields");
static_assert(sizeof(CaptureGsensorRecord) == 12, "G-sensor hand-over is 12 bytes");
static_assert(sizeof(CameraFrameRecord) == 8, "camera frame record is 8 bytes");
static_assert(offsetof(CaptureOsdRecord, bitmap) >= 20, "overlay record: picture address after five words");
static_assert(sizeof(CompositeImage) == 68, "composite image record is 17 words");
