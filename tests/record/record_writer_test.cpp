// The normal writer fed directly, frame by frame, faster than real time:
// segments, cut points, clock jumps, failed creates and the size limit.
#include <gtest/gtest.h>

#include "fake_pipeline.h"
#include "record/record_write_avi1.h"
#include "sys_msg.h"
#include "core/config.h"
#include "core/devinfo.h"

#include <algorithm>

namespace {

constexpr int64_t T0 = 1797811200000LL + 500;  // a 2026 time, mid-second

class NormalWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::avi().clear();
        MAX_CAMERA_CHANNEL = 1;
        SystemConfig* cfg = GetSystemConfig();
        cfg->camera[0].Record.nFPS = 30;
        cfg->camera[1].Record.nFPS = 30;
        ASSERT_EQ(init_avi1(), 1);
        ASSERT_EQ(avi1_open(), 1);
    }
    void TearDown() override { deinit_avi1(); }

    // Feeds n frames per channel at 30 fps from t (ms); returns the next time.
    int64_t feed(int64_t t, int n, int channels = 1, int first_fc = 0)
    {
        for (int i = 0; i < n; i++) {
            int fc = (first_fc + i) % 30;
            for (int ch = 0; ch < channels; ch++) {
                auto e = fake::make_entry(ch, t + i * 1000 / 30, fc == 0 ? 1 : 0, 30, fc, 300, 0);
                FSH local = *e->fsh();
                avi1_write_frame(&local, e->bytes.data());
            }
        }
        return t + (int64_t)n * 1000 / 30;
    }
    std::vector<fake::File> files() { return fake::avi().handed("Driving"); }
};

TEST_F(NormalWriter, ThreeAndAHalfMinutesGiveOneMinuteSegments)
{
    // 3.5 minutes of frames: 6300 at 30 fps.
    for (int i = 0; i < 6300; i++) {
        int fc = i % 30;
        auto e = fake::make_entry(0, T0 + (int64_t)i * 100 / 3, fc == 0, 30, fc, 300, 0);
        FSH local = *e->fsh();
        avi1_write_frame(&local, e->bytes.data());
    }
    avi1_close();
    auto f = files();
    ASSERT_EQ(f.size(), 4u);
    size_t total = 0;
    for (size_t i = 0; i < f.size(); i++) {
        auto t = f[i].times(0);
        ASSERT_FALSE(t.empty());
        total += t.size();
        EXPECT_FALSE(f[i].discarded);
        EXPECT_EQ(f[i].user_type, 0);
        // Every file opens with a key frame.
        ASSERT_EQ(f[i].chunks[0].kind, 'v');
        EXPECT_EQ(f[i].chunks[0].key, 1);
        if (i + 1 < f.size()) {
            double dur = (t.back() - t.front()) / 1000.0;
            EXPECT_GT(dur, 59.0) << i;
            EXPECT_LT(dur, 61.5) << i;
            // The next file starts with the very next frame: nothing lost, nothing twice.
            auto n = f[i + 1].times(0);
            EXPECT_NEAR((double)(n.front() - t.back()), 33.0, 1.0);
        }
    }
    EXPECT_EQ(total, 6300u);
}

// Two cameras whose groups start at different frames: at every minute cut
// the rear camera goes on in the old file until its own key frame, so each
// of its frames lands in one file, and each file's rear track opens with a
// key frame.
TEST_F(NormalWriter, RearFramesAtACutStayInOneFileOrTheOther)
{
    MAX_CAMERA_CHANNEL = 2;
    avi1_close();
    ASSERT_EQ(avi1_open(), 1);
    const int frames = 30 * 150;  // two and a half minutes
    int rear_fed = 0;
    for (int i = 0; i < frames; i++) {
        const int64_t t = T0 + (int64_t)i * 100 / 3;
        for (int ch = 0; ch < 2; ch++) {
            int fc = ch == 0 ? i % 30 : (i + 12) % 30;  // the rear's groups start 18 frames later
            auto e = fake::make_entry(ch, t, fc == 0, 30, fc, 300, 0);
            FSH local = *e->fsh();
            avi1_write_frame(&local, e->bytes.data());
            rear_fed += ch == 1;
        }
    }
    avi1_close();
    auto f = files();
    f.erase(f.begin());  // the one-camera file of the set-up, empty
    ASSERT_EQ(f.size(), 3u);
    std::vector<int64_t> rear;
    for (auto& file : f) {
        auto t = file.times(1);
        ASSERT_FALSE(t.empty());
        rear.insert(rear.end(), t.begin(), t.end());
        auto first = std::find_if(file.chunks.begin(), file.chunks.end(), [](const fake::Chunk& c) { return c.kind == '2'; });
        ASSERT_NE(first, file.chunks.end());
        EXPECT_EQ(first->key, 1);
    }
    // All but the frames before the rear's very first key frame.
    EXPECT_EQ((int)rear.size(), rear_fed - 18);
    std::sort(rear.begin(), rear.end());
    EXPECT_EQ(std::adjacent_find(rear.begin(), rear.end()), rear.end());  // none twice
}

