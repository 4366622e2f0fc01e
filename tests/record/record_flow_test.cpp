// The record manager, both writers and the event manager running as
// threads on a fake encoded-frame queue fed in real time: the manual key,
// the cut-back, the bounded flush and a clock set back during an event.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "event/event_manager.h"
#include "fake_pipeline.h"
#include "record/record_io.h"
#include "record/record_manager.h"
#include "sys_msg.h"
#include "system/app.h"
#include "core/msgq.h"
#include "core/config.h"
#include "core/devinfo.h"

namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_for(F cond, int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

std::vector<int> ui_codes()
{
    std::vector<int> out;
    SysMsg m;
    while (msgq_recv(&m, MBOX_UI, 1) > 0) out.push_back(m.cmd);
    return out;
}

class RecordFlow : public ::testing::Test {
protected:
    fake::Producer producer;

    void SetUp() override
    {
        msgq_init();
        ASSERT_GE(g_msgq_id, 0);
        for (int mb : {MBOX_UI, MBOX_RECORD, MBOX_EVENT, MBOX_AUDIO_REC}) msgq_flush(mb);
        fake::queue().clear();
        fake::avi().clear();
        fake::queue().back_entries[1] = 90;  // three seconds of pre-event frames
        MAX_CAMERA_CHANNEL = 1;
        SystemConfig* cfg = GetSystemConfig();
        cfg->accState = 1;
        cfg->camera[0].Record.nFPS = 30;
        cfg->camera[0].Motion.nPostEventRecTime = 2;
        cfg->Sensor.nPostEventRecTime = 2;
        cfg->RecMan.bAVI = 1;
        cfg->RecMan.bSubStream = 0;
        producer.start();
        ASSERT_EQ(init_recoding(), 1);
        ASSERT_EQ(init_event_manager(), 1);
        reset_system_mode();
        send_record_ready();
        ASSERT_TRUE(wait_for([] { return fake::avi().files.size() == 1; }, 3000));
    }
    void TearDown() override
    {
        deinit_event_manager();
        deinit_recoding();
        producer.stop();
        msgq_remove();
    }
    // The command loop's own stop, timed.
    int64_t recording_stop_ms()
    {
        auto t0 = std::chrono::steady_clock::now();
        recording_stop();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    }
};

TEST_F(RecordFlow, ManualKeyGivesOneEventFileWithPreEventFrames)
{
    std::this_thread::sleep_for(3800ms);
    const int64_t key_ms = fake::wall_ms();
    send_manual_event();
    ASSERT_TRUE(wait_for([] { return !fake::avi().handed("Event").empty(); }, 10000));
    std::this_thread::sleep_for(1500ms);
    recording_stop_ms();

    auto evt = fake::avi().handed("Event");
    ASSERT_EQ(evt.size(), 1u);
    EXPECT_NE(evt[0].final_path.find("_EVT_"), std::string::npos);
    EXPECT_EQ(evt[0].user_type, 1);
    auto et = evt[0].times(0);
    ASSERT_FALSE(et.empty());
    EXPECT_EQ(evt[0].chunks[0].key, 1);
    // At least 2.5 s of the 3 s pre-event buffer (it starts at a key frame)
    // and the post-event time after the key.
    EXPECT_LE(et.front(), key_ms - 2000);
    EXPECT_GE(et.back(), key_ms + 1900);

    auto nor = fake::avi().handed("Driving");
    ASSERT_GE(nor.size(), 2u);
    // The normal file before the event is cut back: it shares no frame with it.
    auto nt = nor[0].times(0);
    ASSERT_FALSE(nt.empty());
    EXPECT_LT(nt.back(), et.front());
    EXPECT_FALSE(nor[0].discarded);
    // ... and loses none: the event file begins with the very next frame.
    std::vector<int64_t> all;
    {
        std::lock_guard<std::mutex> l(fake::queue().m);
        for (auto& e : fake::queue().entries)
            if (fsh_ch(e->fsh()) == 0) all.push_back(record_frame_ms(e->fsh()));
    }
    auto at = std::find(all.begin(), all.end(), nt.back());
    ASSERT_NE(at, all.end());
    ASSERT_NE(at + 1, all.end());
    EXPECT_EQ(*(at + 1), et.front());

    auto codes = ui_codes();
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[0], MSG_UI_REC_NOR);
    EXPECT_EQ(codes[1], MSG_UI_REC_READY);
    EXPECT_EQ(codes[2], MSG_UI_SWITCH_NOR_CFM);
    auto pos = [&](int c) { return std::find(codes.begin(), codes.end(), c) - codes.begin(); };
    EXPECT_LT(pos(MSG_UI_REC_EVT), pos(MSG_UI_REC_EVTEND));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), MSG_UI_REC_NOR),
              std::count(codes.begin(), codes.end(), MSG_UI_REC_NOREND));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), MSG_UI_REC_EVT), 1);
}

