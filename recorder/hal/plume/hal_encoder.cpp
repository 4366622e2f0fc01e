// Encoder device layer: opens the codec manager and the encoder once and
// keeps both descriptors for the life of the process.
#include "hal/plume/hal_encoder.h"

#include "dev.h"
#include "core/qma_malloc.h"
#include "core/tick.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>

// Drives the video encoder through two device descriptors and one heap-allocated parameter block.
// Most calls first go through hal_encoder_open, which opens whatever is not yet open and returns
// at once afterwards. Configuring fills the block from the application's stream table and sends it
// whole; starting, stopping and waiting then act on the same descriptor. Parameter changes, audio
// and clock changes do not open anything, so they need an earlier successful open.
#define HAL_ENC_FILE "hal/plume/hal_encoder"

namespace {

// The mutex in here serialises audio pushes only; opening, and the allocation and freeing of
// param, are covered by g_open_mutex.
struct VpuEncoder {
    int mgr_fd = -1;
    int enc_fd = -1;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    VpuEncParam* param = nullptr;
};

VpuEncoder g_enc;
pthread_mutex_t g_open_mutex = PTHREAD_MUTEX_INITIALIZER;

// Asks the manager for a clock that fits the picture size: 1280x1024 when low is set, 1920x1080
// otherwise, both at 30 frames per second. The manager must already be open.
int send_clock(int low)
{
    VpuClock clk{};
    clk.kind = 2;
    clk.width = low ? 1280 : 1920;
    clk.height = low ? 1024 : 1080;
    clk.value = 0x18000;
    clk.fps = 30;
    printf("[%s:%d] set clock [%dx%d]\n", HAL_ENC_FILE, __LINE__, clk.width, clk.height);
    return (int)board_ioctl(g_enc.mgr_fd, VPU_MGR_SET_CLOCK, &clk);
}

}  // namespace

