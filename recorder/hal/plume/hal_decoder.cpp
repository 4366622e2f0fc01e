// The decoder is set up once and kept open for the life of the process;
// a playback only starts, flushes and stops it.
#include "hal/plume/hal_decoder.h"

#include "dev.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

// Feeds a compressed stream to the video decoder through a buffer shared with the driver.
// hal_decoder_open sets up the channel and mapping on first use and afterwards only sends the
// start request again. hal_decoder_push_stream asks the driver where to write, copies the frame
// there and then announces its length. All of this shares g_dec, whose fd shows whether the
// decoder is open; stopping leaves it open, and only hal_decoder_destroy releases it.
#define HAL_DEC_FILE "hal/plume/hal_decoder"

namespace {

struct VpuDecoder {
    // fd, map and size are set together by hal_decoder_open and cleared together by
    // hal_decoder_destroy. mgr_fd has its own life and stays open across a destroy.
    int fd = -1;
    int mgr_fd = -1;
    uint8_t* map = nullptr;
    int size = 0;
};
VpuDecoder g_dec;

// The start rectangles are fixed: the driver scales into the multiplexer.
VpuDecStart start_record()
{
    VpuDecStart s{};
    s.src_w = 640, s.src_h = 360;
    // The crop covers the whole 640x360 source, so the full picture is scaled to 720x480, by 1.125
    // across and 1.333 down.
    s.crop_x = 0, s.crop_y = 0, s.crop_w = 640, s.crop_h = 360;
    s.fps = 30;
    s.dst_x = 0, s.dst_y = 0, s.dst_w = 720, s.dst_h = 480;
    s.one = 1;
    s.fps2 = 30;
    return s;
}

}  // namespace

