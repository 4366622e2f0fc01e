// /dev/vpu_dec on the simulated board: the platform's H.264 decoder as the
// recorder's playback sees it. The recorder writes one access unit into the
// mapped stream buffer at the offset the driver gives and announces its
// length; the driver decodes it (libavcodec) and hands every picture to the
// multiplexer through its decoder hook, in reserved memory, as the board's
// decoder driver does. The multiplexer's decoder mode holds the hook back
// to its output rate, so pushing paces the caller.
#include "dev.h"
#include "mux_sim.h"
#include "vpu_codec.h"
#include "vpu_dec_sim.h"

#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/prctl.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

namespace {

std::atomic<VpuDecTap> g_tap{nullptr};

constexpr int kPictureBufs = 8;  // the module holds at most 2 queued + 1 shown

struct DecoderState {
    std::mutex m;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    std::vector<uint8_t> stream = std::vector<uint8_t>(VPU_DEC_STREAM_BUFFER);
    bool started = false;
    int debug = 0;
    // Output pictures in the multiplexer's reserved memory, reused in turn.
    size_t cap = 0;
    uint8_t* ptr[kPictureBufs]{};
    uint32_t phys[kPictureBufs]{};
    int next = 0;
    uint64_t decoded = 0, errors = 0;

    void close_codec()
    {
        if (ctx) avcodec_free_context(&ctx);
        if (pkt) av_packet_free(&pkt);
        if (frame) av_frame_free(&frame);
    }
    bool open_codec()
    {
        close_codec();
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec) return false;
        ctx = avcodec_alloc_context3(codec);
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        if (!ctx || !pkt || !frame) return false;
        ctx->thread_count = 2;
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // The decoder's worker threads start here and take the name of the
        // thread that starts them: the simulated hardware's, not the
        // caller's, for a per-thread view of who wakes.
        char caller[16] = {};
        prctl(PR_GET_NAME, caller);
        prctl(PR_SET_NAME, "sim_vpu_dec");
        bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
        prctl(PR_SET_NAME, caller);
        return ok;
    }
};

DecoderState& dec()
{
    static DecoderState* d = new DecoderState;  // driver state lives as long as the process
    return *d;
}

// Copies a decoded 4:2:0 picture into the next output buffer and pushes it.
void deliver(DecoderState& d, const AVFrame* f)
{
    int w = f->width & ~1, h = f->height & ~1;
    if (w <= 0 || h <= 0 || (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P)) return;
    size_t need = (size_t)w * h * 3 / 2;
    if (need > d.cap) {
        // Earlier buffers stay allocated: the module may still hold records that point into them.
        for (int i = 0; i < kPictureBufs; i++) {
            d.ptr[i] = static_cast<uint8_t*>(mux_sim_mem_alloc(need, &d.phys[i]));
            if (!d.ptr[i]) {
                fprintf(stderr, "sim vpu_dec: no reserved memory for a %dx%d picture\n", w, h);
                d.cap = 0;
                return;
            }
        }
        d.cap = need;
        d.next = 0;
    }
    int i = d.next;
    d.next = (d.next + 1) % kPictureBufs;
    uint8_t* out = d.ptr[i];
    for (int y = 0; y < h; y++) memcpy(out + (size_t)y * w, f->data[0] + (size_t)y * f->linesize[0], w);
    uint8_t* u = out + (size_t)w * h;
    uint8_t* v = u + (size_t)w * h / 4;
    for (int y = 0; y < h / 2; y++) {
        memcpy(u + (size_t)y * (w / 2), f->data[1] + (size_t)y * f->linesize[1], w / 2);
        memcpy(v + (size_t)y * (w / 2), f->data[2] + (size_t)y * f->linesize[2], w / 2);
    }
    struct mux_frame fr;
    mux_sim_frame_init(&fr, 0, d.phys[i], w, h, 0);
    d.decoded++;
    if (VpuDecTap tap = g_tap.load()) tap(out, w, h);
    mux_sim_dec_push(&fr);
}

void receive_all(DecoderState& d)
{
    while (avcodec_receive_frame(d.ctx, d.frame) == 0) {
        deliver(d, d.frame);
        av_frame_unref(d.frame);
    }
}

class DecoderDevice : public BoardDevice {
public:
    long ioctl(unsigned long req, void* arg) override
    {
        DecoderState& d = dec();
        std::lock_guard<std::mutex> l(d.m);
        switch (req) {
        case VPU_DEC_SET_CHANNEL_PARAM:
            if (!arg) return fail(EFAULT);
            return d.open_codec() ? 0 : fail(EIO);
        case VPU_DEC_START:
            if (!arg || !d.ctx) return fail(EINVAL);
            d.started = true;
            return 0;
        case VPU_DEC_STOP:
            d.started = false;
            return 0;
        case VPU_DEC_FLUSH:
            if (d.ctx) avcodec_flush_buffers(d.ctx);
            return 0;
        case VPU_DEC_SET_DEBUG:
            if (arg) d.debug = *static_cast<int32_t*>(arg);
            return 0;
        case VPU_DEC_BUFFER_QUERY:
            if (!arg) return fail(EFAULT);
            // Each unit is decoded at its push, so the buffer is free again.
            *static_cast<int32_t*>(arg) = 0;
            return 0;
        case VPU_DEC_STREAM_PUSH: {
            if (!arg) return fail(EFAULT);
            int32_t n = *static_cast<int32_t*>(arg);
            if (n <= 0 || (size_t)n > d.stream.size()) return fail(EINVAL);
            if (!d.started || !d.ctx) return fail(EPIPE);
            d.pkt->data = d.stream.data();
            d.pkt->size = n;
            int r = avcodec_send_packet(d.ctx, d.pkt);
            if (r < 0) {
                d.errors++;
                if (d.debug) fprintf(stderr, "sim vpu_dec: undecodable unit of %d bytes\n", n);
            }
            receive_all(d);
            return 0;
        }
        default:
            return fail(ENOTTY);
        }
    }
    void* mmap(size_t len, int, int, off_t off) override
    {
        DecoderState& d = dec();
        if (off != 0 || len > d.stream.size()) return nullptr;
        return d.stream.data();
    }
    int munmap(void*, size_t) override { return 0; }

private:
    static long fail(int e)
    {
        errno = e;
        return -1;
    }
};

struct AutoRegister {
    AutoRegister()
    {
        board_dev_register("/dev/vpu_dec", [](int) { return std::make_unique<DecoderDevice>(); });
    }
} g_register;

}  // namespace

extern "C" unsigned long long board_sim_vpu_dec_pictures()
{
    std::lock_guard<std::mutex> l(dec().m);
    return dec().decoded;
}
extern "C" void board_sim_vpu_dec_set_tap(VpuDecTap tap) { g_tap.store(tap); }
