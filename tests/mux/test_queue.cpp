// Frame intake: which frames enter the queue, how slots commit and drop.
#include "mux_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Feeds frames through the simulated capture, JPEG and decoder hooks and checks how they become
// queue slots. A frame of the main channel commits the open slot, a sub frame only fills its place
// in it, and mux_sim_compose_rounds takes committed slots out again. All of this meets in the
// shared mux state, whose push, pop and valid fields the tests read or plant directly. Live input
// drops when the consumer stalls, while decoder input waits for a bounded time; the threaded tests
// check this and the wholeness of records under concurrent resets.
class MuxQueue : public MuxTest {
protected:
    void SetUp() override
    {
        MuxTest::SetUp();
        lcd_on(0);
        layout(MUX_MODE_FULL, 2, 3);
    }
    // The queue's invariant between calls: at most two committed slots, and push lies exactly
    // valid slots after pop, modulo the ring size.
    void expect_consistent()
    {
        EXPECT_GE(mux.mux_queueing_valid, 0);
        EXPECT_LE(mux.mux_queueing_valid, 2);
        EXPECT_EQ(mux.mux_queueing_push, (mux.mux_queueing_pop + mux.mux_queueing_valid) % MUX_QUEUE_SLOTS);
    }
};

TEST_F(MuxQueue, StalledConsumerKeepsAtMostTwo)
{
    SimPicture pic(64, 32, 100, 128, 128);
    // valid after each main frame: commit, commit, drop oldest, commit.
    const int valid_after[] = {1, 2, 1, 2, 1, 2};
    // The third frame finds two slots waiting: pop moves from 0 to 1 and valid falls to 1, so push
    // stays at 2 and that frame commits nothing. The fourth commits again.
    const int pop_after[] = {0, 0, 1, 1, 2, 2};
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        mux_frame f = pic.frame(2);
        f.y += 0;  // same picture, distinct calls
        ASSERT_EQ(mux_sim_live_push(&f), 0);
        EXPECT_EQ(mux.mux_queueing_valid, valid_after[i]);
        EXPECT_EQ(mux.mux_queueing_pop, pop_after[i]);
        expect_consistent();
    }
    // Counts arrivals, including the two frames that led to a drop.
    EXPECT_EQ(mux.mux_cnt[0], 6);
}