extern "C" {

// On success the caller owns the returned descriptor and the mapping. On failure the decoder
// descriptor is already closed and map and size are untouched.
int _set_decoder_parameter(int channel, void** map, int* size)
{
    int fd = board_open("/dev/vpu_dec", O_RDWR);
    if (fd < 0) {
        printf("[%s:%d] Open [%s] failed\n", HAL_DEC_FILE, __LINE__, "/dev/vpu_dec");
        goto fail;
    }
    // The manager is opened and its clock set once per process. A failed open is only logged and
    // decoder setup goes on; mgr_fd stays negative, so the next setup tries again.
    if (g_dec.mgr_fd < 0) {
        g_dec.mgr_fd = board_open("/dev/vpu_mgr", O_RDWR);
        if (g_dec.mgr_fd < 0) {
            printf("#################################### %s open error\n", "/dev/vpu_mgr");
        } else {
            VpuClock clk{};
            clk.width = 1920, clk.height = 1080, clk.fps = 30;
            board_ioctl(g_dec.mgr_fd, VPU_MGR_SET_CLOCK, &clk);
            printf(">>>>> [%s:%d] set clock file\n", HAL_DEC_FILE, __LINE__);
        }
    }
    {
        // The surrounding braces are needed: C++ rejects a goto fail that jumps past the
        // initialisation of p and m in the same scope.
        VpuDecChannelParam p{};
        p.channel = channel;
        p.value8 = 5, p.value20 = 5, p.value24 = 5;
        if (board_ioctl(fd, VPU_DEC_SET_CHANNEL_PARAM, &p) < 0) {
            printf("[%s:%d] Decoder DEC_SET_CHANNEL_PARAM failed\n", HAL_DEC_FILE, __LINE__);
            board_close(fd);
            goto fail;
        }
        void* m = board_mmap(nullptr, VPU_DEC_STREAM_BUFFER, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED || !m) {
            printf("[%s:%d] Decoder mmap failed\n", HAL_DEC_FILE, __LINE__);
            board_close(fd);
            goto fail;
        }
        *map = m;
        *size = (int)VPU_DEC_STREAM_BUFFER;
        return fd;
    }
fail:
    printf("[%s:%s:%d] error ============>\n", HAL_DEC_FILE, "_set_decoder_parameter", __LINE__);
    return -1;
}

int tkl_playback_start(int fd, int channel, const VpuDecStart* start)
{
    // The request gets a local copy because start is const, so the caller's record cannot be
    // changed through it.
    VpuDecStart s = *start;
    int ret = (int)board_ioctl(fd, VPU_DEC_START, &s);
    printf("[%s:%d] %d ch : dec_fd = %d, ret : %d, tkl_playback_start. VDEC_START OK!!!\n", HAL_DEC_FILE, __LINE__,
           channel, fd, ret);
    if (ret < 0) return -1;
    printf("[%s:%d] %d ch : dec_fd = %d, tkl_playback_start. VDEC_START OK!!!\n", HAL_DEC_FILE, __LINE__, channel, fd);
    return 0;
}

int hal_decoder_open()
{
    VpuDecStart s = start_record();
    // With the decoder already open, a new playback needs only the start request; the channel and
    // the mapping are reused.
    if (g_dec.fd >= 0) return tkl_playback_start(g_dec.fd, 0, &s);
    void* map = nullptr;
    int size = 0;
    int fd = _set_decoder_parameter(0, &map, &size);
    if (fd < 0) {
        printf("[%s:%d] open [%s] failed\n", HAL_DEC_FILE, __LINE__, "/dev/vpu_dec");
        return 0;
    }
    // Stored before the start request, so if that fails the decoder still counts as open and the
    // next call just retries the start.
    g_dec.fd = fd;
    g_dec.map = static_cast<uint8_t*>(map);
    g_dec.size = size;
    printf("[%s:%d] Open [%s] OK!!!\n", HAL_DEC_FILE, __LINE__, "/dev/vpu_dec");
    if (tkl_playback_start(fd, 0, &s) < 0) {
        printf("[%s:%d] start decoder error!\n", HAL_DEC_FILE, __LINE__);
        return -1;
    }
    printf("[%s:%d] start decoder OK!!!\n", HAL_DEC_FILE, __LINE__);
    return 0;
}

// Returns -1 only for null data. A dropped frame returns 1, just like a pushed one, so the result
// does not tell them apart.
int hal_decoder_push_stream(const void* data, int length)
{
    if (!data) {
        printf(">>>>> [%s:%d] pData is NULL\n", HAL_DEC_FILE, __LINE__);
        return -1;
    }
    if (g_dec.fd < 0 || !g_dec.map || length <= 0) return 1;
    int32_t offset = 0;
    if (board_ioctl(g_dec.fd, VPU_DEC_BUFFER_QUERY, &offset) < 0) {
        // The write position is unknown: drop the frame rather than guess.
        printf(">>>>> [%s:%d] vpu ioctl err : cmd(V_DECODER_BUFFER_QUARY) = 0x%x\n", HAL_DEC_FILE, __LINE__,
               (unsigned)VPU_DEC_BUFFER_QUERY);
        return 1;
    }
    // The sum is made in 64 bits so that a large offset cannot overflow int. With a size of 1000
    // and an offset of 900, a frame of 100 bytes fits exactly and one of 101 is dropped.
    if (offset < 0 || (int64_t)offset + length > g_dec.size) {
        printf(">>>>> [%s:%d] frame of %d bytes at %d does not fit the stream buffer\n", HAL_DEC_FILE, __LINE__,
               length, offset);
        return 1;
    }
    memcpy(g_dec.map + offset, data, (size_t)length);
    int32_t n = length;
    // Sent after the memcpy, so the driver hears of the bytes only once they are in the buffer.
    if (board_ioctl(g_dec.fd, VPU_DEC_STREAM_PUSH, &n) < 0)
        printf(">>>>> [%s:%d] vpu ioctl err : cmd(V_DECODER_STREAM_PUSH) = 0x%x\n", HAL_DEC_FILE, __LINE__,
               (unsigned)VPU_DEC_STREAM_PUSH);
    return 1;
}

int hal_decoder_flush()
{
    if (g_dec.fd >= 0) board_ioctl(g_dec.fd, VPU_DEC_FLUSH, nullptr);
    return 1;
}

int hal_decoder_stop()
{
    // A closed decoder fails here without a request being sent. After a successful stop the
    // descriptor and mapping remain for the next hal_decoder_open.
    if (g_dec.fd < 0 || board_ioctl(g_dec.fd, VPU_DEC_STOP, nullptr) < 0) {
        printf("[%s:%d] >>>>> stop decoder failed\n", HAL_DEC_FILE, __LINE__);
        return -1;
    }
    printf("[%s:%d] >>>>> stop decoder\n", HAL_DEC_FILE, __LINE__);
    return 0;
}

int hal_decoder_set_debug(int on)
{
    if (g_dec.fd >= 0) {
        int32_t v = on ? 1 : 0;
        board_ioctl(g_dec.fd, VPU_DEC_SET_DEBUG, &v);
    }
    printf("[%s:%d] decoder debug %s\n", HAL_DEC_FILE, __LINE__, on == 1 ? "ON" : "OFF");
    return 1;
}

// Returns 0 when there was nothing to release and 1 after releasing. The unmap needs g_dec.size,
// so the fields are reset last; from then on hal_decoder_push_stream drops frames until the
// decoder is opened again.
int hal_decoder_destroy()
{
    if (g_dec.fd < 0) return 0;
    printf("[%s:%d] >>>>> deinit decoder\n", HAL_DEC_FILE, __LINE__);
    printf(">>>>> before decoder destroy <<<<<\n");
    if (g_dec.map) board_munmap(g_dec.map, (size_t)g_dec.size);
    board_close(g_dec.fd);
    printf(">>>>> after decoder destroy <<<<<\n");
    g_dec.fd = -1;
    g_dec.map = nullptr;
    g_dec.size = 0;
    return 1;
}

int hal_decoder_is_open() { return g_dec.fd >= 0; }

}  // extern "C"
