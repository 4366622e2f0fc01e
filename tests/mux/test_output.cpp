// Display output: vsync pacing, period-end checks, rear-camera watchdog.
#include "mux_fixture.h"

#include <atomic>
#include <thread>

namespace {

// Steps the display output one sync at a time and checks what each step leaves in the shared mux
// state. A test fills the output ring with composed pictures or plants bare indices in it, presets
// vsync_tick and shown_cnt, runs mux_sim_output_rounds, then reads the ring, the counters and the
// simulated video layer. The layer's base_sets count tells whether a round put a picture on
// screen. Later tests drive the timer through the simulated jiffies, and the last one runs output
// rounds on a thread while requests reset the pipeline.
class MuxOutput : public MuxTest {
protected:
    SimPicture pic{320, 180, 90, 100, 110};
    const SimLayer* video = nullptr;

    void SetUp() override
    {
        MuxTest::SetUp();
        lcd_on(0);
        layout(MUX_MODE_FULL, 2, 3);
        video = mux_sim_layer(0xF3000600UL);
    }
    // Composes until two pictures wait: enough for a due sync, but below the three at which a
    // period end drops the oldest in live mode.
    void keep_up()
    {
        while (mux.mux_disp_out.valid < 2) {
            mux_frame f = pic.frame(2);
            qm_mux_compose(&mux, &f, nullptr);
        }
    }
    // Plants indices without composing anything, so a test can build states in which the count and
    // the indices contradict each other.
    void ring(int push, int pop, int valid)
    {
        mux.mux_disp_out.push = push;
        mux.mux_disp_out.pop = pop;
        mux.mux_disp_out.valid = valid;
    }
};

TEST_F(MuxOutput, PacingPerSixtyTwoSyncs)
{
    const struct {
        int fps;
        unsigned shown;
        // Values of vsync_tick after the rounds that showed a picture. In the 25 and 30 rows a
        // tick shows once tick * fps reaches 62 * pictures already shown: at 25 with three shown,
        // tick 7 gives 175 against 186 and waits, tick 8 gives 200 and shows.
        std::vector<int> first_ticks;
    } cases[] = {
        {30, 30, {1, 3, 5, 7}},
        {25, 25, {1, 3, 5, 8, 10, 13}},
        {0, 0, {}},
        {0x7fffffff, 61, {1, 2, 3, 4}},  // any rate above 62 shows at every sync but the first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        mux.mux_fps = c.fps;
        mux.vsync_tick = 0;
        mux.shown_cnt = 0;
        // The second period starts from whatever the first left behind, so equal results also
        // prove that the wrap at the 62nd sync restores the counters.
        for (int period = 0; period < 2; period++) {
            unsigned before = video->base_sets;
            std::vector<int> ticks;
            for (int i = 0; i < 62; i++) {
                // Without a waiting picture a due sync would raise the no-capture count, which
                // must still be 0 at the end.
                keep_up();
                unsigned b = video->base_sets;
                mux_sim_output_rounds(1);
                if (video->base_sets != b) ticks.push_back((int)mux.vsync_tick);
            }
            EXPECT_EQ(video->base_sets - before, c.shown);
            // Cuts the list to the ticks named in the row; taking the minimum keeps resize from
            // padding a short list with zeros.
            ticks.resize(std::min(ticks.size(), c.first_ticks.size()));
            EXPECT_EQ(ticks, c.first_ticks);
        }
    }
    EXPECT_EQ(video->enabled, 1);
    EXPECT_EQ(mux_sim_nocapture_count(), 0u);
}

TEST_F(MuxOutput, PeriodEnd)
{
    const struct {
        const char* name;
        int dec;
        int push, pop, valid;       // output ring before the 62nd sync
        int qpush, qpop, qvalid;    // input queue before
        int pop_after, valid_after, qvalid_after;
    } cases[] = {
        {"three waiting: oldest dropped", 0, 3, 0, 3, 0, 0, 0, 1, 2, 0},
        {"decoder: no drop", 1, 3, 0, 3, 0, 0, 0, 0, 3, 0},
        {"ring count without pictures", 0, 2, 2, 1, 0, 0, 0, 0, 0, 0},
        {"queue count without slots", 0, 1, 0, 1, 3, 3, 1, 0, 0, 0},
        {"consistent", 0, 2, 0, 2, 1, 0, 1, 0, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mux.dec_mode = c.dec;
        mux.disp_on = 1;
        ring(c.push, c.pop, c.valid);
        mux.mux_queueing_push = c.qpush;
        mux.mux_queueing_pop = c.qpop;
        mux.mux_queueing_valid = c.qvalid;
        // Makes the single round below the 62nd sync, the one that wraps the tick to 0 and checks
        // ring and queue.
        mux.vsync_tick = 61;
        mux.shown_cnt = 30;
        mux_sim_output_rounds(1);
        EXPECT_EQ(mux.vsync_tick, 0);
        EXPECT_EQ(mux.mux_disp_out.pop, c.pop_after);
        EXPECT_EQ(mux.mux_disp_out.valid, c.valid_after);
        // A queue count of 1 with push and pop both at 3 is contradictory and clears the output
        // ring as well: that row's one valid picture is gone afterwards.
        EXPECT_EQ(mux.mux_queueing_valid, c.qvalid_after);
        EXPECT_EQ(mux.disp_on, 1);
    }
}

TEST_F(MuxOutput, DueSyncWithoutPictureOrPath)
{
    mux.vsync_tick = 0;
        mux.shown_cnt = 0;
    ring(0, 0, 0);
    mux_sim_output_rounds(1);  // tick 1 is due
    EXPECT_EQ(mux_sim_nocapture_count(), 1u);

    keep_up();
    // With both outputs off, the round discards the two waiting pictures and sets the tick back to
    // 0.
    mux.lcd.onoff = 0;
    mux.cvbs.onoff = 0;
    mux.vsync_tick = 0;
        mux.shown_cnt = 0;
    mux_sim_output_rounds(1);
    EXPECT_EQ(mux.mux_disp_out.valid, 0);
    EXPECT_EQ(mux.mux_disp_out.push, 0);
    EXPECT_EQ(mux.vsync_tick, 0);
}

TEST_F(MuxOutput, ShowsOldestAndHealsOverrun)
{
    keep_up();
    mux.vsync_tick = 0;
        mux.shown_cnt = 0;
    mux_sim_output_rounds(1);
    // pop was 0, so buffer 0 is the oldest. Its U plane starts after 480 * 272 = 130560 luma
    // bytes.
    EXPECT_EQ(video->y, mux.fb_scaler_pbuf[0]);
    EXPECT_EQ(video->u, mux.fb_scaler_pbuf[0] + 480 * 272);
    EXPECT_EQ(mux.mux_disp_out.pop, 1);
    EXPECT_EQ(mux.mux_disp_out.valid, 1);
    EXPECT_GT(mux_sim_mixer(0xF3001800UL)->updates, 0u);

    // The round takes one picture from the impossible count, logs the remaining 6 and resets the
    // ring to empty.
    ring(1, 1, 7);
    mux.vsync_tick = 0;
        mux.shown_cnt = 0;
    mux_sim_output_rounds(1);
    EXPECT_TRUE(log_has("mux_disp_out.valid = 6"));
    EXPECT_EQ(mux.mux_disp_out.valid, 0);
    EXPECT_EQ(mux.mux_disp_out.pop, 0);
}

TEST_F(MuxOutput, StoppedDisplayResetsPacing)
{
    mux.disp_on = 0;
    mux.vsync_tick = 17;
    mux.shown_cnt = 9;
    mux_sim_output_rounds(1);
    EXPECT_EQ(mux.vsync_tick, 0);
    EXPECT_EQ(mux.shown_cnt, 0);
    EXPECT_EQ(video->base_sets, 0u);
}

TEST_F(MuxOutput, RearCameraWatchdog)
{
    SimPicture rear(64, 32, 50, 128, 128);
    const struct {
        const char* name;
        int mode, main_ch, sub_ch, disp;
        bool rear_frames;
        // Removal counts after five and ten timer periods of 100 jiffies. The silence count starts
        // over after a removal, hence 1 and then 2.
        unsigned after5, after10;
    } cases[] = {
        {"pip rear silent", MUX_MODE_PIP, 2, 3, 1, false, 1, 2},
        {"rear main silent", MUX_MODE_FULL, 3, 2, 1, false, 1, 2},
        {"rear sending", MUX_MODE_PIP, 2, 3, 1, true, 0, 0},
        {"rear not on screen", MUX_MODE_FULL, 2, 3, 1, false, 0, 0},
        {"playback", MUX_MODE_FULL, 0, 1, 1, false, 0, 0},
        {"display off", MUX_MODE_PIP, 2, 3, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layout(c.mode, c.main_ch, c.sub_ch);
        mux.disp_on = c.disp;
        // Silence left over from the previous row would bring the removal forward.
        mux.rcam_silent = 0;
        // Align with the timer: one tick, then count from a clean period.
        unsigned base = mux_sim_rcam_remove_count();
        for (int period = 1; period <= 10; period++) {
            if (c.rear_frames) {
                mux_frame f = rear.frame(3);
                mux_sim_live_push(&f);
            }
            mux_sim_advance_jiffies(100);
            if (period == 5) {
            EXPECT_EQ(mux_sim_rcam_remove_count() - base, c.after5);
        }
        }
        EXPECT_EQ(mux_sim_rcam_remove_count() - base, c.after10);
        mux.mux_queueing_push = 0;
        mux.mux_queueing_pop = 0;
        mux.mux_queueing_valid = 0;
    }
}

TEST_F(MuxOutput, TimerLineAndCounterReset)
{
    layout(MUX_MODE_PIP, 2, 3);
    mux_frame f = pic.frame(2);
    mux_sim_live_push(&f);
    mux.mux_vsync = 9;
    mux_sim_advance_jiffies(100);
    EXPECT_TRUE(log_has("MUX : CH(2) C[ 1][ 0], P[ 0][ 0], V[ 9] M[ 0][ 0]")) << kshim_log_text();
    EXPECT_EQ(mux.mux_cnt[0], 0);
    EXPECT_EQ(mux.mux_vsync, 0);
    mux.debug_msg = 0;
    // The line found above would otherwise still be in the log and match the search below.
    kshim_log_clear();
    mux_sim_advance_jiffies(100);
    EXPECT_FALSE(log_has("MUX : CH("));
}

}  // namespace

namespace {

// Requests reset the pipeline while the output thread paces: the reset of
// the counters must not be lost under the thread's own counting, or a period
// starts with more pictures counted than syncs.
TEST_F(MuxOutput, PipelineResetsWhileTheOutputThreadRuns)
{
    std::atomic<bool> stop{false};
    std::thread output([&] {
        while (!stop) {
            if (peek(mux.disp_on) && peek(mux.mux_disp_out.valid) < 2) {
                mux_frame f = pic.frame(2);
                qm_mux_compose(&mux, &f, nullptr);
            }
            mux_sim_output_rounds(1);
        }
    });
    for (int i = 0; i < 200; i++) ASSERT_EQ(io(IOCTL_SET_MUX_LIVE, nullptr), 0);
    stop = true;
    output.join();
    // A sync shows at most one picture, so a shown_cnt above vsync_tick means a reset reached one
    // counter and was lost on the other.
    EXPECT_LE(mux.shown_cnt, mux.vsync_tick);
    EXPECT_EQ(mux.mux_disp_out.push, (mux.mux_disp_out.pop + mux.mux_disp_out.valid) % MUX_OUT_BUFS);
}

}  // namespace
