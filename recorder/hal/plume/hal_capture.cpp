// Capture devices and display outputs: the table of /dev/video0..3, the
// one-time capture init (device 0 also opens fb0, overlay, composite and
// the multiplexer, whose buffers are mapped once), stream start and stop,
// the camera probes and the LCD and composite controls.
#include "hal/plume/hal_capture.h"

#include "dev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

// Opens the four video nodes, negotiates frame format and buffers through V4L2, and switches the
// LCD and composite outputs. hal_capture_init copies the caller's stream records into g_block and,
// on its first full pass only, opens the devices and sets up the displays; hal_capture_start later
// takes its frame size from g_block. The state field of a g_dev record decides whether a stop
// request reaches the driver. The display functions work on the descriptors of record 0, so that
// device has to be opened first. A device node that fails to open ends the process instead of
// returning an error.
#define CAP_FILE "hal/plume/hal_capture"

namespace {

hal_capture_dev g_dev[CAPTURE_DEVICES];
// Every descriptor starts closed (-1), not 0, so nothing is sent to
// descriptor 0 before capture init.
struct ClosedAtLoad {
    ClosedAtLoad()
    {
        // g_dev has static storage and is already zeroed, so state and index are 0 here and only
        // the descriptors need a value.
        for (auto& d : g_dev) d.fd = d.fb_fd = d.overlay_fd = d.viqe_fd = d.composite_fd = d.mux_fd = -1;
    }
} g_closed_at_load;
// Raw configuration bytes, read by offset: the PAL flag is an int32_t at 12, and stream n has its
// 16-bit width at 32 + 64 * n and its height two bytes later.
uint8_t g_block[CAPTURE_BLOCK_SIZE];
int g_count = 0;
// The multiplexer descriptor and its mapping outlive hal_capture_close_all, because close_device
// does not touch them.
int g_mux_fd = -1;
uint8_t* g_mux_map = nullptr;
bool g_mux_mapped = false;
bool g_init_done = false;
// Norm chosen by the last hal_display_cvbs_init, 1 for PAL and 0 otherwise; cvbs_switch reuses it
// for later switching.
int g_cvbs_pal = 0;
int g_lcd_w = 0, g_lcd_h = 0;  // kept apart from record 0's capture size
CompositeImage g_composite;

// Only the exact value 1 counts as PAL. The memcpy reads the integer from the byte array without
// alignment or aliasing trouble.
int block_pal() { int32_t v; memcpy(&v, g_block + 12, 4); return v == 1; }
// For n = 2 the width comes from bytes 160 and 161 and the height from 162 and 163. There is no
// range check, so callers must pass an n from 0 to 3.
void block_size(int n, int* w, int* h)
{
    uint16_t a, b;
    memcpy(&a, g_block + 32 + 64 * n, 2);
    memcpy(&b, g_block + 34 + 64 * n, 2);
    *w = a;
    *h = b;
}

void reset_record(hal_capture_dev* d, int n)
{
    memset(d, 0, sizeof *d);
    // The memset has just turned the descriptors into 0, which is a valid descriptor number, so
    // they are put back to -1.
    d->fd = d->fb_fd = d->overlay_fd = d->viqe_fd = d->composite_fd = d->mux_fd = -1;
    block_size(n, &d->width, &d->height);
    d->index = n;
}

[[noreturn]] void die() { exit(1); }

// Relies on reset_record having set index, since index 0 alone goes on to open the display and
// multiplexer nodes. A return means that all the required opens succeeded; there is no status to
// check.
void open_device(hal_capture_dev* d, const char* path)
{
    d->fd = board_open(path, O_RDWR);
    if (d->fd < 0) {
        printf("[%s:%d] ERROR ::  CAMERA Driver Open : fd[%d]\n", "open_device", __LINE__, d->fd);
        die();
    }
    if (d->index != 0) return;
    d->fb_fd = board_open("/dev/fb0", O_RDWR);
    if (d->fb_fd < 0) {
        printf("[%s:%d] ERROR ::  LCD Driver Open : fd[%d]\n", "open_device", __LINE__, d->fb_fd);
        die();
    }
    d->overlay_fd = board_open("/dev/overlay", O_RDWR);
    if (d->overlay_fd < 0) {
        printf("[%s:%d] ERROR ::  Overlay Driver Open : fd[%d]\n", "open_device", __LINE__, d->overlay_fd);
        die();
    }
    d->composite_fd = board_open("/dev/composite", O_RDWR);
    if (d->composite_fd < 0) {
        printf("ERROR ::  COMPOSITE Driver Open : fd[%d]\n", d->composite_fd);
        printf("ERROR : %s\n", strerror(errno));
        die();
    }
    d->mux_fd = board_open("/dev/qm_mux", O_RDWR);
    if (d->mux_fd < 0) {
        printf("ERROR ::  QM_MUX Driver Open : device path=%s, fd[%d]\n", "/dev/qm_mux", d->mux_fd);
        printf("ERROR : %s\n", strerror(errno));
        die();
    }
    // The mapping is made once and shared through g_mux_map. Both MAP_FAILED and null are treated
    // as failure, so g_mux_mapped implies a usable pointer.
    if (g_mux_fd < 0) {
        g_mux_fd = d->mux_fd;
        void* p = board_mmap(nullptr, MUX_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, g_mux_fd, 0);
        if (p == MAP_FAILED || !p) {
            printf("[%s:%d] snapshot mmap failed\n", CAP_FILE, __LINE__);
            die();
        }
        g_mux_map = static_cast<uint8_t*>(p);
        g_mux_mapped = true;
        printf("[%s:%d] snapshot mmap ok, size:%d\n", CAP_FILE, __LINE__, (int)MUX_MAP_SIZE);
    }
}

void close_device(hal_capture_dev* d)
{
    // Takes the descriptor by reference so that it can store -1 after closing; a second
    // close_device on the same record then does nothing.
    auto close_one = [](int32_t& fd, const char* what, int id) {
        if (fd < 0) return;
        printf(">>>>> app[%s:%d] ID:%d close %s fd(%d)\n", CAP_FILE, __LINE__, id, what, fd);
        board_close(fd);
        fd = -1;
    };
    if (d->fd >= 0) {
        printf(">>>>> [%s:%d] ID:%d close capture fd(%d)\n", CAP_FILE, __LINE__, d->index, d->fd);
        board_close(d->fd);
        d->fd = -1;
    }
    if (d->index == 0) {
        close_one(d->fb_fd, "LDC", d->index);
        close_one(d->overlay_fd, "overlay", d->index);
        close_one(d->viqe_fd, "VIQE", d->index);
        close_one(d->composite_fd, "composite", d->index);
    }
}

// Acts only on a streaming record, so repeated stops and stops before any start are harmless. The
// state becomes 2 only after the driver has accepted the request; a refusal ends the process.
void v4l2_stream_off(hal_capture_dev* d)
{
    if (d->state != 1) return;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (board_ioctl(d->fd, VIDIOC_STREAMOFF, &type) < 0) {
        printf(">>>>> [%s:%d] ERROR :: Can't VIDIOC_STREAMOFF\n", CAP_FILE, __LINE__);
        die();
    }
    d->state = 2;
}

bool valid_dev(int dev) { return dev >= 0 && dev < CAPTURE_DEVICES; }

// Every mapped buffer goes through the same request (query, then queue).
bool for_each_buffer(hal_capture_dev* d, unsigned long request, const char* what)
{
    // Runs up to the count left in req by VIDIOC_REQBUFS, which is the number the driver granted
    // and may differ from the number requested. The first failing buffer ends the loop.
    for (uint32_t i = 0; i < d->req.count; i++) {
        struct v4l2_buffer b;
        memset(&b, 0, sizeof b);
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (board_ioctl(d->fd, request, &b) < 0) {
            printf(">>>>> [%s:%d] %s\n", CAP_FILE, __LINE__, what);
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

int hal_capture_init(int count, const EncoderStreamParam* streams)
{
    static_assert(CAPTURE_STREAMS * sizeof(EncoderStreamParam) <= CAPTURE_BLOCK_SIZE, "streams fit the block");
    // The copy below comes before the g_init_done test, so a later call can still change the
    // stream sizes; they take effect at the next hal_capture_start. A null table keeps the
    // previous sizes.
    g_count = count;
    // The caller's table holds the stream records only, not a whole block.
    if (streams) memcpy(g_block, streams, CAPTURE_STREAMS * sizeof(EncoderStreamParam));
    if (g_init_done) return 0;
    for (int n = 0; n < 2; n++) {
        // Opens the nodes in the order 0, 2, 1, 3. Device 0 comes first and brings the display
        // descriptors with it.
        for (int k : {n, n + 2}) {
            char path[32];
            snprintf(path, sizeof path, "/dev/video%d", k);
            reset_record(&g_dev[k], k);
            open_device(&g_dev[k], path);
            printf(">>>>> app(capture init) : idx:%d, width:%d, height:%d\n", k, g_dev[k].width, g_dev[k].height);
        }
    }
    // These three calls need the frame buffer, overlay and composite descriptors of record 0, so
    // they must follow the loop. Their results do not affect the return value.
    hal_display_read_lcd_resolution();
    hal_display_cvbs_init(0, block_pal());
    hal_display_lcd_vsync(0);
    g_init_done = true;
    return 0;
}

// Follows the V4L2 order: set the format, request buffers, query them, queue them, then start the
// stream. Buffers are requested after the format because their size depends on it. A refused
// format, query or queue returns -1, while a failed or empty buffer request ends the process.
int hal_capture_start(int dev)
{
    if (!valid_dev(dev) || g_dev[dev].fd < 0) return -1;
    hal_capture_dev* d = &g_dev[dev];
    int w, h;
    // The size is read again from g_block rather than kept from init, so stream records passed in
    // since then are used.
    block_size(d->index, &w, &h);
    d->width = w;
    d->height = h;
    memset(&d->fmt, 0, sizeof d->fmt);
    d->fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    d->fmt.fmt.pix.width = (uint32_t)w;
    d->fmt.fmt.pix.height = (uint32_t)h;
    d->fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;
    d->fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
    // YVU420 takes 12 bits per pixel: a full luma plane and two quarter-size chroma planes. For
    // 1920x1080 this gives 3 * 1920 * 1080 / 2 = 3110400 bytes.
    d->fmt.fmt.pix.sizeimage = (uint32_t)(3 * w * h / 2);
    if (board_ioctl(d->fd, VIDIOC_S_FMT, &d->fmt) < 0) {
        printf(">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_S_FMT failed!\n", CAP_FILE, __LINE__);
        return -1;
    }
    // VIDIOC_S_FMT may adjust the format in place, so this prints what the driver settled on,
    // while d->width and d->height keep the requested size.
    printf(">>>>> [%s:%d] VIDIOC_S_FMT: get self[%d]->vid_fmt.fmt.pix info, %d x %d\n", CAP_FILE, __LINE__, dev,
           d->fmt.fmt.pix.width, d->fmt.fmt.pix.height);
    memset(&d->req, 0, sizeof d->req);
    d->req.count = d->state == 3 ? 1 : 14;
    d->req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    d->req.memory = V4L2_MEMORY_MMAP;
    if (board_ioctl(d->fd, VIDIOC_REQBUFS, &d->req) < 0) {
        printf(" ERROR :: cam ioctl() in function VIDIOC_REQBUFS failed!\n");
        die();
    }
    if (d->req.count == 0) {
        printf("ERROR :: Insufficient buffer memory on camera\n");
        die();
    }
    printf(">>>>> [%s:%d] ID(%d) Buffer Count : %d \n", CAP_FILE, __LINE__, dev, d->req.count);
    printf(">>>>> app[%s:%d]end \n", CAP_FILE, __LINE__);
    if (!for_each_buffer(d, VIDIOC_QUERYBUF, "ERROR :: cam ioctl() in function VIDIOC_QUERYBUF failed!")) return -1;
    if (!for_each_buffer(d, VIDIOC_QBUF, "VIDIOC_QBUF")) return -1;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (board_ioctl(d->fd, VIDIOC_STREAMON, &type) < 0) {
        printf(">>>>> [%s:%d] ERROR :: Can't VIDIOC_STREAMON\n", CAP_FILE, __LINE__);
    } else {
        // Marked as streaming only on success, so v4l2_stream_off sends no VIDIOC_STREAMOFF for a
        // stream that did not start.
        d->state = 1;
    }
    printf("[ %s:%d][capture start:%d, %dx%d]\n", CAP_FILE, __LINE__, dev, w, h);
    return 0;
}

int hal_capture_stop(int dev)
{
    if (!valid_dev(dev)) return -1;
    v4l2_stream_off(&g_dev[dev]);
    return 0;
}

int hal_capture_stop_all()
{
    for (auto& d : g_dev) v4l2_stream_off(&d);
    return 0;
}

int hal_capture_close_all()
{
    // Streams are stopped while their descriptors are still open, since VIDIOC_STREAMOFF goes
    // through d.fd.
    hal_capture_stop_all();
    for (auto& d : g_dev) close_device(&d);
    return 0;
}

int hal_capture_set_camera_frame(int dev, int cw, int ch, int ow, int oh)
{
    if (!valid_dev(dev)) return -1;
    // Centres an ow by oh window in a cw by ch frame. With 1920x1080 and 1280x720 the offsets are
    // (1920 - 1280) / 2 = 320 and (1080 - 720) / 2 = 180. The window must not be larger than the
    // frame, because a negative offset would wrap in uint16_t.
    CameraFrameRecord r{(uint16_t)((cw - ow) / 2), (uint16_t)((ch - oh) / 2), (uint16_t)ow, (uint16_t)oh};
    static const char xs[] = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
    int fd = g_dev[dev].fd;
    bool opened = false;
    if (fd >= 0) {
        printf(">>>>> [%s:%d] already open device g_dev[%d]:%d\n", CAP_FILE, __LINE__, dev, fd);
    } else {
        printf(">>>>> [%s:%d] open device file, g_dev[%d]:%d\n", CAP_FILE, __LINE__, dev, fd);
        char path[32];
        snprintf(path, sizeof path, "/dev/video%d", dev);
        fd = board_open(path, O_RDWR);
        if (fd < 0) {
            printf("[%s:%d] ERROR ::  CAMERA Driver Open : ID:%d, fd[%d]\n", "hal_capture_set_camera_frame", __LINE__,
                   dev, fd);
            die();
        }
        // The descriptor opened here is temporary: it is not stored in g_dev and is closed before
        // returning, so the record still counts as closed.
        opened = true;
    }
    printf("%s\n", xs);
    board_ioctl(fd, VIDIOC_USER_SET_CAMERA_FRAME, &r);
    printf("%s\n", xs);
    if (opened) board_close(fd);
    return 0;
}

// Judges the connection by the size the driver reports: 0 when either dimension is non-zero, -1
// when both are zero or the query fails. w and h may be null; after a failed query they receive 0,
// but an invalid dev returns before they are written.
int hal_capture_isconnected_camera(int dev, int* w, int* h)
{
    if (!valid_dev(dev)) return -1;
    int fd = g_dev[dev].fd;
    bool opened = false;
    if (fd < 0) {
        char path[32];
        snprintf(path, sizeof path, "/dev/video%d", dev);
        fd = board_open(path, O_RDWR);
        if (fd < 0) {
            printf("[%s:%d] ERROR ::  CAMERA Driver Open : ID:%d, fd[%d]\n", "hal_capture_isconnected_camera",
                   __LINE__, dev, fd);
            die();
        }
        opened = true;
    }
    struct v4l2_format f;
    memset(&f, 0, sizeof f);
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int ww = 0, hh = 0;
    if (board_ioctl(fd, VIDIOC_G_FMT, &f) >= 0) {
        ww = (int)f.fmt.pix.width;
        hh = (int)f.fmt.pix.height;
    }
    if (opened) board_close(fd);
    if (w) *w = ww;
    if (h) *h = hh;
    return (ww || hh) ? 0 : -1;
}

int hal_capture_get_state(int dev) { return valid_dev(dev) ? g_dev[dev].state : 0; }
int hal_capture_get_fd(int dev) { return valid_dev(dev) ? g_dev[dev].fd : -1; }
int hal_capture_get_mux_fd() { return g_mux_fd; }
int hal_capture_get_fb_fd() { return g_dev[0].fb_fd; }
int hal_capture_block_pal() { return block_pal(); }
int hal_capture_block_width(int n)
{
    int w = 0, h = 0;
    // An n out of range yields width 0 instead of reading past the stream records.
    if (n >= 0 && n < CAPTURE_DEVICES) block_size(n, &w, &h);
    return w;
}
int hal_capture_lcd_size(int* w, int* h)
{
    if (w) *w = g_lcd_w;
    if (h) *h = g_lcd_h;
    return 0;
}
uint8_t* hal_capture_get_mux_map() { return g_mux_mapped ? g_mux_map : nullptr; }

int hal_display_lcd_vsync(int on)
{
    hal_capture_dev* d = &g_dev[0];
    int32_t zero = 0;
    if (on) {
        if (d->overlay_fd >= 0) board_ioctl(d->overlay_fd, OVERLAY_VSYNC_ON, nullptr);
        if (d->fb_fd >= 0) {
            board_ioctl(d->fb_fd, FB_LCD_VSYNC_ON, nullptr);
            board_ioctl(d->fb_fd, FB_VSYNC_ENABLE, &zero);
            printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> [%s:%d] LCD vsync on\n", CAP_FILE, __LINE__);
        }
    } else {
        board_ioctl(d->fb_fd, FB_LCD_VSYNC_OFF, nullptr);
        board_ioctl(d->fb_fd, FB_VSYNC_DISABLE, &zero);
        printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> [%s:%d] LCD vsync off\n", CAP_FILE, __LINE__);
    }
    return 0;
}

int hal_display_read_lcd_resolution()
{
    hal_capture_dev* d = &g_dev[0];
    struct fb_fix_screeninfo fix;
    struct fb_var_screeninfo var;
    memset(&fix, 0, sizeof fix);
    memset(&var, 0, sizeof var);
    // Both queries must succeed, though only var is used afterwards. On failure the previous LCD
    // size stays in place.
    if (board_ioctl(d->fb_fd, FBIOGET_FSCREENINFO, &fix) < 0 || board_ioctl(d->fb_fd, FBIOGET_VSCREENINFO, &var) < 0) {
        printf("[%s:%d] LCD resolution query failed\n", CAP_FILE, __LINE__);
        return -1;
    }
    g_lcd_w = (int32_t)var.xres;
    g_lcd_h = (int32_t)var.yres;
    printf("[%s:%d] LCD resolution[w:%d, h:%d]\n", CAP_FILE, __LINE__, g_lcd_w, g_lcd_h);
    // Places the overlay at the origin and stretches it over the whole LCD, so the size must have
    // been read first.
    d->overlay_pos = OverlayPosition{0, 0, g_lcd_w, g_lcd_h, (int32_t)d->fmt.fmt.pix.pixelformat};
    board_ioctl(d->overlay_fd, OVERLAY_SET_POSITION, &d->overlay_pos);
    return 0;
}

int hal_display_cvbs_init(int, int pal)
{
    hal_capture_dev* d = &g_dev[0];
    g_cvbs_pal = pal ? 1 : 0;
    printf("[%s:%d] CVBS init mode : %d\n", CAP_FILE, __LINE__, g_cvbs_pal);
    // PAL has 576 active lines and NTSC 480. The value goes into words 3, 5 and 14 below, next to
    // the fixed width of 720.
    int lines = g_cvbs_pal ? 576 : 480;
    memset(&g_composite, 0, sizeof g_composite);
    int32_t* w = g_composite.word;
    w[0] = 2;
    w[1] = 1;
    w[2] = 720;
    w[3] = lines;
    w[4] = 720;
    w[5] = lines;
    w[11] = 24;
    w[14] = lines;
    w[16] = 720;
    board_ioctl(d->composite_fd, COMPOSITE_SET_IMAGE, &g_composite);
    printf(">>>>>>>>>>>>>>>>>>>>>>>>> composite value : 0x%x\n", g_cvbs_pal);
    uint8_t start[2] = {1, (uint8_t)g_cvbs_pal};
    int32_t mode[2] = {2, 0};
    // The image description has to be sent before this start request. If the composite device
    // refuses, the frame buffer request is skipped.
    if (board_ioctl(d->composite_fd, COMPOSITE_START, start) < 0 ||
        board_ioctl(d->fb_fd, FB_COMPOSITE_MODE, mode) < 0) {
        printf("can't start composite mode\n");
        return -1;
    }
    return 0;
}

namespace {
#pragma pack(push, 1)
// Six bytes: layer at 0, on at 4, pal at 5. Packing removes the two bytes of tail padding that
// int32_t alignment would otherwise add.
struct FbCompositeMode {
    int32_t layer;
    uint8_t on;
    uint8_t pal;
};
#pragma pack(pop)
}  // namespace

// Composite output on or off: the composite device, then the frame buffer's
// composite mode and its vertical sync, in this order both ways.
static int cvbs_switch(bool on, int line)
{
    hal_capture_dev* d = &g_dev[0];
    printf("[%s:%d] mode : %d\n", CAP_FILE, line, g_cvbs_pal);
    uint8_t req[2] = {(uint8_t)(on ? 1 : 0), (uint8_t)g_cvbs_pal};
    // With PAL selected, switching on sends {1, 1} to the composite device and {2, 1, 1} to the
    // frame buffer; switching off sends {0, 1} and {0, 0, 1}.
    FbCompositeMode m{(uint8_t)(on ? 2 : 0), (uint8_t)(on ? 1 : 0), (uint8_t)g_cvbs_pal};
    // The chain stops at the first failing request and does not undo the earlier ones, so -1 can
    // leave the outputs partly switched.
    if (board_ioctl(d->composite_fd, on ? COMPOSITE_START : COMPOSITE_END, req) < 0 ||
        board_ioctl(d->fb_fd, FB_COMPOSITE_MODE, &m) < 0 ||
        board_ioctl(d->fb_fd, on ? FB_VSYNC_ENABLE : FB_VSYNC_DISABLE, &m) < 0) {
        printf(on ? "can't start composite mode\n" : "can't end composite mode\n");
        return -1;
    }
    return 0;
}

// Passes its own line number so that the log shows whether start or end was called.
int hal_display_cvbs_start() { return cvbs_switch(true, __LINE__); }

int hal_display_cvbs_end() { return cvbs_switch(false, __LINE__); }

}  // extern "C"
