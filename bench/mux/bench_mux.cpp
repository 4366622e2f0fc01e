// Composition of one 480x272 LCD picture, the scaler alone, and motion
// detection of one frame, on the simulated platform (software scaler and 2D
// engine).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "camera.h"

extern "C" {
#include <libswscale/swscale.h>
}

extern "C" {
#include "mux_sim_step.h"
#include "qm_mux.h"
}
#undef jiffies

// Times composition, motion detection and the software scaler on the simulated device, which all
// the benchmarks reach through this one reference. Each run loads the module through Loaded and
// takes picture memory from the simulator, which gives a pointer for the CPU and a physical
// address for the requests. The scaler benchmark also compares its last output, after timing, with
// two libswscale results and a plain top-left sampling by luma PSNR. Loaded has to be declared
// before any Picture, so that the memory is freed before the module is unloaded.
qm_mux_dev& mux = *mux_sim_dev();

namespace {

struct Loaded {
    Loaded()
    {
        mux_sim_params p{480, 272, 0, 1};
        mux_sim_load(&p);
        mux.lcd.onoff = 1;
        mux.disp_on = 1;
    }
    ~Loaded() { mux_sim_unload(); }
};

// Owns one simulator allocation of w * h * 3 / 2 bytes, a YUV 4:2:0 picture, and frees it by
// physical address. A copy would free it twice, so pass it by reference.
struct Picture {
    uint32_t phys = 0;
    uint8_t* p;
    int w, h;
    Picture(int w_, int h_) : w(w_), h(h_)
    {
        p = (uint8_t*)mux_sim_mem_alloc((size_t)w * h * 3 / 2, &phys);
        // The cast wraps at 256, which gives a repeating ramp instead of a flat picture: byte 37
        // is 259 - 256 = 3.
        for (int i = 0; i < w * h * 3 / 2; i++) p[i] = (uint8_t)(i * 7);
    }
    ~Picture() { mux_sim_mem_free(phys); }
};

void compose(benchmark::State& st, int rotation, bool pip)
{
    Loaded mod;
    mux.mux_rotation = rotation;
    Picture front(1920, 1080), rear(1280, 720);
    mux_frame m, s;
    mux_sim_frame_init(&m, 2, front.phys, 1920, 1080, 0);
    mux_sim_frame_init(&s, 3, rear.phys, 1280, 720, 0);
    // Bottom right quarter of the LCD: 240 + 240 = 480 and 136 + 136 = 272. It is set even when no
    // second picture is passed.
    mux.mux_disp.x = 240;
    mux.mux_disp.y = 136;
    mux.mux_disp.w = 240;
    mux.mux_disp.h = 136;
    for (auto _ : st) {
        // Cleared on each pass so that every composition starts from the same output state.
        mux.mux_disp_out.valid = 0;
        qm_mux_compose(&mux, &m, pip ? &s : nullptr);
    }
    mux_sim_clear_requests();
    st.SetItemsProcessed(st.iterations());
}

void BM_ComposeFull(benchmark::State& st) { compose(st, 0, false); }
void BM_ComposeFullRotated270(benchmark::State& st) { compose(st, 3, false); }
void BM_ComposePipRotated270(benchmark::State& st) { compose(st, 3, true); }

void BM_MotionDetect(benchmark::State& st)
{
    Loaded mod;
    uint32_t phys;
    uint8_t* img = (uint8_t*)mux_sim_mem_alloc(480 * 272, &phys);
    mux.MOTION[2].enable = 1;
    mux.MOTION[2].mode = 3;
    int n = 0;
    for (auto _ : st) {
        // Even passes fill with 200 and odd ones with 40. Writing these 130560 bytes is part of
        // the measured time.
        memset(img, (n++ & 1) ? 40 : 200, 480 * 272);  // every block changes
        qm_mux_motion_run(&mux, 2, phys);
    }
    mux_sim_mem_free(phys);
    st.SetItemsProcessed(st.iterations());
}


// The platform scaler stand-in on the front camera's road scene, 1920x1080
// to the 480x272 LCD: time per picture, and the luma PSNR of its output
// against libswscale's bilinear output and against libswscale's area
// average (the reference a filtering scaler is judged by). "topleft" is the
// sampling the stand-in used before it sampled pixel centres.
struct RoadScene {
    // These must match the sizes of src and dst below, since the plane offsets are computed from
    // them.
    int w = 1920, h = 1080, ow = 480, oh = 272;
    Picture src{1920, 1080};
    Picture dst{480, 272};
    RoadScene()
    {
        SimCamera cam(w, h, 1);
        cam.render(src.p, 90, 12 * 3600.0 + 3.0, 30);
    }
    int scale(int filter)
    {
        mux_sim_set_scaler_filter(filter);
        mux_scaler_req r{};
        // The planes lie back to back: for 1920x1080, U starts at byte 2073600 and V 518400 bytes
        // later, at 2592000.
        r.src_y = src.phys;
        r.src_u = src.phys + w * h;
        r.src_v = r.src_u + w * h / 4;
        r.src_fmt = 3;
        r.src_w = w;
        r.src_h = h;
        // Right and bottom equal the full width and height, so the whole picture is scaled,
        // without cropping.
        r.src_right = w;
        r.src_bottom = h;
        r.dst_y = dst.phys;
        r.dst_u = dst.phys + ow * oh;
        r.dst_v = r.dst_u + ow * oh / 4;
        r.dst_fmt = 3;
        r.dst_w = ow;
        r.dst_h = oh;
        r.dst_right = ow;
        r.dst_bottom = oh;
        return (int)tcc_scaler_ioctl(nullptr, 16, (unsigned long)&r);
    }
    std::vector<uint8_t> swscale(int flags) const
    {
        std::vector<uint8_t> out((size_t)ow * oh * 3 / 2);
        SwsContext* c = sws_getContext(w, h, AV_PIX_FMT_YUV420P, ow, oh, AV_PIX_FMT_YUV420P, flags,
                                       nullptr, nullptr, nullptr);
        // Same plane layout as in scale(), read from the same source, so the outputs can be
        // compared pixel by pixel.
        const uint8_t* sp[3] = {src.p, src.p + w * h, src.p + w * h + w * h / 4};
        int ss[3] = {w, w / 2, w / 2};
        uint8_t* dp[3] = {out.data(), out.data() + ow * oh, out.data() + ow * oh + ow * oh / 4};
        int ds[3] = {ow, ow / 2, ow / 2};
        sws_scale(c, sp, ss, 0, h, dp, ds);
        sws_freeContext(c);
        return out;
    }
    std::vector<uint8_t> topleft() const
    {
        // Luma only. Integer division picks the source pixel: output (1, 1) reads column 1920 /
        // 480 = 4 and row 1080 / 272 = 3.
        std::vector<uint8_t> out((size_t)ow * oh);
        for (int y = 0; y < oh; y++)
            for (int x = 0; x < ow; x++) out[y * ow + x] = src.p[(y * h / oh) * w + x * w / ow];
        return out;
    }
};

double psnr(const uint8_t* a, const uint8_t* b, size_t n)
{
    double se = 0;
    for (size_t i = 0; i < n; i++) se += (double)(a[i] - b[i]) * (a[i] - b[i]);
    // Equal pictures have no error to divide by, so they get a fixed 99 dB. If every pixel is off
    // by 1, the result is 48.1 dB.
    return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * n / se);
}

