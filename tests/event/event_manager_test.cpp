// The event manager: merge and removal rules as tables, then the thread on
// its mailbox with the event key and a G-sensor record.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>

#include "event/event_manager.h"
#include "record/record_manager.h"
#include "sys_msg.h"
#include "core/msgq.h"
#include "core/config.h"

namespace {

using namespace std::chrono_literals;
// The types are separate bits, so a merged window can hold several at once, such as G | M.
constexpr int G = QM_EVENT_TYPE_GSENSOR, M = QM_EVENT_TYPE_MOTION, K = QM_EVENT_TYPE_MANUAL;

TEST(EventRules, StartMergesOrReplaces)
{
    struct {
        const char* what;
        event_window before;
        event_info src;
        // 1 means that the source opened a new window, 0 that it was merged into the running one
        // or refused.
        int result;
        event_window after;
        // The source's own times after the call. They are cleared to 0 only when the source is
        // refused; after a merge it keeps them. When G 100 to 110 meets M 105 to 115, the window
        // keeps its start and takes the later end, 100 to 115, and the source still reads 105 to
        // 115.
        int32_t src_start, src_end;
    } cases[] = {
        {"idle: the source runs", {0, 0, 0}, {0xffff, G, 100, 110}, 1, {G, 100, 110}, 100, 110},
        {"manual runs: others refused", {K, 100, 120}, {0xffff, G, 105, 115}, 0, {K, 100, 120}, 0, 0},
        {"extend a G-sensor event", {G, 100, 110}, {0xffff, M, 105, 115}, 0, {G | M, 100, 115}, 105, 115},
        {"earlier end does not shorten", {G, 100, 130}, {0xffff, G, 105, 115}, 0, {G, 100, 130}, 105, 115},
        {"manual replaces a running event", {G, 100, 110}, {0xffff, K, 105, 125}, 1, {K, 105, 125}, 105, 125},
        {"manual over manual restarts", {K, 100, 110}, {0xffff, K, 105, 125}, 1, {K, 105, 125}, 105, 125},
    };
    for (auto& c : cases) {
        // Both structures are changed through their pointers, so each case works on copies and the
        // table stays intact for the comparison.
        event_window w = c.before;
        event_info s = c.src;
        EXPECT_EQ(event_window_start(&w, &s), c.result) << c.what;
        EXPECT_EQ(w.type, c.after.type) << c.what;
        EXPECT_EQ(w.start_t, c.after.start_t) << c.what;
        EXPECT_EQ(w.end_t, c.after.end_t) << c.what;
        EXPECT_EQ(s.start_t, c.src_start) << c.what;
        EXPECT_EQ(s.end_t, c.src_end) << c.what;
    }
}

TEST(EventRules, StopEndsOnlyWhenTheWindowIsOver)
{
    struct {
        const char* what;
        event_window before;
        int src_type;
        // The time is passed in, so the edge can be tested to the second: a window ending at 120
        // is still running at 119 and over at 120.
        int32_t now;
        // 1 only when the whole window ends. For a merged window ending at 115, the G source
        // stopping at 110 takes away its own bit and leaves M running. While the manual bit is
        // set, another source cannot end the window even after its end time, as the first case
        // shows with 130 against 120.
        int result;
        int32_t type_after;
    } cases[] = {
        {"manual window: other source only clears its bit", {K | G, 100, 120}, G, 130, 0, K},
        {"manual source before its end", {K, 100, 120}, K, 119, 0, K},
        {"manual source at its end", {K, 100, 120}, K, 120, 1, 0},
        {"G-sensor at its end", {G, 100, 110}, G, 110, 1, 0},
        {"G-sensor merged with motion, not yet over", {G | M, 100, 115}, G, 110, 0, M},
        {"nothing running", {0, 0, 0}, G, 200, 0, 0},
    };
    for (auto& c : cases) {
        event_window w = c.before;
        event_info s = {0xffff, c.src_type, 0, 0};
        EXPECT_EQ(event_window_stop(&w, &s, c.now), c.result) << c.what;
        EXPECT_EQ(w.type, c.type_after) << c.what;
    }
}

TEST(EventRules, ShiftKeepsMarkersAndIdleTimes)
{
    event_window w = {K, 1000, 1010};
    event_window_shift(&w, -500);
    EXPECT_EQ(w.start_t, 500);
    EXPECT_EQ(w.end_t, 510);
    // 0 and 1 are marks here and not times, so a clock change must leave them alone. Shifted, they
    // would become -500 and -499 and lose their meaning.
    event_info e = {0xffff, G, 0, 1};  // idle start, expired marker
    event_info_shift(&e, -500);
    EXPECT_EQ(e.start_t, 0);
    EXPECT_EQ(e.end_t, 1);
}

int32_t now_sec()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int32_t)tv.tv_sec;
}