TEST_F(RecordFlow, StopEndsInBoundedTimeWhenNoFrameArrives)
{
    std::this_thread::sleep_for(1500ms);
    send_manual_event();
    ASSERT_TRUE(wait_for([] { return is_event_recording() != 0; }, 3000));
    std::this_thread::sleep_for(300ms);
    producer.paused = true;  // the encoder stalls
    int64_t took = recording_stop_ms();
    EXPECT_EQ(get_record_status(), 0);
    EXPECT_LT(took, record_flush_margin_ms() + 2500);
    // The event file was still closed and handed over.
    EXPECT_EQ(fake::avi().handed("Event").size(), 1u);
}

TEST_F(RecordFlow, ClockSetBackDuringAnEventDoesNotHoldItOpen)
{
    std::this_thread::sleep_for(1500ms);
    send_manual_event();
    ASSERT_TRUE(wait_for([] { return is_event_recording() != 0; }, 3000));
    std::this_thread::sleep_for(500ms);
    producer.offset_ms = -86400000;  // frames now carry yesterday's time
    // The event writer ends its file; the flush ends without waiting for
    // frames to pass the old end time, and normal recording goes on.
    ASSERT_TRUE(wait_for([] { return !fake::avi().handed("Event").empty(); }, 5000));
    EXPECT_TRUE(wait_for([] { return (get_record_status() & 0x12) == 0; }, 5000));
    EXPECT_TRUE(is_normal_recording());
    int64_t took = recording_stop_ms();
    EXPECT_LT(took, record_flush_margin_ms() + 2500);
}

}  // namespace

