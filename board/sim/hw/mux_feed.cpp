// The display streams into the multiplexer module.
//
// The capture driver of a display stream (/dev/video2 front, /dev/video3
// rear) hands every picture to the multiplexer module through its hook
// (fcn_tcc_live_push2/3): a frame record pointing at the picture in
// reserved memory. The module queues the record, not the picture, and its
// compositor reads the picture later by physical address, so each stream
// turns a ring of buffers as the driver's capture buffers do. Each buffer
// also carries the small luma image that motion detection reads.
#include "devices.h"

#include "mux_sim.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace simhw {

namespace {

constexpr int kMuxBufs = 8;          // the module holds at most 2 queued + 1 shown
constexpr int kMotionW = 480, kMotionH = 272;  // the module's default motion image

struct MuxFeed {
    std::mutex m;
    size_t cap = 0;  // bytes of each buffer
    uint8_t* ptr[kMuxBufs]{};
    uint32_t phys[kMuxBufs]{};
    int next = 0;
};

MuxFeed& mux_feed(int dev)
{
    static MuxFeed* feeds = new MuxFeed[2];  // driver memory: never given back
    return feeds[dev == 3 ? 1 : 0];
}

}  // namespace

// HOOK(qm_mux): the display stream dev (2 front, 3 rear) delivers one
// picture. dw x dh is the display stream's format (0: the camera picture's
// own size).
void feed_mux(int dev, const uint8_t* i420, int w, int h, int dw, int dh)
{
    if (!mux_sim_loaded()) return;  // no module: the driver has no hook to call
    if (dw <= 0 || dh <= 0 || dw > w || dh > h) dw = w, dh = h;
    dw &= ~1, dh &= ~1;
    if (dw <= 0 || dh <= 0) return;
    MuxFeed& f = mux_feed(dev);
    struct mux_frame fr;
    {
        std::lock_guard<std::mutex> l(f.m);
        size_t pic = (size_t)dw * dh * 3 / 2;
        size_t need = pic + (size_t)kMotionW * kMotionH;
        if (need > f.cap) {
            // A larger picture takes a new set of buffers. The old set is
            // kept, not freed: the module may still read frames queued in it.
            uint8_t* ptr[kMuxBufs];
            uint32_t phys[kMuxBufs];
            for (int i = 0; i < kMuxBufs; i++) {
                ptr[i] = static_cast<uint8_t*>(mux_sim_mem_alloc(need, &phys[i]));
                if (!ptr[i]) {
                    fprintf(stderr, "sim video%d: no reserved memory for a %dx%d display stream\n", dev, dw, dh);
                    while (i-- > 0) mux_sim_mem_free(phys[i]);
                    return;
                }
            }
            memcpy(f.ptr, ptr, sizeof ptr);
            memcpy(f.phys, phys, sizeof phys);
            f.cap = need;
            f.next = 0;
        }
        int i = f.next;
        f.next = (f.next + 1) % kMuxBufs;
        uint8_t* out = f.ptr[i];
        const uint8_t* su = i420 + (size_t)w * h;
        const uint8_t* sv = su + (size_t)w * h / 4;
        uint8_t* ou = out + (size_t)dw * dh;
        uint8_t* ov = ou + (size_t)dw * dh / 4;
        if (dw == w && dh == h) {
            memcpy(out, i420, pic);
        } else {
            // The capture path scales as the platform scaler does.
            mux_sim_scale(i420, w, h, out, dw, dh);
            mux_sim_scale(su, w / 2, h / 2, ou, dw / 2, dh / 2);
            mux_sim_scale(sv, w / 2, h / 2, ov, dw / 2, dh / 2);
        }
        mux_sim_scale(i420, w, h, out + pic, kMotionW, kMotionH);
        mux_sim_frame_init(&fr, dev, f.phys[i], dw, dh, f.phys[i] + (uint32_t)pic);
    }
    mux_sim_live_push(&fr);
    display_outputs_refresh();
}

}  // namespace simhw
