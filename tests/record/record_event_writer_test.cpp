// The event writer fed directly: kinds, folders and tags, the rear camera
// not waiting for the front, and a clock jump ending the file.
#include <gtest/gtest.h>

#include "event/event_manager.h"
#include "fake_pipeline.h"
#include "record/record_write_avi1.h"
#include "record/record_write_avi1_event.h"
#include "core/msgq.h"
#include "core/config.h"
#include "core/devinfo.h"
#include "clock.h"

namespace {

constexpr int64_t T0 = 1797811200000LL;

class EventWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        msgq_init();
        msgq_flush(MBOX_UI);
        msgq_flush(MBOX_RECORD);
        fake::avi().clear();
        MAX_CAMERA_CHANNEL = 2;
        GetSystemConfig()->camera[0].Record.nFPS = 30;
        GetSystemConfig()->camera[1].Record.nFPS = 30;
        ASSERT_EQ(init_event_manager(), 1);
        ASSERT_EQ(init_avi1_event(), 1);
        ASSERT_EQ(init_avi1(), 1);
    }
    void TearDown() override
    {
        deinit_avi1_event();
        deinit_avi1();
        deinit_event_manager();
        msgq_remove();
    }
    // The running window's kind, set through the manager (its thread reads
    // the window under the manager's lock).
    void set_type(int bits)
    {
        reset_event_manager();
        const int32_t now = (int32_t)board_time();
        event_info e = {0xffff, bits, now, now + 3600};
        if (bits) event_manager_start_event(&e);
    }
    void write(int ch, int64_t t, int vop, int fc)
    {
        auto e = fake::make_entry(ch, t, vop, 30, fc, 300, 0);
        FSH f = *e->fsh();
        avi1_event_write_frame(&f, e->bytes.data());
    }
};

TEST_F(EventWriter, KindsChooseFolderAndTag)
{
    struct {
        int bits;
        const char* folder;
        const char* final_tag;
        int kind;
    } cases[] = {
        {QM_EVENT_TYPE_MANUAL, "Event", "_EVT_", 4},
        {QM_EVENT_TYPE_GSENSOR, "Event", "_EVT_", 1},
        {QM_EVENT_TYPE_GSENSOR | QM_EVENT_TYPE_MANUAL, "Event", "_EVT_", 1},
        {QM_EVENT_TYPE_MOTION, "Parking", "_MOT_", 2},
        {0, "Parking", "_MOT_", 2},  // no type bit: written as a motion file
    };
    for (auto& c : cases) {
        fake::avi().clear();
        set_type(c.bits);
        ASSERT_EQ(avi1_event_open(), 1);
        EXPECT_EQ(avi1_event_kind(), c.kind);
        for (int i = 0; i < 30; i++) write(0, T0 + i * 33, i == 0, i);
        avi1_event_close();
        auto f = fake::avi().handed(c.folder);
        ASSERT_EQ(f.size(), 1u) << c.bits;
        EXPECT_NE(f[0].final_path.find(c.final_tag), std::string::npos) << f[0].final_path;
        EXPECT_EQ(f[0].user_type, 1);
        EXPECT_EQ(avi1_event_kind(), 0);
    }
}

TEST_F(EventWriter, RearKeyFrameBeforeTheFrontIsWritten)
{
    set_type(QM_EVENT_TYPE_MANUAL);
    avi1_event_open();
    write(1, T0, 1, 0);  // rear key frame first
    EXPECT_EQ(avi1_get_event_start(), 0);
    write(0, T0 + 10, 1, 0);
    EXPECT_EQ(avi1_get_event_start(), T0 + 10);  // the first front frame marks the event start
    EXPECT_TRUE(avi1_event_has_first_frame());
    avi1_event_close();
    auto f = fake::avi().handed("Event");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].times(1).size(), 1u);
    EXPECT_EQ(f[0].times(0).size(), 1u);
}

TEST_F(EventWriter, ClockJumpEndsTheFileAndStopsTheEvent)
{
    set_type(QM_EVENT_TYPE_MANUAL);
    avi1_event_open();
    for (int i = 0; i < 10; i++) write(0, T0 + i * 33, i == 0, i);
    write(0, T0 + 86400000, 0, 10);  // the first GPS fix moves the clock
    EXPECT_FALSE(avi1_event_is_open());
    auto f = fake::avi().handed("Event");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].times(0).size(), 10u);
    SysMsg m;
    ASSERT_GT(msgq_recv(&m, MBOX_RECORD, 1), 0);
    EXPECT_EQ(m.cmd, MSG_RECORD_EVENT_STOP);
    EXPECT_EQ(m.value, 0);
}

TEST_F(EventWriter, FailedCreateRetriesAtTheNextKeyFrame)
{
    set_type(QM_EVENT_TYPE_MANUAL);
    fake::avi().fail_creates = 1;
    avi1_event_open();
    // The open fails mid-group; the file starts at the next key frame.
    for (int i = 0; i < 45; i++) write(0, T0 + i * 33, ((i + 15) % 30) == 0, (i + 15) % 30);
    avi1_event_close();
    auto f = fake::avi().handed("Event");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].times(0).size(), 30u);
    EXPECT_EQ(f[0].chunks[0].key, 1);
}

TEST_F(EventWriter, SizeLimitGoesOnInANewFile)
{
    set_type(QM_EVENT_TYPE_MANUAL);
    // Room for about a second of these frames before the roll-over margin.
    fake::avi().limit = 2048 + (64ll << 20) + 20000;
    avi1_event_open();
    for (int i = 0; i < 300; i++) write(0, T0 + i * 33, i % 30 == 0, i % 30);
    EXPECT_TRUE(avi1_event_is_open());
    avi1_event_close();
    auto f = fake::avi().handed("Event");
    ASSERT_GE(f.size(), 3u);
    size_t total = 0;
    for (auto& x : f) {
        ASSERT_FALSE(x.chunks.empty()) << x.path;
        EXPECT_EQ(x.chunks[0].key, 1);
        total += x.times(0).size();
    }
    EXPECT_EQ(total, 300u);  // nothing stops, no group is cut short
}

}  // namespace