namespace {

int wait_code(int code, int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        SysMsg m;
        while (msgq_recv(&m, MBOX_UI, 1) > 0)
            if (m.cmd == code) return 1;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

TEST_F(RecordFlow, ModeChangesCloseAndReopenTheNormalFile)
{
    ui_codes();
    std::this_thread::sleep_for(1500ms);
    send_record_change_mode(SYSTEM_MODE_PARKING);
    ASSERT_TRUE(wait_code(MSG_UI_SWITCH_PARK_CFM, 3000));
    EXPECT_EQ(get_system_mode(), SYSTEM_MODE_PARKING);
    EXPECT_FALSE(is_normal_recording());
    EXPECT_EQ(fake::avi().handed("Driving").size(), 1u);
    // No event: stop is ignored and nothing waits.
    send_record_event_stop(0);
    send_record_change_mode(SYSTEM_MODE_NORMAL);
    ASSERT_TRUE(wait_code(MSG_UI_SWITCH_NOR_CFM, 3000));
    EXPECT_EQ(get_system_mode(), SYSTEM_MODE_NORMAL);
    EXPECT_TRUE(is_normal_recording());
    EXPECT_TRUE(wait_for([] { return fake::avi().files.size() == 2; }, 2000));
    recording_stop_ms();
    EXPECT_EQ(fake::avi().handed("Driving").size(), 2u);
}

// The next mode is set right after the stop returns: by then the close
// must have ended, readers and status included, or it would overwrite it.
TEST_F(RecordFlow, StopReturnsOnceTheCloseHasEnded)
{
    std::this_thread::sleep_for(1200ms);
    recording_stop();
    EXPECT_EQ(get_record_active(), 0);
    EXPECT_EQ(get_system_mode(), 0);
    EXPECT_EQ(fake::avi().handed("Driving").size(), 1u);
    std::lock_guard<std::mutex> l(fake::queue().m);
    for (auto& c : fake::queue().clients) EXPECT_FALSE(c.open);
}

// On a slow card the event reader falls behind the frames; the flush waits
// for it while it makes progress, so the file ends at the event's end.
TEST_F(RecordFlow, SlowCardStillGetsTheWholeEvent)
{
    std::this_thread::sleep_for(1200ms);
    fake::avi().slow_folder = "/Event/";
    fake::avi().chunk_delay_ms = 40;  // two chunks a frame: 12 frames a second of 30
    const int64_t key_ms = fake::wall_ms();
    send_manual_event();
    ASSERT_TRUE(wait_for([] { return !fake::avi().handed("Event").empty(); }, 20000));
    auto evt = fake::avi().handed("Event");
    auto et = evt[0].times(0);
    ASSERT_FALSE(et.empty());
    // The post-event time (2 s) after the key is all there.
    EXPECT_GE(et.back(), key_ms + 1900);
}

// A new event right after a flush ends finds the old file closed, even on a
// card that takes long to close it.
TEST_F(RecordFlow, EventRightAfterAFlushGetsItsOwnFile)
{
    std::this_thread::sleep_for(1200ms);
    fake::avi().slow_folder = "/Event/";
    fake::avi().release_delay_ms = 500;
    send_record_event_start();
    ASSERT_TRUE(wait_for([] { return is_event_recording() != 0; }, 3000));
    std::this_thread::sleep_for(500ms);
    send_record_event_stop(1);
    send_record_event_start();
    ASSERT_TRUE(wait_for([] { return fake::avi().files.size() >= 3; }, 5000)) << "no second event file";
    std::this_thread::sleep_for(500ms);
    recording_stop_ms();
    size_t events = 0;
    std::lock_guard<std::mutex> l(fake::avi().m);
    for (auto& f : fake::avi().files) {
        if (f.path.find("/Driving/") != std::string::npos) continue;
        // The flush ended only once its file was closed.
        if (events++ == 0) EXPECT_TRUE(f.status_at_release & 0x10) << std::hex << f.status_at_release;
        EXPECT_TRUE(f.handed) << f.path;
        EXPECT_FALSE(f.chunks.empty()) << f.path;
    }
    EXPECT_EQ(events, 2u);
}

TEST_F(RecordFlow, SecondEventStartIsRefused)
{
    std::this_thread::sleep_for(1000ms);
    send_record_event_start();
    ASSERT_TRUE(wait_for([] { return is_event_recording() != 0; }, 3000));
    send_record_event_start();  // refused: START FAIL
    std::this_thread::sleep_for(300ms);
    recording_stop_ms();
    size_t events = 0;
    // Without a type bit from the event manager it is a motion file.
    for (auto& f : fake::avi().files) events += f.path.find("/Driving/") == std::string::npos;
    EXPECT_EQ(events, 1u);
}

// With no free frame reader the recorder cannot record: it says so (the
// memory error) before the ready codes and opens no file that would stay
// empty.
TEST(RecordReady, NoFreeReaderIsReportedAndNoFileOpened)
{
    msgq_init();
    for (int mb : {MBOX_UI, MBOX_RECORD, MBOX_EVENT, MBOX_AUDIO_REC}) msgq_flush(mb);
    fake::queue().clear();
    fake::avi().clear();
    SystemConfig* cfg = GetSystemConfig();
    cfg->accState = 1;
    cfg->RecMan.bAVI = 1;
    std::vector<int> taken;
    for (int i = 0; i < 10; i++) taken.push_back(record_io_get()->queue_open(3));
    ASSERT_EQ(init_recoding(), 1);
    reset_system_mode();
    send_record_ready();
    std::vector<int> codes;
    wait_for(
        [&] {
            auto more = ui_codes();
            codes.insert(codes.end(), more.begin(), more.end());
            return codes.size() >= 3;
        },
        3000);
    EXPECT_EQ(codes, (std::vector<int>{MSG_UI_DISK_READONLY, MSG_UI_REC_READY, MSG_UI_SWITCH_NOR_CFM}));
    EXPECT_TRUE(fake::avi().files.empty());
    recording_stop();
    deinit_recoding();
    for (int id : taken) record_io_get()->queue_close(id);
    msgq_remove();
}

TEST(RecordReady, AccOffStillStartsDrivingAndSaysSo)
{
    msgq_init();
    for (int mb : {MBOX_UI, MBOX_RECORD, MBOX_EVENT, MBOX_AUDIO_REC}) msgq_flush(mb);
    fake::queue().clear();
    fake::avi().clear();
    SystemConfig* cfg = GetSystemConfig();
    cfg->accState = 0;
    cfg->RecMan.bAVI = 1;
    ASSERT_EQ(init_recoding(), 1);
    send_record_ready();
    ASSERT_TRUE(wait_for([] { return get_record_active() != 0; }, 2000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(get_system_mode(), SYSTEM_MODE_NORMAL);
    EXPECT_TRUE(is_normal_recording());
    auto codes = ui_codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], MSG_UI_REC_READY);
    EXPECT_EQ(codes[1], MSG_UI_ACC_NOTEQUAL);
    EXPECT_TRUE(fake::avi().files.empty());  // ACC off: no normal file
    deinit_recoding();
    cfg->accState = 1;
    msgq_remove();
}

// The network reader has no session until one is opened for it; it must
// not read through session 0, the first one handed out (the normal reader).
TEST(RecordReaders, NetworkReaderDoesNotReadAnotherSession)
{
    msgq_init();
    for (int mb : {MBOX_UI, MBOX_RECORD, MBOX_EVENT, MBOX_AUDIO_REC}) msgq_flush(mb);
    fake::queue().clear();
    fake::avi().clear();
    SystemConfig* cfg = GetSystemConfig();
    cfg->RecMan.bAVI = 1;
    ASSERT_EQ(init_recoding(), 1);
    int other = record_io_get()->queue_open(3);
    ASSERT_EQ(other, 0);
    for (int i = 0; i < 30; i++) fake::queue().push(fake::make_entry(0, fake::wall_ms() + i * 33, i == 0, 30, i, 100, 0));
    for (int i = 0; i < 5; i++) recording_net_pop();
    EXPECT_EQ(fake::queue().pops, 0);
    record_io_get()->queue_close(other);
    deinit_recoding();
    msgq_remove();
}

}  // namespace