TEST_F(NormalWriter, ClockSetBackStartsANewFileAndDropsThatFrame)
{
    int64_t t = feed(T0, 300);            // 10 s
    feed(t - 5000, 60, 1, 300 % 30);     // clock set back by 5 s
    avi1_close();
    auto f = files();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].times(0).size(), 300u);
    // The jumping frame is lost; the new file begins at the next key frame.
    EXPECT_EQ(f[1].times(0).size(), 59u - 29u);
    EXPECT_EQ(f[1].chunks[0].key, 1);
}

TEST_F(NormalWriter, FirstGpsFixMovesTheClockYearsAhead)
{
    int64_t t = feed(946684800000LL, 90);  // board clock at 2000-01-01
    (void)t;
    feed(T0, 90);
    avi1_close();
    auto f = files();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].times(0).front() / 1000, (T0 + 1000) / 1000);
}

TEST_F(NormalWriter, RearFramesWaitForTheFrontKeyFrame)
{
    avi1_close();
    fake::avi().clear();
    MAX_CAMERA_CHANNEL = 2;
    avi1_open();
    // A rear key frame before any front key frame is dropped.
    auto rear = fake::make_entry(1, T0, 1, 30, 0, 300, 0);
    FSH r = *rear->fsh();
    EXPECT_EQ(avi1_write_frame(&r, rear->bytes.data()), 0);
    feed(T0 + 33, 30, 2);
    avi1_close();
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].times(0).size(), 30u);
    EXPECT_EQ(f[0].times(1).size(), 30u);
    EXPECT_EQ(f[0].times(1).front(), T0 + 33);
}

TEST_F(NormalWriter, FailedCreateRetriesAtTheNextKeyFrame)
{
    avi1_close();
    fake::avi().clear();
    fake::avi().fail_creates = 1;
    avi1_open();
    // Frames until the next key frame are lost; from it the file records.
    feed(T0, 45, 1, 15);
    avi1_close();
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].times(0).size(), 30u);
    EXPECT_EQ(f[0].chunks[0].key, 1);
}

TEST_F(NormalWriter, SizeLimitRollsOverAtAGroupEnd)
{
    avi1_close();
    fake::avi().clear();
    // Room for about two seconds before the roll-over margin is reached.
    fake::avi().limit = 2048 + (64ll << 20) + 30000;
    avi1_open();
    feed(T0, 300);
    avi1_close();
    auto f = files();
    ASSERT_GE(f.size(), 3u);
    size_t total = 0;
    for (auto& x : f) {
        total += x.times(0).size();
        EXPECT_EQ(x.chunks[0].key, 1);
    }
    EXPECT_EQ(total, 300u);  // nothing stops, nothing is lost
}

TEST_F(NormalWriter, ShortFileIsDiscarded)
{
    feed(T0, 20);  // less than a second
    avi1_close();
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].discarded);
}

}  // namespace

namespace {
TEST_F(NormalWriter, FileCreatedCodeOnlyAfterASuccessfulCreate)
{
    avi1_close();
    fake::avi().clear();
    fake::avi().fail_creates = 2;
    avi1_open();              // fails
    feed(T0, 70, 1, 15);      // retries at two key frames: one fails, one works
    avi1_close();
    auto& codes = fake::avi().ui_codes;
    EXPECT_EQ(std::count(codes.begin(), codes.end(), MSG_UI_REC_NOR), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), MSG_UI_REC_NOREND), 1);
}
}  // namespace