extern "C" {

// Call this last. The descriptors stay open, so a later hal_encoder_open returns early without
// allocating the block again, and hal_encoder_configure writes straight into it.
void hal_encoder_release()
{
    pthread_mutex_lock(&g_open_mutex);
    if (g_enc.param) QMA_FREE(g_enc.param);
    g_enc.param = nullptr;
    pthread_mutex_unlock(&g_open_mutex);
}

// Returns 1 when the encoder is open and 0 on failure. What succeeded before a failure is kept, so
// a retry after a failed encoder open reuses the parameter block and the manager descriptor and
// tries only the missing step.
int hal_encoder_open()
{
    pthread_mutex_lock(&g_open_mutex);
    if (g_enc.enc_fd >= 0) {
        pthread_mutex_unlock(&g_open_mutex);
        return 1;
    }
    int ok = 0;
    if (!g_enc.param) {
        g_enc.param = static_cast<VpuEncParam*>(QMA_ALLOC(sizeof(VpuEncParam)));
        if (!g_enc.param) {
            printf("[%s:%d] MALLOC FAIL\n", HAL_ENC_FILE, __LINE__);
            pthread_mutex_unlock(&g_open_mutex);
            return 0;
        }
        // Entries that are never configured must read as zero, since the whole block goes to the
        // driver.
        memset(g_enc.param, 0, sizeof(VpuEncParam));
    }
    if (g_enc.mgr_fd < 0) {
        g_enc.mgr_fd = board_open("/dev/vpu_mgr", O_RDWR);
        if (g_enc.mgr_fd < 0) {
            fprintf(stderr, "Open [%s] failed: %s\n", "/dev/vpu_mgr", strerror(errno));
            goto out;
        }
        printf("[%s:%d] >>>>> encoder management open success fd=%d\n", HAL_ENC_FILE, __LINE__, g_enc.mgr_fd);
        // The full-size clock is requested once, when the manager first opens and before the
        // encoder device is opened. Its result does not affect opening.
        send_clock(0);
    }
    g_enc.enc_fd = board_open("/dev/vpu_enc", O_RDWR);
    if (g_enc.enc_fd < 0) {
        fprintf(stderr, "Open [%s] failed: %s\n", "/dev/vpu_enc", strerror(errno));
        goto out;
    }
    printf("[%s:%d] >>>>> encoder open success fd=%d\n", HAL_ENC_FILE, __LINE__, g_enc.enc_fd);
    ok = 1;
out:
    pthread_mutex_unlock(&g_open_mutex);
    return ok;
}

int hal_encoder_get_fd() { return g_enc.enc_fd; }
const VpuEncParam* hal_encoder_get_param() { return g_enc.param; }

// Clears the entry and fills it from one application record; returns 0 if either pointer is null.
int get_default_encoder_parameter(VpuEncEntry* e, int stream, int enable, const EncoderStreamParam* p)
{
    if (!e || !p) {
        printf("[%s:%d] failed\n", HAL_ENC_FILE, __LINE__);
        return 0;
    }
    memset(e, 0, sizeof *e);
    e->stream = stream;
    e->enable = enable;
    e->init_quant = p->init_quant;
    e->max_quant = p->max_quant;
    e->min_quant = p->min_quant;
    e->fps = p->fps;
    e->bitrate = p->bitrate;
    // A picture group as long as the frame rate lasts one second: 30 frames per second gives a
    // group of 30.
    e->gop = p->fps;
    e->width = e->width2 = p->width;
    e->height = e->height2 = p->height;
    return 1;
}

// Sends the block as it stands, so the entries must be filled first. A negative driver answer
// becomes 0.
int set_encoder_parameter()
{
    if (!hal_encoder_open()) return 0;
    return board_ioctl(g_enc.enc_fd, VPU_ENC_SET_PARAM, g_enc.param) < 0 ? 0 : 1;
}

// The table holds main streams from index 0 and sub streams from index 2, so it must reach index 1
// + count. Returns the encoder descriptor on success and 0 on any failure.
int hal_encoder_configure(int count, const EncoderStreamParam* params)
{
    if (!hal_encoder_open() || !params || count < 0 || count > 2) return 0;
    // The video mode is common to the streams and is taken from the first record, which must
    // therefore exist even when count is 0.
    hal_encoder_set_video_mode(params[0].pal);
    printf("[%s:%d] set video mode : %d\n", HAL_ENC_FILE, __LINE__, params[0].pal);
    g_enc.param->count = VPU_ENC_STREAMS;
    for (int i = 0; i < count; i++) {
        const EncoderStreamParam* m = &params[i];
        const EncoderStreamParam* s = &params[2 + i];
        for (int k = 0; k < 2; k++) {
            const EncoderStreamParam* p = k == 0 ? m : s;
            // Main streams come first in the block, then the sub streams. With count 1, table
            // records 0 and 2 go to entries 0 and 1; with count 2, records 0 to 3 go to the
            // entries of the same number.
            int n = k == 0 ? i : count + i;
            // A main stream is always enabled, a sub stream only when its record says 1; a
            // disabled one is still filled in but not logged.
            int enable = k == 0 ? 1 : (s->substream == 1);
            if (k == 0 || enable)
                printf("\033[1;32m>>>>> app[%s:%d] enc[%d]: res:%dx%d, fps:%d, bitrate:%d, gop:%d, substream:%d, "
                       "init_quant:%d, min_quant:%d, max_quant:%d <<<<<\n\33[0m",
                       HAL_ENC_FILE, __LINE__, n, p->width, p->height, p->fps, p->bitrate, p->fps, p->substream,
                       p->init_quant, p->min_quant, p->max_quant);
            if (!get_default_encoder_parameter(&g_enc.param->entry[n], n, enable, p)) {
                printf("%s:%d:: get_default_encoder_parameter() fail.\n", HAL_ENC_FILE, __LINE__);
                return 0;
            }
        }
    }
    if (!set_encoder_parameter()) {
        printf("%s:%d:: set_encoder_parameter() fail.\n", HAL_ENC_FILE, __LINE__);
        return 0;
    }
    printf("HAL:: %s => OK\n", "hal_encoder_configure");
    return g_enc.enc_fd;
}

int hal_encoder_start()
{
    if (!hal_encoder_open()) return 0;
    printf("[%s:%d] >>>>> Start Encoder\n", HAL_ENC_FILE, __LINE__);
    if (board_ioctl(g_enc.enc_fd, VPU_ENC_START, nullptr) < 0) {
        printf("[%s:%d] >>>>> start encoder failed\n", HAL_ENC_FILE, __LINE__);
        return 0;
    }
    return 1;
}

int hal_encoder_stop()
{
    if (!hal_encoder_open()) return 0;
    printf("[%s:%d] >>>>> stop Encoder\n", HAL_ENC_FILE, __LINE__);
    if (board_ioctl(g_enc.enc_fd, VPU_ENC_STOP, nullptr) < 0) {
        printf("[%s:%d] >>>>> stop encoder failed\n", HAL_ENC_FILE, __LINE__);
        return 0;
    }
    return 1;
}

// Blocks the caller for 200 ms before the reset is issued.
int hal_encoder_reset()
{
    if (!hal_encoder_open()) return 0;
    sleep_msec(200);
    printf("[%s:%d] >>>>> reset Encoder\n", HAL_ENC_FILE, __LINE__);
    if (board_ioctl(g_enc.enc_fd, VPU_ENC_RESET, nullptr) < 0) {
        printf("[%s:%d] >>>>> reset encoder failed\n", HAL_ENC_FILE, __LINE__);
        return 0;
    }
    return 1;
}

// Returns 0 in every case, so the result does not tell whether a stream is ready.
int hal_encoder_wait_stream()
{
    if (!hal_encoder_open()) {
        sleep_msec(10);  // no device: do not let callers spin
        return 0;
    }
    board_ioctl(g_enc.enc_fd, VPU_ENC_WAIT_STREAM, nullptr);
    return 0;
}

// As in the other motion calls, 1 means that the device was open, not that the driver accepted the
// request.
int hal_encoder_md_set_param(void* param)
{
    if (!hal_encoder_open()) return 0;
    board_ioctl(g_enc.enc_fd, VPU_ENC_MD_SET_PARAM, param);
    return 1;
}

int hal_encoder_md_start()
{
    if (!hal_encoder_open()) return 0;
    board_ioctl(g_enc.enc_fd, VPU_ENC_MD_START, nullptr);
    return 1;
}

int hal_encoder_md_stop()
{
    if (!hal_encoder_open()) return 0;
    board_ioctl(g_enc.enc_fd, VPU_ENC_MD_STOP, nullptr);
    return 1;
}

// Unlike most calls here it does not open the device; it returns 0 if nobody has done so yet.
int hal_encoder_change_param(VpuEncChange* record)
{
    if (g_enc.enc_fd < 0) {
        printf("[%s:%d] open yet\n", HAL_ENC_FILE, __LINE__);
        return 0;
    }
    board_ioctl(g_enc.enc_fd, VPU_ENC_CHANGE_PARAM, record);
    return 1;
}

int hal_encoder_set_debug(int on)
{
    if (!hal_encoder_open()) return 0;
    int32_t v = on;
    board_ioctl(g_enc.enc_fd, VPU_ENC_SET_DEBUG, &v);
    printf("[%s:%d][..... encoder debug message : %s .....\n", HAL_ENC_FILE, __LINE__, on == 1 ? "ON" : "OFF");
    return 1;
}

// Never waits for another push: a busy lock gives -1 and the buffer is not sent. Otherwise the
// result is the driver's own, or -1 if the encoder is not open.
int hal_encoder_push_audio(void* buffer)
{
    if (pthread_mutex_trylock(&g_enc.mutex) != 0) return -1;
    int r;
    if (g_enc.enc_fd < 0) {
        printf("[%s:%d] open yet\n", HAL_ENC_FILE, __LINE__);
        r = -1;
    } else {
        r = (int)board_ioctl(g_enc.enc_fd, VPU_ENC_PUSH_AUDIO, buffer);
    }
    pthread_mutex_unlock(&g_enc.mutex);
    return r;
}

int hal_encoder_set_video_mode(int mode)
{
    if (!hal_encoder_open()) return 0;
    // Modes of 2 and above fall back to 0.
    int32_t v = mode < 2 ? mode : 0;
    board_ioctl(g_enc.enc_fd, VPU_ENC_SET_VIDEO_MODE, &v);
    return 1;
}

int hal_encoder_set_audio_frame_size(int bytes)
{
    if (!hal_encoder_open()) return 0;
    int32_t v = bytes;
    board_ioctl(g_enc.enc_fd, VPU_ENC_SET_AUDIO_FRAME_SIZE, &v);
    return 1;
}

int hal_encoder_set_clock(int low)
{
    if (g_enc.mgr_fd < 0) {
        printf("[%s:%d] Not open vpu fd\n", HAL_ENC_FILE, __LINE__);
        return 0;
    }
    send_clock(low);
    return 1;
}

}  // extern "C"
