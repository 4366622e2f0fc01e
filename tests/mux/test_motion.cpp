// Motion detection: block sums, thresholds, reference compare, dark scenes.
#include "mux_fixture.h"

#include <atomic>
#include <thread>

namespace {

class MuxMotion : public MuxTest {
protected:
    uint32_t img_phys = 0;
    uint8_t* img = nullptr;
    SimPicture pic{64, 32, 100, 128, 128};

    void SetUp() override
    {
        MuxTest::SetUp();
        img = (uint8_t*)mux_sim_mem_alloc(480 * 272, &img_phys);
        memset(img, 0, 480 * 272);
        lcd_on(0);
        layout(MUX_MODE_PIP, 2, 3);
    }
    void TearDown() override
    {
        mux_sim_mem_free(img_phys);
        MuxTest::TearDown();
    }
    void control(int ch, uint8_t mode, uint8_t night, uint8_t level = 5)
    {
        motion_control c[4] = {};
        for (int i = 0; i < 4; i++) c[i] = {0, 3, 1, 5};
        c[ch] = {1, mode, night, level};
        ASSERT_EQ(io(IOCTL_SET_MUX_MOTION_CONTROL, c), 0);
    }
    // Offers the motion image with a frame of channel ch, as the capture does.
    void frame(int ch)
    {
        mux_frame f = pic.frame(ch, img_phys);
        ASSERT_EQ(mux_sim_live_push(&f), 0);
        mux_sim_run_work();
    }
    void fill_block(int r, int c, uint8_t v)
    {
        for (int y = 0; y < 32; y++) memset(img + (r * 32 + y) * 480 + c * 32, v, 32);
    }
};

TEST_F(MuxMotion, DefaultThresholds)
{
    EXPECT_EQ(mux.process[2].px_threshold, 12);
    EXPECT_EQ(mux.process[2].mb_threshold, 1365);
    EXPECT_EQ(mux.process[2].spatial, 1);
    EXPECT_EQ(mux.process[2].tm_threshold, 1);
    control(2, 1, 0, 0);  // level 0: 20 %
    EXPECT_EQ(mux.process[2].px_threshold, 51);
    EXPECT_EQ(mux.process[2].mb_threshold, 51 * 1024 / 9);
    EXPECT_EQ(mux.process[2].spatial, 20 * 120 / 100 / 5);
    EXPECT_TRUE(log_has("[MUX] MOTION PARAM[2] = 0"));
    EXPECT_TRUE(log_has("[MUX] spatial       = 4"));
}

TEST_F(MuxMotion, BlocksChangedAgainstPreviousFrame)
{
    control(2, 1, 0);
    const struct {
        const char* name;
        int blocks;  // blocks brightened from 0 to 200 in this frame
        int result;
    } steps[] = {
        {"first frame seeds", 0, 0},
        {"identical frame", 0, 0},
        {"one block", 1, 0},
        {"two blocks", 2, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        memset(img, 0, 480 * 272);
        mux_sim_run_work();
        frame(2);  // back to dark as the reference of this step
        for (int b = 0; b < s.blocks; b++) fill_block(1, 3 + b, 200);
        if (s.blocks) frame(2);
        EXPECT_EQ(mux.process[2].result, s.result);
        EXPECT_EQ(mux.process[2].changed, s.blocks);
    }
    EXPECT_EQ(mux.process[2].flags[1 * 15 + 3], 1);
    EXPECT_EQ(mux.process[2].cur[1 * 15 + 3], 121 * 200);  // 11 x 11 samples
    // Equal sums keep their flag.
    frame(2);
    EXPECT_EQ(mux.process[2].changed, 0);
    EXPECT_EQ(mux.process[2].flags[1 * 15 + 3], 1);
}

TEST_F(MuxMotion, FirstFrameNeverReports)
{
    control(3, 1, 0);
    for (int b = 0; b < 10; b++) fill_block(0, b, 255);
    frame(3);
    EXPECT_EQ(mux.init[3], 1);
    EXPECT_EQ(mux.process[3].result, 0);
    EXPECT_EQ(mux.md_cnt[3], 0);
}

TEST_F(MuxMotion, ReferenceCompareOnlyEveryPeriod)
{
    control(2, 2, 0);
    frame(2);  // seeds, counter 1
    int reported = 0, first = -1;
    for (int i = 2; i <= 40; i++) {
        memset(img, (i % 2) ? 250 : 0, 480 * 272);
        frame(2);
        if (mux.process[2].result) {
            EXPECT_EQ(mux.process[2].counter % 15, 0) << i;
            EXPECT_EQ(mux.process[2].result, 2);
            if (first < 0) first = i;
            reported++;
        }
    }
    EXPECT_EQ(first, 15);
    EXPECT_EQ(reported, 2);
}

TEST_F(MuxMotion, DarkSceneSwitchesThreshold)
{
    control(2, 1, 1);
    frame(2);  // seed
    // Unchanged dark frames: every comparison is dark.
    for (int i = 1; i <= 6; i++) {
        frame(2);
        EXPECT_EQ(mux.process[2].night, i == 6 ? 1 : 0) << i;
    }
    EXPECT_EQ(mux.process[2].mb_threshold, 1365 * 30 / 100);
    // Bright frames that differ everywhere. The darkness of a comparison is
    // that of the earlier frame, so the first bright frame still counts dark.
    for (int i = 1; i <= 7; i++) {
        memset(img, (i % 2) ? 200 : 210, 480 * 272);
        frame(2);
        EXPECT_EQ(mux.process[2].night, i == 7 ? 0 : 1) << i;
    }
    EXPECT_EQ(mux.process[2].mb_threshold, 1365);
    // A control request starts the count again.
    control(2, 1, 1);
    EXPECT_EQ(mux.process[2].night_counter, 0);
}

TEST_F(MuxMotion, DetectMaskPerRearAndFront)
{
    const struct {
        int ch;
        int32_t mask;
    } cases[] = {{3, 2}, {2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ch);
        memset(mux.process, 0, sizeof mux.process);
        memset(mux.init, 0, sizeof mux.init);
        control(c.ch, 1, 0);
        memset(img, 0, 480 * 272);
        frame(c.ch);
        fill_block(2, 2, 200);
        fill_block(2, 3, 200);
        frame(c.ch);
        int32_t mask = -1;
        EXPECT_EQ(io(IOCTL_GET_MUX_MOTION_DETECT, &mask), 0);
        EXPECT_EQ(mask, c.mask);
    }
}

TEST_F(MuxMotion, MotionOnChannelZeroIsNotReported)
{
    mux.process[0].result = 1;
    // The clock moves by hand: it keeps moving until the request gives up,
    // however late the request starts its wait.
    std::atomic<bool> returned{false};
    std::thread tick([&] {
        while (!returned) {
            mux_sim_advance_jiffies(1);
            usleep(100);
        }
    });
    int32_t mask = -1;
    EXPECT_EQ(io(IOCTL_GET_MUX_MOTION_DETECT, &mask), 0);  // times out after 50 jiffies
    returned = true;
    tick.join();
    EXPECT_EQ(mask, 0);
}

TEST_F(MuxMotion, DisabledChannelAndFrameWithoutImageNotExamined)
{
    control(2, 1, 0);
    mux_frame f = pic.frame(3, img_phys);  // channel 3 disabled
    mux_sim_live_push(&f);
    f = pic.frame(2, 0);  // no motion image
    mux_sim_live_push(&f);
    EXPECT_EQ(mux_sim_run_work(), 0);
    EXPECT_EQ(mux.init[2] + mux.init[3], 0);
}

TEST_F(MuxMotion, NewParametersApply)
{
    motion_param p[4];
    memcpy(p, mux.PARAM, sizeof p);
    p[2].block_w = 16;
    p[2].block_h = 16;
    p[2].blocks_x = 30;
    p[2].blocks_y = 17;
    p[2].skip_x = 0;
    p[2].skip_y = 0;
    ASSERT_EQ(io(IOCTL_SET_MUX_MOTION, p), 0);
    EXPECT_TRUE(log_has("IOCTL_SET_MUX_MOTION"));
    EXPECT_EQ(mux.process[2].mb_threshold, 1365);  // thresholds wait for the control request
    control(2, 1, 0);
    EXPECT_EQ(mux.process[2].mb_threshold, 12 * 256);
    EXPECT_EQ(mux.process[2].spatial, 5 * 510 / 100 / 10);
    memset(img, 1, 480 * 272);
    frame(2);
    EXPECT_EQ(mux.process[2].cur[30 * 17 - 1], 256);
}

}  // namespace
