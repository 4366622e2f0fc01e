// The pure decisions of the recording writers and the record manager.
#include <gtest/gtest.h>

#include "record/record_rules.h"

namespace {

FSH frame(int ch, int32_t sec, int msec, int vop, int fps, int fc)
{
    FSH f;
    fsh_clear(&f);
    fsh_set_ch_res_len(&f, ch, 0, 72 + 100);
    f.sec = sec;
    f.msec = (uint16_t)msec;
    fsh_set_vop_fps(&f, vop, fps);
    fsh_set_fc(&f, fc);
    fsh_set_codectype(&f, 1);
    fsh_set_vl_al(&f, 100, 0);
    return f;
}

TEST(RecordRules, FrameTimeIsSixtyFourBit)
{
    // 2026 in seconds times 1000 does not fit 32 bits.
    FSH f = frame(0, 1797811200, 999, 1, 30, 0);
    EXPECT_EQ(record_frame_ms(&f), 1797811200LL * 1000 + 999);
}

TEST(RecordRules, ClockJump)
{
    struct {
        int64_t last, now;
        int jumped;
    } cases[] = {
        {0, 5, 0},                    // first frame of a file
        {100000, 100033, 0},          // next frame
        {100000, 102000, 0},          // 2 s gap is still the same clock
        {100000, 102001, 1},          // more than 2 s ahead
        {100000, 99000, 0},           // 1 s back (reordered channels)
        {100000, 98999, 1},           // clock set back
        {946684800000LL, 1797811200000LL, 1},  // first GPS fix
    };
    for (auto& c : cases) EXPECT_EQ(record_clock_jumped(c.last, c.now), c.jumped) << c.last << " -> " << c.now;
}

TEST(RecordRules, SegmentDue)
{
    struct {
        int32_t sec, start;
        int due, set_start;
    } cases[] = {
        {1000, 0, 0, 1},   // first frame takes the start
        {1059, 1000, 0, 0},
        {1060, 1000, 1, 0},  // more than 59 s
        {990, 1000, 0, 0},   // clock behind the start: not due
    };
    for (auto& c : cases) {
        int set = -1;
        EXPECT_EQ(record_segment_due(c.sec, c.start, 59, &set), c.due) << c.sec;
        EXPECT_EQ(set, c.set_start) << c.sec;
    }
}

TEST(RecordRules, CutAtLastFrameOfGroup)
{
    FSH last = frame(0, 1, 0, 0, 30, 29), mid = frame(0, 1, 0, 0, 30, 28), rear = frame(1, 1, 0, 0, 30, 29);
    EXPECT_TRUE(record_is_cut_frame(&last));
    EXPECT_FALSE(record_is_cut_frame(&mid));
    EXPECT_FALSE(record_is_cut_frame(&rear));
}

TEST(RecordRules, ChannelFilters)
{
    struct {
        int sub, ch, audio, max;
        int pass, out;
    } normal[] = {
        {0, 0, 0, 2, 1, 0}, {0, 1, 0, 2, 1, 1}, {0, 2, 0, 2, 0, 2}, {0, 2, 1, 2, 1, 2},
        {1, 0, 0, 2, 0, 0},  // main streams stay out of the normal file
        {1, 0, 1, 2, 1, 0},  // but their audio passes
        {1, 2, 0, 2, 1, 0}, {1, 3, 0, 2, 1, 1},  // sub streams renumbered
    };
    for (auto& c : normal) {
        int out = -1;
        EXPECT_EQ(record_normal_channel_pass(c.sub, c.ch, c.audio, c.max, &out), c.pass) << c.sub << "/" << c.ch;
        if (c.pass) {
            EXPECT_EQ(out, c.out);
        }
    }
    EXPECT_TRUE(record_event_channel_pass(0, 1, 0, 2));
    EXPECT_FALSE(record_event_channel_pass(0, 2, 0, 2));
    EXPECT_TRUE(record_event_channel_pass(0, 2, 1, 2));
    EXPECT_TRUE(record_event_channel_pass(2, 3, 0, 2));
}

TEST(RecordRules, EventKind)
{
    struct {
        int bits, kind;
    } cases[] = {{1, 1}, {2, 2}, {4, 4}, {5, 1}, {6, 2}, {7, 1}, {0, 2}};
    for (auto& c : cases) EXPECT_EQ(record_event_kind(c.bits), c.kind) << c.bits;
}

TEST(RecordRules, ResizeFind)
{
    int64_t t[8] = {0};
    for (int i = 0; i < 5; i++) t[i] = 1000 + 33 * i;  // slots 0..4 written, newest 4
    EXPECT_EQ(record_resize_find(t, 8, 4, 1100), 3);   // 1099 < 1100
    EXPECT_EQ(record_resize_find(t, 8, 4, 1099), 2);   // strictly earlier
    EXPECT_EQ(record_resize_find(t, 8, 4, 1000), -1);  // nothing before the event
    EXPECT_EQ(record_resize_find(t, 8, 4, 99999), 4);
    // Wrapped ring: newest is slot 1, slot 2 is the oldest.
    int64_t w[4] = {500, 600, 200, 300};
    EXPECT_EQ(record_resize_find(w, 4, 1, 550), 0);
    EXPECT_EQ(record_resize_find(w, 4, 1, 250), 2);
    EXPECT_EQ(record_resize_find(w, 4, 9, 250), -1);
}

TEST(RecordRules, FileInsideEvent)
{
    EXPECT_TRUE(record_file_inside_event(5000, 4000));
    EXPECT_TRUE(record_file_inside_event(4000, 4000));
    EXPECT_FALSE(record_file_inside_event(3999, 4000));
    EXPECT_FALSE(record_file_inside_event(5000, 0));  // the event file has no frame yet
}

TEST(RecordRules, FlushWaitIsBounded)
{
    struct {
        int64_t end, now;
        int post;
        int64_t ms;
    } cases[] = {
        {0, 1000, 10, 3000},            // end now
        {1005, 1000, 10, 8000},         // five seconds left
        {1000 + 86400, 1000, 10, 13000},  // clock set back a day: at most the post time
        {500, 1000, 10, 3000},          // clock moved on
    };
    for (auto& c : cases) EXPECT_EQ(record_flush_wait_ms(c.end, c.now, c.post, 3000), c.ms);
}

}  // namespace
