// Composition of one 480x272 LCD picture and motion detection of one frame,
// on the simulated platform (software scaler and 2D engine).
#include <benchmark/benchmark.h>

#include <cstring>

extern "C" {
#include "mux_sim_step.h"
#include "qm_mux.h"
}
#undef jiffies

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

struct Picture {
    uint32_t phys = 0;
    uint8_t* p;
    int w, h;
    Picture(int w_, int h_) : w(w_), h(h_)
    {
        p = (uint8_t*)mux_sim_mem_alloc((size_t)w * h * 3 / 2, &phys);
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
    mux.mux_disp.x = 240;
    mux.mux_disp.y = 136;
    mux.mux_disp.w = 240;
    mux.mux_disp.h = 136;
    for (auto _ : st) {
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
        memset(img, (n++ & 1) ? 40 : 200, 480 * 272);  // every block changes
        qm_mux_motion_run(&mux, 2, phys);
    }
    mux_sim_mem_free(phys);
    st.SetItemsProcessed(st.iterations());
}

}  // namespace

BENCHMARK(BM_ComposeFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComposeFullRotated270)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComposePipRotated270)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MotionDetect)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
