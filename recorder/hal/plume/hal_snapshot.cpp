// Snapshots: the multiplexer copies the picture in its compositor thread,
// so the requester polls the done mask.
#include "hal/plume/hal_snapshot.h"

#include "board.h"
#include "clock.h"
#include "dev.h"
#include "hal/plume/hal_capture.h"
#include "jpu_codec.h"
#include "plume_video.h"
#include "core/debug.h"
#include "core/tick.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>

// The JPEG-unit library is the platform's; a build without it reports
// every encode as failed instead of failing to link.
extern "C" int qm_jpu_enc(int op, void** handle, void* param, void* result) __attribute__((weak));

// Takes still pictures through the multiplexer and compresses them with the JPEG unit. A capture
// call sets the crop, triggers the device and polls until the done bit for its channel appears;
// the picture then lies in the multiplexer's mapped memory. Encoding is a separate step that needs
// hal_snapshot_mem_open first, since the library works on the mapped registers with the unit's
// clock on. The time noted at capture later names the JPEG file. A separate pair of numbered dump
// files serves debugging.
#define SNAP_FILE "hal/plume/hal_snapshot"

namespace {

// Set by the capture calls other than hal_snapshot_capture_sub and read at encode time, so a new
// capture before the encode changes the file name.
time_t g_snapshot_time = 0;
// 1 while the registers are mapped, -1 otherwise.
int g_mem_open = -1;
int g_mem_fd = -1;
void* g_reg_base = nullptr;
size_t g_reg_size = 0;
// The clock descriptor stays open while the unit is in use, because switching the clock off goes
// through the same one.
int g_clock_fd = -1;
// True while the library handle is initialised, so that successive encodes reuse it.
bool g_encoder_open = false;
void* g_encoder = nullptr;

int jpu_wait_callback() { return 1; }

// One handle for both dump kinds, so only one dump can be open at a time.
FILE* g_dump = nullptr;
int g_jpeg_dumps = 0, g_yuv_dumps = 0;

// Polls the done query up to tries times; true once it answers want.
bool poll_done(unsigned long req, int32_t arg, int want, int tries, int gap_ms)
{
    for (int i = 0; i < tries; i++) {
        // Reloaded on each try, because the query overwrites the argument with its answer.
        int32_t v = arg;
        if (board_ioctl(hal_capture_get_mux_fd(), req, &v) >= 0 && v == want) return true;
        // No pause follows the last try, so 11 tries 500 ms apart wait at most 10 x 500 ms = 5 s.
        if (i + 1 < tries) sleep_msec(gap_ms);
    }
    return false;
}

int jpeg_capture(int dev)
{
    int32_t v = 1;
    return (int)board_ioctl(hal_capture_get_fd(dev), VIDIOC_USER_JPEG_CAPTURE, &v);
}

// Undoes hal_snapshot_mem_open after a failed encode. The state is reset as well, so the registers
// must be opened again before the next encode.
void release_unit()
{
    if (g_reg_base) munmap(g_reg_base, g_reg_size);
    if (g_mem_fd >= 0) board_close(g_mem_fd);
    g_reg_base = nullptr, g_reg_size = 0, g_mem_fd = -1, g_mem_open = -1;
    hal_jpu_clock_off(g_clock_fd);
    g_clock_fd = -1;
}

}  // namespace