TEST_F(MuxQueue, IgnoredFrames)
{
    SimPicture pic(64, 32, 100, 128, 128);
    const struct {
        const char* name;
        int ch;
        int disp;
    } cases[] = {
        {"channel outside the layout", 1, 1},
        {"channel 0 has no hook", 0, 1},
        {"display off", 2, 0},
        {"channel 7", 7, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mux.disp_on = c.disp;
        mux_frame f = pic.frame(c.ch);
        mux_sim_live_push(&f);
        // The hook is called past the simulator's own routing, so its own channel and display
        // checks must refuse the frame too.
        if (c.ch >= 0 && c.ch < 4 && fcn_tcc_live_push2) fcn_tcc_live_push2(&f);  // straight into the hook
        EXPECT_EQ(mux.mux_queueing_valid, 0);
        // No bit may be set either, or the frame would sit in the open slot and go out with the
        // next main frame.
        EXPECT_EQ(mux.queue_ch_mask, 0);
        EXPECT_EQ(mux.mux_cnt[0] + mux.mux_cnt[1], 0);
    }
}

TEST_F(MuxQueue, JpegFrameStoredWhileDisplayOff)
{
    SimPicture pic(64, 32, 100, 128, 128);
    mux.disp_on = 0;
    mux_frame f = pic.frame(3);
    EXPECT_EQ(mux_sim_jpeg_push(&f), 0);
    // One request bit per channel, here 8. The stored record refers to the picture by its physical
    // address.
    EXPECT_EQ(mux.jpeg_snap_req, 1 << 3);
    EXPECT_EQ(mux.mux_jpeg_frame[3].y, pic.phys);
    // Goes to the hook directly with a channel outside the four, which it must refuse rather than
    // use as an index.
    f.ch = 9;
    EXPECT_EQ(fcn_tcc_jpeg_push0(&f), -EINVAL);
}

TEST_F(MuxQueue, SubFrameWaitsForMainAndOnlyLatestIsShown)
{
    layout(MUX_MODE_PIP, 2, 3);
    SimPicture front(64, 32, 100, 128, 128), rear1(32, 16, 50, 128, 128), rear2(32, 16, 60, 128, 128);
    mux_frame r1 = rear1.frame(3), r2 = rear2.frame(3), m = front.frame(2);
    mux_sim_live_push(&r1);
    EXPECT_EQ(mux.mux_queueing_valid, 0);  // sub alone does not commit
    EXPECT_EQ(mux.queue_ch_mask, 1 << 3);
    // Replaces rear1 in the slot that is still open, so mux_cnt[1] reaches 2 while only rear2 is
    // composed.
    mux_sim_live_push(&r2);
    mux_sim_live_push(&m);
    EXPECT_EQ(mux.mux_queueing_valid, 1);
    EXPECT_EQ(mux.mux_cnt[1], 2);
    EXPECT_EQ(mux_sim_compose_rounds(1), 1);
    EXPECT_EQ(mux.mux_cur_frame[3].y, rear2.phys);
    EXPECT_EQ(mux.mux_cur_frame[2].y, front.phys);
    EXPECT_EQ(mux_sim_scaler_count(), 2u);  // main and PIP
    expect_consistent();
}

TEST_F(MuxQueue, PipWithSilentSubComposesMainAlone)
{
    layout(MUX_MODE_PIP, 2, 3);
    SimPicture front(64, 32, 100, 128, 128);
    mux_frame m = front.frame(2);
    mux_sim_live_push(&m);
    EXPECT_EQ(mux_sim_compose_rounds(1), 1);
    // With no sub frame in the slot the PIP pass is left out, yet the picture still reaches the
    // output ring.
    EXPECT_EQ(mux_sim_scaler_count(), 1u);
    EXPECT_EQ(mux.mux_disp_out.valid, 1);
}

TEST_F(MuxQueue, EmptySlotIsSkipped)
{
    // A committed slot without a frame of the current main channel.
    mux.mux_queueing_push = 1;
    mux.mux_queueing_valid = 1;
    mux_sim_compose_rounds(1);
    EXPECT_TRUE(log_has("MUX-DEBUG : MUX Error Capture Null!!!!"));
    EXPECT_EQ(mux.mux_queueing_valid, 0);
    EXPECT_EQ(mux.mux_queueing_pop, 1);
    layout(MUX_MODE_PIP, 2, 3);
    mux.mux_queueing_push = 2;
    mux.mux_queueing_valid = 1;
    // Removes the first message, which would otherwise match the second search.
    kshim_log_clear();
    mux_sim_compose_rounds(1);
    EXPECT_TRUE(log_has("MUX Error Capture Null!!!!"));
    EXPECT_EQ(mux.mux_queueing_valid, 0);
}

TEST_F(MuxQueue, OverrunIndicesAreReset)
{
    SimPicture pic(64, 32, 100, 128, 128);
    // Slot 0 needs a real frame, or the consumer would treat it as an empty slot. Taking it lowers
    // the count from 7 to 6, the value logged before the reset.
    mux.mux_queue[2][0] = pic.frame(2);
    mux.mux_queueing_valid = 7;
    mux.mux_queueing_push = 1;
    qm_mux_consume_one(&mux);
    EXPECT_TRUE(log_has("mux_queueing_valid = 6"));
    EXPECT_EQ(mux.mux_queueing_valid, 0);
    EXPECT_EQ(mux.mux_queueing_push, 0);
    EXPECT_EQ(mux.mux_queueing_pop, 0);
}

TEST_F(MuxQueue, DecoderIsHeldBackNotDropped)
{
    layout(MUX_MODE_FULL, 0, 1);
    mux.dec_mode = 1;
    SimPicture pic(64, 32, 100, 128, 128);
    std::atomic<bool> stop{false};
    // Runs both stages, since composed pictures must also leave the output ring for the flow to
    // continue.
    std::thread consumer([&] {
        while (!stop) {
            mux_sim_compose_rounds(1);
            mux_sim_output_rounds(1);
        }
    });
    for (int i = 0; i < 40; i++) {
        mux_frame f = pic.frame(0);
        // Taken before the push, so the measured time includes the hold inside it.
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(mux_sim_dec_push(&f), 0);
        // Two slots left queued only once the bounded hold ran out: a
        // consumer starved by a loaded host is no dropped frame.
        if (peek(mux.mux_queueing_valid) > 1) {
            EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(MUX_DEC_THROTTLE_MS)) << i;
        }
    }
    stop = true;
    consumer.join();
    EXPECT_FALSE(log_has("MUX Queueing Error"));
}

TEST_F(MuxQueue, DecoderWaitIsBounded)
{
    layout(MUX_MODE_FULL, 0, 1);
    mux.dec_mode = 1;
    SimPicture pic(64, 32, 100, 128, 128);
    mux_frame f = pic.frame(0);
    mux_sim_dec_push(&f);
    mux_sim_dec_push(&f);  // nobody consumes: returns after the bounded wait
    // Both frames are still queued: the wait ran out without dropping either.
    EXPECT_EQ(mux.mux_queueing_valid, 2);
    expect_consistent();
}

// Frames arrive from the capture hooks while the compositor takes slots and
// requests reset the queue: every frame the compositor takes is one record
// as a hook handed it, never parts of two.
TEST_F(MuxQueue, FramesStayWholeWhileTheQueueIsReset)
{
    layout(MUX_MODE_PIP, 2, 3);
    SimPicture front(64, 32, 100, 128, 128), rear(32, 16, 50, 128, 128);
    // A record is whole if it is empty, or if its address, U plane and size all belong to one
    // picture. For front the U plane lies 64 * 32 = 2048 bytes after y, for rear 512, so a mixture
    // of the two or a half-cleared record fails.
    auto whole = [&](const mux_frame& f, const SimPicture& p) {
        return f.y == 0 || (f.y == p.phys && f.u == p.phys + (uint32_t)(p.w * p.h) &&
                            f.width == p.w && f.height == p.h);
    };
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // Sets the length of the test: after 3000 pairs of frames it raises stop, which ends the
    // compositor and the resetting loop.
    std::thread capture([&] {
        for (int i = 0; i < 3000; i++) {
            mux_frame r = rear.frame(3), f = front.frame(2);
            mux_sim_live_push(&r);
            mux_sim_live_push(&f);
        }
        stop = true;
    });
    std::thread compositor([&] {
        while (!stop) {
            mux_sim_compose_rounds(1);
            if (!whole(mux.mux_cur_frame[2], front) || !whole(mux.mux_cur_frame[3], rear)) torn++;
        }
    });
    while (!stop) qm_mux_pipeline_reset(&mux);
    capture.join();
    compositor.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