void scale(benchmark::State& st, int filter)
{
    Loaded mod;
    RoadScene s;
    // Only the scaler call is timed; the reference pictures and PSNR figures come after the loop.
    for (auto _ : st) benchmark::DoNotOptimize(s.scale(filter));
    mux_sim_clear_requests();
    // Covers the first plane alone, so chroma differences do not show in the counters.
    size_t n = (size_t)s.ow * s.oh;
    auto bilinear = s.swscale(SWS_BILINEAR), area = s.swscale(SWS_AREA);
    st.counters["psnr_swscale_bilinear"] = psnr(s.dst.p, bilinear.data(), n);
    st.counters["psnr_area"] = psnr(s.dst.p, area.data(), n);
    // Baseline for the next counter: 35 dB here and a psnr_area of 33 dB would give 2 dB below.
    st.counters["swscale_bilinear_psnr_area"] = psnr(bilinear.data(), area.data(), n);
    // The goal: no more than 3 dB below libswscale's bilinear (negative: above it).
    st.counters["db_below_swscale_bilinear"] = psnr(bilinear.data(), area.data(), n) - psnr(s.dst.p, area.data(), n);
    auto tl = s.topleft();
    st.counters["topleft_psnr_swscale_bilinear"] = psnr(tl.data(), bilinear.data(), n);
    st.counters["topleft_psnr_area"] = psnr(tl.data(), area.data(), n);
    // The filter is set in the simulator, not in the request, so it is put back for the benchmarks
    // that follow BM_ScaleNearest.
    mux_sim_set_scaler_filter(MUX_SIM_SCALE_BILINEAR);
    st.SetItemsProcessed(st.iterations());
}

void BM_ScaleNearest(benchmark::State& st) { scale(st, MUX_SIM_SCALE_NEAREST); }
void BM_ScaleBilinear(benchmark::State& st) { scale(st, MUX_SIM_SCALE_BILINEAR); }

}  // namespace

BENCHMARK(BM_ScaleNearest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScaleBilinear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComposeFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComposeFullRotated270)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComposePipRotated270)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MotionDetect)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