extern "C" {

time_t hal_snapshot_time() { return g_snapshot_time; }

// Captures count channels in turn, the first with the front rectangle and the others with the rear
// one. The result is that of the last trigger; a timeout is only logged. With count below 1 it
// returns 1, having already updated the snapshot time.
int hal_snapshot_capture(int live, int count, const mux_scale_rect* front, const mux_scale_rect* rear)
{
    g_snapshot_time = board_time();
    if (count < 1) return 1;
    int result = 0;
    for (int i = 0; i < count; i++) {
        hal_capture_set_jpeg_snap(i == 0 ? front : rear);
        if (live == 1) result = jpeg_capture(i);
        else result = (int)board_ioctl(hal_capture_get_mux_fd(), IOCTL_SET_MUX_LIVE_SNAP, nullptr);
        if (result < 0) {
            printf("[%s:%d] IOCTL VIDIOC_USER_JPEG_CAPTURE ERROR!! : %d channel\n", SNAP_FILE, __LINE__, i);
            continue;
        }
        // The live query is told which bit to look at, the other starts from 0; both must answer
        // exactly the channel's bit, 1 for channel 0 and 2 for channel 1.
        bool done = live == 1 ? poll_done(IOCTL_GET_MUX_JPEG_SNAP_DONE, 1 << i, 1 << i, 11, 500)
                              : poll_done(IOCTL_GET_MUX_LIVE_SNAP_DONE, 0, 1 << i, 11, 500);
        if (!done) printf("[%s:%d] 2.capture failed for snapshot\n", SNAP_FILE, __LINE__);
    }
    return result;
}

// Returns a pointer into the multiplexer's map, which the caller must not free. A non-null result
// shows only that the map exists, not that the capture finished in time.
uint8_t* hal_snapshot_capture_sub(int dev, const mux_scale_rect* rect)
{
    hal_capture_set_jpeg_snap(rect);
    if (jpeg_capture(dev) < 0)
        printf("[%s:%d] IOCTL VIDIOC_USER_JPEG_CAPTURE ERROR!!!!! : %d channel\n", SNAP_FILE, __LINE__, dev);
    else if (!poll_done(IOCTL_GET_MUX_JPEG_SNAP_DONE, 1 << (dev % 2), 1 << (dev % 2), 11, 10))
        printf("[%s:%d] 1.capture failed for snapshot\n", SNAP_FILE, __LINE__);
    uint8_t* map = hal_capture_get_mux_map();
    // There are two buffers, picked by the parity of the device: 0 and 2 share the first, 1 and 3
    // the second. A later capture on a device of the same parity reuses the buffer.
    return map ? map + (size_t)(dev % 2) * MUX_JPEG_BUF_SIZE : nullptr;
}

// Returns 0 once the picture is ready, the driver's error if the trigger fails, and -1 if the done
// bit has not come after 12 tries, about 110 ms.
int hal_snapshot_capture_one(int dev, const mux_scale_rect* a, const mux_scale_rect* b)
{
    g_snapshot_time = board_time();
    hal_capture_set_jpeg_snap(dev == 0 || dev == 2 ? a : b);
    int r = jpeg_capture(dev);
    if (r < 0) {
        printf("[%s:%d] IOCTL VIDIOC_USER_JPEG_CAPTURE ERROR!! : %d capture_idx\n", SNAP_FILE, __LINE__, dev);
        return r;
    }
    if (poll_done(IOCTL_GET_MUX_JPEG_SNAP_DONE, 1 << (dev % 2), 1 << (dev % 2), 12, 10)) return 0;
    printf("[%s:%d] 2.capture failed for snapshot\n", SNAP_FILE, __LINE__);
    return -1;
}

// Works on the devices from 2 upwards: count 2 captures 2 and 3, whose done bits are 1 and 2. Only
// the last trigger's result is returned; timeouts are not reported.
int hal_snapshot_capture_display(int count, const mux_scale_rect* a, const mux_scale_rect* b)
{
    g_snapshot_time = board_time();
    int r = 0;
    for (int dev = 2; dev <= count + 1; dev++) {
        hal_capture_set_jpeg_snap(dev == 2 ? a : b);
        r = jpeg_capture(dev);
        if (r >= 0) poll_done(IOCTL_GET_MUX_JPEG_SNAP_DONE, 1 << (dev % 2), 1 << (dev % 2), 11, 10);
    }
    return r;
}

// Returns the open descriptor, which the caller keeps and later passes to hal_jpu_clock_off, or a
// negative value if the open fails.
int hal_jpu_clock_on()
{
    int fd = board_open("/dev/clockctrl", O_WRONLY);
    printf("[%s:%d] fd = %d\n", SNAP_FILE, __LINE__, fd);
    if (fd < 0) {
        printf("%s open error!!\n", "/dev/clockctrl");
        return fd;
    }
    long r = board_ioctl(fd, CLOCKCTRL_JPU_ON, nullptr);
    printf("[%s:%d] ret_val = %ld\n", SNAP_FILE, __LINE__, r);
    return fd;
}

void hal_jpu_clock_off(int fd)
{
    // Lets callers pass a descriptor that was never opened or is already cleared to -1.
    if (fd < 0) return;
    long r = board_ioctl(fd, CLOCKCTRL_JPU_OFF, nullptr);
    printf("[%s:%d] ret_val=%ld\n", SNAP_FILE, __LINE__, r);
    if (board_close(fd) != 0) printf("[%s:%d] jpu_clk_fd close failed!!\n", SNAP_FILE, __LINE__);
}

// Maps the JPEG unit's registers and switches its clock on. A second call while open returns 0 and
// changes nothing.
int hal_snapshot_mem_open()
{
    if (g_mem_open > 0) {
        printf("[%s:%d] Already Open memory for snapshot\n", SNAP_FILE, __LINE__);
        return 0;
    }
    int fd = board_open("/dev/mem", O_RDWR | O_NONBLOCK);
    if (fd < 0) return -1;
    void* m = board_mmap(nullptr, JPU_REG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, JPU_REG_BASE);
    if (!m || m == MAP_FAILED) {
        printf("[%s:%d] Fail. mmap for snapsot : %s\n", SNAP_FILE, __LINE__, strerror(errno));
        board_close(fd);
        return -1;
    }
    // Stored only once the mapping has worked, so a failed open leaves the earlier state
    // untouched.
    g_mem_fd = fd, g_reg_base = m, g_reg_size = JPU_REG_SIZE;
    g_clock_fd = hal_jpu_clock_on();
    printf(">>>>>>>>>>>>>>>>>>>>>> Success. MMAP Open\n");
    printf("\tjpu_dev = %x\n", (unsigned)fd);
    printf("\treg_base_size = %x\n", (unsigned)JPU_REG_SIZE);
    printf("\treg_base_addr = %x\n", (unsigned)JPU_REG_BASE);
    printf("<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    g_mem_open = 1;
    return 0;
}

int hal_snapshot_deinit()
{
    if (g_clock_fd >= 0) {
        hal_jpu_clock_off(g_clock_fd);
        g_clock_fd = -1;
        if (g_reg_base) {
            printf("[%s:%d] snapshot deinit : addr:0x%08X, size:%d\n", SNAP_FILE, __LINE__, JPU_REG_BASE,
                   (int)g_reg_size);
            board_munmap(g_reg_base, g_reg_size);
            g_reg_base = nullptr, g_reg_size = 0;
        }
    }
    if (g_mem_fd >= 0) board_close(g_mem_fd);
    g_mem_fd = -1;
    g_mem_open = -1;
    // Makes the next encode initialise the library again.
    g_encoder_open = false;
    return 0;
}

// Compresses one picture and hands the JPEG to cb, or writes it to the card when cb is null.
// Returns 0 on success, -1 for missing registers or bad arguments, and otherwise the library's
// error code.
int _hal_snapshot_jpeg_encoder(int ch, SnapshotPicture* pic, const uint8_t* src, int a, int b, SnapshotCallback cb)
{
    if (!g_reg_base) {
        printf("[enc_test] reg_base_addr malloc() failed \r\n");
        hal_jpu_clock_off(g_clock_fd);
        g_clock_fd = -1;
        return -1;
    }
    if (!pic || !src || pic->width <= 0 || pic->height <= 0) return -1;
    size_t wh = (size_t)pic->width * pic->height;
    JpuEncInit init{g_reg_base, pic->format, pic->width, pic->height, memcpy, memset, jpu_wait_callback};
    JpuEncInput in{};
    in.value_a = a, in.value_b = b;
    // Finds the planes in one contiguous picture. At 1920x1080 a plane of wh is 2073600 bytes:
    // 4:2:0 has u at 2073600 and v at 2592000, 4:2:2 has v at 3110400, and the VU order starts
    // with v at 0, u at 1036800 and y at 2073600. Other formats pass the same start address for
    // all three.
    switch (pic->format) {
    case JPU_FMT_420: in.y = src, in.u = src + wh, in.v = in.u + wh / 4; break;
    case JPU_FMT_422: in.y = src, in.u = src + wh, in.v = in.u + wh / 2; break;
    case JPU_FMT_422_VU: in.v = src, in.u = src + wh / 2, in.y = src + wh; break;
    case JPU_FMT_444: in.y = src, in.u = src + wh, in.v = in.u + wh; break;
    default: in.y = src, in.u = in.v = src; break;
    }
    // A ratio of zero or less counts as 1, which also avoids dividing by zero. The size is rounded
    // up to whole 4096-byte blocks: ratio 16 gives 1920000, which becomes 1921024.
    int ratio = pic->ratio > 0 ? pic->ratio : 1;
    in.buffer_size = (uint32_t)((30720000 / ratio + 4095) / 4096 * 4096);
    // The symbol is weak, so its address is null when the library is not linked in.
    if (!qm_jpu_enc) {
        release_unit();
        printf("%s QM_JPU_ENC failed.. Error code is 0x%x \r\n", "_hal_snapshot_jpeg_encoder", 0xFFFF);
        return 0xFFFF;
    }
    if (!g_encoder_open) {
        int code = qm_jpu_enc(JPU_ENC_INIT, &g_encoder, &init, nullptr);
        printf("[%s:%d]JPU_ENC_INIT = %d\n", SNAP_FILE, __LINE__, code);
        if (code != 0) {
            release_unit();
            printf("%s QM_JPU_ENC failed.. Error code is 0x%x \r\n", "_hal_snapshot_jpeg_encoder", code);
            return code;
        }
        g_encoder_open = true;
        printf(">>>>>>>>>>>>JPEG INIT End Wait 1 Sec\n");
    }
    JpuEncOutput out{};
    int code = qm_jpu_enc(JPU_ENC_ENCODE, &g_encoder, &in, &out);
    // After a failed encode the handle is closed before the registers it was given are unmapped.
    if (code != 0) {
        qm_jpu_enc(JPU_ENC_CLOSE, &g_encoder, nullptr, nullptr);
        g_encoder_open = false;
        release_unit();
        printf("%s JPU_ENC_ENCODE failed Error code is 0x%x \r\n", "_hal_snapshot_jpeg_encoder", code);
        return code;
    }
    pic->jpeg_size = out.size;
    time_t t = g_snapshot_time;
    if (cb) cb(ch, t, out.data, (int)out.size);
    else hal_snapshot_write_jpeg(ch, &t, out.data, (int)out.size);
    return code;
}

// Builds the name from the time without applying any zone, so channel 0 at second 86400 ends in
// ch0_0000_19700102_000000_000_0_S.jpg. Two pictures of one channel in the same second share a
// name, and the later replaces the earlier.
int hal_snapshot_write_jpeg(int ch, const time_t* t, const uint8_t* data, int len)
{
    if (!t) {
        printf("[%s:%d] time info is NULL\n", SNAP_FILE, __LINE__);
        return -1;
    }
    struct tm tm;
    gmtime_r(t, &tm);
    char logical[128];
    snprintf(logical, sizeof logical, "/mnt/SD0/%s/ch%d_0000_%04d%02d%02d_%02d%02d%02d_000_0_S.jpg", "snapshot", ch,
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    printf("[%s:%d] file_path : %s\n", SNAP_FILE, __LINE__, logical);
    std::string path;
    // The name is a logical path; board_resolve supplies the real one to open.
    FILE* f = board_resolve(logical, &path) ? fopen(path.c_str(), "wb") : nullptr;
    if (!f) {
        printf("jpeg open error\n");
        return -1;
    }
    size_t n = len > 0 && data ? fwrite(data, 1, (size_t)len, f) : 0;
    // Buffered data may reach the file only at close, so a failed close counts as a failed write.
    bool ok = fclose(f) == 0 && n == (size_t)len;
    if (ok) {
        printf("[%s:%d] Success. write jpeg size:%d, header size:%d\n", SNAP_FILE, __LINE__, len, 0);
        return 0;
    }
    printf("[%s:%d] Fail. write jpeg size:%d, ret size:%d\n", SNAP_FILE, __LINE__, len, (int)n);
    return (int)n;
}

// Kind 1 makes a .jpg and kind 2 a .yuv, each with its own counter. A dump still open is closed
// first, and the number is used up even if the new file cannot be created.
int hal_dump_open(int kind)
{
    if (kind != 1 && kind != 2) return -1;
    hal_dump_close();
    int& count = kind == 1 ? g_jpeg_dumps : g_yuv_dumps;
    char name[64];
    snprintf(name, sizeof name, kind == 1 ? "./dump_%d.jpg" : "./dump_%d.yuv", count);
    printf("[%s:%d] dump file name=%s\n", SNAP_FILE, __LINE__, name);
    printf(kind == 1 ? "[%s:%d] qm_jpu_enc_dump_count=%d\n" : "[%s:%d] qm_jpu_dec_dump_count=%d\n", SNAP_FILE, __LINE__,
           count);
    count++;
    g_dump = fopen(name, "wb");
    if (!g_dump) {
        printf("[%s:%d] Can't make dumping file =%s\n", SNAP_FILE, __LINE__, name);
        return -1;
    }
    return 0;
}

// Needs an open dump; returns the number of bytes written, which may be short, or -1 without an
// open file or data.
int hal_dump_write(const void* data, int size)
{
    if (!g_dump || !data || size <= 0) return -1;
    printf("[%s:%d] size_t=%d,size=%d\n", SNAP_FILE, __LINE__, (int)sizeof(size_t), size);
    int ret = (int)fwrite(data, 1, (size_t)size, g_dump);
    printf("[%s:%d] ret = %d\n", SNAP_FILE, __LINE__, ret);
    return ret;
}

// May be called with no dump open, as hal_dump_open does.
int hal_dump_close()
{
    if (g_dump) fclose(g_dump);
    g_dump = nullptr;
    return 0;
}

}  // extern "C"
