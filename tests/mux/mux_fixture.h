// Shared fixture: the module loaded on the simulated board in manual mode
// (no threads run by themselves; the test drives rounds, jiffies and work).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "dev.h"

extern "C" {
#include "mux_sim_step.h"
#include "qm_mux.h"
extern int* const kshim_param_cvbs_gui;
}
#undef jiffies

// The module's device record, for the state a test sets up and checks.
inline qm_mux_dev& mux = *mux_sim_dev();

// Records whose names the device record's fields share.
using MuxDisp = struct mux_disp;
using SimLayer = struct mux_sim_layer;
using SimMixer = struct mux_sim_mixer;

// A word the module's threads write, read the way they read it.
template <class T>
T peek(const T& v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

inline uint32_t rec32(const uint8_t* rec, int off)
{
    uint32_t v;
    memcpy(&v, rec + off, 4);
    return v;
}

// A solid-colour YUV 4:2:0 picture in simulated memory.
struct SimPicture {
    uint32_t phys = 0;
    uint8_t* p = nullptr;
    int w = 0, h = 0;
    SimPicture(int w_, int h_, uint8_t y, uint8_t u, uint8_t v) : w(w_), h(h_)
    {
        p = (uint8_t*)mux_sim_mem_alloc((size_t)w * h * 3 / 2, &phys);
        memset(p, y, (size_t)w * h);
        memset(p + w * h, u, (size_t)w * h / 4);
        memset(p + w * h + w * h / 4, v, (size_t)w * h / 4);
    }
    ~SimPicture() { mux_sim_mem_free(phys); }
    mux_frame frame(int ch, uint32_t motion = 0) const
    {
        mux_frame f;
        mux_sim_frame_init(&f, ch, phys, w, h, motion);
        return f;
    }
};

class MuxTest : public ::testing::Test {
protected:
    int fd = -1;

    void SetUp() override
    {
        mux_sim_install();
        mux_sim_params p{480, 272, 0, 1};
        ASSERT_EQ(mux_sim_load(&p), 0);
        fd = board_open("/dev/qm_mux", O_RDWR);
        ASSERT_GE(fd, 0);
        mux_sim_clear_requests();
        kshim_log_clear();
    }
    void TearDown() override
    {
        kshim_fail_copy(-1);
        if (fd >= 0) board_close(fd);
        mux_sim_unload();
        kshim_live live;
        kshim_live_objects(&live);
        EXPECT_EQ(live.threads + live.timers + live.workqueues + live.chrdevs + live.classes +
                      live.devices + live.procs + live.ioremaps,
                  0);
    }
    // board_ioctl result as the kernel returns it: 0 or -errno.
    long io(unsigned long req, void* arg)
    {
        long r = board_ioctl(fd, req, arg);
        return r < 0 ? -errno : r;
    }
    long io_int(unsigned long req, int32_t v) { return io(req, &v); }
    bool log_has(const char* s) { return kshim_log_contains(s) != 0; }

    // LCD path on at rotation r, display running.
    void lcd_on(int r)
    {
        ASSERT_EQ(io_int(IOCTL_SET_MUX_ROTATE, r), 0);
        ASSERT_EQ(io_int(IOCTL_SET_MUX_LCD_ONOFF, 1), 0);
        mux.disp_on = 1;
        mux_sim_clear_requests();
    }
    void layout(int mode, int main_ch, int sub_ch)
    {
        mux.mux_disp.mode = mode;
        mux.mux_disp.ch[0] = main_ch;
        mux.mux_disp.ch[1] = sub_ch;
    }
    // Maps the two frame buffers the way the recorder does.
    uint8_t* map_buffers()
    {
        void* p = board_mmap(nullptr, MUX_MMAP_SIZE, 3, 1, fd, 0);
        return p == (void*)-1 ? nullptr : (uint8_t*)p;
    }
    std::vector<uint8_t> scaler_req(unsigned i)
    {
        std::vector<uint8_t> r(96);
        EXPECT_EQ(mux_sim_scaler_req(i, r.data()), 0);
        return r;
    }
    std::vector<uint8_t> g2d_req(unsigned i)
    {
        std::vector<uint8_t> r(104);
        EXPECT_EQ(mux_sim_g2d_req(i, r.data()), 0);
        return r;
    }
};
