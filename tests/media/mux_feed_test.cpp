// The display streams' pictures as the multiplexer module receives them:
// the stream's format and the motion image are scaled from the camera
// picture at source pixel centres, as the platform scaler samples.
#include "devices.h"

extern "C" {
#include "mux_sim_step.h"
#include "qm_mux.h"
}
#undef jiffies

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int kW = 960, kH = 544;          // twice the stream and motion image
constexpr int kDw = 480, kDh = 272;

// Every 2x2 cell of each plane holds a, a + 100 (right), a + 50 (below), a + 150.
std::vector<uint8_t> checker_picture()
{
    std::vector<uint8_t> p((size_t)kW * kH * 3 / 2);
    auto fill = [&](uint8_t* plane, int w, int h, int a) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) plane[(size_t)y * w + x] = (uint8_t)(a + (x & 1) * 100 + (y & 1) * 50);
    };
    fill(p.data(), kW, kH, 0);
    fill(p.data() + kW * kH, kW / 2, kH / 2, 10);
    fill(p.data() + kW * kH * 5 / 4, kW / 2, kH / 2, 20);
    return p;
}

bool all_equal(const uint8_t* p, size_t n, uint8_t v)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != v) return false;
    return true;
}

TEST(MuxFeed, StreamAndMotionImageSampleSourcePixelCentres)
{
    mux_sim_params params{480, 272, 0, 1};
    ASSERT_EQ(mux_sim_load(&params), 0);
    qm_mux_dev& mux = *mux_sim_dev();
    mux.disp_on = 1;
    mux.mux_disp.ch[0] = 2;
    mux.mux_disp.ch[1] = 3;
    std::vector<uint8_t> pic = checker_picture();
    struct Case {
        int filter;
        uint8_t y, u, v;  // every pixel of the halved planes
    } cases[] = {
        {MUX_SIM_SCALE_NEAREST, 150, 160, 170},   // the lower right pixel of each cell
        {MUX_SIM_SCALE_BILINEAR, 75, 85, 95},     // the mean of each cell
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        mux_sim_set_scaler_filter(c.filter);
        int slot = mux.mux_queueing_push;
        simhw::feed_mux(2, pic.data(), kW, kH, kDw, kDh);
        const mux_frame& f = mux.mux_queue[2][slot];
        ASSERT_EQ(f.width, kDw);
        ASSERT_EQ(f.height, kDh);
        const size_t n = (size_t)kDw * kDh;
        auto* y = static_cast<const uint8_t*>(mux_sim_phys_to_virt(f.y, n));
        auto* u = static_cast<const uint8_t*>(mux_sim_phys_to_virt(f.u, n / 4));
        auto* v = static_cast<const uint8_t*>(mux_sim_phys_to_virt(f.v, n / 4));
        auto* m = static_cast<const uint8_t*>(mux_sim_phys_to_virt(f.motion_img, n));
        ASSERT_TRUE(y && u && v && m);
        EXPECT_TRUE(all_equal(y, n, c.y));
        EXPECT_TRUE(all_equal(u, n / 4, c.u));
        EXPECT_TRUE(all_equal(v, n / 4, c.v));
        EXPECT_TRUE(all_equal(m, n, c.y));
    }
    mux_sim_set_scaler_filter(MUX_SIM_SCALE_BILINEAR);
    mux.disp_on = 0;
    mux_sim_unload();
}

}  // namespace