// Polls every 10 ms instead of sleeping for a fixed time, so a test goes on as soon as the other
// thread is done. The last call after the loop catches a condition that came true during the final
// sleep.
template <class F>
bool wait_for(F cond, int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// Runs the real recording and event threads over the message queue. The manager is given the
// address of gsensor, so tests describe a shock by filling that record, and they see the manager's
// answer when it zeroes the times.
class EventThread : public ::testing::Test {
protected:
    event_info gsensor = {0xffff, G, 0, 0};
    void SetUp() override
    {
        msgq_init();
        ASSERT_GE(g_msgq_id, 0);
        // Messages left in the queue by an earlier user would otherwise be taken for this test's
        // own.
        for (int mb : {MBOX_UI, MBOX_RECORD, MBOX_EVENT, MBOX_AUDIO_REC}) msgq_flush(mb);
        SystemConfig* cfg = GetSystemConfig();
        cfg->accState = 1;
        cfg->RecMan.bAVI = 0;  // no files: the status bits are what is looked at
        // Two seconds keep the windows short enough to wait for their end.
        cfg->camera[0].Motion.nPostEventRecTime = 2;
        cfg->Sensor.nPostEventRecTime = 2;
        // A message left from before the thread started is dropped.
        MSGQ_POST(MBOX_EVENT, MSG_EVENT_MANUAL_KEY, 0);
        ASSERT_EQ(init_recoding(), 1);
        reset_system_mode();
        ASSERT_EQ(init_event_manager(), 1);
        event_manager_set_gsensor(&gsensor);
        // Gives the event thread time to discard what was queued before it started. A message
        // posted sooner could be dropped with the early key.
        std::this_thread::sleep_for(100ms);
        send_record_ready();
        // Recording must be active before a test opens a window, as the tests look at the event
        // recording state too.
        ASSERT_TRUE(wait_for([] { return get_record_active() != 0; }, 2000));
    }
    void TearDown() override
    {
        // Shuts down in the reverse order of SetUp. The queue goes last because both managers use
        // it.
        deinit_event_manager();
        deinit_recoding();
        msgq_remove();
    }
};

TEST_F(EventThread, ManualKeyWindowRefusesOthersAndEnds)
{
    EXPECT_EQ(get_event_type(), 0);  // the early key was discarded
    send_manual_event();
    ASSERT_TRUE(wait_for([] { return get_event_type() == K && is_event_recording(); }, 2000));
    const int32_t end = get_event_end_time();
    // The end is the key press plus the 2 s set in SetUp. One second of tolerance covers the clock
    // moving on between the two readings.
    EXPECT_NEAR(end, now_sec() + 2, 1);

    // A second key press while the window runs: nothing changes (the key
    // is not even sent while the event records).
    send_manual_event();
    // Posted directly to get past the sender's own check, so the manager itself has to cope with a
    // second press.
    MSGQ_POST(MBOX_EVENT, MSG_EVENT_MANUAL_KEY, 0);
    // A shock during the manual window is refused and its record zeroed.
    gsensor = {0xffff, G, now_sec(), now_sec() + 2};
    MSGQ_POST(MBOX_EVENT, MSG_EVENT_GSENSOR_ON, 0);
    // The zeroed record shows that the shock message was handled. Without this wait the next two
    // checks could pass before the manager had even seen it.
    ASSERT_TRUE(wait_for([&] { return gsensor.start_t == 0 && gsensor.end_t == 0; }, 1000));
    EXPECT_EQ(get_event_type(), K);
    EXPECT_EQ(get_event_end_time(), end);

    // The window runs out: the recording is told to stop.
    ASSERT_TRUE(wait_for([] { return get_event_type() == 0 && !is_event_recording(); }, 4000));
}

// The recording threads read the window while the event side changes it:
// type and end time always come as a pair that was written together.
TEST_F(EventThread, WindowIsReadAsOnePair)
{
    // Taken once, so only three pairs are valid: nothing running with end 0, G ending at now +
    // 2000, and G ending at now + 3000. A pair outside these mixes two writes.
    const int32_t now = now_sec();
    gsensor = {0xffff, G, now, now + 3000};
    std::atomic<bool> run{true};
    std::thread writer([&] {
        while (run) {
            // Made new on each round, because starting an event may change the source's times.
            event_info first = {0xffff, G, now, now + 2000};
            event_manager_start_event(&first);
            event_manager_start_event(&gsensor);  // extends the end
            reset_event_manager();
        }
    });
    int torn = 0;
    for (int i = 0; i < 200000; i++) {
        // No valid pair contains -1, so a call that left these unset would be counted as torn.
        int32_t type = -1, end = -1;
        get_event_window(&type, &end);
        bool whole = (type == 0 && end == 0) || (type == G && (end == now + 2000 || end == now + 3000));
        // Counted and not asserted: leaving the test here would destroy a thread that has not been
        // joined, which ends the process.
        torn += !whole;
    }
    run = false;
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(EventThread, ShockStartsAnEventThatKeyPressReplaces)
{
    // The 5 s window is still far from its end when the key comes, so the switch to K cannot be
    // the shock event running out.
    gsensor = {0xffff, G, now_sec(), now_sec() + 5};
    MSGQ_POST(MBOX_EVENT, MSG_EVENT_GSENSOR_ON, 0);
    ASSERT_TRUE(wait_for([] { return get_event_type() == G && is_event_recording(); }, 2000));
    // The key ends the G-sensor event at once and starts a manual window.
    MSGQ_POST(MBOX_EVENT, MSG_EVENT_MANUAL_KEY, 0);
    ASSERT_TRUE(wait_for([] { return get_event_type() == K; }, 2000));
    // The replaced source's record is cleared, so it no longer counts as a started event.
    EXPECT_EQ(gsensor.start_t, 0);
}

TEST_F(EventThread, FrameTimeAgainstTheSources)
{
    const int32_t t = now_sec();
    FSH fsh;
    memset(&fsh, 0, sizeof fsh);
    // Only the seconds of the frame header vary; the rest stays zero.
    auto frame_at = [&](int32_t sec) {
        fsh.sec = sec;
        return event_check_frame_time(&fsh);
    };
    struct {
        const char* what;
        int32_t start, end, frame;
        // 1 when a source started more than 2 s before the frame, 0 when one has started but not
        // that long ago or has no end, -1 when none has started. The comparison is strict: a start
        // at t - 5 gives 1, a start at t - 2 still gives 0.
        int state;
    } cases[] = {
        {"no source started", 0, 0, t, -1},
        {"an expired window keeps only its end marker", 0, 1, t + 10, -1},
        {"started more than 2 s before the frame", t - 5, t + 5, t, 1},
        {"started exactly 2 s before", t - 2, t + 8, t, 0},
        {"started after the frame", t + 1, t + 9, t, 0},
        {"started long before, but no end", t - 30, 0, t, 0},
    };
    for (auto& c : cases) {
        gsensor = {0xffff, G, c.start, c.end};
        EXPECT_EQ(frame_at(c.frame), c.state) << c.what;
        // The result is also kept, and the getter must give the same state.
        EXPECT_EQ(get_event_frame_time_state(), c.state) << c.what;
    }
    EXPECT_EQ(event_check_frame_time(nullptr), 0);  // the last state stays
    gsensor = {0xffff, G, 0, 0};
    // The event key's window counts the same way.
    send_manual_event();
    ASSERT_TRUE(wait_for([] { return get_event_type() == K; }, 2000));
    // The window's start is worked back from its end with the 2 s set in SetUp. A frame at that
    // second gives 0, and one 3 s later is past the 2 s limit and gives 1.
    const int32_t key = get_event_end_time() - 2;
    EXPECT_EQ(frame_at(key), 0);
    EXPECT_EQ(frame_at(key + 3), 1);
}

TEST_F(EventThread, VoiceRecordToggle)
{
    // The test does not assume how the setting starts. It compares with the value found and
    // toggles twice, so the setting ends as it began.
    const int before = get_voice_record();
    EXPECT_EQ(event_toggle_voice_record(), 0);
    // The toggle returns before the setting has changed, so the new value has to be waited for.
    EXPECT_TRUE(wait_for([&] { return get_voice_record() != before; }, 2000));
    EXPECT_EQ(event_toggle_voice_record(), 0);
    EXPECT_TRUE(wait_for([&] { return get_voice_record() == before; }, 2000));
}

TEST(EventSends, EachSenderPostsItsCode)
{
    msgq_init();
    ASSERT_GE(g_msgq_id, 0);
    struct {
        // A plain function pointer is enough: the lambdas that fix the reboot argument capture
        // nothing and convert to it.
        int (*send)();
        long mailbox;
        int code;
    } cases[] = {
        {send_ldws_unused_7001, MBOX_LDWS_UNUSED, MSG_LDWS_UNUSED_7001},
        {send_ldws_unused_7000, MBOX_LDWS_UNUSED, MSG_LDWS_UNUSED_7000},
        {send_system_unused_207, MBOX_SYSTEM, 207},
        {send_system_unused_206, MBOX_SYSTEM, 206},
        {send_system_unused_204, MBOX_SYSTEM, 204},
        {send_system_unused_205, MBOX_SYSTEM, 205},
        {[] { return send_system_reboot(1); }, MBOX_SYSTEM, 203},
        {[] { return send_system_reboot(0); }, MBOX_SYSTEM, MSG_POWER_OFF_ALL_INSTANTLY},
    };
    // Emptied first, so that the message read after each send is the one just posted.
    for (int mb : {MBOX_SYSTEM, MBOX_LDWS_UNUSED}) msgq_flush(mb);
    for (auto& c : cases) {
        EXPECT_EQ(c.send(), 1) << c.code;
        SysMsg m;
        ASSERT_GT(msgq_recv(&m, (int)c.mailbox, 1), 0) << c.code;
        EXPECT_EQ(m.cmd, c.code);
        EXPECT_EQ(m.value, 0) << c.code;
    }
    msgq_remove();
}

}  // namespace
